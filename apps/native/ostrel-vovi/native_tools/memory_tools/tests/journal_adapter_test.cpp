// The adapter's refusals and budgets, the journal's checks and late
// settlement, and the host's per-memory controls and read records, each on a
// real memory with a running attempt.
#include <gtest/gtest.h>

#include <future>

#include <brenvik_protocol/identity.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_util/file_time.hpp>
#include <ostrel_vovi_memory_tools/journal.hpp>
#include <ostrel_vovi_memory_tools/memory_tools.hpp>
#include <ostrel_vovi_memory_tools/subagent.hpp>

#include "harness.hpp"
#include "ostrel_vovi_native_memory_tools/memory_host.hpp"

namespace memory_tools_test {
namespace {

using brenvik_protocol::execution::ToolEvidence;
using memory_domain::dag::tool_record::ToolRecord;
using ostrel_vovi_memory_tools::MemoryTools;
using ostrel_vovi_memory_tools::journal::Declaration;
using ostrel_vovi_memory_tools::journal::Journal;
using ostrel_vovi_native_memory_tools::host::NativeMemoryHost;

// Says yes to each check at once, so a test that uses it and still sees a refusal knows that the
// refusal came from the journal or the adapter and not from the permission decision.
class Allowing final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  bool check_permission(std::string_view, const brenvik_agent_loop::context::PermissionCheckRequest&,
                        brenvik_agent_loop::context::PermissionTimeout,
                        const platform::async::CancellationToken&) override {
    return true;
  }
  bool is_sandbox_running() const override { return false; }
};

// A registered tool that answers "ok".
class NamedTool final : public brenvik_tools_core::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string id() const override { return name_; }
  // The wording matters: the journal test compares the stored declaration as text and expects "A
  // tool named bash" in it.
  std::string description() const override { return "A tool named " + name_; }
  json::Value parameters_schema() const override { return json::parse(R"({"type":"object"})").value(); }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    return brenvik_tools_core::ToolOutput{"ok", "ok", json::Value()};
  }

 private:
  std::string name_;
};

// A tool whose output is `lines` lines of 99 bytes and a line break, with
// image references and citations in its metadata.
class CitingTool final : public brenvik_tools_core::Tool {
 public:
  explicit CitingTool(std::size_t lines) : lines_(lines) {}
  std::string id() const override { return "cite"; }
  std::string description() const override { return "Cites"; }
  json::Value parameters_schema() const override { return json::parse(R"({"type":"object"})").value(); }
  brenvik_tools_core::tool::ToolResult execute(json::Value, const brenvik_tools_core::ToolContext&) const override {
    std::string output;
    // Each pass adds 100 bytes, so 700 lines make 70,000 bytes and 655 lines make exactly 65,500,
    // the two sizes that the dispatch test places on either side of the cut.
    for (std::size_t i = 0; i < lines_; ++i) output += std::string(99, 'o') + "\n";
    // The image reference is here to be dropped: the dispatch test expects the saved metadata to
    // hold the citations and the truncation flag, with no trace of "images".
    return brenvik_tools_core::ToolOutput{"Cited", output,
                                          json::parse(R"({"images":["img"],"citations":[{"n":1}]})").value()};
  }

 private:
  std::size_t lines_;
};

// Counts what is stored in the memory's folder. Tests take the count before and after a step: an
// equal count shows that a refused or repeated step wrote nothing, and a difference of one shows a
// single new record.
std::size_t node_count(const World& world) { return memory_service::fixture::stored_nodes(world.memory_folder()).size(); }

// A running attempt of `tools` and its observer.
struct Running {
  World::Turn turn;
  memory_service::memory::attempts::AttemptView view;
  memory_service::memory::attempt_observer::AttemptObserver observer;
};

// Starts an attempt with the given preferences and attaches an observer to it. The preferences and
// the folder are put on the captured attempt before it starts running, and the same turn is
// returned, so that tests can read the scope's ids from it.
Running running(Harness& h, ar::ToolPreferences tools, bool with_folder = true) {
  // A conversation of its own: a conversation keeps its working folder.
  World::Turn turn = h.world.turn("question", h.world.start_conversation());
  turn.captured.attempt.tools = std::move(tools);
  // Without this the attempt has no folder of its own, which is what the refusal cases need to
  // bring the fallback into play.
  if (with_folder) turn.captured.attempt.folder = h.work;
  auto view = h.world.running(turn);
  auto observer = h.world.memory().observe_attempt(view.id());
  EXPECT_TRUE(observer) << (observer ? "" : observer.error().message());
  return {turn, view, std::move(*observer)};
}

