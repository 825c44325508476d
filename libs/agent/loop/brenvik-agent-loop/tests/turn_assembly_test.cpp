// The turn's assembly of each request (catalog refresh, system prompt parts,
// skills, memory), its records (request snapshot, step summaries, session
// assembly), its retries (overflow compaction, connectivity waits, stream
// failures) and its tool tasks, against a real chat-completions server.

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <brenvik_provider/registry.hpp>
#include <brenvik_tools/context_limits.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_fs/scoped.hpp>
#include <brenvik_util/file_time.hpp>
#include <brenvik_util/suspend_clock.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/task_context.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/raw_listener.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>

#include "brenvik_agent_loop/recovery/checkpoint.hpp"
#include "brenvik_agent_loop/recovery/status.hpp"
#include "brenvik_agent_loop/standard.hpp"
#include "brenvik_agent_loop/standard/skill_context.hpp"
#include "brenvik_agent_loop/steering.hpp"
#include "loop_test_support.hpp"
#include "om_test_support.hpp"

namespace brenvik_agent_loop::standard::assembly_test {
namespace {

namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
namespace update = context::update;
namespace live = brenvik_tools::registry::live;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::SkillBinding;
using brenvik_tools_core::ToolError;
using platform::async::CancellationToken;
using brenvik_provider::error::ProviderError;
using testing_support::model_server::ModelServer;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;
using namespace std::chrono_literals;

// The loop's own wording, repeated here so that a change there shows up. It ends the system prompt
// after a successful batch of tools, or is the whole prompt when nothing else was set.
constexpr std::string_view kBatchInstruction =
    "A tool has already completed successfully. Do not call more tools. Provide the final answer for the user now "
    "using the existing tool results.";

// A tool with a fixed answer; optionally an MCP tool with a schema of a given size.
class FixedTool final : public brenvik_tools_core::Tool {
 public:
  // A schema size of zero makes a plain tool; any other size makes it an MCP tool whose schema
  // carries that many filler bytes.
  explicit FixedTool(std::string id, std::size_t schema_bytes = 0) : id_(std::move(id)), schema_bytes_(schema_bytes) {}
  std::string id() const override { return id_; }
  std::string description() const override { return "d"; }
  json::Value parameters_schema() const override {
    json::Object schema;
    schema.insert_or_assign("type", "object");
    if (schema_bytes_ > 0) schema.insert_or_assign("description", std::string(schema_bytes_, 'x'));
    return json::Value(std::move(schema));
  }
  std::optional<brenvik_tools_core::McpToolMetadata> mcp_metadata() const override {
    if (schema_bytes_ == 0) return std::nullopt;
    // The same schema goes into the metadata, so the size seen through MCP matches the size of the
    // tool's own schema.
    return brenvik_tools_core::McpToolMetadata{"srv", id_, "d", std::nullopt, std::nullopt, parameters_schema()};
  }
  bool requires_permission() const override { return false; }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    brenvik_tools_core::ToolOutput out;
    out.output = id_ + " ran";
    return out;
  }

 private:
  std::string id_;
  std::size_t schema_bytes_;
};

// A live source whose snapshot the test changes, or holds until its token fires.
class TestSource final : public live::ToolSource {
 public:
  // Locked because a model server handler may swap the list while the turn takes snapshots.
  void set(live::ToolList tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
  }
  // From here on a snapshot blocks until its token fires, which imitates a refresh that hangs.
  void hold_snapshots() { hold_ = true; }
  // With hold set, the answer comes only after the token fires, too late for a caller that waits
  // under a deadline. Call this before the turn starts, as the two fields have no lock.
  void set_status(std::optional<std::string_view> code, bool hold = false) {
    status_code_ = code;
    hold_status_ = hold;
  }
  // Returned by discovery_server, and the name under which the session assembly record lists the
  // source.
  std::optional<std::string> server;
  testing_support::Event snapshot_held;
  // Fires just before discovery_status returns, so a waiter knows that the source was asked but
  // not that the caller has taken the result yet.
  testing_support::Event status_answered;

  tl::expected<void, ToolError> close(const CancellationToken&) override { return {}; }
  // Gives no status when no code was set, which the session assembly record shows as a null state.
  std::optional<live::ToolSourceStatus> discovery_status(const CancellationToken& token) override {
    if (hold_status_) (void)token.cancelled();
    status_answered.set();
    if (!status_code_) return std::nullopt;
    return live::ToolSourceStatus{*status_code_, std::nullopt, live::ToolSourceStatus::NoRemedy{}};
  }
  bool uses_source_aliases() const override { return false; }
  std::shared_ptr<brenvik_tools::registry::aliases::McpAliasAuthority> alias_authority() const override {
    return nullptr;
  }
  tl::expected<void, ToolError> set_alias_authority(
      std::shared_ptr<brenvik_tools::registry::aliases::McpAliasAuthority>) override {
    return {};
  }
  bool always_loaded() const override { return false; }
  // The held path does not take the mutex, so set can still run while a snapshot hangs.
  tl::expected<live::ToolList, ToolError> snapshot(const CancellationToken& token) override {
    if (hold_) {
      // Signals before it blocks; the test waits for this event and then cancels, which lets the
      // call return.
      snapshot_held.set();
      (void)token.cancelled();
      return tl::unexpected(ToolError::cancelled());
    }
    std::lock_guard lock(mutex_);
    return tools_;
  }
  std::optional<std::string> discovery_server() const override { return server; }
  bool may_discover(std::string_view) const override { return false; }
  tl::expected<live::ToolList, ToolError> discover(const CancellationToken& token) override { return snapshot(token); }
  tl::expected<void, ToolError> select(std::span<const std::string>, const CancellationToken&) override { return {}; }

 private:
  std::mutex mutex_;
  live::ToolList tools_;  // guarded by mutex_
  // Atomic because a server handler sets it while the turn may be reading it on another thread.
  std::atomic<bool> hold_{false};
  std::optional<std::string_view> status_code_;
  bool hold_status_ = false;
};

// The "skill" tool: answers per skill name.
class SkillTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "skill"; }
  std::string description() const override { return "Loads skills"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  // The model does not pick this tool here; the loop loads skills itself through
  // execute_selected_skill, so an ordinary call is reported as an error.
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    return tl::unexpected(ToolError::validation("not called by the model in these tests"));
  }
  brenvik_tools_core::tool::ToolResult execute_selected_skill(json::Value args,
                                                              const brenvik_tools_core::ToolContext&) const override {
    // Counted before any of the failures below, so loads that end in an error are included in the
    // total.
    ++loads;
    const std::string name(args.find("name")->string());
    if (name == "limited") return tl::unexpected(ToolError::context_limit("too large"));
    if (name == "broken") return tl::unexpected(ToolError::execution_failed("boom"));
    brenvik_tools_core::ToolOutput out;
    // The text carries name and location so the tests can see which binding was loaded. For big
    // the text is short but the metadata declares 1,048,577 bytes, one more than 1,048,576, so the
    // refusal rests on the declared size and not on the text.
    out.output = name == "big" ? "short" : "SKILL " + name + " at " + std::string(args.find("location")->string());
    if (name == "big") out.metadata = loop_test::json(R"({"content_bytes":1048577})");
    return out;
  }
  // Mutable because execute_selected_skill is const, and atomic because a load may run on another
  // thread than the test.
  mutable std::atomic<int> loads{0};
};

// Waits for its token, then notes that it returned; remembers its thread and
// a task-local value it saw.
platform::async::TaskLocal<std::string> kTurnLabel;

// Blocks inside execute until the turn is stopped, so a test can stop a turn while a tool is in
// progress. The test waits for started, cancels, and reads thread and seen_label only after the
// turn has returned.
class WaitingTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "wait"; }
  std::string description() const override { return "Waits until stopped"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext& ctx) const override {
    thread = std::this_thread::get_id();
    // get gives null when no label is bound in the current task context; seen_label then stays
    // empty.
    if (const std::string* label = kTurnLabel.get()) seen_label = *label;
    // Comes after the fields above are written and before the wait, so whoever sees the event
    // knows that the tool is running.
    started.set();
    (void)ctx.abort.cancelled();
    // Set once the wait has ended; the turn must not return while this is still false.
    returned = true;
    return tl::unexpected(ToolError::cancelled());
  }
  mutable testing_support::Event started;
  mutable std::thread::id thread;
  mutable std::string seen_label;
  mutable std::atomic<bool> returned{false};
};

