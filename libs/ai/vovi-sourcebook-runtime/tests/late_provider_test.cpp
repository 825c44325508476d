/*
 * Checks the late provider before binding, after binding and after a swap. The binding test sends
 * one request along the whole path: through the late provider and the memory engine's provider, to
 * a model handed out by a test resolver, and on to a test model server whose recorded request is
 * read back. The other tests start from a null root and need no server.
 */
#include "zizo_diruzuzoro_vadivad/late_provider.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <testing_support/memory/resolver.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

namespace {

namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using zizo_diruzuzoro_vadivad::late_provider::LateProvider;

// Passed to bind and later expected, unchanged, in the resolver's record of calls.
const brenvik_message::attempt_record::Binding kBinding{"ostrel", "acct-1"};

// EXPECT_TRUE records a failure but lets the function go on, so the result is tested again before
// it is dereferenced, and null is returned if the build failed.
brenvik_provider::LanguageModelHandle served_model(const std::string& base_url) {
  brenvik_message::model::ModelInfo info;
  info.id = "test-model";
  info.provider_id = "openai-compatible";
  info.name = "test-model";
  auto built = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({base_url, info, std::nullopt, {}},
                                                                                  false);
  EXPECT_TRUE(built);
  return built ? *built : nullptr;
}

// Carries a purpose and a schema because the server test follows both to the far end: the purpose
// into the logged stage, the schema into the request's response format.
sb_llm::Request extract_request() {
  sb_llm::Request request;
  request.system = "extract";
  request.messages.push_back(sb_llm::Message::user("the passages"));
  json::Object schema;
  schema.insert_or_assign("type", "object");
  return std::move(request).with_purpose("wiki.extract").with_schema({"wiki_extract", schema});
}

TEST(LateProvider, AnswersWithFixedTextsBeforeBinding) {
  LateProvider late(nullptr);
  EXPECT_EQ(late.name(), "ostrel:unconnected");
  EXPECT_EQ(late.status(platform::async::CancellationToken::none(), {}),
            (sb_llm::ProviderStatus{"ostrel", std::nullopt, std::string("Connect a model in Settings"), false}));
  auto reply = late.complete(extract_request(), nullptr, platform::async::CancellationToken::none(), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), sb_llm::LlmError::unavailable(
                               "Connect a model in Settings so SourceBooks can read sources into its wiki"));
  // With a null root there is nothing to scope, so bind must fail and leave the provider
  // unconnected, as the name checked afterwards shows.
  auto refused = late.bind(kBinding, {"test-model", "low"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The model connection cannot be scoped for SourceBooks");
  EXPECT_EQ(late.name(), "ostrel:unconnected");
}

TEST(LateProvider, BoundRequestsReachTheModelServerAsSourcebookStages) {
  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  // Shared with the provider and kept here too, so that its recorded calls can be read after the
  // reply.
  auto resolver = std::make_shared<testing_support::memory::TestModelResolver>(served_model(server->base_url()));
  auto root = std::make_shared<memory_provider_ostrel::OstrelProvider>(resolver);
  LateProvider late(root);

  ASSERT_TRUE(late.bind(kBinding, {"test-model", "low"}));
  EXPECT_EQ(late.name(), "ostrel:test-model");

  // Queued before the request is made, so the answer is waiting when it arrives. The 11 and 4 must
  // come back as the reply's input and output token counts.
  server->enqueue_chat(answers::text_reply("{\"sections\":[]}", 11, 4));
  // Has to exist before the call, since the stage is looked for in the records it gathers.
  platform::log::Capture capture;
  auto reply = late.complete(extract_request(), nullptr, platform::async::CancellationToken::none(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "{\"sections\":[]}");
  EXPECT_EQ(reply->input_tokens, 11);
  EXPECT_EQ(reply->output_tokens, 4);

  ASSERT_EQ(resolver->calls().size(), 1u);
  EXPECT_EQ(resolver->calls()[0].first, kBinding);
  EXPECT_EQ(resolver->calls()[0].second, "test-model");

  // The purpose "wiki.extract" is expected with "sourcebook." in front of it. Other records may
  // carry other stages; one match is enough.
  bool staged = false;
  for (const auto& record : capture.records()) {
    if (const auto* stage = record.field("stage")) staged = staged || *stage == "sourcebook.wiki.extract";
  }
  EXPECT_TRUE(staged) << "the memory engine saw the stage";

  const auto requests = server->requests();
  // Stops the test unless there is exactly one request, since the next line reads the first entry.
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->find("model"), json::Value("test-model"));
  ASSERT_TRUE(body->find("reasoning_effort"));
  // The "low" given to bind as part of the stage model must arrive as the request's reasoning
  // effort.
  EXPECT_EQ(*body->find("reasoning_effort"), json::Value("low"));
  const auto* format = body->find("response_format");
  ASSERT_TRUE(format);
  EXPECT_EQ(*format->find("json_schema")->find("name"), json::Value("wiki_extract"));
  json::Object schema;
  schema.insert_or_assign("type", "object");
  EXPECT_EQ(*format->find("json_schema")->find("schema"), json::Value(schema));
}

TEST(LateProvider, SetReplacesTheBoundProvider) {
  // Puts its own name into the status and the reply, so an answer tells which instance gave it.
  class Named final : public sb_llm::LlmProvider {
   public:
    explicit Named(std::string n) : name_(std::move(n)) {}
    std::string name() const override { return name_; }
    sb_llm::ProviderStatus status(const platform::async::CancellationToken&, platform::async::Deadline) const override {
      return {"named", name_, std::nullopt, true};
    }
    sb_llm::ReplyResult complete(sb_llm::Request, std::shared_ptr<const sb_llm::TextCallback>,
                                 const platform::async::CancellationToken&, platform::async::Deadline) const override {
      return sb_llm::Reply{name_, {}, 1, 1};
    }

   private:
    std::string name_;
  };
  // set takes a finished provider and does not use the root, so a null root is enough here.
  LateProvider late(nullptr);
  late.set(std::make_shared<Named>("first"));
  EXPECT_EQ(late.name(), "first");
  late.set(std::make_shared<Named>("second"));
  EXPECT_EQ(late.name(), "second");
  EXPECT_TRUE(late.status(platform::async::CancellationToken::none(), {}).ready);
  // Named ignores its arguments, so an empty request will do. The text shows that complete, like
  // name, goes to the second provider.
  EXPECT_EQ(late.complete({}, nullptr, platform::async::CancellationToken::none(), {})->text, "second");
}

}  // namespace
