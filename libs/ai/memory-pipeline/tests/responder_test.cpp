// The responder against the scripted model server, through the real
// OpenAI-compatible provider: the bodies sent each round, the tool loop with
// the navigator, the streamed path, refusals, and no lock held across a call.

#include "memory_pipeline/responder.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_domain/state.hpp>
#include <attempt_ledger.hpp>
#include <memory_domain/wiki/records.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>

namespace memory_pipeline::responder {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
using memory_domain::config::MemoryConfig;
using memory_domain::config::RetrievalStrategy;
using memory_domain::models::Conversation;
using memory_domain::models::Message;
using memory_domain::models::Speaker;
using memory_domain::models::WikiPage;
using memory_domain::shared::SharedState;
using memory_domain::state::MemoryState;
using memory_llm::LlmError;

// The conversation id is fixed to "c1", which must match the conversation made in
// responder_fixture() for these messages to count as its history.
Message said(std::string id, Speaker role, std::string content) {
  Message m;
  m.id = std::move(id);
  m.conversation_id = "c1";
  m.role = role;
  m.content = std::move(content);
  m.observed = true;
  return m;
}

// Two wiki pages and one four-message conversation. The tests rely on the exact texts: the last
// user message, "Which kayak?", is what a reply without its own user text searches for.
MemoryState responder_fixture() {
  MemoryState state;
  for (auto [slug, title, summary] : {std::tuple{"people/user", "The user", "Paddles a red kayak."},
                                      std::tuple{"projects/atlas", "Atlas", "Maps kayak routes."}}) {
    // The slug goes both into the page and into the map key, so the two agree.
    WikiPage p = WikiPage::make(slug, title, summary, 1);
    state.wiki.pages.insert_or_assign(slug, std::move(p));
  }
  Conversation c;
  c.id = "c1";
  c.title = "Kayaks";
  c.source = "import";  // no short-term tools unless a test makes it live
  state.conversations.push_back(c);
  state.messages = {said("u1", Speaker::kUser, "Hello"), said("a1", Speaker::kAssistant, "Hi!"),
                    said("t1", Speaker::kTool, "tool output"), said("u2", Speaker::kUser, "Which kayak?")};
  return state;
}

// Keeps the observer callbacks in arrival order as plain strings. A delta gets the prefix "text:",
// so streamed text that happens to read "restart" stays distinct from a null delta, which is
// recorded as "restart".
class RecordingObserver final : public memory_llm::stream_observer::StreamObserver {
 public:
  std::vector<std::string> calls;
  memory_llm::stream_observer::Checked checkpoint() override {
    calls.emplace_back("checkpoint");
    return {};
  }
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view> delta) override {
    calls.push_back(delta ? "text:" + std::string(*delta) : "restart");
    return {};
  }
};

// A caller-supplied toolbox whose catalog is whatever the test puts in offered. The remaining
// methods return fixed values, because the test that uses it expects a refusal before any tool
// could run.
class OutsideTools final : public memory_retrieval::navigation::Toolbox {
 public:
  std::vector<memory_llm::ToolSpec> offered;
  std::vector<memory_llm::ToolSpec> tools() const override { return offered; }
  memory_retrieval::navigation::Executed execute(const memory_llm::ToolCall& call) override {
    return {"outside", {1, call.name, call.arguments, 7, 7, true, "", {}}};
  }
  const std::vector<memory_retrieval::navigation::NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return 0; }
  std::optional<memory_retrieval::navigation::StopReason> stop_reason() const override { return std::nullopt; }

 private:
  std::vector<memory_retrieval::navigation::NavStep> trail_;
};

// Leaving user_text out makes the responder work from the stored history alone; passing it adds a
// message that is not in the state.
ReplyInput reply_input(std::optional<std::string> conversation, std::optional<std::string> user_text = std::nullopt) {
  ReplyInput input;
  input.conversation_id = std::move(conversation);
  input.user_text = std::move(user_text);
  return input;
}