// The smallest preferences that give a toolbox when the attempt has a folder. Tests that need
// delegation switch on `subagents` on top of it.
ar::ToolPreferences reads() {
  ar::ToolPreferences tools;
  tools.reads = true;
  return tools;
}

// The order of the names given here does not reach the offer: the adapter's test registers
// "read_file" before "bash" and gets them back sorted.
std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_of(std::vector<std::string> names) {
  auto registry = std::make_shared<brenvik_tools::registry::ToolRegistry>();
  for (auto& name : names) registry->register_tool(std::make_shared<NamedTool>(std::move(name)));
  return registry;
}

// Builds the adapter the way the host would, but with a registry of the test's choosing and a
// checker that allows. `fallback` is the folder for an attempt that has none. The default token is
// a fresh one that nobody cancels, so a test that wants to cancel must pass its own.
tl::expected<std::unique_ptr<MemoryTools>, memory_llm::LlmError> tools_for(
    Harness& h, const Running& r, std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry,
    std::filesystem::path fallback, platform::async::CancellationToken cancel = {}) {
  return MemoryTools::create(h.world.memory(), r.observer, std::move(registry), std::make_shared<Allowing>(),
                             std::make_shared<brenvik_util::file_time::FileTimeState>(), std::move(cancel),
                             std::move(fallback), h.world.runtime());
}

// Keeps the order of the specs, so a comparison with a list checks the order of the offer as well
// as its contents.
std::vector<std::string> names(const std::vector<memory_llm::ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& spec : specs) out.push_back(spec.name);
  return out;
}

// The loop's messages after the model issued `call`.
std::vector<memory_llm::ChatMessage> issued_messages(const memory_llm::ToolCall& call) {
  memory_llm::ChatMessage user;
  user.role = memory_llm::Role::User;
  user.content = "question";
  memory_llm::ChatMessage assistant;
  assistant.role = memory_llm::Role::Assistant;
  // This is the pending call that dispatch compares with the one it is asked to run. Tests pass a
  // changed copy here to make the two differ in one field.
  assistant.tool_calls.push_back(call);
  return {user, assistant};
}

// Each row isolates one rule. Subagents alone are refused even with a folder, so delegation does
// not stand on its own. Reading files needs the attempt's own folder, and an absolute fallback
// does not replace it. Web search can do without a folder, but then the fallback must be absolute.
TEST(MemoryToolsAdapter, RefusesAttemptsItCannotServe) {
  const struct {
    std::string_view name;
    ar::ToolPreferences tools;
    bool with_folder;
    std::filesystem::path fallback;
    std::string refusal;  // empty: made
  } cases[] = {
      {"subagents alone", [] { ar::ToolPreferences t; t.reads = false; t.subagents = true; return t; }(), true, "/tmp",
       "External tools are disabled for this captured attempt"},
      {"file tools without a folder", reads(), false, "/tmp", "External tools are disabled for this captured attempt"},
      {"a relative fallback", [] { ar::ToolPreferences t; t.web_search = true; return t; }(), false, "relative",
       "Explicit absolute tool context required"},
      {"an absolute fallback", [] { ar::ToolPreferences t; t.web_search = true; return t; }(), false, "/srv/chat",
       ""},
      {"the attempt's folder", reads(), true, "relative", ""},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r = running(h, c.tools, c.with_folder);
    auto made = tools_for(h, r, registry_of({"read_file"}), c.fallback);
    if (c.refusal.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      // The attempt's folder wins over the fallback. The last row passes the fallback "relative"
      // and is still made, so a bad fallback does no harm when the attempt has a folder.
      EXPECT_EQ((*made)->folder(), c.with_folder ? h.work : c.fallback);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), memory_llm::LlmError::Kind::kRejected);
      EXPECT_EQ(made.error().message(), c.refusal);
    }
    // All rows share one harness, so each attempt that a row started is stopped before the next
    // row starts its own.
    ASSERT_TRUE(h.world.memory().stop_attempt(r.view.id()));
  }
}