// Keeps count of its calls; a forced compaction "changes" the history while
// it has changes left. Its view of the request starts with a marker message.
class CountingCompactor final : public ContextCompactor {
 public:
  // The number of forced compactions that report a changed history; later ones report no change.
  explicit CountingCompactor(int changes) : changes_(changes) {}
  // The marker goes into the copy used for the request, so a request body that contains it shows
  // that the compacted view was sent.
  std::vector<Message> transform(std::vector<Message> messages) override {
    messages.insert(messages.begin(), Message::user("[compacted view]"));
    return messages;
  }
  tl::expected<std::vector<Message>, std::string> tool_view(std::span<const Message> history,
                                                            const CancellationToken&) override {
    return std::vector<Message>(history.begin(), history.end());
  }
  void observe(std::span<const Message>, const brenvik_message::inference::GenerateOptions&) override { ++observed; }
  tl::expected<bool, std::string> compact(std::vector<Message>&, const brenvik_provider::LanguageModel&,
                                          const CancellationToken&, bool forced, std::string_view) override {
    // Unforced compaction changes nothing here and is not counted, so each counted call comes from
    // the handling of an overflow.
    if (!forced) return false;
    ++forced_calls;
    // Compares before it decrements: with 3 the calls return true, true, true and then false.
    return changes_-- > 0;
  }
  int observed = 0;
  int forced_calls = 0;

 private:
  int changes_;
};

// Supplies a fixed prompt block and counts the observer's runs. The status text marks the moment
// of a run among the other updates, so its place before the final answer can be checked.
class RecordingMemory final : public MemoryHook {
 public:
  std::optional<PromptBlock> prompt_block(const context::LoopContext&) override {
    return PromptBlock{"MEMORY", 2, 40};
  }
  tl::expected<void, std::string> observe_and_reflect(context::LoopContext& context) override {
    ++runs;
    context.send_update(update::StatusText{"memory ran"});
    return tl::unexpected(std::string("observer unavailable"));  // logged only
  }
  int runs = 0;
};

json::Value request_body(const RecordedRequest& request) { return loop_test::json(request.body); }

// Returns the content of the first message if its role is system, and an empty text if there are
// no messages or the first has another role.
std::string system_of(const RecordedRequest& request) {
  json::Value value = request_body(request);
  const json::Value* messages = value.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->array().empty()) return {};
  const json::Value& first = messages->array().front();
  const json::Value* role = first.find("role");
  if (role == nullptr || role->string() != "system") return {};
  return std::string(first.find("content")->string());
}

// Gives the names in the order the request lists them, which the catalog test compares; the list
// is empty when the request has no tools member.
std::vector<std::string> offered(const RecordedRequest& request) {
  std::vector<std::string> names;
  json::Value value = request_body(request);
  if (const json::Value* tools = value.find("tools"); tools != nullptr && tools->is_array()) {
    for (const auto& tool : tools->array()) names.emplace_back(tool.find("function")->find("name")->string());
  }
  return names;
}

// Keeps the order of the members, so a comparison also fixes the order in which they are written.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& member : object.object()) out.push_back(member.key());
  return out;
}

// Picks the updates of one type and copies them in the order they were sent; other kinds are
// passed over.
template <class U>
std::vector<U> of_kind(const std::vector<update::LoopUpdate>& updates) {
  std::vector<U> out;
  for (const auto& u : updates) {
    if (const auto* found = std::get_if<U>(&u)) out.push_back(*found);
  }
  return out;
}

std::vector<std::string> status_texts(const std::vector<update::LoopUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& s : of_kind<update::StatusText>(updates)) out.push_back(s.text);
  return out;
}

// A streamed step that ends in one tool call. Text, if given, comes before the call, and the
// finish and a usage of 2 input and 1 output tokens close it.
Reply call_reply(std::string_view id, std::string_view name, std::string_view arguments, std::string_view text = {}) {
  std::vector<std::string> pieces;
  if (!text.empty()) pieces.push_back(answers::text(text));
  pieces.push_back(answers::tool_call(0, id, name, arguments));
  pieces.push_back(answers::finish("tool_calls"));
  pieces.push_back(answers::usage(2, 1));
  return answers::stream(std::move(pieces));
}

// The status is 500, so it takes the message about the context length to tell this overflow from
// an ordinary server fault.
Reply overflow_reply() {
  return Reply::json(500, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})");
}

// Runs whole turns against a local model server. server_ answers with queued replies, context_
// ties provider, registry, history and runtime together, and updates_ receives what the turn
// sends. Delays run on clock_, so a test that meets one runs the turn on a second thread, waits
// for a sleeper and then advances the clock. A test with several cases can call fresh between them
// and read just its own requests through requests().
class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
    auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::custom(
        server_->base_url(), std::string("sk-test"), brenvik_provider::registry::get_model_info("gpt-4o", "custom"));
    ASSERT_TRUE(provider) << provider.error().message();
    // Registered for the whole fixture, so echo is expected in the full lists of offered tools.
    registry_->register_tool(std::make_shared<FixedTool>("echo"));
    context_.session_id = "s1";
    // The turn writes straight into history_, which is how the tests see the messages it added.
    context_.messages = &history_;
    context_.provider = *provider;
    context_.tool_registry = registry_;
    context_.working_directory = dir_.path();
    // The runtime was built on clock_, so the turn's waits end when a test advances it.
    context_.runtime = runtime_.handle();
    updates_.emplace(loop_test::connect(context_));
  }

  // Fills in just the options a test left open: the recording sink and a cap of 12 iterations. A
  // sink set by the test, such as a CheckpointSink, stays.
  StandardLoop loop(LoopOptions options = {}) {
    if (!options.progress) options.progress = sink_;
    if (!options.max_iterations) options.max_iterations = 12;
    return StandardLoop::with_max_iterations(std::nullopt).with_options(std::move(options));
  }
  // Returns the source so the test can change or hold it later. An empty tool list is fine for a
  // source that is used for its status alone.
  std::shared_ptr<TestSource> attach(live::ToolList tools, std::optional<std::string> server = std::nullopt) {
    auto source = std::make_shared<TestSource>();
    source->set(tools);
    source->server = std::move(server);
    EXPECT_TRUE(registry_->attach_sources({live::ToolSourceBinding::create(source)}, {}, {},
                                          brenvik_tools::context_limits::ContextLimits::defaults()));
    return source;
  }
  // A clean turn for the next case of a table.
  void fresh() {
    // Leaves the registry and the provider as they are, so tools added by a test stay for its
    // later cases.
    history_.clear();
    // The old sink still holds the saves of the case before. loop() reads sink_, so fresh has to
    // be called first.
    sink_ = std::make_shared<loop_test::RecordingSink>();
    updates_.emplace(loop_test::connect(context_));
    // Marks where this case's requests begin. The server's queue is not cleared here, so a case
    // has to use up the replies it queued.
    first_request_ = server_->requests().size();
  }
  // Skips the requests of earlier cases: with 4 recorded at the time of fresh, the first one
  // returned is the fifth.
  std::vector<RecordedRequest> requests() const {
    auto all = server_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_request_), all.end()};
  }

  // Declared before runtime_, which is given its address; members are destroyed in reverse order,
  // so the clock outlives the runtime.
  platform::async::ManualClock clock_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{512, std::chrono::seconds{10}, &clock_}};
  testing_support::TempDir dir_;
  std::unique_ptr<ModelServer> server_;
  std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_ =
      std::make_shared<brenvik_tools::registry::ToolRegistry>();
  std::shared_ptr<loop_test::RecordingSink> sink_ = std::make_shared<loop_test::RecordingSink>();
  std::vector<Message> history_;
  context::LoopContext context_;
  std::optional<loop_test::Updates> updates_;
  std::size_t first_request_ = 0;
  int memory_slot_ = 0;  // stands in for the memory objects, which the turn only checks for presence
};

// A prompt source that has an answer at any time; its text takes precedence over
// context_.system_prompt.
class FixedPrompt final : public context::SystemPromptSource {
 public:
  std::optional<std::string> system_prompt(const CancellationToken&) override { return "SOURCE"; }
};

