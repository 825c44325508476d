// The stage call, the runner, the observer, the reflector and the turn
// summariser over a real memory folder and ledger, against the scripted
// model server through the real provider: request bodies, events, what is
// committed, and how a backlog larger than the model's window is worked off.

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <memory_domain/ids.hpp>
#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/wiki/records.hpp>
#include <memory_retrieval/bm25.hpp>
#include <memory_retrieval/pyfmt.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_fixture.hpp"
#include "memory_pipeline/observer.hpp"
#include "memory_pipeline/prompts.hpp"
#include "memory_pipeline/reflector.hpp"
#include "memory_pipeline/runner.hpp"
#include "memory_pipeline/summariser.hpp"

namespace memory_pipeline {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
namespace pl = memory_domain::dag::payload;
using error::PipelineError;
using memory_domain::config::MemoryConfig;
using memory_domain::models::ObservationKind;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Bad text is reported without stopping the test, and a default Value takes its place.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// An answer to an observer request: one fact per message shown, citing it.
std::string observe_each(const json::Value& input) {
  // The result of find() is dereferenced unchecked here and in the two builders below, so each
  // must be queued for a request of its own stage. A request without the expected key would crash
  // the test rather than fail it.
  json::Array observations;
  for (const json::Value& m : input.find("messages")->array()) {
    json::Object o;
    o.insert_or_assign("text", "noted " + m.find("id")->string());
    o.insert_or_assign("kind", "fact");
    o.insert_or_assign("speaker", "user");
    o.insert_or_assign("certainty", 0.5);
    // The citation is what keeps the observation: the observer discards one whose sources are not
    // among the messages it was shown. With it, n messages shown give n observations.
    o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
    observations.push_back(std::move(o));
  }
  json::Object out;
  out.insert_or_assign("observations", std::move(observations));
  return json::to_text(out);
}

// An answer to a reflector request: one reflection citing every observation shown.
std::string reflect_all(const json::Value& input) {
  json::Array ids;
  // Citing an observation closes it, so after this answer none of those shown stays open. The
  // backlog test relies on that to make progress with each run.
  for (const json::Value& o : input.find("observations")->array()) ids.push_back(*o.find("id"));
  json::Object r;
  r.insert_or_assign("text", "all of it");
  r.insert_or_assign("kind", "fact");
  r.insert_or_assign("observation_ids", std::move(ids));
  r.insert_or_assign("confidence", 0.75);
  r.insert_or_assign("promote", false);
  r.insert_or_assign("reason", "r");
  json::Object out;
  out.insert_or_assign("reflections", json::Array{json::Value(std::move(r))});
  out.insert_or_assign("discard_observation_ids", json::Array{});
  return json::to_text(out);
}

// An answer to a summariser request: "summary of turn N" for each turn.
std::string summarise_each(const json::Value& input) {
  json::Array list;
  for (const json::Value& t : input.find("turns")->array()) {
    json::Object s;
    s.insert_or_assign("turn", *t.find("turn"));
    // The turn number is copied from the request as written, so the answer names exactly the turns
    // that were shown.
    s.insert_or_assign("summary", "summary of turn " + std::string(t.find("turn")->number_text()));
    list.push_back(std::move(s));
  }
  json::Object out;
  out.insert_or_assign("summaries", std::move(list));
  return json::to_text(out);
}

// Shared setup for the stage tests. A test commits messages through the ledger, queues the model's
// replies, runs a stage with a new context, and then looks at the requests the server got, the
// events in the sink and the committed state. Replies are queued before the stage runs, in the
// order the stage will ask for them.
class Stages : public ::testing::Test {
 protected:
  // The server must be up before reopen(), which needs its address to build the provider.
  void SetUp() override {
    server_ = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server_);
    reopen();
  }

  // The old memory is dropped first, so the folder is not open twice. The path uses the current
  // folder_, so changing that name before the call gives an empty memory, while the same name
  // opens the existing one again. The provider is rebuilt as well, because the window size is set
  // there. Contexts are made after this call, as they are built from both.
  void reopen(std::optional<std::uint64_t> window = std::nullopt) {
    memory_.reset();
    auto opened = testing::OpenMemory::open(dir_.path() / folder_);
    ASSERT_TRUE(opened) << opened.error();
    memory_.emplace(std::move(*opened));
    provider_ = testing::server_provider(server_->base_url(), window);
    ASSERT_TRUE(provider_);
  }

  // Built anew for each run from the current memory and provider. The sink is shared by all
  // contexts, so events pile up over several runs until a test clears it.
  stage::StageContext context(MemoryConfig config = testing::test_config(),
                              std::optional<std::string> scope = std::nullopt) const {
    return stage::StageContext(std::move(config), std::move(scope), *memory_->state, memory_->ledger, provider_,
                               sink_);
  }

  // The plain auto return type makes a copy of what the function returns. Callers should return
  // ids or whole values, since pointers into the state are only good inside the read.
  template <class F>
  auto state(F&& f) const {
    return memory_->state->read(std::forward<F>(f));
  }

  // The commit does not hand back the new id here, so it is read from the end of the list. That is
  // right only while no other thread adds a conversation in between.
  std::string conversation(std::string title = "Kayaks") {
    auto c = memory_->ledger->commit(pl::ConversationStarted{std::move(title), "live", std::nullopt, std::nullopt});
    EXPECT_TRUE(c) << c.error().message();
    return state([](const MemoryState& s) { return s.conversations.back().id; });
  }
  // The last payload field is true only for user messages. As with conversations, the id is that
  // of the newest message in the state.
  std::string message(const std::string& conv, std::string content, Speaker role = Speaker::kUser,
                      std::optional<memory_domain::ids::Time> at = std::nullopt) {
    auto c = memory_->ledger->commit(pl::Message{conv, role, std::move(content), at, role == Speaker::kUser});
    EXPECT_TRUE(c) << c.error().message();
    return state([](const MemoryState& s) { return s.messages.back().id; });
  }

  // Queues `count` replies computed from each request's stage input.
  void answer_with(std::function<std::string(const json::Value&)> fn, int count = 1) {
    // The reply is computed when the request arrives, so it can cite ids taken from the request
    // itself. The function is copied into each handler, but anything it captures by reference must
    // live until the stage has run.
    for (int i = 0; i < count; ++i)
      server_->enqueue_chat([fn](const RecordedRequest& r) {
        return answers::text_reply(fn(testing::stage_input(json::parse(r.body).value())));
      });
  }
  void answer_text(std::string text) { server_->enqueue_chat(answers::text_reply(text)); }