// Walks one toolbox through its limits in order: the offer, calls without a loop frame, the step
// limit, the loaded budget and a cancel. The steps build on each other, so a step added early
// shifts the counts that are checked later.
TEST(MemoryToolsAdapter, OffersTheRegistryThenSubagentWithinItsBudgets) {
  Harness h;
  ar::ToolPreferences tools = reads();
  tools.subagents = true;
  Running r = running(h, tools);
  platform::async::CancellationToken cancel;
  auto made = tools_for(h, r, registry_of({"subagent", "read_file", "bash"}), "/", cancel);
  ASSERT_TRUE(made) << made.error().message();
  MemoryTools& box = **made;
  // The registry was given a tool named "subagent" too, yet the name appears once and last. The
  // next check shows that the entry is the adapter's own spec and not the registered tool.
  EXPECT_EQ(names(box.tools()), (std::vector<std::string>{"bash", "read_file", "subagent"}));
  EXPECT_EQ(box.tools().back(), ostrel_vovi_memory_tools::subagent::spec());
  // A child's offer leaves out "subagent", so a delegated run is not offered a further delegation.
  EXPECT_EQ(names(box.child("c9", cancel.child())->tools()), (std::vector<std::string>{"bash", "read_file"}));

  const memory_llm::ToolCall call{"c1", "read_file", json::Object{}};
  // A call without the loop's messages gets a text and not an error, and it costs nothing: its
  // step number is 0 and no characters are loaded. The trail count of 11 further down relies on
  // this call not being counted.
  auto skipped = box.execute(call);
  EXPECT_EQ(skipped.text, "Context required");
  EXPECT_EQ(skipped.step.step, 0u);
  EXPECT_EQ(box.loaded_chars(), 0u);
  EXPECT_EQ(box.execute_checked(call, {}, {}).error().message(), "Actual tool loop frame required");

  // Characters in `chars`, bytes in `total_chars`.
  auto first = box.step(call, "h\u00e9llo", true);
  // The accented letter is one character but two bytes in UTF-8, so the same text counts as 5 in
  // one field and 6 in the other.
  EXPECT_EQ(first.step.chars, 5u);
  EXPECT_EQ(first.step.total_chars, 6u);
  // Ten more steps, for i from 1 to 10, bring the trail to 11 together with the first one. That is
  // one short of the limit, so the offer is still there and no stop reason is set.
  for (int i = 1; i < 11; ++i) box.step(call, "x", true);
  EXPECT_EQ(box.trail().size(), 11u);
  EXPECT_FALSE(box.tools().empty());
  EXPECT_EQ(box.stop_reason(), std::nullopt);
  // The twelfth step reaches the limit: the offer becomes empty and the reason is the number of
  // steps.
  box.step(call, "x", true);
  EXPECT_TRUE(box.tools().empty());
  EXPECT_EQ(box.stop_reason(), memory_retrieval::navigation::StopReason::kMaxSteps);
  // This one text fills the budget by itself. The reason changes from the step limit to the budget
  // although both limits are now reached, so the budget takes precedence.
  box.step(call, std::string(ostrel_vovi_memory_tools::kLoadedBudget, 'x'), true);
  EXPECT_EQ(box.stop_reason(), memory_retrieval::navigation::StopReason::kBudget);
  // A cancel does not replace a reason that is already there.
  cancel.cancel();
  EXPECT_EQ(box.stop_reason(), memory_retrieval::navigation::StopReason::kBudget);
}

// One character below the budget still leaves the tools on offer. The cancel then empties the
// offer without setting a stop reason, so an empty offer with no reason has to be read as a cancel
// and not as a spent budget.
TEST(MemoryToolsAdapter, TheLoadedBudgetAndACancelEmptyTheOffer) {
  Harness h;
  Running r = running(h, reads());
  platform::async::CancellationToken cancel;
  auto made = tools_for(h, r, registry_of({"read_file"}), "/", cancel);
  ASSERT_TRUE(made);
  const memory_llm::ToolCall call{"c1", "read_file", json::Object{}};
  (*made)->step(call, std::string(ostrel_vovi_memory_tools::kLoadedBudget - 1, 'x'), true);
  EXPECT_FALSE((*made)->tools().empty());
  cancel.cancel();
  EXPECT_TRUE((*made)->tools().empty());
  EXPECT_EQ((*made)->stop_reason(), std::nullopt);
}