// Gives each test its own model server and a real provider pointed at it. A test queues the
// server's replies first, then runs responder(), then inspects what was sent through bodies(),
// tool_names() and messages().
class ResponderRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::model_server::ModelServer::start();
    // A fatal failure here keeps googletest from running the test body, so the tests can use
    // server_ without checking it.
    ASSERT_TRUE(server_);
    brenvik_message::model::ModelInfo info;
    info.id = "test-model";
    info.provider_id = "openai-compatible";
    info.name = "test-model";
    // The provider needs base_url(), so the server has to be running before this step.
    auto built =
        brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({server_->base_url(), info, {}, {}}, false);
    ASSERT_TRUE(built) << built.error().message();
    provider_ = std::make_shared<memory_provider_ostrel::OstrelProvider>(
        brenvik_message::attempt_record::Binding{"ostrel", "acct-1"}, *built);
  }

  Responder responder() const {
    return Responder(provider_, context::ContextBuilder(std::make_shared<memory_retrieval::bm25::Bm25Retriever>()));
  }

  // The model name equals the id the provider was built with in SetUp().
  static MemoryConfig config() {
    MemoryConfig c;
    c.responder.model = "test-model";
    c.responder.effort = "";
    return c;
  }

  // Keeps just the requests whose path contains "chat/completions", so index 0 is the first round
  // of the tool loop and index 1 the second.
  std::vector<json::Value> bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : server_->requests())
      if (r.path.find("chat/completions") != std::string::npos) out.push_back(json::parse(r.body).value());
    return out;
  }

  // A body with no "tools" key gives an empty list, which is how a test sees that no tools were
  // offered.
  static std::vector<std::string> tool_names(const json::Value& body) {
    std::vector<std::string> out;
    if (const json::Value* tools = body.find("tools"))
      for (const json::Value& t : tools->array()) out.push_back(t.find("function")->find("name")->string());
    return out;
  }

  // role: content, per message of the body.
  static std::vector<std::string> messages(const json::Value& body) {
    std::vector<std::string> out;
    for (const json::Value& m : body.find("messages")->array()) {
      // For example, role "user" with content "Hello" becomes "user: Hello". Missing or null
      // content leaves just the role and colon, and content that is not a string is written out as
      // JSON.
      std::string line = m.find("role")->string() + ": ";
      const json::Value* content = m.find("content");
      if (content && content->is_string()) line += content->string();
      else if (content && !content->is_null()) line += json::to_text(*content);
      out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  std::shared_ptr<memory_provider_ostrel::OstrelProvider> provider_;
};

TEST_F(ResponderRuns, SingleCallWithoutTools) {
  const SharedState state(responder_fixture());
  MemoryConfig c = config();
  c.retrieval.upfront_search = false;
  // The padding around the text is deliberate: the reply must come back without the leading spaces
  // and the final newline.
  server_->enqueue_chat(answers::text_reply("  A touring kayak.\n"));
  const auto reply = responder().reply_with_tools_checked(state, c, reply_input("c1"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "A touring kayak.");
  EXPECT_TRUE(reply->finished);
  EXPECT_EQ(reply->context.rounds, 1u);
  EXPECT_TRUE(reply->context.trail.empty());
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(tool_names(sent[0]).empty());
  // The history leaves the tool message out.
  EXPECT_EQ(messages(sent[0]), (std::vector<std::string>{"system: " + reply->context.system, "user: Hello",
                                                         "assistant: Hi!", "user: Which kayak?"}));
  // No user text was passed, so the query falls back to the last user message of the conversation.
  EXPECT_EQ(reply->context.retrieval.query, "Which kayak?");
}

TEST_F(ResponderRuns, ProgressiveReadOfAPreloadedPageThenAnAnswer) {
  const SharedState state(responder_fixture());
  MemoryConfig c = config();
  c.retrieval.strategy = RetrievalStrategy::kProgressive;
  // Round one asks for a page that is already pinned in the context, so the tool answers with a
  // short note instead of the page text. Round two then gives the final answer.
  server_->enqueue_chat(answers::stream({answers::tool_call(0, "call_1", "read_page", R"({"slug": "people/user"})"),
                                         answers::finish("tool_calls"), answers::usage(5, 1)}));
  server_->enqueue_chat(answers::text_reply("Red."));
  std::vector<memory_retrieval::navigation::NavStep> steps;
  ReplyInput input = reply_input("c1", "What colour is my kayak?");
  // The callback collects the steps as they happen; they must equal the trail reported at the end.
  input.on_step = [&](const memory_retrieval::navigation::NavStep& s) { steps.push_back(s); };
  const auto reply = responder().reply_with_tools_checked(state, c, input);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "Red.");
  EXPECT_EQ(reply->context.rounds, 2u);
  EXPECT_EQ(reply->context.pinned, (std::vector<std::string>{"people/user"}));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].tool, "read_page");
  EXPECT_EQ(reply->context.trail, steps);
  EXPECT_EQ(reply->context.stopped, memory_retrieval::navigation::StopReason::kAnswered);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<std::string> wiki_tools{"list_folder", "read_page", "search", "follow_link"};
  EXPECT_EQ(tool_names(sent[0]), wiki_tools);
  EXPECT_EQ(tool_names(sent[1]), wiki_tools);
  const auto second = messages(sent[1]);
  // Seven messages: the system prompt, three from the history (the tool message is dropped), the
  // probe text, the assistant's tool call and the tool result. That puts the probe at index 4 and
  // the result at index 6.
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[4], "user: What colour is my kayak?");  // the probe text last of the history
  EXPECT_EQ(second[6], "tool: (page people/user is already in your context)");
}

TEST_F(ResponderRuns, StreamedPathWithAnObserver) {
  const SharedState state(responder_fixture());
  MemoryConfig c = config();
  c.retrieval.upfront_search = false;
  server_->enqueue_chat(answers::stream({answers::text("Tour"), answers::text("ing."), answers::finish("stop")}));
  RecordingObserver observer;
  ReplyInput input = reply_input("c1");
  input.observer = &observer;
  const auto reply = responder().reply_with_tools_checked(state, c, input);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "Touring.");
  // The minimum is one checkpoint plus the two deltas "Tour" and "ing.".
  ASSERT_GE(observer.calls.size(), 3u);
  EXPECT_EQ(observer.calls.front(), "checkpoint");
  std::string streamed;
  // Joining the deltas tolerates checkpoints in between, yet text delivered twice would still show
  // up. The 5 skips the "text:" prefix.
  for (const auto& call : observer.calls)
    if (call.starts_with("text:")) streamed += call.substr(5);
  EXPECT_EQ(streamed, "Touring.");
}