  // Chat requests only, in order of arrival. The list covers the whole test, so a fixture that
  // runs a stage in its setup shifts the indexes; tests use back() or count from there.
  std::vector<json::Value> bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : server_->requests())
      if (r.path.find("chat/completions") != std::string::npos) out.push_back(parsed(r.body));
    return out;
  }
  // Entry i belongs to entry i of bodies().
  std::vector<json::Value> inputs() const {
    std::vector<json::Value> out;
    for (const auto& b : bodies()) out.push_back(testing::stage_input(b));
    return out;
  }
  // Counts what the store holds rather than the state, so a refused reply can be shown to have
  // written nothing.
  std::size_t nodes_on_disk() const {
    auto nodes = memory_->store->load_nodes();
    return nodes ? nodes->size() : 0;
  }

  // Members are destroyed in reverse order, so the folder declared first is removed only after the
  // memory that uses it has been closed.
  testing_support::TempDir dir_;
  std::string folder_ = "mem";
  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  std::optional<testing::OpenMemory> memory_;
  memory_llm::LlmProviderHandle provider_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
};

// Keeps the order of the keys, which the tests treat as part of an event's or a request's form.
std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.push_back(m.key());
  return out;
}

// ---- the stage call -----------------------------------------------------------

TEST_F(Stages, CallSendsOneStrictRequestAndReportsIt) {
  answer_text(R"({"observations":[]})");
  json::Object input;
  input.insert_or_assign("messages", json::Array{});
  input.insert_or_assign("note", "caf\xC3\xA9");
  auto out = context().call_json<observer::ObserverOutput>("observer", testing::test_config().observer, "observations",
                                                           observer::schema(), input);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->observations.empty());

  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  // Without navigation the system text is the stage's prompt alone.
  EXPECT_EQ(testing::contents_of(b[0], "system"), std::vector<std::string>{std::string(*prompts::load("observer"))});
  // The input goes out as JSON indented by two blanks after a fixed first line.
  // testing::stage_input reads it back from the same place for the other tests.
  EXPECT_EQ(testing::contents_of(b[0], "user"),
            std::vector<std::string>{"Input:\n{\n  \"messages\": [],\n  \"note\": \"caf\\u00e9\"\n}"});
  // The name is the third argument of the call, and the schema is sent as given, with "strict"
  // set.
  EXPECT_EQ(json::to_text(*b[0].find("response_format")),
            R"({"type":"json_schema","json_schema":{"name":"observations","strict":true,"schema":)" +
                json::to_text(observer::schema()) + "}}");
  EXPECT_EQ(b[0].find("tools"), nullptr);

  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "llm.call");
  // The base form of the event. A call with navigation adds its own keys after "output".
  EXPECT_EQ(keys_of(events[0].second),
            (std::vector<std::string>{"stage", "model", "effort", "latency_ms", "usage", "system", "input", "output"}));
  EXPECT_EQ(events[0].second.find("stage")->string(), "observer");
  EXPECT_EQ(events[0].second.find("effort")->string(), "low");
  // The event keeps the input as a value, with the é unescaped, and the output as the raw reply
  // text.
  EXPECT_EQ(*events[0].second.find("input"), json::Value(input));
  EXPECT_EQ(events[0].second.find("output")->string(), R"({"observations":[]})");
}

TEST_F(Stages, CallRefusalsComeBeforeAnyRequest) {
  // Four refusals, each with its own text. The second blanks the promoter's model while the
  // observer is called: the configuration is checked for other stages too, not just the one at
  // hand. The third passes a good configuration but a blank model for the call itself. Names made
  // only of blanks or tabs count as empty.
  MemoryConfig unconfigured = testing::test_config();
  unconfigured.model_access = memory_domain::config::ModelAccess::kUnconfigured;
  MemoryConfig no_promoter = testing::test_config();
  no_promoter.promoter.model = "  ";
  const struct {
    std::string_view name;
    MemoryConfig config;
    std::string stage_model;
    std::string prompt;
    PipelineError::Kind kind;
    std::string text;
  } cases[] = {
      {"no model access", unconfigured, "m", "observer", PipelineError::Kind::kLlm,
       "Connect model access before processing this memory"},
      {"another stage without a model", no_promoter, "m", "observer", PipelineError::Kind::kLlm,
       "Choose a model for the promoter stage before processing this memory"},
      {"this stage without a model", testing::test_config(), " \t", "observer", PipelineError::Kind::kLlm,
       "Choose a model for the observer stage"},
      {"unknown prompt", testing::test_config(), "m", "nope", PipelineError::Kind::kNoPrompt,
       "no prompt for stage 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_domain::config::StageModel model{c.stage_model, "low"};
    auto out = context(c.config).call_json_prompt<observer::ObserverOutput>(
        "observer", c.prompt, model, "observations", observer::schema(), json::Object{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.text);
    // Only the refusals about model access or a model name carry a model error. For the unknown
    // prompt this is null and the check is skipped.
    if (const auto* llm = out.error().llm_error()) {
      EXPECT_EQ(llm->kind(), memory_llm::LlmError::Kind::kRejected);
    }
  }
  // With no request and no event, a refusal costs nothing and leaves no trace of a call.
  EXPECT_TRUE(bodies().empty());
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Stages, RepliesAreReadAsReceived) {
  // Fences are not stripped, so reading stops at the first backtick. Blanks around the object are
  // plain JSON and do no harm.
  const std::string fence = "```json\n{\"observations\":[]}\n```";
  const struct {
    std::string_view name;
    std::string reply;
    std::string_view error;  // empty: read
  } cases[] = {
      {"code fence", fence, "observer returned invalid output: expected value at line 1 column 1"},
      {"missing field", R"({"other":[]})", "observer returned invalid output: missing field `observations`"},
      {"duplicate field", R"({"observations":[],"observations":[]})",
       "observer returned invalid output: duplicate field `observations`"},
      {"draft without certainty",
       R"({"observations":[{"text":"t","kind":"fact","speaker":"user","source_message_ids":[]}]})",
       "observer returned invalid output: missing field `certainty`"},
      {"blank around it", " {\"observations\":[]} \n", ""},
      {"extra key", R"({"observations":[],"why":"x"})", ""},
      {"array form", R"([[["t","fact","user",0.5,["m"]]]])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one sink, and the check below expects exactly one event per row.
    sink_->clear();
    answer_text(c.reply);
    auto out = context().call_json<observer::ObserverOutput>("observer", testing::test_config().observer,
                                                             "observations", observer::schema(), json::Object{});
    const auto events = sink_->events();
    ASSERT_EQ(events.size(), 1u);
    // The event is there even for replies that cannot be read, so it is emitted before the reply
    // is parsed. Whoever looks into a failure can see what the model said.
    EXPECT_EQ(events[0].second.find("output")->string(), c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), PipelineError::Kind::kInvalid);
    // Only the start is compared, because the reader may add the position after it.
    EXPECT_TRUE(out.error().message().starts_with(c.error)) << out.error().message();
  }
}

// A provider that answers every request with one text.
class TextProvider final : public memory_llm::LlmProvider {
 public:
  explicit TextProvider(std::string text) : text_(std::move(text)) {}
  json::Value status() const override { return json::Object{}; }

 protected:
  // The request, the cancellation token and the deadline are ignored. Going around the server
  // allows a reply of an exact size to be given without sending it over a connection.
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    memory_llm::LlmResponse r;
    r.text = text_;
    return r;
  }
  // Nothing is passed to the stream observer; the text comes only with the returned response.
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& q,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken& t,
                                                      platform::async::Deadline d) const override {
    return do_complete(q, t, d);
  }

 private:
  std::string text_;
};