// Covers the two checks that come before the first record: the tool must be on offer, and the call
// must be the one that the model issued. Both must run first, since the count at the end allows no
// node at all, not even a pending one.
TEST(MemoryToolsDispatch, CallsOutsideTheOfferOrNotIssuedRecordNothing) {
  Harness h;
  Running r = running(h, reads());
  auto made = tools_for(h, r, registry_of({"read_file"}), "/");
  ASSERT_TRUE(made);
  const std::size_t before = node_count(h.world);
  // The messages do issue this call, so the missing registration of "write_file" is the one thing
  // that can refuse it.
  const memory_llm::ToolCall unknown{"c1", "write_file", json::Object{}};
  EXPECT_EQ((*made)->dispatch(unknown, issued_messages(unknown)).error().message(),
            "Tool is outside the captured active catalog");
  const memory_llm::ToolCall call{"c2", "read_file", json::parse(R"({"path":"a"})").value()};
  // Same id and same tool, but the path is "b" where the dispatched call has "a": a matching id is
  // not enough.
  memory_llm::ToolCall other_args = call;
  other_args.arguments = json::parse(R"({"path":"b"})").value();
  EXPECT_EQ((*made)->dispatch(call, issued_messages(other_args)).error().message(),
            "Tool call does not match the actual pending issuer");
  // The reverse case: the tool and the arguments agree, but the model issued "c3" and the
  // dispatched call is "c2".
  memory_llm::ToolCall other_id = call;
  other_id.id = "c3";
  EXPECT_EQ((*made)->dispatch(call, issued_messages(other_id)).error().message(),
            "Tool call does not match the actual pending issuer");
  EXPECT_EQ(node_count(h.world), before);
}

