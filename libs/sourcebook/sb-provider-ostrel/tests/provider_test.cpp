/*
 * Checks the mapping functions directly and then the provider on top of a scripted memory
 * provider, without a real model. Each provider test sets the script's public fields, makes calls,
 * and reads back what the script recorded. The mapping tests are mostly tables, whose case names
 * are traced so that a failure tells which row broke.
 */
#include "sb_provider_ostrel/provider.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>

#include "sb_provider_ostrel/mapping.hpp"

namespace {

namespace json = platform::json;
using memory_llm::LlmError;
using sb_provider_ostrel::OstrelSourcebookProvider;

// A memory provider that records each request and plays one scripted outcome.
class ScriptedMemory final : public memory_llm::LlmProvider {
 public:
  // Streamed in this order before the outcome is returned; nothing ties them to the outcome's
  // text, so a test must keep the two consistent itself.
  std::vector<std::string> pieces;
  tl::expected<memory_llm::LlmResponse, LlmError> outcome = memory_llm::LlmResponse{};
  json::Value state = json::Object{};
  // When false, for_memory returns null and records nothing.
  bool scopable = true;

  std::shared_ptr<memory_llm::LlmProvider> for_memory(memory_llm::MemoryScope scope) const override {
    if (!scopable) return nullptr;
    std::lock_guard guard(mutex_);
    scopes_.push_back(std::move(scope));
    return self_.lock();  // the scoped copy is this same script
  }
  json::Value status() const override { return state; }

  // Returns a copy made under the lock, so the caller can inspect it after the lock is released.
  std::vector<memory_llm::LlmRequest> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  std::vector<memory_llm::MemoryScope> scopes() const {
    std::lock_guard guard(mutex_);
    return scopes_;
  }
  // Must run before for_memory is used: until then self_ is empty and lock() yields null, which
  // would look like a provider without a scoped form.
  void keep_alive(const std::shared_ptr<ScriptedMemory>& self) { self_ = self; }

 protected:
  // An error here makes a call that took the non-streaming path fail visibly instead of passing
  // with the scripted outcome.
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    return tl::unexpected(LlmError::other("not used"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    {
      // The lock covers only the recording. It is released before the observer runs, so a text
      // callback that called requests() would not deadlock on this non-recursive mutex.
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
    }
    (void)observer.observe(std::nullopt);  // a restart mark is not text
    for (const auto& piece : pieces) (void)observer.observe(piece);
    return outcome;
  }

 private:
  // Mutable because the overrides that record are const.
  mutable std::mutex mutex_;
  mutable std::vector<memory_llm::LlmRequest> requests_;     // guarded by mutex_
  mutable std::vector<memory_llm::MemoryScope> scopes_;      // guarded by mutex_
  // Weak, since a shared pointer to itself would form a cycle and the script would never be freed.
  std::weak_ptr<ScriptedMemory> self_;
};

std::shared_ptr<ScriptedMemory> scripted() {
  auto memory = std::make_shared<ScriptedMemory>();
  memory->keep_alive(memory);
  return memory;
}

// The message order matters to the tests: index 0 is the user message, and index 1 is the
// assistant message when calls are given, otherwise the tool message. An empty purpose is the same
// as none set.
sb_llm::Request request_with(std::string purpose, std::vector<sb_llm::ToolCall> calls = {}) {
  sb_llm::Request request;
  request.system = "be exact";
  request.messages.push_back(sb_llm::Message::user("read this"));
  if (!calls.empty()) request.messages.push_back(sb_llm::Message{sb_llm::Role::kAssistant, "", std::move(calls), std::nullopt});
  request.messages.push_back(sb_llm::Message{sb_llm::Role::kTool, "result", {}, std::string("call-1")});
  request.tools.push_back(sb_llm::ToolSpec::make("lookup", "looks up", json::Object{}));
  return std::move(request).with_purpose(purpose);
}

TEST(Mapping, RequestsCarryTheStageModelAndSchema) {
  json::Object schema;
  schema.insert_or_assign("type", "object");
  // The schema object is copied into the request, so it can still be compared with the mapped one
  // below.
  auto mapped = sb_provider_ostrel::mapping::request(
      request_with("wiki.extract").with_schema({"wiki_extract", schema}), "model-x", "low");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->stage, "sourcebook.wiki.extract");
  EXPECT_EQ(mapped->system, "be exact");
  EXPECT_EQ(mapped->model, "model-x");
  EXPECT_EQ(mapped->effort, "low");
  EXPECT_EQ(mapped->schema_name, "wiki_extract");
  EXPECT_EQ(mapped->json_schema, json::Value(schema));
  ASSERT_EQ(mapped->messages.size(), 2u);
  // No tool calls were passed, so the tool message sits at index 1, and its call id must survive
  // the mapping.
  EXPECT_EQ(mapped->messages[1].role, memory_llm::Role::Tool);
  EXPECT_EQ(mapped->messages[1].call_id, "call-1");
  EXPECT_FALSE(mapped->messages[0].provenance);
  ASSERT_EQ(mapped->tools.size(), 1u);
  EXPECT_EQ(mapped->tools[0].name, "lookup");