TEST_F(Stages, ReplyPastTheLimitIsInvalidAndProviderErrorsEmitNothing) {
  // Ends inside an open string value, so padding can be put there and the text stays valid JSON.
  // The extra key "pad" is ignored by the reader.
  const std::string head = R"({"observations":[],"pad":")";
  // The 2 stands for the closing quote and brace: head + (limit - head - 2) + 2 is exactly the
  // limit, the largest size still accepted.
  std::string huge = head + std::string(stage::kMaxReplyBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(huge.size(), stage::kMaxReplyBytes);
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over);
    // One more byte inside the string gives limit + 1. The reply is still well-formed, so only its
    // size can be the reason for the refusal. The accepted size must be tried first, as the text
    // is changed in place.
    if (over) huge.insert(head.size(), "x");
    // Made by hand because context() would use the provider that talks to the server.
    stage::StageContext c(testing::test_config(), std::nullopt, *memory_->state, memory_->ledger,
                          std::make_shared<TextProvider>(huge), sink_);
    auto out = c.call_json<observer::ObserverOutput>("observer", testing::test_config().observer, "observations",
                                                     observer::schema(), json::Object{});
    if (!over) {
      EXPECT_TRUE(out) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), PipelineError::Kind::kInvalid);
    EXPECT_TRUE(out.error().message().starts_with("observer returned invalid output: ")) << out.error().message();
    EXPECT_NE(out.error().message().find("larger than the limit"), std::string::npos);
  }

  // The two calls above used the same sink and left their events in it.
  sink_->clear();
  server_->enqueue_chat(Reply::json(500, R"({"error":{"message":"boom"}})"));
  auto out = context().call_json<observer::ObserverOutput>("observer", testing::test_config().observer,
                                                           "observations", observer::schema(), json::Object{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), PipelineError::Kind::kLlm);
  // The call event reports a reply. When the provider fails there is none, so nothing is emitted.
  EXPECT_TRUE(sink_->events().empty());
}

// ---- navigation -------------------------------------------------------------------

class Navigation : public Stages {
 protected:
  // Leaves one open observation, without which the reflector would have nothing to work on. The
  // observer's request stays recorded on the server, so the reflector's first one has index 1; its
  // events are cleared.
  void SetUp() override {
    Stages::SetUp();
    conv_ = conversation();
    msg_ = message(conv_, "I paddle a red kayak");
    answer_with(observe_each);
    ASSERT_TRUE(observer::Observer().run(context()));
    sink_->clear();
  }
  // Both the progressive strategy and navigate_reflector are needed before the reflector is given
  // tools. The memory has neither of the two pinned pages, which tests how absent pages are
  // treated.
  MemoryConfig navigating(std::uint64_t steps = 8) const {
    MemoryConfig c = testing::test_config();
    c.retrieval.strategy = memory_domain::config::RetrievalStrategy::kProgressive;
    c.retrieval.navigate_reflector = true;
    c.retrieval.max_steps = steps;
    c.retrieval.pinned_pages = {"people/user", "missing/page"};
    return c;
  }
  reflector::Reflector stage_ = reflector::Reflector(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3);
  std::string conv_, msg_;
};

TEST_F(Navigation, ToolCallThenJsonEmitsStepsThenTheCall) {
  // The first round asks for a tool instead of answering. The stage runs the tool, sends the
  // result back and gets the JSON from the second reply.
  server_->enqueue_chat(answers::stream({answers::tool_call(0, "c1", "list_folder", R"({"path":""})"),
                                         answers::finish("tool_calls"), answers::usage(5, 1)}));
  answer_with(reflect_all);
  auto outcome = stage_.run(context(navigating()));
  ASSERT_TRUE(outcome) << outcome.error().message();

  const auto b = bodies();
  ASSERT_EQ(b.size(), 3u);  // the observer's, then two rounds
  const std::string system = testing::contents_of(b[1], "system").at(0);
  // Prompt, navigation prompt and note are joined by blank lines. system_text_size has to count
  // these joins too.
  EXPECT_EQ(system, std::string(*prompts::load("reflector")) + "\n\n" + std::string(*prompts::load("navigation")) +
                        "\n\n" + std::string(stage::progressive_note()));
  const json::Value input = testing::stage_input(b[1]);
  // With navigation the model gets folder names and pinned pages and opens pages itself, in place
  // of the index and the relevant pages sent upfront.
  EXPECT_EQ(keys_of(input.object()), (std::vector<std::string>{"observations", "wiki_folders", "pinned_pages"}));
  // Pinned pages that do not exist are left out without an error.
  EXPECT_EQ(json::to_text(*input.find("pinned_pages")), "[]");

  const auto events = sink_->events();
  // At least two, because the events of the commit follow the step and the call.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "retrieval.step");
  EXPECT_EQ(keys_of(events[0].second), (std::vector<std::string>{"stage", "step", "tool", "args", "chars",
                                                                 "total_chars", "ok", "note", "slugs"}));
  EXPECT_EQ(events[0].second.find("tool")->string(), "list_folder");
  EXPECT_EQ(events[1].first, "llm.call");
  EXPECT_EQ(keys_of(events[1].second),
            (std::vector<std::string>{"stage", "model", "effort", "latency_ms", "usage", "system", "input", "output",
                                      "rounds", "steps", "loaded_chars", "stopped", "trail"}));
  EXPECT_EQ(events[1].second.find("rounds")->as_u64().value(), 2u);
  EXPECT_EQ(events[1].second.find("steps")->as_u64().value(), 1u);
  EXPECT_EQ(events[1].second.find("stopped")->string(), "answered");
  // Usage is summed over the rounds: 5 input tokens from the tool round and 1 from the answer.
  // Taking only the last round would report 1.
  EXPECT_EQ(events[1].second.find("usage")->find("input_tokens")->as_u64().value(), 6u);
}