// Tests the cut at its edge: 65,500 bytes pass whole and are marked as not truncated, while 70,000
// bytes lose their last 4,500 and are marked.
TEST(MemoryToolsDispatch, OutputIsCutForTheModelAndOnlyCitationsAreKept) {
  const struct {
    std::string_view name;
    std::size_t lines;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {"70,000 bytes", 700, 65'500, true},
      {"65,500 bytes", 655, 65'500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, because the record sequence is read from the whole world and would
    // otherwise include the records of the row before.
    Harness h;
    Running r = running(h, reads());
    auto registry = std::make_shared<brenvik_tools::registry::ToolRegistry>();
    registry->register_tool(std::make_shared<CitingTool>(c.lines));
    auto made = tools_for(h, r, registry, "/");
    ASSERT_TRUE(made) << made.error().message();
    const memory_llm::ToolCall call{"c1", "cite", json::Object{}};
    auto result = (*made)->dispatch(call, issued_messages(call));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text.size(), c.kept);
    EXPECT_TRUE(result->step.ok);
    // The step counts the text after the cut, so a long output charges the loaded budget with
    // 65,500 and not with 70,000.
    EXPECT_EQ(result->step.total_chars, c.kept);
    const auto saved = h.world.memory().attempt(r.view.id());
    // The attempt made a single call, so the first entry of the map is that call's record.
    const auto& part = saved->state.tools.begin()->second.part;
    const auto& completed = std::get<sr::ToolState::Completed>(part.state.kind);
    // The model's text and the saved output must be the same, cut included: the record shows what
    // the model was given.
    EXPECT_EQ(completed.output, result->text);
    // Compared as text, so the order of the keys counts as well: the truncation flag first, then
    // the citations.
    EXPECT_EQ(json::to_text(completed.metadata), std::string(R"({"output_truncated":)") +
                                                     (c.truncated ? "true" : "false") + R"(,"citations":[{"n":1}]})");
    // The evidence follows the call: nothing has run while it is pending or under review, the
    // outcome is uncertain from the running record on, and the completed record confirms it. The
    // approval is recorded before the running record.
    EXPECT_EQ(record_sequence(h.world),
              (std::vector<std::string>{"tool pending \"proven_unexecuted\"", "approval", "approval allowed",
                                        "tool running \"uncertain\"", "tool completed \"confirmed\""}));
  }
}

// A blank task is answered with a result that is not ok, not with an error, so the model can read
// why. It still uses up a delegation: after three of them "subagent" leaves the offer.
TEST(SubagentDelegation, RefusedArgumentsCountAndAFourthCallIsRefused) {
  Harness h;
  ar::ToolPreferences tools = reads();
  tools.subagents = true;
  Running r = running(h, tools);
  auto made = tools_for(h, r, registry_of({"read_file"}), "/");
  ASSERT_TRUE(made);
  MemoryTools& box = **made;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const memory_llm::ToolCall call{"d" + std::to_string(i), "subagent", json::parse(R"({"task":"  "})").value()};
    auto result = box.dispatch(call, issued_messages(call));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, "The subagent needs a non-empty task.");
    EXPECT_FALSE(result->step.ok);
    EXPECT_EQ(box.delegations(), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(names(box.tools()), (std::vector<std::string>{"read_file"}));
  // This task is a valid one, so the refusal can come only from the used-up count.
  const memory_llm::ToolCall fourth{"d4", "subagent", json::parse(R"({"task":"go"})").value()};
  EXPECT_EQ(box.dispatch(fourth, issued_messages(fourth)).error().message(),
            "Tool is outside the captured active catalog");
  // Three pairs for three calls. A refused task goes from pending straight to an error, with no
  // approval or running record between, and its evidence stays at unexecuted. The fourth call left
  // no record.
  EXPECT_EQ(record_sequence(h.world),
            (std::vector<std::string>{"tool pending \"proven_unexecuted\"", "tool error \"proven_unexecuted\"",
                                      "tool pending \"proven_unexecuted\"", "tool error \"proven_unexecuted\"",
                                      "tool pending \"proven_unexecuted\"", "tool error \"proven_unexecuted\""}));
}

// One call recorded pending, with its journal and a matching check.
struct Checked {
  sr::ToolPart part;
  // Shared, so a copy of this struct gets its own request and context but works on the same
  // journal.
  std::shared_ptr<Journal> journal;
  brenvik_agent_loop::context::PermissionCheckRequest request;
  brenvik_agent_loop::context::PermissionContext context;
};

// A review nobody answers: it waits until its token is cancelled.
class NeverAnswered final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  bool check_permission(std::string_view, const brenvik_agent_loop::context::PermissionCheckRequest&,
                        brenvik_agent_loop::context::PermissionTimeout,
                        const platform::async::CancellationToken& token) override {
    (void)token.cancelled();
    // The caller does not see this as a denial: with the call's token cancelled, the journal
    // reports a timeout and records the review as timed out.
    return false;
  }
  bool is_sandbox_running() const override { return false; }
};

// Sets up by hand the state in which a dispatch reaches its permission check: the call is recorded
// as pending, and the journal, the request and the context all describe it alike. Tests then
// change one piece, or go on from here.
Checked pending_call(Harness& h, Running& r, platform::async::CancellationToken cancel = {},
                     std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> checker =
                         std::make_shared<Allowing>()) {
  const json::Value input = json::parse(R"({"path":"a.txt"})").value();
  sr::ToolPart part = sr::ToolPart::create(r.turn.captured.scope.conversation_id,
                                           r.turn.captured.scope.assistant_message_id, "c1", "bash", input,
                                           json::to_text(input));
  // The pending record has to exist before the journal is used, because the journal's later
  // records continue this same part.
  EXPECT_TRUE(r.observer.record_tool({part, ToolEvidence::ProvenUnexecuted}));
  NamedTool tool("bash");
  memory_llm::ToolSpec spec{"bash", tool.description(), tool.parameters_schema()};
  Checked c;
  c.part = part;
  // "msg_source" comes back as the source identity of the recorded approval. The spec given here
  // is what the journal compares with the declaration in the context.
  c.journal = std::make_shared<Journal>(h.world.memory(), r.observer, part, "msg_source", std::move(checker),
                                        std::move(cancel), Declaration{spec, false}, h.world.runtime());
  c.request = brenvik_agent_loop::context::PermissionCheckRequest::for_tool_call("c1", "bash", "bash", input);
  c.context.model_arguments = input;
  // Has to agree with the spec above in name, description and parameters. The mismatch cases
  // change one of these at a time, and each change is refused.
  c.context.definition = {"bash", tool.description(), tool.parameters_schema()};
  return c;
}