  // The empty purpose must give "sourcebook" without a trailing dot, and without a schema both
  // schema fields stay unset.
  auto plain = sb_provider_ostrel::mapping::request(request_with(""), "m", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stage, "sourcebook");
  EXPECT_FALSE(plain->schema_name);
  EXPECT_FALSE(plain->json_schema);
}

// Covers both accepted forms and three rejected ones. The string "{}" is rejected although its
// text looks like an object, because the mapping tests the value's type and never parses strings.
TEST(Mapping, ToolArgumentsMustBeObjects) {
  json::Object object;
  object.insert_or_assign("q", "tides");
  const struct Case {
    std::string_view name;
    json::Value arguments;
    std::optional<json::Value> want;  // none: the request fails
  } cases[] = {
      {"null becomes the empty object", json::Value(nullptr), json::Value(json::Object{})},
      {"an object passes unchanged", json::Value(object), json::Value(object)},
      {"an array fails", json::Value(json::Array{json::Value(1)}), std::nullopt},
      {"a string fails", json::Value("{}"), std::nullopt},
      {"a number fails", json::Value(3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing a call puts the assistant message at index 1, where the checks below look for it.
    auto mapped = sb_provider_ostrel::mapping::request(request_with("p", {{"call-1", "lookup", c.arguments}}), "m", "");
    if (!c.want) {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error(), sb_llm::LlmError::invalid("Tool arguments must be a JSON object"));
      continue;
    }
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->messages[1].tool_calls.size(), 1u);
    EXPECT_EQ(mapped->messages[1].tool_calls[0].arguments, *c.want);
  }
}

// Equality compares kind, text and status, so the rejected row also pins the 400. The separate
// text column checks the displayed message, which differs from the stored text only for a refusal.
TEST(Mapping, MemoryErrorKinds) {
  const struct Case {
    std::string_view name;
    LlmError from;
    sb_llm::LlmError want;
    std::string_view text;
  } cases[] = {
      {"auth", LlmError::auth("sign in"), sb_llm::LlmError::unavailable("sign in"), "sign in"},
      {"unavailable", LlmError::unavailable("down"), sb_llm::LlmError::unavailable("down"), "down"},
      {"invalid output", LlmError::invalid_output("bad"), sb_llm::LlmError::invalid("bad"), "bad"},
      {"other, the kind after invalid output", LlmError::other("odd"), sb_llm::LlmError::invalid("odd"), "odd"},
      {"rejected", LlmError::rejected("no"), sb_llm::LlmError::refused("no", 400),
       "The model refused the request (400): no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sb_provider_ostrel::mapping::error(c.from);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.message(), c.text);
  }
}

// Tests both sides of the limit: 2^63 - 1 passes unchanged, while 2^63 and the largest unsigned
// count both come back as 2^63 - 1. Input and output are capped separately, as the second row
// shows with its output of 0.
TEST(Mapping, RepliesCapUsageAtTheSignedRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct Case {
    std::string_view name;
    std::uint64_t input, output;
    std::int64_t want_input, want_output;
  } cases[] = {
      {"small counts pass", 12, 3, 12, 3},
      {"the largest signed count passes", static_cast<std::uint64_t>(kMax), 0, kMax, 0},
      {"above it is capped", static_cast<std::uint64_t>(kMax) + 1, std::numeric_limits<std::uint64_t>::max(), kMax,
       kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_llm::LlmResponse response;
    response.text = "hi";
    response.usage.input_tokens = c.input;
    response.usage.output_tokens = c.output;
    json::Object args;
    args.insert_or_assign("a", 1);
    response.tool_calls.push_back({"t1", "lookup", args});
    // The response is passed as a copy, so the moves inside the mapping leave this one intact.
    const auto reply = sb_provider_ostrel::mapping::reply(response);
    EXPECT_EQ(reply.text, "hi");
    EXPECT_EQ(reply.input_tokens, c.want_input);
    EXPECT_EQ(reply.output_tokens, c.want_output);
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    EXPECT_EQ(reply.tool_calls[0], (sb_llm::ToolCall{"t1", "lookup", json::Value(args)}));
  }
}

// Checks that the scope name and binding reach the memory provider unchanged, and that a provider
// without a scoped form gives null rather than a provider that cannot work.
TEST(OstrelSourcebookProvider, BoundScopesTheMemoryProvider) {
  auto memory = scripted();
  const brenvik_message::attempt_record::Binding binding{"ostrel", "acct-1"};
  auto provider = OstrelSourcebookProvider::bound(*memory, "sourcebooks", binding, {"model-x", "low"});
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->name(), "ostrel:model-x");
  ASSERT_EQ(memory->scopes().size(), 1u);
  EXPECT_EQ(memory->scopes()[0].memory_id, "sourcebooks");
  EXPECT_EQ(memory->scopes()[0].binding, binding);

  memory->scopable = false;
  EXPECT_FALSE(OstrelSourcebookProvider::bound(*memory, "sourcebooks", binding, {"model-x", "low"}));
}

// Only a boolean false makes the status not ready: the text "false" does not, and the number 5 as
// an error gives no detail. A state that is not an object at all also counts as ready.
TEST(OstrelSourcebookProvider, StatusIsReadyUnlessOkIsFalse) {
  json::Object missing;
  json::Object not_ok;
  not_ok.insert_or_assign("ok", false);
  not_ok.insert_or_assign("error", "no key");
  json::Object ok_text;
  ok_text.insert_or_assign("ok", "false");
  ok_text.insert_or_assign("error", 5);
  const struct Case {
    std::string_view name;
    json::Value state;
    bool ready;
    std::optional<std::string> detail;
  } cases[] = {
      {"no ok member", json::Value(missing), true, std::nullopt},
      {"ok false with an error text", json::Value(not_ok), false, "no key"},
      {"a non-boolean ok and a non-text error", json::Value(ok_text), true, std::nullopt},
      {"not an object", json::Value(nullptr), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = scripted();
    memory->state = c.state;
    // Built directly rather than through bound, since scoping plays no part in the status.
    OstrelSourcebookProvider provider({"model-x", ""}, memory);
    const auto status = provider.status(platform::async::CancellationToken::none(), {});
    EXPECT_EQ(status, (sb_llm::ProviderStatus{"ostrel", std::string("model-x"), c.detail, c.ready}));
  }
}

TEST(OstrelSourcebookProvider, CompleteStreamsTextAndMapsTheOutcome) {
  auto memory = scripted();
  memory->pieces = {"Hel", "lo"};
  memory_llm::LlmResponse response;
  response.text = "Hello";
  response.usage.input_tokens = 7;
  response.usage.output_tokens = 2;
  memory->outcome = response;
  OstrelSourcebookProvider provider({"model-x", "high"}, memory);

  std::vector<std::string> seen;
  // The callback writes to a local by reference, so that vector has to outlive the call to
  // complete.
  auto callback = std::make_shared<const sb_llm::TextCallback>([&](std::string_view piece) { seen.emplace_back(piece); });
  auto reply = provider.complete(request_with("wiki.place"), callback, platform::async::CancellationToken::none(), {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (sb_llm::Reply{"Hello", {}, 7, 2}));
  // Exactly two entries show that the restart mark the script sends first did not reach the
  // callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_EQ(memory->requests().size(), 1u);
  EXPECT_EQ(memory->requests()[0].stage, "sourcebook.wiki.place");
  EXPECT_EQ(memory->requests()[0].effort, "high");

  // The provider shares this script, so the new outcome applies to its next call. The pieces are
  // still streamed, which also exercises the null callback.
  memory->outcome = tl::unexpected(LlmError::rejected("too long"));
  auto refused = provider.complete(request_with("wiki.place"), nullptr, platform::async::CancellationToken::none(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sb_llm::LlmError::refused("too long", 400));
}

// An empty array is still not an object, so the mapping fails. The empty request record then
// proves that the memory provider was never asked to complete anything.
TEST(OstrelSourcebookProvider, BadArgumentsFailBeforeAnyCall) {
  auto memory = scripted();
  OstrelSourcebookProvider provider({"model-x", ""}, memory);
  auto reply = provider.complete(request_with("p", {{"c", "lookup", json::Value(json::Array{})}}), nullptr,
                                 platform::async::CancellationToken::none(), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), sb_llm::LlmError::Kind::kInvalid);
  EXPECT_TRUE(memory->requests().empty());
}

}  // namespace