// One prompt exercises the parts together: rejection notice, SOURCE, memory block, skill text and,
// on the second request, the batch instruction, joined by blank lines. The case without memory
// must lose just the MEMORY block and the memory run.
TEST_F(Assembly, SystemPromptPartsComeInOrderAndMemoryRunsBeforeTheFinalAnswer) {
  // An oversized MCP schema of a plain source is left out with a notice, which
  // becomes the first prompt part; its small tool is offered.
  attach({std::make_shared<FixedTool>("mcp_big", 70'000), std::make_shared<FixedTool>("src_small")});
  registry_->register_tool(std::make_shared<SkillTool>());
  context_.system_prompt = "never used: the source wins";
  context_.system_prompt_source = std::make_shared<FixedPrompt>();
  context_.memory_state = reinterpret_cast<brenvik_observational_memory::MemoryState*>(&memory_slot_);
  context_.token_state_machine = reinterpret_cast<brenvik_observational_memory::TokenStateMachine*>(&memory_slot_);

  // What the skill loader adds for alpha: the fixed header, then the tool's output with a line
  // end.
  const std::string skill_line =
      std::string(skill_context::kHeader) + "SKILL alpha at /skills/alpha\n";
  for (bool memory_on : {true, false}) {
    SCOPED_TRACE(memory_on ? "memory on" : "memory off");
    fresh();
    context_.observational_memory_enabled = memory_on;
    server_->enqueue_chat(call_reply("c1", "echo", "{}"));
    server_->enqueue_chat(answers::text_reply("done"));
    auto memory = std::make_shared<RecordingMemory>();
    LoopOptions options;
    options.memory = memory;
    // Offsets 4 to 10 cover $alpha in the prompt, with the end excluded.
    options.skill_bindings = {SkillBinding{4, 10, "alpha", "/skills/alpha", std::nullopt, false}};
    auto result = loop(std::move(options)).run_prompt("use $alpha now", context_);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "done");

    const auto requests = this->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The full notice is not spelled out here: whatever precedes SOURCE is taken from the request
    // itself, and the next line checks how it begins.
    std::string expected = system_of(requests[0]).substr(0, system_of(requests[0]).find("\n\nSOURCE"));
    EXPECT_TRUE(expected.starts_with("[context] MCP schema \"mcp_big\" rejected")) << expected;
    expected += "\n\nSOURCE";
    if (memory_on) expected += "\n\nMEMORY";
    expected += "\n\n" + skill_line;
    EXPECT_EQ(system_of(requests[0]), expected);
    // The echo call succeeded, so the second request repeats the same prompt, adds the instruction
    // at its end and offers no tools.
    EXPECT_EQ(system_of(requests[1]), expected + "\n\n" + std::string(kBatchInstruction));
    const auto tools = offered(requests[0]);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "src_small"), tools.end());
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "mcp_big"), tools.end());
    EXPECT_TRUE(offered(requests[1]).empty());

    const auto updates = updates_->drain();
    EXPECT_EQ(memory->runs, memory_on ? 1 : 0);
    // Collects status texts and the final answer in one list, because their order relative to each
    // other is what counts.
    std::vector<std::string> order;
    for (const auto& u : updates) {
      if (const auto* status = std::get_if<update::StatusText>(&u)) order.push_back(status->text);
      if (std::holds_alternative<update::FinalResponse>(u)) order.emplace_back("final");
    }
    // The skill is loaded once for both requests.
    std::vector<std::string> want{"Requested skill: alpha"};
    if (memory_on) want.emplace_back("memory ran");
    want.emplace_back("final");
    EXPECT_EQ(order, want);
  }
}

// The turn reads its sources again before each request, so a source can replace its tools in the
// middle of a turn. A name that clashes with a registered tool fails the whole turn.
TEST_F(Assembly, TheCatalogFollowsItsSourcesEveryIteration) {
  const std::string collision =
      "Internal error: Unable to refresh tool catalog: Validation error: Refreshed tools collide with registered "
      "ownership";
  auto source = attach({std::make_shared<FixedTool>("src_a")});
  // The first step's tools run, then the source replaces its tool before the second request.
  server_->enqueue_chat([source](const RecordedRequest&) {
    // Runs on the server while the turn waits for this reply: the first request has already
    // offered src_a, and the next refresh finds src_b.
    source->set({std::make_shared<FixedTool>("src_b")});
    return call_reply("c1", "src_a", "{}");
  });
  server_->enqueue_chat(answers::text_reply("done"));
  LoopOptions options;
  // Keeps tools on offer after a successful batch; otherwise the second request would offer none
  // and the refresh could not be seen in it.
  options.open_tool_use = true;
  auto result = loop(options).run_prompt("go", context_);
  ASSERT_TRUE(result) << result.error().message();
  auto requests = this->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(offered(requests[0]), (std::vector<std::string>{"echo", "src_a"}));
  EXPECT_EQ(offered(requests[1]), (std::vector<std::string>{"echo", "src_b"}));
  EXPECT_EQ(registry_->definitions().size(), 1u) << "the turn refreshes its own copy";

  // A source offering a built-in's id ends the turn before any request.
  fresh();
  source->set({std::make_shared<FixedTool>("echo")});
  result = loop(options).run_prompt("go", context_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), collision);
  EXPECT_TRUE(this->requests().empty());
}

// Stop arrives while the second refresh hangs. The turn then ends as a success with the text of
// the last finished step, not as a cancellation error.
TEST_F(Assembly, StopDuringAStalledRefreshEndsWithTheLastStepsText) {
  auto source = attach({std::make_shared<FixedTool>("src_a")});
  server_->enqueue_chat([source](const RecordedRequest&) {
    // Set during the reply, so the first refresh has already passed and the one after the tool
    // call is the one that hangs.
    source->hold_snapshots();
    return call_reply("c1", "echo", "{}", "looking");
  });
  auto loop_value = loop();
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  // Cancelling earlier could hit the request or the tool instead of the refresh.
  ASSERT_TRUE(source->snapshot_held.wait());
  context_.cancel.cancel();
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "looking");
  EXPECT_EQ(server_->requests().size(), 1u);
  ASSERT_EQ(history_.size(), 3u);  // the prompt, the step with its text, the tool result
  EXPECT_EQ(history_[1].text(), "looking");
  // The last save must hold the same three messages, so nothing of the finished step is lost by
  // the stop.
  EXPECT_EQ(sink_->saves().back().messages, history_);
}

// Each request leaves a StepSummary with the request as sent and the response as received. The
// first step calls tools and the second answers, so the two summaries show both forms.
TEST_F(Assembly, RequestSnapshotsAndStepSummaries) {
  // Two calls, one with an argument text that does not parse; the summary must keep that one as a
  // plain string while it writes the other as an object.
  server_->enqueue_chat(answers::stream({answers::tool_call(0, "c1", "echo", R"({"n":1})"),
                                         answers::tool_call(1, "c2", "echo", "not json"), answers::finish("tool_calls"),
                                         answers::usage(3, 2)}));
  server_->enqueue_chat(answers::text_reply("Hello", 5, 4));
  auto result = loop().run_prompt("hi", context_);
  ASSERT_TRUE(result) << result.error().message();
  const auto summaries = of_kind<update::StepSummary>(updates_->drain());
  ASSERT_EQ(summaries.size(), 2u);

  const auto& first = summaries[0];
  EXPECT_EQ(first.model, "gpt-4o");
  EXPECT_EQ(first.finish_reason, "ToolUse");
  EXPECT_EQ(first.request_id.size(), 36u);
  EXPECT_NE(first.request_id, summaries[1].request_id);
  // Values that were not set are written as null rather than left out, so the members and their
  // order are still complete.
  EXPECT_EQ(keys(first.request), (std::vector<std::string>{"messages", "system", "tools", "temperature", "max_tokens",
                                                           "force_answer_without_tools"}));
  EXPECT_TRUE(first.request.find("system")->is_null());
  EXPECT_TRUE(first.request.find("temperature")->is_null());
  EXPECT_TRUE(first.request.find("max_tokens")->is_null());
  EXPECT_EQ(*first.request.find("force_answer_without_tools"), json::Value(false));
  EXPECT_EQ(first.request.find("tools")->array().size(), 1u);
  // The prompt is the single message at this point; the step and the tool results come later.
  EXPECT_EQ(first.request.find("messages")->array().size(), 1u);
  EXPECT_EQ(json::write_text(first.response),
            R"({"text":"","tool_calls":[{"id":"c1","name":"echo","arguments":{"n":1}},)"
            R"({"id":"c2","name":"echo","arguments":"not json"}],"finish_reason":"ToolUse",)"
            R"("usage":{"input_tokens":3,"output_tokens":2,"cache_read_tokens":0}})");
  EXPECT_EQ(first.input_tokens, 3u);
  EXPECT_EQ(first.output_tokens, 2u);
  EXPECT_EQ(first.start_time_ms, 1'700'000'000'000.0) << "wall-clock start on the runtime's clock";
  // Nothing advances the manual clock, so the step takes no time.
  EXPECT_EQ(first.duration_ms, 0u);
  EXPECT_EQ(first.time_to_first_token_ms, first.duration_ms) << "no text: the whole step";

  // After a successful batch the request offers no tools and says so.
  const auto& second = summaries[1];
  EXPECT_EQ(second.finish_reason, "EndTurn");
  EXPECT_EQ(*second.request.find("force_answer_without_tools"), json::Value(true));
  EXPECT_TRUE(second.request.find("tools")->array().empty());
  // No system prompt was set, so the instruction stands alone, without a separator before it.
  EXPECT_EQ(second.request.find("system")->string(), kBatchInstruction);
  EXPECT_EQ(second.response.find("text")->string(), "Hello");
  EXPECT_EQ(second.input_tokens, 5u);
}