// Each row breaks one link between the pending call and the check. The checker would allow all of
// them, so the refusals show that the journal compares before it asks, and the node count shows
// that it also compares before it writes.
TEST(Journal, AnyMismatchFailsBeforeAnythingIsWritten) {
  Harness h;
  Running r = running(h, reads());
  const struct {
    std::string_view name;
    std::function<void(Checked&, std::string&)> change;
  } cases[] = {
      {"another call id", [](Checked& c, std::string&) { c.request.id = "c2"; }},
      {"another tool", [](Checked& c, std::string&) { c.request.tool = "read_file"; }},
      {"another conversation", [](Checked&, std::string& session) { session = "conv_other"; }},
      {"other arguments", [](Checked& c, std::string&) { c.context.model_arguments = json::Object{}; }},
      {"no original arguments", [](Checked& c, std::string&) { c.context.model_arguments = json::Value(); }},
      {"no declaration", [](Checked& c, std::string&) { c.context.definition = {}; }},
      {"another description", [](Checked& c, std::string&) { c.context.definition.description = "changed"; }},
      {"other parameters", [](Checked& c, std::string&) { c.context.definition.parameters = json::Value(json::Object{}); }},
      {"a tool source's tool", [](Checked& c, std::string&) { c.context.source_owned = true; }},
  };
  Checked base = pending_call(h, r);
  // Taken after the pending record was written, so that the record does not count as a change.
  const std::size_t before = node_count(h.world);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row changes its own copy of the request and the context, while the journal is shared
    // with the base. That works because a refused check leaves the journal usable, as the matching
    // check at the end confirms.
    Checked changed = base;
    std::string session = r.turn.captured.scope.conversation_id;
    c.change(changed, session);
    auto outcome = changed.journal->check_permission_outcome(session, changed.request, std::nullopt, &changed.context, {});
    ASSERT_FALSE(outcome);
    // The same text for each row: the error does not say which field differed, so the row's name
    // in the trace is what identifies a failure.
    EXPECT_EQ(outcome.error().message(), "Execution failed: Tool journal unavailable");
  }
  // A check without a context is refused as well, since there is no declaration and there are no
  // original arguments to compare with.
  EXPECT_FALSE(base.journal->check_permission_outcome(r.turn.captured.scope.conversation_id, base.request, std::nullopt,
                                                      nullptr, {}));
  // The plain boolean check has no place for a context, so it answers no even for the matching
  // request.
  EXPECT_FALSE(base.journal->check_permission(r.turn.captured.scope.conversation_id, base.request, std::nullopt, {}));
  EXPECT_EQ(node_count(h.world), before);

  // The matching check records the review and its decision.
  auto allowed = base.journal->check_permission_outcome(r.turn.captured.scope.conversation_id, base.request,
                                                        std::nullopt, &base.context, {});
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_TRUE(*allowed);
  const auto view = h.world.memory().attempt(r.view.id());
  // Exactly one approval: the refused checks above left no open review behind.
  ASSERT_EQ(view->state.approvals.size(), 1u);
  const auto& approval = view->state.approvals.begin()->second;
  EXPECT_EQ(approval.decision, brenvik_protocol::approval::ApprovalDecision::Allowed);
  EXPECT_EQ(approval.source_identity, "msg_source");
  EXPECT_EQ(approval.tool_part_id, base.part.id);
  EXPECT_EQ(json::to_text(approval.declaration),
            R"({"name":"bash","description":"A tool named bash","parameters":{"type":"object"}})");
  // After the decision the attempt is running again and does not stay in a state of waiting for
  // the user.
  EXPECT_EQ(view->phase(), ar::Phase::Running);
}