TEST_F(ResponderRuns, RefusalsBeforeAnyCall) {
  const SharedState state(responder_fixture());
  const auto unconfigured = responder().reply_with_tools_checked(state, MemoryConfig::unconfigured(), reply_input("c1"));
  ASSERT_FALSE(unconfigured);
  // The expected message is taken from require_inference() itself, so its wording is not repeated
  // here.
  EXPECT_EQ(unconfigured.error(), LlmError::rejected(*MemoryConfig::unconfigured().require_inference()));

  OutsideTools outside;
  // "search" is also the name of one of the wiki tools, so this catalog collides with it.
  outside.offered = {memory_retrieval::navigation::tool("search", "Web search.", "q", "Query.")};
  ReplyInput input = reply_input("c1");
  input.external = &outside;
  const auto refused = responder().reply_with_tools_checked(state, config(), input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LlmError::rejected("External tool catalog has a duplicate, empty or reserved memory-tool name"));
  // No reply was queued for either case; the empty request list proves both were refused before
  // reaching the model.
  EXPECT_TRUE(server_->requests().empty());
}

// A user message takes the provenance the answer attempt captured for it; a
// message no attempt took, or a lookup that knows none, gets the memory
// origin.
TEST(ResponderHistory, UserMessagesCarryTheProvenanceTheirAttemptCaptured) {
  memory_domain::testing::AttemptLedger l;
  ASSERT_EQ(l.commit(l.start()), "ok");
  const MemoryState& state = l.b.state;
  const Message* user = state.message(l.user_id);
  ASSERT_NE(user, nullptr);
  // The copy differs from the original in its id alone, so a different provenance can only come
  // from the lookup by message id.
  Message other = *user;
  other.id = "u_other";

  const auto history = memory_pipeline::responder_messages::history(state, {*user, other}, std::nullopt);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].provenance, l.attempt()->captured.scope.input);
  EXPECT_EQ(history[1].provenance, memory_pipeline::responder_messages::memory_origin("u_other"));

  // This lookup finds nothing, so even the message whose attempt did capture a provenance falls
  // back to the memory origin.
  const auto none = [](const MemoryState&, std::optional<std::string_view>, std::string_view) {
    return std::optional<brenvik_message::conversation::UserInputProvenance>();
  };
  const auto looked_up = memory_pipeline::responder_messages::history(state, {*user}, std::nullopt, none);
  EXPECT_EQ(looked_up[0].provenance, memory_pipeline::responder_messages::memory_origin(l.user_id));
}

// The loose message is the newest in the state, yet "c1" still gives its own last user text. An
// unknown conversation gives an empty string, not an error.
TEST(LastUserText, ByConversation) {
  MemoryState state = responder_fixture();
  Message loose;
  loose.id = "l1";
  loose.content = "no conversation";
  state.messages.push_back(loose);
  EXPECT_EQ(last_user_text(state, "c1"), "Which kayak?");
  EXPECT_EQ(last_user_text(state, std::nullopt), "no conversation");
  EXPECT_EQ(last_user_text(state, "c9"), "");
}

TEST_F(ResponderRuns, NoLockIsHeldWhileTheModelAnswers) {
  const SharedState state(responder_fixture());
  MemoryConfig c = config();
  c.retrieval.upfront_search = false;
  // The scripted reply blocks on this promise, which keeps the model call open for as long as the
  // test needs. The future is shared so that the handler can hold its own copy.
  std::promise<void> committed;
  std::shared_future<void> done = committed.get_future().share();
  server_->enqueue_chat([done](const testing_support::model_server::RecordedRequest&) {
    done.wait();
    return answers::text_reply("after the commit");
  });
  // The async policy matters: a deferred call would not start until get(), and the wait for its
  // request below would see none.
  auto running = std::async(std::launch::async, [&] { return responder().reply_with_tools_checked(state, c, reply_input("c1")); });
  // Once the request has arrived, the responder is known to be inside the model call, so the
  // commit below really overlaps it.
  ASSERT_TRUE(server_->wait_for_requests(1));
  // The commit completes while the model's reply is held back.
  state.commit([](MemoryState& s) {
    // If the responder held the state lock across the call, this commit would wait for the reply
    // while the reply waits for set_value(), and the test would hang.
    s.turn_summaries.insert_or_assign("u1", "Greeted.");
    return 0;
  });
  // Released only after the commit has returned; setting it earlier would let the reply finish
  // first and prove nothing.
  committed.set_value();
  const auto reply = running.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "after the commit");
  EXPECT_EQ(state.read([](const MemoryState& s) { return *s.turn_summaries.find("u1"); }), "Greeted.");
}

}  // namespace
}  // namespace memory_pipeline::responder