// Reads the states of three sources: one answers, one hangs and one has none. The hanging one may
// delay the request until the shared deadline and is then recorded as null.
TEST_F(Assembly, SessionAssemblyReadsServerStatesUnderOneDeadline) {
  auto ready = attach({}, "fast");
  ready->set_status("ready");
  auto silent = attach({}, "slow");
  silent->set_status("connecting", true);  // answers only when its token fires
  auto unknown = attach({}, "quiet");
  // With echo this makes 11 tools. The record counts them all but names just the first eight, echo
  // and t0 to t6.
  for (int i = 0; i < 10; ++i) registry_->register_tool(std::make_shared<FixedTool>("t" + std::to_string(i)));
  // Three bytes, matched by system_prompt_bytes in the record.
  context_.system_prompt = "abc";
  server_->enqueue_chat(answers::text_reply("ok"));
  LoopOptions options;
  options.require_completion = true;
  auto loop_value = loop(std::move(options));
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  // The slow read holds the request until the deadline passes. The fast
  // read must have ended before time moves on, or its join times out too;
  // its task settles its result just after the source answers.
  ASSERT_TRUE(ready->status_answered.wait());
  // The sleeper is the deadline of the status reads; if the clock moved before it was registered,
  // the deadline would be counted from the later time.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_->requests().empty());
  // Passes the deadline, so the slow read is given up and the request goes out without its state.
  clock_.advance(2s);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();

  const auto updates = updates_->drain();
  const auto details = of_kind<update::TranscriptDetail>(updates);
  const auto summaries = of_kind<update::StepSummary>(updates);
  ASSERT_EQ(summaries.size(), 1u);
  const update::TranscriptDetail* assembly = nullptr;
  for (const auto& d : details) {
    // The record is found by the id of the request it belongs to, since the list holds other
    // details as well.
    if (d.key == "Session assembly/" + summaries[0].request_id) assembly = &d;
  }
  ASSERT_NE(assembly, nullptr);
  EXPECT_EQ(json::write_text(assembly->detail),
            R"({"provider":")" + std::string(context_.provider->provider_id()) +
                R"(","model":"gpt-4o","effort":"medium","system_prompt_bytes":3,"tool_count":11,)"
                R"("tool_names":["echo","t0","t1","t2","t3","t4","t5","t6"],"skill_count":null,"mcp_count":3,)"
                R"("mcp_servers":[{"server":"fast","state":"ready"},{"server":"slow","state":null},)"
                R"({"server":"quiet","state":null}]})");
}

// Calls the skill cache directly, without a model request. A binding counts when its range covers
// the dollar sign and the name; a skill that cannot be loaded still leaves a line that says so in
// the prompt text.
TEST_F(Assembly, SkillContextTable) {
  auto skills = std::make_shared<SkillTool>();
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<SkillBinding> bindings;
    bool with_tool = true;
    std::vector<std::string> lines;  // after the header; none: no skill context at all
    std::vector<std::string> notices;
  };
  auto bind = [](std::uint64_t start, std::uint64_t end, std::string name, std::string path) {
    return SkillBinding{start, end, std::move(name), std::move(path), std::nullopt, false};
  };
  // Offsets are bytes. In use $alpha the dollar sign is at 4, so 4 to 10 is an invocation and 5 to
  // 10 is not. In é$alpha the é takes bytes 0 and 1, so a range from 1 starts inside it and is
  // ignored. Two ranges with the same path give one line.
  const Case cases[] = {
      {"dollar and name", "use $alpha", {bind(4, 10, "alpha", "/s/a")}, true, {"SKILL alpha at /s/a"}, {}},
      {"the name alone is no invocation", "use $alpha", {bind(5, 10, "alpha", "/s/a")}, true, {}, {}},
      {"a range inside a character", "é$alpha", {bind(1, 8, "alpha", "/s/a")}, true, {}, {}},
      {"one path once",
       "$alpha $alpha",
       {bind(0, 6, "alpha", "/s/a"), bind(7, 13, "alpha", "/s/a")},
       true,
       {"SKILL alpha at /s/a"},
       {}},
      {"declared size over the limit",
       "$big",
       {bind(0, 4, "big", "/s/big")},
       true,
       {"Requested skill big could not be loaded completely: configured skill file limit exceeded."},
       {"[context] Requested skill big could not be loaded completely: configured skill file limit exceeded."}},
      {"context limit",
       "$limited",
       {bind(0, 8, "limited", "/s/l")},
       true,
       {"Requested skill limited could not be loaded completely: too large"},
       {"[context] too large"}},
      {"other error",
       "$broken",
       {bind(0, 7, "broken", "/s/b")},
       true,
       {"Requested skill broken at /s/b could not be loaded: Execution failed: boom"},
       {}},
      {"no loader",
       "$alpha",
       {bind(0, 6, "alpha", "/s/a")},
       false,
       {"Requested skill alpha at /s/a is unavailable: no admitted skill loader."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a registry of its own, because the last row needs one without a skill tool.
    auto registry = std::make_shared<brenvik_tools::registry::ToolRegistry>();
    if (c.with_tool) registry->register_tool(skills);
    // The older message has a well-formed binding, 8 to 14 in earlier $alpha, yet /s/old appears
    // in no expected text: the latest user message is the one that counts.
    std::vector<Message> history{Message::user("earlier $alpha").with_provenance("i0", "i0").with_skill_bindings(
                                     {bind(8, 14, "alpha", "/s/old")}),
                                 Message::user(c.text).with_provenance("i1", "i1").with_skill_bindings(c.bindings)};
    context::LoopContext context;
    context.messages = &history;
    context.tool_registry = registry;
    auto updates = loop_test::connect(context);
    auto loop_value = loop();
    skill_context::Cache cache;
    // The skill tool is shared by the rows, so its count is compared as a difference.
    const int loads_before = skills->loads;
    auto text = cache.prepare(loop_value, context);
    ASSERT_TRUE(text) << text.error().message();
    // The second call must give the same text without loading again; otherwise the load count
    // below would double.
    auto again = cache.prepare(loop_value, context);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text) << "loaded once, reused";

    std::string expected;
    if (!c.lines.empty()) {
      expected = std::string(skill_context::kHeader);
      for (const auto& line : c.lines) expected += line + "\n";
    }
    EXPECT_EQ(*text, expected);
    const auto sent = updates.drain();
    std::vector<std::string> notices;
    for (const auto& n : of_kind<update::Notice>(sent)) notices.push_back(n.text);
    EXPECT_EQ(notices, c.notices);
    // One status for each line, also for skills that fail or have no loader.
    EXPECT_EQ(status_texts(sent).size(), c.lines.size());
    // Each line stands for one load, except without a tool, where the line is written but nothing
    // is loaded.
    EXPECT_EQ(skills->loads - loads_before, c.with_tool ? static_cast<int>(c.lines.size()) : 0);
  }
  // Fixes the header's length in bytes, so an accidental change of its text is noticed.
  EXPECT_EQ(skill_context::kHeader.size(), 329u);
}

// An overflow leads to a forced compaction and the request is tried again, up to three times.
// After that, or without a compactor, the turn fails with an overflow error.
TEST_F(Assembly, OverflowsAreCompactedAtMostThreeTimes) {
  const struct {
    std::string_view name;
    std::vector<Reply> replies;
    bool compactor;
    std::optional<std::string> error;
    std::size_t requests;
    int forced;
  } cases[] = {
      {"three compactions, then the answer",
       {overflow_reply(), overflow_reply(), overflow_reply(), answers::text_reply("ok")}, true, std::nullopt, 4, 3},
      {"the fourth overflow is not compacted",
       {overflow_reply(), overflow_reply(), overflow_reply(), overflow_reply()}, true,
       "Context overflow: compaction needed", 4, 3},
      {"an overflow message inside the stream",
       {answers::stream({"data: {\"error\":{\"message\":\"prompt is too long\",\"code\":400},\"choices\":[{\"index\":0,"
                         "\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n\n"}),
        answers::text_reply("ok")},
       true, std::nullopt, 2, 1},
      {"no compactor", {overflow_reply()}, false, "Context overflow: compaction needed", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const auto& reply : c.replies) server_->enqueue_chat(reply);
    // Three changes match the limit. A fourth forced call would be counted even though it changes
    // nothing, so a forced_calls of 3 shows that the loop did not ask again.
    auto compactor = std::make_shared<CountingCompactor>(3);
    LoopOptions options;
    options.max_iterations = 1;  // retries do not use up iterations
    // The counting object exists in each case, so without a compactor in the options its counts
    // are simply zero.
    if (c.compactor) options.context_compactor = compactor;
    auto result = loop(std::move(options)).run_prompt("go", context_);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, "ok");
    }
    const auto requests = this->requests();
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(compactor->forced_calls, c.forced);
    if (c.compactor) {
      // observe runs once per request, the retried ones included: four requests give four.
      EXPECT_EQ(compactor->observed, static_cast<int>(c.requests));
      for (const auto& request : requests) EXPECT_NE(request.body.find("[compacted view]"), std::string::npos);
    }
  }
}