// A review left open ends with the call's own token, which the call's time
// limit cancels: the call does not outlive its limit waiting for the user,
// and the review is recorded as timed out.
TEST(Journal, AReviewLeftOpenEndsWithTheCallsLimit) {
  Harness h;
  Running r = running(h, reads());
  // The journal's own token is the default one and stays uncancelled. Just the call's token below
  // is cancelled, so the outcome can be put down to the call's limit.
  Checked c = pending_call(h, r, {}, std::make_shared<NeverAnswered>());
  platform::async::CancellationToken call_token;
  call_token.cancel();  // as the call's limit does when it passes
  auto outcome = std::async(std::launch::async, [&] {
    return c.journal->check_permission_outcome(r.turn.captured.scope.conversation_id, c.request, std::nullopt,
                                               &c.context, call_token);
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto got = outcome.get();
  ASSERT_FALSE(got);
  // The kind is a timeout and not a cancellation, although a cancelled token is what ended the
  // wait. The recorded decision below has to say the same.
  EXPECT_EQ(got.error().kind(), brenvik_tools_core::ToolError::Kind::Timeout);
  const auto view = h.world.memory().attempt(r.view.id());
  ASSERT_EQ(view->state.approvals.size(), 1u);
  EXPECT_EQ(view->state.approvals.begin()->second.decision, brenvik_protocol::approval::ApprovalDecision::TimedOut);
}

// The first admission turns the pending part into a running one. A second one is refused and
// writes nothing, so an effect cannot be started twice through the same journal.
TEST(Journal, TheEffectIsAdmittedOnce) {
  Harness h;
  Running r = running(h, reads());
  Checked c = pending_call(h, r);
  ASSERT_TRUE(c.journal->before_effect());
  EXPECT_TRUE(c.journal->effect_admitted());
  EXPECT_TRUE(std::holds_alternative<sr::ToolState::Running>(c.journal->part().state.kind));
  // Counted after the first admission, so its running record is part of the base and any further
  // write would show.
  const std::size_t before = node_count(h.world);
  EXPECT_EQ(c.journal->before_effect().error().message(), "Execution failed: Tool journal unavailable");
  // A running part is no longer checked for permission.
  EXPECT_FALSE(c.journal->check_permission_outcome(r.turn.captured.scope.conversation_id, c.request, std::nullopt,
                                                   &c.context, {}));
  EXPECT_EQ(node_count(h.world), before);
}

// A tool can finish after its attempt was stopped. Its final record must still be saved, and
// saving the same record again must succeed without a second node, so that a caller may repeat the
// save.
TEST(Journal, SettlesLateAfterAStopAndAcceptsAnEqualRecordWithoutAWrite) {
  Harness h;
  Running r = running(h, reads());
  Checked c = pending_call(h, r);
  ASSERT_TRUE(c.journal->before_effect());
  // No review is open: nothing to settle, nothing written.
  std::size_t before = node_count(h.world);
  ASSERT_TRUE(c.journal->settle_cancelled_review(brenvik_protocol::approval::ApprovalDecision::Cancelled));
  EXPECT_EQ(node_count(h.world), before);

  ASSERT_TRUE(h.world.memory().stop_attempt(r.view.id()));
  // The journal still holds the running part after the stop. The error is built from this copy, so
  // its id, call and input stay those of the admitted call.
  sr::ToolPart failed = c.journal->part();
  // Refers into `failed.state`, which the next statement replaces. The new error is built in full
  // before the assignment, so the start time is read while it still exists; `started` must not be
  // used after that.
  const auto& started = std::get<sr::ToolState::Running>(failed.state.kind).time;
  failed.state = sr::ToolState::Error{failed.state.input(), "Tool cancelled", std::nullopt,
                                      {started.start, started.start + 1, std::nullopt}};
  // The effect was already admitted, so the record cannot claim that nothing ran.
  const ToolRecord record{failed, ToolEvidence::Uncertain};
  before = node_count(h.world);
  auto settled = c.journal->save_tool(record);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(node_count(h.world), before + 1);
  auto again = c.journal->save_tool(record);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(node_count(h.world), before + 1);
  auto saved = h.world.memory().attempt(r.view.id());
  ASSERT_TRUE(saved);
  // The late record changes the tool's entry but not the phase: a stopped attempt does not come
  // back to life.
  EXPECT_EQ(saved->phase(), ar::Phase::Stopped);
  EXPECT_EQ(saved->state.tools.find(failed.id)->second, record);
}

// Hands a decision straight to the journal, with no review opened for it and with a declaration
// that differs from the journal's: it has no description and its parameters are empty. While the
// attempt runs, the caller gets the journal's general error.
TEST(Journal, ADecisionRefusedWhileTheAttemptRunsIsUnavailable) {
  Harness h;
  Running r = running(h, reads());
  Checked c = pending_call(h, r);
  brenvik_protocol::approval::ToolApproval decided;
  decided.id = brenvik_protocol::identity::Identifier::message();
  decided.tool_part_id = c.part.id;
  decided.request = c.request;
  decided.original_input = c.part.state.input();
  decided.declaration = json::parse(R"({"name":"bash","parameters":{}})").value();
  decided.source_identity = "msg_source";
  decided.decision = brenvik_protocol::approval::ApprovalDecision::Denied;
  EXPECT_EQ(c.journal->save_approval(decided).error().message(), "Execution failed: Tool journal unavailable");
}

// The approval control is kept by memory, and the read record by memory and conversation together.
// The last check matters most: "conv_a" under two memories must give two records, so the
// conversation's id alone is not a sufficient key.
TEST(NativeMemoryHost, OneControlPerMemoryAndOneReadRecordPerConversation) {
  Harness h;
  auto host = NativeMemoryHost::create(h.config);
  EXPECT_EQ(host->approvals("mem_1"), host->approvals("mem_1"));
  EXPECT_NE(host->approvals("mem_1"), host->approvals("mem_2"));
  EXPECT_EQ(host->file_times("mem_1", "conv_a"), host->file_times("mem_1", "conv_a"));
  EXPECT_NE(host->file_times("mem_1", "conv_a"), host->file_times("mem_1", "conv_b"));
  EXPECT_NE(host->file_times("mem_1", "conv_a"), host->file_times("mem_2", "conv_a"));
}

// The same refusal as for subagents alone in the adapter's test, now seen through the host's
// factory.
TEST(NativeMemoryHost, ARefusedToolboxIsTheModelErrorAfterTheResourcesClose) {
  Harness h;
  ar::ToolPreferences tools;
  tools.reads = false;  // on by default
  tools.subagents = true;
  Running r = running(h, tools);
  auto host = NativeMemoryHost::create(h.config);
  auto factory = NativeMemoryHost::factory(host, h.world.memory());
  auto owner = factory(r.observer, platform::async::CancellationToken()).get(platform::async::CancellationToken::none());
  ASSERT_TRUE(owner);
  // There are two layers: the outer result says that the wait ended normally, the inner one holds
  // the refusal. A caller has to look at both.
  ASSERT_FALSE(*owner);
  // The adapter's rejection arrives wrapped as a service error of the model kind, with its text
  // unchanged.
  EXPECT_EQ(owner->error().kind(), memory_service::error::ServiceError::Kind::kLlm);
  EXPECT_EQ(owner->error().message(), "External tools are disabled for this captured attempt");
}

TEST(NativeMemoryHost, TheFactoryGivesAnOwnerThatCloses) {
  Harness h;
  Running r = running(h, reads());
  auto host = NativeMemoryHost::create(h.config);
  auto owner = NativeMemoryHost::factory(host, h.world.memory())(r.observer, platform::async::CancellationToken())
                   .get(platform::async::CancellationToken::none());
  ASSERT_TRUE(owner);
  ASSERT_TRUE(*owner) << (*owner).error().message();
  ASSERT_NE((*owner)->toolbox(), nullptr);
  // With reads alone the host registers these four file tools, sorted by name, and offers nothing
  // that writes, runs a command or delegates.
  EXPECT_EQ(names((*owner)->toolbox()->tools()),
            (std::vector<std::string>{"find_files", "list_files", "read_file", "search_files"}));
  // Closing consumes the owner, so this has to be its last use; the toolbox is examined before it.
  EXPECT_TRUE(std::move(**owner).close());
}

}  // namespace
}  // namespace memory_tools_test