// One step is allowed, but the model asks for a tool twice. The first request is carried out; the
// second finds the steps used up, and the call ends with a fallback sentence instead of an answer.
// That sentence is not JSON, so the stage fails as with any unreadable reply.
TEST_F(Navigation, FallbackSentenceFailsAfterTheCallEvent) {
  for (int i = 0; i < 2; ++i)
    server_->enqueue_chat(answers::stream({answers::tool_call(0, "c" + std::to_string(i), "list_folder", "{}"),
                                           answers::finish("tool_calls"), answers::usage(1, 1)}));
  auto outcome = stage_.run(context(navigating(1)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), PipelineError::Kind::kInvalid);
  EXPECT_TRUE(outcome.error().message().starts_with("reflector returned invalid output: ")) << outcome.error().message();
  const auto kinds = sink_->kinds();
  // A single step event for two tool requests shows that the second was not run. The call event
  // still comes before the failure and carries the fallback sentence as its output.
  EXPECT_EQ(kinds, (std::vector<std::string>{"retrieval.step", "llm.call"}));
  EXPECT_TRUE(sink_->events().back().second.find("output")->string().starts_with("(no answer"));
  EXPECT_EQ(state([](const MemoryState& s) { return s.reflections.size(); }), 0u);
}

TEST_F(Navigation, ProgressiveWithoutNavigateReflectorStaysUpfront) {
  MemoryConfig c = navigating();
  // The strategy alone is not enough: the stage goes back to the upfront input and to its prompt
  // without the navigation part.
  c.retrieval.navigate_reflector = false;
  answer_with(reflect_all);
  ASSERT_TRUE(stage_.run(context(c)));
  const json::Value input = inputs().back();
  EXPECT_EQ(keys_of(input.object()), (std::vector<std::string>{"observations", "wiki_index", "relevant_pages"}));
  EXPECT_EQ(testing::contents_of(bodies().back(), "system").at(0), std::string(*prompts::load("reflector")));
}

// ---- the runner ---------------------------------------------------------------------

// A stage that counts its trigger tests and answers as told.
class ScriptedStage final : public stage::Stage {
 public:
  ScriptedStage(std::string name, bool due, std::optional<std::string> failure)
      : name_(std::move(name)), due_(due), failure_(std::move(failure)) {}
  std::string_view name() const override { return name_; }
  // Counts the question even when the answer is no, so a test can tell a stage that was not due
  // from one that was never asked.
  bool should_run_in(const MemoryState&, const MemoryConfig&, bool, std::optional<std::string_view>) const override {
    ++tested;
    return due_;
  }
  // The event comes before the failure, so the order of the runner's events around a stage's own
  // can be checked in both outcomes.
  tl::expected<stage::StageOutcome, PipelineError> run(const stage::StageContext& c) const override {
    ++ran;
    c.emit("own.event", json::Object{});
    if (failure_) return tl::unexpected(PipelineError::invalid(*failure_));
    return stage::StageOutcome{name_, true, name_ + " did it"};
  }
  // Mutable because both counting methods are const in the stage interface.
  mutable int tested = 0;
  mutable int ran = 0;

 private:
  std::string name_;
  bool due_;
  std::optional<std::string> failure_;
};

TEST_F(Stages, RunnerStopsAtTheFirstFailureAndStillSucceeds) {
  // One stage that works, one that is not due, one that fails and one that must never be reached.
  std::vector<std::unique_ptr<stage::Stage>> list;
  list.push_back(std::make_unique<ScriptedStage>("first", true, std::nullopt));
  list.push_back(std::make_unique<ScriptedStage>("idle", false, std::nullopt));
  list.push_back(std::make_unique<ScriptedStage>("second", true, "it broke"));
  list.push_back(std::make_unique<ScriptedStage>("third", true, std::nullopt));
  // Taken before the list is moved. Moving the list leaves the stages where they are, so the
  // pointer holds as long as the runner lives.
  auto* third = static_cast<ScriptedStage*>(list[3].get());
  runner::PipelineRunner runner(std::move(list));

  // Has to exist before the run, or the spans would not be recorded.
  const platform::log::Capture capture(platform::log::Level::kInfo);
  auto outcomes = runner.run_stages(context(), false);
  // A failed stage does not fail the run. It is reported as an outcome with ran = false and
  // "failed: " before the error text.
  ASSERT_TRUE(outcomes);
  std::vector<platform::log::SpanRecord> spans;
  for (const auto& span : capture.spans())
    if (span.name == "pipeline.stage") spans.push_back(span);
  // Spans exist only for stages that ran: neither the idle stage nor the one after the failure has
  // one.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(*spans[0].field("otel.name"), "stage first");
  EXPECT_EQ(*spans[0].field("memory.stage"), "first");
  EXPECT_EQ(*spans[0].field("force"), "false");
  EXPECT_EQ(*spans[0].field("summary"), "first did it");
  // A stage that succeeds leaves the status unset. One that fails sets it to "error" with the
  // message, and its span stays at info level.
  EXPECT_EQ(spans[0].field("otel.status_code"), nullptr);
  EXPECT_EQ(*spans[1].field("otel.status_code"), "error");
  EXPECT_EQ(*spans[1].field("otel.status_description"), "it broke");
  EXPECT_EQ(spans[1].level, platform::log::Level::kInfo);
  EXPECT_EQ(*outcomes, (std::vector<stage::StageOutcome>{{"first", true, "first did it"},
                                                         {"second", false, "failed: it broke"}}));
  // After a failure the later stages are not even asked whether they are due.
  EXPECT_EQ(third->tested, 0);
  // The idle stage leaves no event at all. Each stage that ran has its own events between the
  // runner's start and end events.
  EXPECT_EQ(sink_->kinds(), (std::vector<std::string>{"stage.started", "own.event", "stage.finished", "stage.started",
                                                      "own.event", "stage.failed"}));
  const auto events = sink_->events();
  EXPECT_EQ(json::to_text(events[2].second), R"({"stage":"first","summary":"first did it"})");
  EXPECT_EQ(json::to_text(events[5].second), R"({"stage":"second","error":"it broke"})");
}