// Nothing listens on the port, so each attempt fails before delivery. The waits are 1, 2 and 5
// seconds and then stay at 5; Stop ends the one in progress.
TEST_F(Assembly, ConnectivityWaitsGrowThenStopEndsThem) {
  testing_support::ClosedPort closed;
  auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      brenvik_provider::openai_compatible::OpenAICompatibleConfig{
          closed.url(""), brenvik_provider::registry::get_model_info("gpt-4o", "custom"), std::nullopt, {}},
      true);
  ASSERT_TRUE(provider);
  context_.provider = *provider;

  // Without waits the first failure ends the turn.
  auto result = loop().run_prompt("go", context_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Provider error: Connection unavailable before request delivery: "))
      << result.error().message();
  EXPECT_TRUE(status_texts(updates_->drain()).empty());

  fresh();
  LoopOptions options;
  options.connectivity_waits = true;
  // Several attempts fit into a single iteration, so a wait does not use one up.
  options.max_iterations = 1;
  auto loop_value = loop(std::move(options));
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  // Each wait announces itself before it sleeps; the next one comes only
  // after the clock passed the previous delay.
  std::vector<std::string> statuses;
  // Blocks until the next status text and drops the other updates on the way. Returns false when
  // the channel has nothing more to give, so a turn that ended early fails the test instead of
  // hanging it.
  auto next_status = [&] {
    for (;;) {
      auto update = updates_->receiver.recv(CancellationToken::none());
      if (!update) return false;
      if (const auto* status = std::get_if<update::StatusText>(&*update)) {
        statuses.push_back(status->text);
        return true;
      }
    }
  };
  for (int seconds : {1, 2, 5, 5}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(next_status());
    // The status is sent before the sleep begins. If the clock were advanced in between, the new
    // wait would start from the later time and stay asleep.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::seconds(seconds));
  }
  ASSERT_TRUE(next_status());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The fifth wait is left unfinished: the clock does not move, so it takes the stop to end the
  // turn.
  context_.cancel.cancel();
  result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LoopError::Kind::kCancelled);
  const std::string prefix = "Waiting for connectivity; retrying in ";
  EXPECT_EQ(statuses,
            (std::vector<std::string>{prefix + "1s", prefix + "2s", prefix + "5s", prefix + "5s", prefix + "5s"}));
  // The failed attempts add nothing; the prompt alone remains.
  ASSERT_EQ(history_.size(), 1u);
}

// Text that arrived before the connection broke stays in the history as partial. One error notice
// goes out, and the turn fails with the same text.
TEST_F(Assembly, AStreamCutAfterTextKeepsItAndReportsTheError) {
  Reply reply = answers::stream({answers::text("par"), answers::text("tial")});
  // Leaves exactly the two text chunks, so the stream breaks off with no finish report.
  reply.chunks.resize(2);
  reply.end = Reply::End::kCut;
  server_->enqueue_chat(reply);
  LoopOptions options;
  options.connectivity_waits = true;  // something arrived: no wait
  auto result = loop(std::move(options)).run_prompt("go", context_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Provider error: ")) << result.error().message();
  const auto notices = of_kind<update::ErrorNotice>(updates_->drain());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, result.error().message());
  ASSERT_EQ(history_.size(), 2u);
  EXPECT_EQ(history_[1].text(), "partial");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The tool runs on another thread, but the turn stays responsible for it: the stop reaches the
// tool through its token, and the turn then waits for it to return.
TEST_F(Assembly, ATaskRunsTheToolAndStopWaitsForItToReturn) {
  auto waiting = std::make_shared<WaitingTool>();
  registry_->register_tool(waiting);
  server_->enqueue_chat(call_reply("w1", "wait", "{}", "waiting"));
  auto loop_value = loop();
  std::thread::id turn_thread;
  auto running = std::async(std::launch::async, [&] {
    turn_thread = std::this_thread::get_id();
    // Binds the label for the length of the turn. The tool sees it on its own thread because its
    // task takes over the turn's context.
    return kTurnLabel.scope("turn-7", [&] { return loop_value.run_prompt("go", context_); });
  });
  ASSERT_TRUE(waiting->started.wait());
  // The tool has started by now, so the stop reaches a running tool and not one that is still to
  // be launched.
  context_.cancel.cancel();
  auto result = running.get();
  EXPECT_TRUE(waiting->returned) << "the turn ended only after its tool returned";
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "waiting");
  // turn_thread was written by the async task, and running.get makes that write visible here.
  EXPECT_NE(waiting->thread, turn_thread);
  EXPECT_EQ(waiting->seen_label, "turn-7") << "the task runs in the turn's task context";
  ASSERT_EQ(history_.size(), 3u);
  EXPECT_EQ(sink_->saves().back().messages, history_);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Answers with its id and the arguments it was given.
class ArgumentsTool final : public brenvik_tools_core::Tool {
 public:
  explicit ArgumentsTool(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string description() const override { return "d"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  brenvik_tools_core::tool::ToolResult execute(json::Value args, const brenvik_tools_core::ToolContext&) const override {
    brenvik_tools_core::ToolOutput out;
    out.output = id_ + " " + json::write_text(args);
    return out;
  }

 private:
  std::string id_;
};

// Replays a recorded stream that carries two tool calls in one step. Each call must keep its own
// id and arguments, and the results must follow in the order of the calls.
TEST_F(Assembly, ARecordedParallelToolStreamRunsBothCallsInOrder) {
  registry_->register_tool(std::make_shared<ArgumentsTool>("GetWeatherArgs"));
  registry_->register_tool(std::make_shared<ArgumentsTool>("get_stock_price"));
  const auto recorded =
      testing_support::read_file(std::string(OV_SHARED_TESTDATA_DIR) + "/streams/openai-parallel-tools.sse");
  ASSERT_TRUE(recorded);
  // The whole recording is a single chunk, so the reader has to split the events itself.
  server_->enqueue_chat(Reply::event_stream({*recorded}));
  server_->enqueue_chat(answers::text_reply("both done"));
  LoopOptions options;
  options.open_tool_use = true;
  options.require_completion = true;
  auto result = loop(std::move(options)).run_prompt("weather and stock", context_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "both done");

  ASSERT_EQ(history_.size(), 5u);  // prompt, the step, two results, the answer
  // Each result is a message of its own with a single part, not two parts in one message.
  EXPECT_EQ(history_[2].content.size(), 1u);
  const auto first = std::get<brenvik_message::conversation::ContentPart::ToolResult>(history_[2].content[0].kind);
  const auto second = std::get<brenvik_message::conversation::ContentPart::ToolResult>(history_[3].content[0].kind);
  // The id ties the result to its call, so a swap of the two results would show here even if both
  // tools ran.
  EXPECT_EQ(first.tool_use_id, "call_JMW1whyEaYG438VE1OIflxA2");
  EXPECT_TRUE(first.content.starts_with("GetWeatherArgs {\"city\":")) << first.content;
  EXPECT_EQ(second.tool_use_id, "call_DNYTawLBoN8fj3KN6qU9N1Ou");
  EXPECT_TRUE(second.content.starts_with("get_stock_price {\"ticker\":")) << second.content;

  const auto summaries = of_kind<update::StepSummary>(updates_->drain());
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].finish_reason, "ToolUse");
  EXPECT_EQ(summaries[0].input_tokens, 149u);
  EXPECT_EQ(summaries[0].output_tokens, 60u);
  const auto& calls = summaries[0].response.find("tool_calls")->array();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].find("arguments")->is_object());
  EXPECT_EQ(calls[1].find("name")->string(), "get_stock_price");
}

// Saves the history like the recording sink and keeps the recovery checkpoint.
class CheckpointSink final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  // Accepts each save and keeps nothing; the tests that use this sink look at history_ and at the
  // checkpoint.
  tl::expected<void, std::string> persist(std::span<const Message>, const update::LoopUpdate*) override { return {}; }
  tl::expected<std::shared_ptr<const recovery::checkpoint::Checkpoint>, std::string> load_recovery() override {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  tl::expected<void, std::string> persist_recovery(std::span<const Message>,
                                                   const recovery::checkpoint::Checkpoint* checkpoint) override {
    // Looks for the mark that is written before a tool's effect. The hook runs first and outside
    // the lock, so it may look at the disk or call saved.
    if (checkpoint && checkpoint->tool_phase == static_cast<std::uint8_t>(recovery::ToolPhase::Uncertain)) {
      if (before_uncertain) before_uncertain();
      // A refusal returns before saved_ changes, so the checkpoint from before the mark stays in
      // place.
      if (refuse_uncertain) return tl::unexpected(*refuse_uncertain);
    }
    std::lock_guard lock(mutex_);
    // A null checkpoint clears the saved one, which is how a finished request ends; otherwise a
    // copy is kept, as the pointer belongs to the caller.
    saved_ = checkpoint ? std::make_shared<const recovery::checkpoint::Checkpoint>(*checkpoint) : nullptr;
    return {};
  }
  // Set before the turn runs: called, then refused with this text, when a
  // checkpoint marks a tool's outcome uncertain.
  std::function<void()> before_uncertain;
  std::optional<std::string> refuse_uncertain;
  // Hands out shared ownership, so a checkpoint read by the test stays valid while the turn saves
  // the next one.
  std::shared_ptr<const recovery::checkpoint::Checkpoint> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // Plants a checkpoint as if an earlier turn had been interrupted.
  void seed(recovery::checkpoint::Checkpoint checkpoint) {
    std::lock_guard lock(mutex_);
    saved_ = std::make_shared<const recovery::checkpoint::Checkpoint>(std::move(checkpoint));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const recovery::checkpoint::Checkpoint> saved_;  // guarded by mutex_
};

// The resume tests put these values into both the checkpoint and the options; one of them changes
// the credential identity to see the resume refused.
brenvik_protocol::execution::Authority recovery_authority() {
  return {"custom", "gpt-4o", std::string("native"), std::string("configured"), std::string("id-a")};
}

// A 503 is retried after 250 ms on the turn's clock, and a checkpoint is kept while the request is
// unfinished.
TEST_F(Assembly, RecoveryRetriesAFailedRequestAndReportsTheRecovery) {
  auto checkpoints = std::make_shared<CheckpointSink>();
  server_->enqueue_chat(Reply::json(503, R"({"error":{"message":"busy"}})"));
  server_->enqueue_chat(answers::text_reply("back"));
  LoopOptions options;
  options.progress = checkpoints;
  options.recovery_authority = recovery_authority();
  options.max_iterations = 1;
  auto loop_value = loop(std::move(options));
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  // Once the turn sleeps, the checkpoint with its reason has been saved, so it can be read here
  // without a race.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  ASSERT_TRUE(checkpoints->saved());
  EXPECT_EQ(checkpoints->saved()->reason, static_cast<std::uint8_t>(recovery::Reason::ProviderUnavailable));
  // Exactly the first delay; if the wait were any longer, the retry would not start and the test
  // would hang.
  clock_.advance(std::chrono::milliseconds(250));
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "back");
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(checkpoints->saved(), nullptr) << "a finished request leaves no checkpoint";
  // Recovery statuses and status texts go into one list to fix their order: failure, wait,
  // recovery.
  std::vector<std::string> lines;
  for (const auto& u : updates_->drain()) {
    if (const auto* s = std::get_if<update::RecoveryStatus>(&u)) lines.push_back(s->status->message);
    if (const auto* s = std::get_if<update::StatusText>(&u)) lines.push_back(s->text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"⚠ Provider unavailable · retrying request",
                                             "Waiting to recover provider request; retrying in 250ms",
                                             "✓ recovered · succeeded on attempt 2"}));
}