TEST_F(Stages, RunnerRefusesAConfigurationBeforeAnyStage) {
  std::vector<std::unique_ptr<stage::Stage>> list;
  list.push_back(std::make_unique<ScriptedStage>("first", true, std::nullopt));
  auto* first = static_cast<ScriptedStage*>(list[0].get());
  runner::PipelineRunner runner(std::move(list));
  // Pointers to members, so the loop can blank one stage's model at a time and leave the others
  // valid. The configuration is refused whichever of the three is missing.
  for (auto blank : {&MemoryConfig::promoter, &MemoryConfig::responder, &MemoryConfig::summariser}) {
    MemoryConfig c = testing::test_config();
    (c.*blank).model = "";
    auto outcomes = runner.run_stages(context(c), true);
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().kind(), PipelineError::Kind::kLlm);
    EXPECT_TRUE(outcomes.error().message().starts_with("Choose a model for the "));
  }
  // Even with force set, the configuration is checked before the first stage is asked whether it
  // is due.
  EXPECT_EQ(first->tested, 0);
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Stages, ObserverWorkLetsTheReflectorRunInTheSameRun) {
  std::vector<std::unique_ptr<stage::Stage>> list;
  list.push_back(std::make_unique<observer::Observer>());
  list.push_back(
      std::make_unique<reflector::Reflector>(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
  runner::PipelineRunner runner(std::move(list));

  // Forcing lifts the thresholds but does not invent work. In an empty memory no stage is due, so
  // there are no outcomes and no requests.
  auto empty = runner.run_stages(context(), true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(sink_->events().empty());

  const std::string conv = conversation();
  // Six messages are enough for the observer, and the six observations they give are just enough
  // for the reflector. It was not due when the run began, so the runner must ask each stage when
  // its turn comes and not for all of them in advance.
  for (int i = 0; i < 6; ++i) message(conv, "fact " + std::to_string(i));
  answer_with(observe_each);
  answer_with(reflect_all);
  auto outcomes = runner.run_stages(context(), false);
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(*outcomes,
            (std::vector<stage::StageOutcome>{{"observer", true, "6 messages -> 6 observations"},
                                              {"reflector", true, "6 observations -> 1 reflections, 0 discarded"}}));
}

// ---- observer -----------------------------------------------------------------------------

TEST_F(Stages, ObserverTrigger) {
  const std::string conv = conversation();
  // With force, one waiting message is enough; without it the test configuration needs four, so
  // three are still too few.
  observer::Observer o;
  auto due = [&](bool force) {
    return state([&](const MemoryState& s) { return o.should_run(s, testing::test_config(), force); });
  };
  EXPECT_FALSE(due(true));
  message(conv, "one");
  EXPECT_TRUE(due(true));
  EXPECT_FALSE(due(false));
  message(conv, "two");
  message(conv, "three");
  EXPECT_FALSE(due(false));
  message(conv, "four");
  EXPECT_TRUE(due(false));
  // The four waiting messages belong to the first conversation. In the scope of the other one
  // there is nothing to do, forced or not.
  const std::string other = conversation("Other");
  EXPECT_FALSE(state([&](const MemoryState& s) { return o.should_run_in(s, testing::test_config(), true, other); }));
}

TEST_F(Stages, ObserverInputAndCommit) {
  const std::string conv = conversation("Kayaks");
  // One time on the full second and one with a fraction. The request writes the first without
  // decimals and the second with six, .250000.
  const std::string m1 = message(conv, "I paddle", Speaker::kUser, memory_domain::ids::Time::from_civil(2025, 3, 1, 9, 30));
  const std::string m2 = message(conv, "Nice", Speaker::kAssistant,
                                 memory_domain::ids::Time::from_civil(2025, 3, 1, 9, 30, 0, 250'000'000));
  // The first observation cites a message from the batch and is kept. The second cites an id that
  // was not shown and is discarded, with an event of its own. Certainties of exactly 1 and 0,
  // written as integers, are valid.
  answer_with([&](const json::Value&) {
    return R"({"observations":[{"text":"paddles","kind":"correction","speaker":"user","certainty":1,"source_message_ids":[")" +
           m1 + R"("]},{"text":"stray","kind":"deletion","speaker":"user","certainty":0,"source_message_ids":["elsewhere"]}]})";
  });
  auto outcome = observer::Observer().run(context());
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Only the kept observation is counted. It is a correction, which adds the fast lane mark.
  EXPECT_EQ(outcome->summary, "2 messages -> 1 observations (fast lane)");

  const json::Value input = inputs().at(0);
  EXPECT_EQ(pl::Observations{}.batch.size(), 0u);
  EXPECT_EQ(memory_retrieval::pyfmt::json_dumps(input, 2),
            "{\n  \"messages\": [\n    {\n      \"id\": \"" + m1 +
                "\",\n      \"conversation\": \"Kayaks\",\n      \"role\": \"user\",\n      \"timestamp\": "
                "\"2025-03-01T09:30:00+00:00\",\n      \"content\": \"I paddle\"\n    },\n    {\n      \"id\": \"" +
                m2 +
                "\",\n      \"conversation\": \"Kayaks\",\n      \"role\": \"assistant\",\n      \"timestamp\": "
                "\"2025-03-01T09:30:00.250000+00:00\",\n      \"content\": \"Nice\"\n    }\n  ],\n  "
                "\"open_observations\": []\n}");
  EXPECT_EQ(sink_->kinds(), (std::vector<std::string>{"llm.call", "observation.created", "observation.discarded"}));
  // Both messages count as observed, although no observation cites the second. The whole batch is
  // covered, so a message that gave nothing is not sent again.
  EXPECT_EQ(state([](const MemoryState& s) { return s.unobserved_in(std::nullopt).size(); }), 0u);

  // The open observation is shown to the next run.
  message(conv, "More");
  answer_text(R"({"observations":[]})");
  outcome = observer::Observer().run(context());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->summary, "1 messages -> 0 observations");
  EXPECT_EQ(inputs().at(1).find("open_observations")->array().size(), 1u);
}

TEST_F(Stages, ObserverRefusesACertaintyOutOfRangeAndCommitsNothing) {
  const std::string conv = conversation();
  const std::string m = message(conv, "x");
  const std::size_t before = nodes_on_disk();
  // The first draft is valid and only the second is out of range. The whole reply is refused
  // before anything is committed, so no part of it reaches the ledger.
  answer_text(R"({"observations":[{"text":"a","kind":"fact","speaker":"user","certainty":0.5,"source_message_ids":[]},)"
              R"({"text":"b","kind":"fact","speaker":"user","certainty":1.5,"source_message_ids":[]}]})");
  auto outcome = observer::Observer().run(context());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "observer returned invalid output: certainty must be between 0 and 1, got 1.5");
  EXPECT_EQ(nodes_on_disk(), before);
  // The message still waits, so the next run can try again with it.
  EXPECT_EQ(state([](const MemoryState& s) { return s.unobserved_in(std::nullopt).size(); }), 1u);
}