TEST_F(Assembly, ASavedCheckpointIsResumedOnlyWhenAskedTo) {
  // The id in1 is also the checkpoint's input_id, which marks this message as the interrupted
  // prompt.
  history_ = {Message::user("write it").with_provenance("in1", "in1")};
  recovery::checkpoint::Checkpoint saved;
  saved.input_id = "in1";
  saved.authority = recovery_authority();
  // Confirmed means that the tool's result is known, so the resumed request tells the model to go
  // on without repeating the tool.
  saved.tool_phase = static_cast<std::uint8_t>(recovery::ToolPhase::Confirmed);
  // The refused case comes first and must leave the history unchanged, because the second case
  // resumes from the same message.
  for (bool explicit_recovery : {false, true}) {
    SCOPED_TRACE(explicit_recovery ? "explicit" : "not asked");
    // Moves the mark by hand; fresh would also clear the history that the resume needs.
    first_request_ = server_->requests().size();
    auto checkpoints = std::make_shared<CheckpointSink>();
    checkpoints->seed(saved);
    if (explicit_recovery) server_->enqueue_chat(answers::text_reply("resumed"));
    LoopOptions options;
    options.progress = checkpoints;
    options.recovery_authority = recovery_authority();
    options.explicit_recovery = explicit_recovery;
    // The text passed here must reach neither the history nor the model, since a resume goes on
    // with the saved input.
    auto result = loop(std::move(options)).run_prompt("ignored prompt", context_);
    if (!explicit_recovery) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "Internal error: An interrupted request requires explicit recovery or cancellation");
      EXPECT_EQ(history_.size(), 1u) << "the prompt is not added";
      EXPECT_TRUE(this->requests().empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "resumed");
    const auto requests = this->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("Continue from the confirmed tool result above without repeating the tool."),
              std::string::npos);
    EXPECT_EQ(requests[0].body.find("ignored prompt"), std::string::npos);
    // The interrupted prompt and the answer; the instruction to continue is in the request but not
    // in the history.
    ASSERT_EQ(history_.size(), 2u);
    EXPECT_EQ(checkpoints->saved(), nullptr);
  }
}

// Gives up at once with a time-out, after its effect was admitted.
class TimingOutTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "slow"; }
  std::string description() const override { return "Times out"; }
  json::Value parameters_schema() const override { return loop_test::json(R"({"type":"object"})"); }
  bool requires_permission() const override { return false; }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    // Returns the error at once; the 30 seconds are just the limit it names.
    return tl::unexpected(ToolError::timeout(std::chrono::seconds(30)));
  }
};

// The checkpoint is set to uncertain before the tool touches the disk, so if the process ended in
// between, the saved state would still say that the write may have happened. When that mark cannot
// be saved, the tool must not run.
TEST_F(Assembly, AToolEffectIsMarkedUncertainBeforeItRunsAndARefusedMarkStopsTheTurn) {
  auto tools = brenvik_tools_fs::scoped::ProjectFileTool::tools(dir_.path(), true, true);
  ASSERT_TRUE(tools);
  for (auto& tool : *tools) registry_->register_tool(tool);
  context_.executor.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
  const std::filesystem::path target = dir_.path() / "b.txt";
  const struct {
    std::string_view name;
    std::optional<std::string> refused;
  } cases[] = {{"saved mark", std::nullopt}, {"refused mark", std::string(brenvik_agent_loop::progress::kRecoveryUnavailable)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The first case leaves b.txt behind; with it still there, the check at the mark would see the
    // old file.
    std::filesystem::remove(target);
    auto checkpoints = std::make_shared<CheckpointSink>();
    std::vector<bool> written_at_mark;
    // Runs inside the save of the mark and notes whether the file is there already. It refers to
    // locals of this pass, which outlive the turn.
    checkpoints->before_uncertain = [&] { written_at_mark.push_back(std::filesystem::exists(target)); };
    checkpoints->refuse_uncertain = c.refused;
    server_->enqueue_chat(call_reply("w1", "write_file", R"({"path":"b.txt","content":"one"})"));
    // After a refused mark no second request may be sent, so no reply is queued for one.
    if (!c.refused) server_->enqueue_chat(answers::text_reply("written"));
    LoopOptions options;
    options.progress = checkpoints;
    options.recovery_authority = recovery_authority();
    auto result = loop(std::move(options)).run_prompt("write it", context_);
    EXPECT_EQ(written_at_mark, std::vector<bool>{false}) << "marked once, before the file was written";
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), LoopError::Kind::kPersistence);
      EXPECT_EQ(result.error().message(), "Session progress could not be saved: " + *c.refused);
      EXPECT_FALSE(std::filesystem::exists(target)) << "the tool did not run";
      EXPECT_EQ(this->requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "written");
    EXPECT_EQ(testing_support::read_file(target), "one") << loop_test::text(history_.at(2));
    EXPECT_EQ(checkpoints->saved(), nullptr);
  }
}

// Once a tool may have acted, a lost outcome is not passed to the model as an ordinary result. A
// time-out ends the turn and leaves an uncertain checkpoint; a stop ends it as cancelled and
// clears the checkpoint.
TEST_F(Assembly, AToolThatStartedItsEffectAndTimedOutOrWasStoppedEndsTheTurnUncertain) {
  auto waiting = std::make_shared<WaitingTool>();
  registry_->register_tool(waiting);
  registry_->register_tool(std::make_shared<TimingOutTool>());
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "timed out");
    fresh();
    auto checkpoints = std::make_shared<CheckpointSink>();
    // One reply is enough: the turn must end before it asks the model again.
    server_->enqueue_chat(call_reply("t1", stop ? "wait" : "slow", "{}"));
    LoopOptions options;
    options.progress = checkpoints;
    options.recovery_authority = recovery_authority();
    auto loop_value = loop(std::move(options));
    auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
    if (stop) {
      // Stops only once the tool runs; an earlier stop could end the turn before the tool had
      // begun.
      ASSERT_TRUE(waiting->started.wait());
      context_.cancel.cancel();
    }
    auto result = running.get();
    ASSERT_FALSE(result);
    const auto updates = updates_->drain();
    EXPECT_TRUE(of_kind<update::ToolResult>(updates).empty()) << "the call's closing updates are not sent";
    EXPECT_EQ(this->requests().size(), 1u);
    if (stop) {
      EXPECT_EQ(result.error().kind(), LoopError::Kind::kCancelled);
      EXPECT_EQ(checkpoints->saved(), nullptr) << "Stop finishes the recovery";
      continue;
    }
    EXPECT_EQ(result.error().message(),
              "Internal error: Tool execution ended without certain delivery; inspect its effects before continuing");
    const auto saved = checkpoints->saved();
    ASSERT_TRUE(saved);
    // The saved state keeps the doubt, so a later turn can see that the tool may have acted.
    EXPECT_EQ(static_cast<recovery::ToolPhase>(saved->tool_phase), recovery::ToolPhase::Uncertain);
    EXPECT_EQ(static_cast<recovery::Action>(saved->action), recovery::Action::ReconcilingTool);
  }
}