// Viewer and withheld messages need a state built directly: no plain
// message payload carries an audience.
TEST_F(Stages, ObserverShowsOnlyTheHostsMessages) {
  MemoryState s;
  memory_domain::models::Conversation c;
  c.id = "c1";
  c.title = "Shared";
  c.source = "live";
  s.conversations.push_back(c);
  // Adds to s, captured by reference, and never to the copy made further down. The id is set first
  // because the content is built from it.
  auto add = [&](std::string id, memory_domain::audience::AudienceKind audience, std::optional<std::string> conv) {
    memory_domain::models::Message m;
    m.id = std::move(id);
    m.conversation_id = std::move(conv);
    m.content = "text of " + m.id;
    m.audience.kind = std::move(audience);
    s.messages.push_back(std::move(m));
  };
  add("v1", memory_domain::audience::Viewer{"sam"}, "c1");
  add("w1", memory_domain::audience::Withheld{}, "c1");
  memory_domain::shared::SharedState shared(s);
  // The state built above needs a ledger of its own. It writes to the fixture's store, and the
  // test commits the genesis itself before the stage can add to it.
  auto ledger = memory_domain::dag::ledger::Ledger::create(
      shared, std::make_shared<testing::StoreNodes>(*memory_->store), "dev", {});
  ASSERT_TRUE(ledger->commit(pl::Genesis{"Test", {}}));
  stage::StageContext ctx(testing::test_config(), std::nullopt, shared, ledger, provider_, sink_);

  auto outcome = observer::Observer().run(ctx);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // With nothing to show there is no model call, but the messages are committed as covered.
  // Otherwise they would keep the stage due for ever.
  EXPECT_EQ(outcome->summary, "2 messages covered, none of them the host's");
  EXPECT_TRUE(bodies().empty());
  EXPECT_TRUE(shared.read([](const MemoryState& st) { return st.unobserved_in(std::nullopt).empty(); }));

  // With a host message beside them, only it is shown; the batch covers all.
  MemoryState s2 = s;
  add("h1", memory_domain::audience::Host{}, "gone");
  // The helper put the new message into s, so the list is copied over again; s2 was taken before
  // that and lacks it.
  s2.messages = s.messages;
  memory_domain::shared::SharedState shared2(s2);
  auto ledger2 = memory_domain::dag::ledger::Ledger::create(
      shared2, std::make_shared<testing::StoreNodes>(*memory_->store), "dev", {});
  ASSERT_TRUE(ledger2->commit(pl::Genesis{"Test", {}}));
  stage::StageContext ctx2(testing::test_config(), std::nullopt, shared2, ledger2, provider_, sink_);
  answer_with(observe_each);
  outcome = observer::Observer().run(ctx2);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The count of 3 is the size of the batch covered, not of what was shown: the model saw one
  // message and gave one observation.
  EXPECT_EQ(outcome->summary, "3 messages -> 1 observations");
  const json::Value shown = inputs().at(0);
  ASSERT_EQ(shown.find("messages")->array().size(), 1u);
  EXPECT_EQ(shown.find("messages")->array()[0].find("id")->string(), "h1");
  // The message names a conversation that is not in the state. Its title is sent as null and the
  // run goes on.
  EXPECT_TRUE(shown.find("messages")->array()[0].find("conversation")->is_null());
}

// ---- reflector ----------------------------------------------------------------------------

class ReflectorRuns : public Stages {
 protected:
  // Observations of the given kinds, one message each, observed in one run.
  std::vector<std::string> observe(const std::vector<std::string>& kinds) {
    const std::string conv = conversation();
    std::vector<std::string> msgs;
    // All messages are committed before the single reply is built, since each observation must
    // cite the id of its own message to be kept.
    for (std::size_t i = 0; i < kinds.size(); ++i) msgs.push_back(message(conv, "m" + std::to_string(i)));
    json::Array list;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      json::Object o;
      o.insert_or_assign("text", "obs " + std::to_string(i));
      o.insert_or_assign("kind", kinds[i]);
      o.insert_or_assign("speaker", "user");
      o.insert_or_assign("certainty", 0.5);
      o.insert_or_assign("source_message_ids", json::Array{json::Value(msgs[i])});
      list.push_back(std::move(o));
    }
    json::Object out;
    out.insert_or_assign("observations", std::move(list));
    answer_text(json::to_text(out));
    EXPECT_TRUE(observer::Observer().run(context()));
    sink_->clear();
    // Read back from the state in its own order, so ids[i] is the observation of kinds[i]. The
    // tests below rely on this when they cite by index.
    return state([](const MemoryState& s) {
      std::vector<std::string> ids;
      for (const auto* o : s.open_observations_in(std::nullopt)) ids.push_back(o->id);
      return ids;
    });
  }
  bool due(bool force) const {
    return state([&](const MemoryState& s) { return stage_.should_run(s, testing::test_config(), force); });
  }
  reflector::Reflector stage_ = reflector::Reflector(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3);
};

TEST_F(ReflectorRuns, Trigger) {
  const struct {
    std::string_view name;
    std::vector<std::string> kinds;
    bool plain;
    bool forced;
  } cases[] = {
      {"none", {}, false, false},
      {"one fact", {"fact"}, false, true},
      {"five facts", {"fact", "fact", "fact", "fact", "fact"}, false, true},
      {"four facts and a correction", {"fact", "fact", "fact", "fact", "correction"}, true, true},
      {"six facts", {"fact", "fact", "fact", "fact", "fact", "fact"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reopen() builds the path from this name. Without a change the observations of the previous
    // row would still be open and be counted.
    folder_ = std::string(c.name);  // a fresh memory per case
    reopen();
    // With no kinds there would be no messages and the observer would have nothing to do, so the
    // row tests the empty memory as it is.
    if (!c.kinds.empty()) observe(c.kinds);
    // Five facts are too few and six are enough, but a correction among five makes the stage due
    // at once. With force, one open observation is enough.
    EXPECT_EQ(due(false), c.plain);
    EXPECT_EQ(due(true), c.forced);
  }
}

TEST_F(ReflectorRuns, SummaryCountsTheBatch) {
  const std::vector<std::string> ids = observe({"fact", "fact", "correction", "fact", "fact", "fact", "fact"});
  // r1 cites observations 0 and 1, and r2 cites the correction. r3 cites only an unknown id, so it
  // is dropped without an event. The discard list closes observation 3, and its unknown id is
  // ignored.
  answer_text(R"({"reflections":[{"text":"r1","kind":"fact","observation_ids":[")" + ids[0] + R"(",")" + ids[1] +
              R"("],"confidence":0,"promote":true,"reason":"x"},{"text":"r2","kind":"fact","observation_ids":[")" +
              ids[2] + R"("],"confidence":1,"promote":false,"reason":"y"},{"text":"r3","kind":"fact",)"
              R"("observation_ids":["outside"],"confidence":0.5,"promote":false,"reason":"z"}],)"
              R"("discard_observation_ids":[")" + ids[3] + R"(","outside"]})");
  auto outcome = stage_.run(context());
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Of 7 observations, 3 are cited and 1 is discarded, which leaves 3 open. The fast lane mark
  // comes with the correction in the batch.
  EXPECT_EQ(outcome->summary, "7 observations -> 2 reflections, 1 discarded, 3 left open (fast lane)");
  EXPECT_EQ(sink_->kinds(),
            (std::vector<std::string>{"llm.call", "reflection.created", "reflection.created", "observation.discarded"}));

  const json::Value input = inputs().back();
  EXPECT_EQ(keys_of(input.object()), (std::vector<std::string>{"observations", "wiki_index", "relevant_pages"}));
  EXPECT_EQ(json::to_text(input.find("observations")->array()[0]),
            R"({"id":")" + ids[0] + R"(","text":"obs 0","kind":"fact","speaker":"user","certainty":0.5})");

  // The three left over are shown again, and an empty answer leaves them open once more. The
  // correction is closed by now, so the mark is gone.
  answer_text(R"({"reflections":[],"discard_observation_ids":[]})");
  outcome = stage_.run(context());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->summary, "3 observations -> 0 reflections, 0 discarded, 3 left open");
}