// Fails its first reply with a 5xx, after streaming text when asked to, and
// answers "back" after that.
class FailingOnceModel final : public brenvik_provider::LanguageModel {
 public:
  // streamed decides whether a piece of text precedes the failure, which is the difference between
  // the two retry cases.
  explicit FailingOnceModel(bool streamed)
      : streamed_(streamed), info_(brenvik_provider::registry::get_model_info("gpt-4o", "custom")) {}
  // Builds the whole list of items up front. The failure is an item of the stream and not an error
  // of generate itself, so it arrives while the stream is being read.
  brenvik_provider::GenerateResult generate(std::vector<Message>, brenvik_message::inference::GenerateOptions,
                                            const platform::async::CancellationToken&) const override {
    using brenvik_message::stream::StreamChunk;
    using Item = brenvik_provider::stream::ChunkStream::Item;
    std::vector<Item> items;
    // Adds one and looks at the old value, so the first call alone fails. The count lives in the
    // model, so each case needs a new one.
    if (calls_++ == 0) {
      if (streamed_) items.emplace_back(StreamChunk{StreamChunk::TextDelta{"par"}});
      items.emplace_back(tl::unexpected(ProviderError(ProviderError::ApiError{503, "overloaded"})));
    } else {
      items.emplace_back(StreamChunk{StreamChunk::TextDelta{"back"}});
      items.emplace_back(StreamChunk{StreamChunk::FinishStep{brenvik_message::stream::FinishReason::EndTurn, {}, std::nullopt}});
    }
    return std::make_unique<Items>(std::move(items));
  }
  const brenvik_message::model::ModelInfo& model_info() const override { return info_; }
  std::string_view provider_id() const override { return "custom"; }

 private:
  class Items final : public brenvik_provider::stream::ChunkStream {
   public:
    explicit Items(std::vector<Item> items) : items_(std::move(items)) {}
    // Returns one item per call and an empty optional at the end. Neither token nor deadline is
    // looked at, as nothing here waits.
    Next next(const platform::async::CancellationToken&, platform::async::Deadline) override {
      if (at_ >= items_.size()) return std::optional<Item>();
      return std::optional<Item>(items_[at_++]);
    }

   private:
    std::vector<Item> items_;
    std::size_t at_ = 0;
  };
  bool streamed_;
  brenvik_message::model::ModelInfo info_;
  mutable std::atomic<int> calls_{0};
};

// A finish step's running totals, when the provider gives them, reach the
// usage update whole and are logged; without them the update's totals are
// absent.
TEST_F(Assembly, RunningTotalsOfAFinishStepPassThroughToTheUsageUpdate) {
  using brenvik_message::stream::StreamChunk;
  // In order: input, output, cost, cache read, cache write and reasoning. The values differ from
  // the step's own 10 and 3, so a mix-up of step counts and running totals would show.
  const StreamChunk::RunningTotals totals{1000, 250, 0.75, 40, 5, 12};
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "totals given" : "no totals");
    fresh();
    StreamChunk::FinishStep finish{brenvik_message::stream::FinishReason::EndTurn, {}, std::nullopt};
    finish.usage.input = 10;
    finish.usage.output = 3;
    if (given) finish.totals = totals;
    auto model = std::make_shared<om_test::ScriptedMemoryModel>();
    model->reply({om_test::text_item("hello"), om_test::Item(StreamChunk{finish})});
    context_.provider = model;
    // Has to exist before the turn runs, and at debug level, to catch the two records looked for
    // below.
    platform::log::Capture log(platform::log::Level::kDebug);
    auto result = loop().run_prompt("go", context_);
    ASSERT_TRUE(result) << result.error().message();
    const auto usages = of_kind<update::TokenUsage>(updates_->drain());
    ASSERT_EQ(usages.size(), 1u);
    const update::TokenUsage& usage = usages.front();
    // The step's own counts are reported in both cases; the running totals alone depend on the
    // provider.
    EXPECT_EQ(usage.step_input_tokens, 10u);
    EXPECT_EQ(usage.step_output_tokens, 3u);
    if (given) {
      EXPECT_EQ(usage.input_tokens, 1000u);
      EXPECT_EQ(usage.output_tokens, 250u);
      EXPECT_EQ(usage.cost, 0.75);
      EXPECT_EQ(usage.cache_read_tokens, 40u);
      EXPECT_EQ(usage.cache_write_tokens, 5u);
      EXPECT_EQ(usage.reasoning_tokens, 12u);
    } else {
      EXPECT_FALSE(usage.input_tokens || usage.output_tokens || usage.cost || usage.cache_read_tokens ||
                   usage.cache_write_tokens || usage.reasoning_tokens);
    }
    std::optional<platform::log::Record> received;
    std::optional<platform::log::Record> sending;
    for (const auto& record : log.records()) {
      if (record.message == "Received FinishStep with usage") received = record;
      if (record.message == "Sending TokenUsage update") sending = record;
    }
    ASSERT_TRUE(received && sending);
    EXPECT_EQ(*received->field("has_accumulated"), given ? "true" : "false");
    // An absent total is logged as an empty text, not as 0.
    EXPECT_EQ(*sending->field("accumulated_input"), given ? "1000" : "");
    EXPECT_EQ(*sending->field("accumulated_output"), given ? "250" : "");
  }
}

// Text from a failed attempt no longer holds once the request is retried, so a status change
// clears it. When nothing was streamed there is nothing to clear, and no such update is sent.
TEST_F(Assembly, ARetryAfterStreamedTextClearsThePartialStatus) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "text streamed" : "nothing streamed");
    fresh();
    context_.provider = std::make_shared<FailingOnceModel>(streamed);
    auto checkpoints = std::make_shared<CheckpointSink>();
    LoopOptions options;
    options.progress = checkpoints;
    options.recovery_authority = recovery_authority();
    auto loop_value = loop(std::move(options));
    auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // More than the first retry delay, so one step of the clock is enough.
    clock_.advance(std::chrono::seconds(1));
    auto result = running.get();
    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::string> recovery_updates;
    for (const auto& u : updates_->drain()) {
      if (std::holds_alternative<update::RecoveryStatus>(u) || std::holds_alternative<update::RecoveryStatusChanged>(u)) {
        recovery_updates.emplace_back(update::name(u));
      }
    }
    // Failed, (partial cleared,) recovered.
    std::vector<std::string> expected{"RecoveryStatus", "RecoveryStatus"};
    // Puts the extra update between the failure and the recovery.
    if (streamed) expected.insert(expected.begin() + 1, "RecoveryStatusChanged");
    EXPECT_EQ(recovery_updates, expected);
  }
}

// The write is confirmed, then the follow-up request fails with a 401, which is not retried. The
// resume has to go on from the confirmed result; running the call again would overwrite a change
// made to the file since.
TEST_F(Assembly, AWriteInterruptedByAFailedRequestIsResumedWithoutWritingAgain) {
  auto tools = brenvik_tools_fs::scoped::ProjectFileTool::tools(dir_.path(), true, true);
  ASSERT_TRUE(tools);
  for (auto& tool : *tools) registry_->register_tool(tool);
  context_.executor.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
  const std::filesystem::path target = dir_.path() / "b.txt";
  auto checkpoints = std::make_shared<CheckpointSink>();
  server_->enqueue_chat(call_reply("w1", "write_file", R"({"path":"b.txt","content":"one"})"));
  server_->enqueue_chat(Reply::json(401, R"({"error":{"message":"expired"}})"));
  {
    LoopOptions options;
    options.progress = checkpoints;
    options.recovery_authority = recovery_authority();
    auto failed = loop(std::move(options)).run_prompt("write it", context_);
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(testing_support::read_file(target), "one");
  ASSERT_TRUE(checkpoints->saved()) << "the interrupted request is kept";
  EXPECT_EQ(static_cast<recovery::ToolPhase>(checkpoints->saved()->tool_phase), recovery::ToolPhase::Confirmed);

  // The user changes the file; a resumed turn must not write it back.
  dir_.write_file("b.txt", "changed");
  // Sets the mark without fresh, since the resume needs the history of the failed turn.
  first_request_ = server_->requests().size();
  server_->enqueue_chat(answers::text_reply("resumed"));
  LoopOptions options;
  options.progress = checkpoints;
  options.recovery_authority = recovery_authority();
  // Without this the saved checkpoint would make the turn refuse to start.
  options.explicit_recovery = true;
  auto result = loop(std::move(options)).run_prompt("write it", context_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "resumed");
  const auto requests = this->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Continue from the confirmed tool result above without repeating the tool."),
            std::string::npos);
  // Still the user's text, so write_file did not run a second time.
  EXPECT_EQ(testing_support::read_file(target), "changed");
  EXPECT_EQ(checkpoints->saved(), nullptr);
}

// The native route with a key: it carries a credential authority, asks the
// recovery's admission for every request and watches its streams.
brenvik_provider::openai_compatible::ProviderResult native_provider(
    const std::string& base_url, brenvik_provider::openai_compatible::RouteSettings settings = {}) {
  // settings is handed on to the route, where a test can replace the watch's clocks and its stall
  // limit.
  return brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      brenvik_provider::openai_compatible::OpenAICompatibleConfig{
          base_url, brenvik_provider::registry::get_model_info("gpt-4o", "custom"), std::string("sk-native"), {}},
      true, std::move(settings));
}