TEST_F(ReflectorRuns, ConfidenceOutOfRangeCommitsNothing) {
  const std::vector<std::string> ids = observe({"fact"});
  const std::size_t before = nodes_on_disk();
  answer_text(R"({"reflections":[{"text":"r","kind":"fact","observation_ids":[")" + ids[0] +
              R"("],"confidence":1.5,"promote":false,"reason":""}],"discard_observation_ids":[]})");
  auto outcome = stage_.run(context());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "reflector returned invalid output: confidence must be between 0 and 1, got 1.5");
  // As with the observer, a number out of range refuses the whole reply before the commit. The
  // observation stays open, and the next run below can still discard it.
  EXPECT_EQ(nodes_on_disk(), before);

  answer_text(R"({"reflections":[],"discard_observation_ids":[")" + ids[0] + R"("]})");
  outcome = stage_.run(context());
  ASSERT_TRUE(outcome);
  // The "left open" part appears only when the number is not zero.
  EXPECT_EQ(outcome->summary, "1 observations -> 0 reflections, 1 discarded");
}

// ---- turn summariser ------------------------------------------------------------------------

TEST_F(Stages, SummariserGroupsTurnsAndCleansSummaries) {
  const std::string conv = conversation();
  // Three cases with nothing to do: an empty conversation, a turn without an answer and an unknown
  // conversation. All give an empty list and no error, and none of them reaches the model.
  EXPECT_EQ(summariser::summarise_turns(context(), conv).value(), std::vector<std::uint64_t>{});
  message(conv, "unanswered");
  EXPECT_EQ(summariser::summarise_turns(context(), conv).value(), std::vector<std::uint64_t>{});
  EXPECT_EQ(summariser::summarise_turns(context(), "nope").value(), std::vector<std::uint64_t>{});
  EXPECT_TRUE(bodies().empty());

  // Answers the question above, which completes turn 1. The loop then adds turns 2 to 13, and the
  // last question opens a turn that is left out for lack of an answer.
  message(conv, "answer 1", Speaker::kAssistant);
  for (int t = 2; t <= 13; ++t) {
    message(conv, "question " + std::to_string(t) + std::string(t == 2 ? 2000 : 0, 'q'));
    message(conv, "answer " + std::to_string(t), Speaker::kAssistant);
  }
  message(conv, "open question");
  // Thirteen complete turns make two requests, 12 and then 1, so two replies are queued.
  answer_with([](const json::Value& input) {
    std::string s = summarise_each(input);
    return s;
  });
  const std::string long_line(400, 'w');
  // Four entries for a request that showed only turn 13. Runs of blanks and line breaks become one
  // blank, turn 99 was not asked for and is dropped, and a summary of blanks alone is dropped too.
  // That leaves two entries for turn 13.
  answer_text(R"({"summaries":[{"turn":13,"summary":"  two\n\nsentences   here "},{"turn":99,"summary":"x"},)"
              R"({"turn":13,"summary":")" + long_line + R"("},{"turn":13,"summary":" \t"}]})");
  auto turns = summariser::summarise_turns(context(), conv);
  ASSERT_TRUE(turns) << turns.error().message();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t t = 1; t <= 12; ++t) expected.push_back(t);
  // Turn 13 appears twice because the result lists the accepted entries, not the distinct turns.
  // The state keeps one summary per turn, so it has 13 while this list has 14.
  expected.push_back(13);
  expected.push_back(13);
  EXPECT_EQ(*turns, expected);

  const auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].find("turns")->array().size(), 12u);
  EXPECT_EQ(in[1].find("turns")->array().size(), 1u);
  const json::Value& second = in[0].find("turns")->array()[1];
  EXPECT_EQ(json::to_text(*second.find("turn")), "2");
  // "question 2" and 2,000 more characters make 2,010, of which the request carries the first
  // 1,500.
  EXPECT_EQ(memory_domain::text::char_len(second.find("user")->string()), 1500u);
  EXPECT_EQ(second.find("assistant")->string(), "answer 2");

  const auto summaries = state([](const MemoryState& s) { return s.turn_summaries; });
  EXPECT_EQ(summaries.size(), 13u);
  const std::string last_key = state([&](const MemoryState& s) {
    // Summaries are stored under the turn's key. Index 12 is turn 13, as the list starts at 0 and
    // the turns at 1.
    return memory_domain::turns::conversation_turns(s, conv)[12].key();
  });
  EXPECT_EQ(*summaries.find(last_key), std::string(300, 'w'));  // the later entry wins, cut
  EXPECT_TRUE(summaries.find(last_key) != nullptr);
  // Turns that have a summary are not asked about again. No reply is queued here, so a request
  // would have none to get.
  EXPECT_EQ(summariser::summarise_turns(context(), conv).value(), std::vector<std::uint64_t>{});
}

TEST_F(Stages, SummariserSkipsForgottenTurnsAndKeepsEarlierGroups) {
  const std::string conv = conversation();
  std::vector<std::string> users;
  for (int t = 1; t <= 14; ++t) {
    users.push_back(message(conv, "q" + std::to_string(t)));
    message(conv, "a" + std::to_string(t), Speaker::kAssistant);
  }
  // A deletion drawn from turn 3's question.
  answer_text(R"({"observations":[{"text":"forget it","kind":"deletion","speaker":"user","certainty":1,)"
              R"("source_message_ids":[")" + users[2] + R"("]}]})");
  ASSERT_TRUE(observer::Observer().run(context()));

  // Turn 3 was not shown, so its entry must be ignored even though the number is a real turn. From
  // the first group only turn 1 gets a summary.
  answer_text(R"({"summaries":[{"turn":1,"summary":"one line"},{"turn":3,"summary":"not this one"}]})");
  // Fails the second group after the first has already been committed.
  answer_text("not json");
  auto turns = summariser::summarise_turns(context(), conv);
  ASSERT_FALSE(turns);
  EXPECT_TRUE(turns.error().message().starts_with("summariser returned invalid output: "));
  const auto in = inputs();
  // The observer's request and one for each group.
  ASSERT_EQ(in.size(), 3u);
  std::vector<std::string> numbers;
  for (const auto& t : in[1].find("turns")->array()) numbers.push_back(std::string(t.find("turn")->number_text()));
  // The forgotten turn is taken out before the groups are formed, so the first still has 12 turns
  // and reaches to 13. Turn 14 is alone in the second.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}));
  // Each group is committed on its own. The error of the second does not take back the summary
  // stored from the first.
  EXPECT_EQ(state([](const MemoryState& s) { return s.turn_summaries.size(); }), 1u);

  // The failed group and the unanswered turns come back next time.
  answer_with(summarise_each, 2);
  turns = summariser::summarise_turns(context(), conv);
  ASSERT_TRUE(turns) << turns.error().message();
  // Of 14 turns, 1 has its summary and 3 is forgotten, which leaves 12.
  EXPECT_EQ(turns->size(), 12u);
}

// ---- backlogs larger than the model's window -----------------------------------------------

TEST_F(Stages, ObserverWorksOffABacklogInOrderOverSeveralRuns) {
  // A window of 4,000 tokens, far too small for the 50,000 characters and the huge message that
  // follow.
  reopen(4000);
  const std::string conv = conversation();
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string content = std::to_string(i) + ":";
    // Pads to 1,000 characters after the number, with a letter that changes from message to
    // message.
    content.resize(1000, 'a' + static_cast<char>(i % 26));
    ids.push_back(message(conv, content));
  }
  const std::string huge_id = message(conv, std::string(40000, 'z'));
  ids.push_back(huge_id);

  std::vector<std::string> seen;
  observer::Observer o;
  // The limit only stops a stage that makes no progress. With 51 messages and at least one per
  // run, the work is done well before 60.
  for (int run = 0; run < 60; ++run) {
    if (!state([&](const MemoryState& s) { return o.should_run(s, testing::test_config(), true); })) break;
    // One reply per run: a run takes one batch that fits and leaves the rest for the next.
    answer_with(observe_each);
    auto outcome = o.run(context());
    ASSERT_TRUE(outcome) << outcome.error().message();
    const json::Value input = inputs().back();
    // Everything that takes up room in the request: the input, the system text and the schema.
    const std::string request = testing::contents_of(bodies().back(), "user").at(0) +
                                testing::contents_of(bodies().back(), "system").at(0) +
                                json::to_text(observer::schema());
    const auto& shown = input.find("messages")->array();
    // An empty batch would leave the same messages waiting and the loop would never move on.
    ASSERT_FALSE(shown.empty());
    if (shown.size() > 1) {
      // 3,000 is three quarters of the window, so room is left for the reply. A batch of one is
      // exempt, because a message must be sent even if it fills the limit alone.
      EXPECT_LE(stage::tokens_of(request.size()), 3000u) << "run " << run;
    }
    for (const auto& m : shown) {
      seen.push_back(m.find("id")->string());
      if (m.find("id")->string() == huge_id) {
        // A message too large for any batch goes alone, with its text cut. The lower bound makes
        // sure that a useful part is left, the upper one that it was cut at all.
        EXPECT_EQ(shown.size(), 1u);
        const std::size_t cut = memory_domain::text::char_len(m.find("content")->string());
        EXPECT_GE(cut, 1000u);
        EXPECT_LT(cut, 40000u);
      }
    }
  }
  // Equality covers three things at once: no message is skipped, none is shown twice, and the
  // order is kept over all runs.
  EXPECT_EQ(seen, ids);
  EXPECT_GT(bodies().size(), 5u);
  EXPECT_EQ(state([](const MemoryState& s) { return s.unobserved_in(std::nullopt).size(); }), 0u);
}

TEST_F(Stages, ReflectorWorksOffABacklogInOrderOverSeveralRuns) {
  reopen(4000);
  const std::string conv = conversation();
  // Observations of 1,000 characters, and one of 40,000, made unbounded.
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    std::string t = "o" + std::to_string(i) + ":";
    t.resize(1000, 'a' + static_cast<char>(i % 26));
    texts.push_back(t);
  }
  texts.push_back(std::string(40000, 'z'));
  // The observations are committed straight to the ledger, so the model has no part in their text
  // or number. Each has a message of its own, which the same commit marks as observed.
  for (const std::string& t : texts) {
    const std::string m = message(conv, "m");
    auto c = memory_->ledger->commit(
        pl::Observations{{m}, {pl::ObservationDraft{t, ObservationKind::kFact, Speaker::kUser, 0.5, {m}}}});
    ASSERT_TRUE(c) << c.error().message();
  }
  const std::vector<std::string> ids = state([](const MemoryState& s) {
    std::vector<std::string> out;
    for (const auto* o : s.open_observations_in(std::nullopt)) out.push_back(o->id);
    return out;
  });
  ASSERT_EQ(ids.size(), 51u);

  reflector::Reflector r(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3);
  std::vector<std::string> seen;
  // The same loop as for the observer. reflect_all cites all that is shown, so each run closes its
  // whole batch and the next starts with the oldest left.
  for (int run = 0; run < 60; ++run) {
    if (!state([&](const MemoryState& s) { return r.should_run(s, testing::test_config(), true); })) break;
    answer_with(reflect_all);
    auto outcome = r.run(context());
    ASSERT_TRUE(outcome) << outcome.error().message();
    const json::Value input = inputs().back();
    const auto& shown = input.find("observations")->array();
    ASSERT_FALSE(shown.empty());
    for (const auto& o : shown) {
      seen.push_back(o.find("id")->string());
      // The huge observation was committed last, so it has the last id. It too must be shown alone
      // and cut.
      if (o.find("id")->string() == ids.back()) {
        EXPECT_EQ(shown.size(), 1u);
        EXPECT_LT(o.find("text")->string().size(), 40000u);
      }
    }
  }
  EXPECT_EQ(seen, ids);
  EXPECT_GT(bodies().size(), 5u);
}

// ---- no lock across a model call -----------------------------------------------------------

TEST_F(Stages, ACommitCompletesWhileAStageReplyIsHeld) {
  const std::string conv = conversation();
  message(conv, "first");
  std::promise<void> arrived;
  std::promise<void> release;
  // A shared future, because the handler must be copyable to be stored and a plain future is not.
  std::shared_future<void> released = release.get_future().share();
  server_->enqueue_chat([&arrived, released](const RecordedRequest& r) {
    // Tells the test that the stage has sent its request and is now waiting. A promise can be set
    // only once, so this handler serves one request.
    arrived.set_value();
    released.wait();
    return answers::text_reply(observe_each(testing::stage_input(json::parse(r.body).value())));
  });
  // The stage runs on its own thread, since it stays blocked until the reply is released further
  // down.
  auto run = std::async(std::launch::async, [&] { return observer::Observer().run(context()); });
  // Without this wait the new message could be committed before the stage picks its batch, and
  // would then be part of it.
  arrived.get_future().wait();
  // If the stage held a lock on the state or the ledger during the call, this commit would wait
  // for it while the reply waits for the release below. The test would then hang rather than fail.
  const std::string later = message(conv, "meanwhile");  // a commit while the reply is held
  release.set_value();
  auto outcome = run.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The batch was fixed before the request went out. The message that came in meanwhile is not
  // counted as covered and is still waiting, so the next run will take it.
  EXPECT_EQ(outcome->summary, "1 messages -> 1 observations");
  const auto unobserved = state([](const MemoryState& s) {
    std::vector<std::string> out;
    for (const auto* m : s.unobserved_in(std::nullopt)) out.push_back(m->id);
    return out;
  });
  EXPECT_EQ(unobserved, std::vector<std::string>{later});
}

}  // namespace
}  // namespace memory_pipeline