// The suspend clock's pair: the awake clock is the steady one; the continuous
// one runs ahead of it by whatever the test adds, as after a sleep.
class JumpingClocks final : public brenvik_util::suspend_clock::Clocks {
 public:
  using Duration = brenvik_util::suspend_clock::Duration;
  Duration awake() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  // The distance between the two clocks is the time slept, so a sudden growth of it is what tells
  // a sleep from a slow stream.
  std::optional<Duration> continuous() const override { return awake() + slept_.load(); }
  // One thread alone calls this, so the separate load and store lose nothing; slept_ is atomic for
  // the reader on the turn's side.
  void sleep_for(Duration slept) { slept_.store(slept_.load() + slept); }

 private:
  std::atomic<Duration> slept_{Duration{0}};
};

// Failures of the real native provider as the recovery classifies them: the
// retried ones wait their delay on the turn's clock and then succeed, the
// terminal ones pause the checkpoint at once.
TEST_F(Assembly, RecoveryClassifiesTheNativeProvidersRealFailures) {
  // One chunk of text, after which the body is held open and silent until release_stalls.
  Reply stalled = answers::stream({answers::text("par")});
  stalled.chunks.resize(1);
  stalled.end = Reply::End::kStall;
  // Breaks off after some text. Unlike the stall, this one is not retried and pauses the
  // checkpoint.
  Reply cut = answers::stream({answers::text("par"), answers::text("tial")});
  cut.chunks.resize(2);
  cut.end = Reply::End::kCut;
  Reply limited = Reply::json(429, R"({"error":{"message":"slow down"}})");
  // The 3 seconds asked for here are covered by the 30 seconds the clock is advanced later.
  limited.headers.emplace_back("Retry-After", "3");
  const struct {
    std::string_view name;
    Reply reply;
    recovery::Reason reason;
    bool retried;
    bool sleeps = false;  // the machine sleeps while the body is held
  } cases[] = {
      {"server busy", Reply::json(503, R"({"error":{"message":"busy"}})"), recovery::Reason::ProviderUnavailable, true},
      {"rate limited", limited, recovery::Reason::RateLimited, true},
      {"a stalled body", stalled, recovery::Reason::ProviderStreamTimeout, true},
      {"a sleep while the body is held", stalled, recovery::Reason::SystemResumed, true, true},
      {"expired key", Reply::json(401, R"({"error":{"message":"expired"}})"), recovery::Reason::Authentication, false},
      {"forbidden", Reply::json(403, R"({"error":{"message":"no"}})"), recovery::Reason::Authentication, false},
      {"a body cut mid-stream", cut, recovery::Reason::ResponseInterrupted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New clocks for each case, so the minute slept in one does not count in the next.
    auto clocks = std::make_shared<JumpingClocks>();
    brenvik_provider::openai_compatible::RouteSettings settings;
    settings.watch.clocks = clocks;
    // Stands in for minutes of awake time without a byte; while the machine
    // sleeps, no stall is found first.
    settings.watch.body_stall_limit = c.sleeps ? std::chrono::milliseconds(1h) : 500ms;
    auto provider = native_provider(server_->base_url(), settings);
    ASSERT_TRUE(provider) << provider.error().message();
    ASSERT_TRUE((*provider)->credential_authority());
    context_.provider = *provider;
    fresh();
    server_->enqueue_chat(c.reply);
    if (c.retried) server_->enqueue_chat(answers::text_reply("ok"));
    auto checkpoints = std::make_shared<CheckpointSink>();
    LoopOptions options;
    options.progress = checkpoints;
    options.recovery_authority = recovery_authority();
    options.max_iterations = 1;
    auto loop_value = loop(std::move(options));
    std::thread sleeper;
    if (c.sleeps) {
      // Starts before the turn and waits for its request, counted from first_request_ because
      // earlier cases left theirs on the server.
      sleeper = std::thread([&] {
        // Once the held body is being read, the machine sleeps for a minute.
        ASSERT_TRUE(server_->wait_for_requests(first_request_ + 1));
        // A short pause for the client to get from sending the request to reading the body; the
        // jump has to happen during that read.
        std::this_thread::sleep_for(20ms);
        clocks->sleep_for(std::chrono::minutes(1));
      });
    }
    auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
    if (c.retried) {
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      ASSERT_TRUE(checkpoints->saved());
      EXPECT_EQ(checkpoints->saved()->reason, static_cast<std::uint8_t>(c.reason));
      // Longer than the delay of each retried row, so the same step serves them all.
      clock_.advance(30s);
    }
    auto result = running.get();
    // The thread refers to clocks and other locals of this pass and must end before they go away.
    if (sleeper.joinable()) sleeper.join();
    // Lets the server finish a held body, so that it does not stay open into the next case.
    server_->release_stalls();
    if (c.retried) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, "ok");
      EXPECT_EQ(requests().size(), 2u);
      EXPECT_EQ(checkpoints->saved(), nullptr);
      continue;
    }
    ASSERT_FALSE(result);
    // A terminal failure sends nothing more, and the checkpoint stays, paused, for a later resume.
    EXPECT_EQ(requests().size(), 1u);
    ASSERT_TRUE(checkpoints->saved());
    EXPECT_EQ(checkpoints->saved()->reason, static_cast<std::uint8_t>(c.reason));
    EXPECT_EQ(static_cast<recovery::Action>(checkpoints->saved()->action), recovery::Action::Paused);
  }
}

// A request interrupted under one credential is not resumed under another:
// the native provider's own admission refuses before anything is sent.
TEST_F(Assembly, AResumeUnderAnotherCredentialIsRefusedBeforeSending) {
  auto provider = native_provider(server_->base_url());
  ASSERT_TRUE(provider) << provider.error().message();
  context_.provider = *provider;
  recovery::checkpoint::Checkpoint saved;
  // Matches the id of the message in history_, so the checkpoint belongs to this prompt and the
  // credential alone stands in the way.
  saved.input_id = "in-7";
  saved.authority = recovery_authority();
  // Any text other than the current identity would do; the rest of the authority stays the same.
  saved.authority.credential_identity = "id-of-an-earlier-key";
  saved.requests_used = 1;
  saved.request_pending = true;
  auto checkpoints = std::make_shared<CheckpointSink>();
  checkpoints->seed(saved);
  history_ = {Message::user("go").with_provenance("in-7", "in-7")};
  LoopOptions options;
  options.progress = checkpoints;
  auto current = recovery_authority();
  // The options carry the provider's actual identity, so loop and provider agree and just the
  // saved checkpoint differs.
  current.credential_identity = (*provider)->credential_authority()->identity;
  options.recovery_authority = current;
  options.explicit_recovery = true;
  auto result = loop(std::move(options)).run_prompt("go", context_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("The actual issuing credential authority differs from the interrupted request"),
            std::string::npos)
      << result.error().message();
  // The refusal comes before any contact with the server, so the prompt is not sent under the
  // other key.
  EXPECT_TRUE(server_->requests().empty());
}

// Guidance ends a connectivity wait at once, like Stop: the request is tried
// again without the clock passing the delay.
TEST_F(Assembly, GuidanceEndsAConnectivityWaitAtOnce) {
  testing_support::ClosedPort closed;
  auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      brenvik_provider::openai_compatible::OpenAICompatibleConfig{
          closed.url(""), brenvik_provider::registry::get_model_info("gpt-4o", "custom"), std::nullopt, {}},
      true);
  ASSERT_TRUE(provider);
  context_.provider = *provider;
  auto queue = std::make_shared<steering::SteeringQueue>(true);
  LoopOptions options;
  options.connectivity_waits = true;
  options.max_iterations = 1;
  options.steering = queue;
  auto loop_value = loop(std::move(options));
  auto running = std::async(std::launch::async, [&] { return loop_value.run_prompt("go", context_); });
  std::vector<std::string> statuses;
  // Reads up to the next status text; false means that the turn's updates ended first.
  auto next_status = [&] {
    for (;;) {
      auto update = updates_->receiver.recv(CancellationToken::none());
      if (!update) return false;
      if (const auto* status = std::get_if<update::StatusText>(&*update)) {
        statuses.push_back(status->text);
        return true;
      }
    }
  };
  ASSERT_TRUE(next_status());
  // Makes sure the turn is asleep, so the guidance interrupts a wait and is not picked up before
  // one.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  queue->enqueue({"g1", Message::user("try again"), std::nullopt});
  ASSERT_TRUE(next_status()) << "the next wait starts without the clock moving";
  // The clock has not moved, so this second sleeper exists because the first wait was cut short.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  context_.cancel.cancel();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LoopError::Kind::kCancelled);
  // The second delay is 2 seconds: guidance ends a wait but does not start the series of delays
  // over.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Waiting for connectivity; retrying in 1s",
                                                "Waiting for connectivity; retrying in 2s"}));
}

}  // namespace
}  // namespace brenvik_agent_loop::standard::assembly_test
