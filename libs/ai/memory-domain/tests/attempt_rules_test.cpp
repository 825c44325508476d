/*
 * Checks which payloads the ledger accepts along an attempt's life and which exact refusal it
 * gives otherwise. `StartToCompletion` walks one ledger through an accepted sequence and tries
 * wrong steps on the way. The three table tests give a case its own ledger, let a setup commit
 * history or rename ids, then build one payload and check it without folding it. The last two
 * tests call the fold directly, for the nodes a payload takes as inputs and for a payload whose
 * attempt is unknown. Refusals are compared as whole strings, so rewording one breaks tests here.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attempt_ledger.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace payload = memory_domain::dag::payload;
namespace sr = brenvik_message::session_record;
using brenvik_message::attempt_record::Phase;
using brenvik_protocol::approval::ApprovalDecision;
using brenvik_protocol::execution::ToolEvidence;
using memory_domain::testing::AttemptLedger;

using MakePayload = std::function<payload::Payload(AttemptLedger&)>;
using Setup = std::function<void(AttemptLedger&)>;

// One refusal (or acceptance) on a state folded from `setup`'s commits.
struct LedgerCase {
  const char* name;
  // Runs first on a fresh ledger. It may commit payloads or just change the ledger's fields, such
  // as an id that the payload builder will read.
  Setup setup;
  // Called after the setup, so revision and head are current. The ledger comes in as mutable
  // because a builder may first change an id, as the case of a message claiming the assistant
  // message id does.
  MakePayload payload;
  std::string expected;
};

void run_ledger_cases(const std::vector<LedgerCase>& cases) {
  for (const LedgerCase& c : cases) {
    // An ASSERT that fails inside a setup leaves just that lambda; the check below still runs, and
    // the trace names the case for both.
    SCOPED_TRACE(c.name);
    AttemptLedger l;
    c.setup(l);
    // Copied after the setup, so the comparison below covers building and checking the payload,
    // not the history before it.
    const auto before = l.b.state;
    EXPECT_EQ(l.check(c.payload(l)), c.expected);
    EXPECT_EQ(l.b.state, before) << "a check changes nothing";
  }
}

std::vector<std::string> node_of_keys(const memory_domain::state::MemoryState& state) {
  std::vector<std::string> keys;
  for (const auto& [key, node] : state.node_of) keys.push_back(key);
  return keys;
}

// The one life of an attempt, step by step: before each step the steps that
// would be out of order there are refused; after it the phase, revision and
// streamed output are as the step leaves them.
TEST(AttemptLife, StartToCompletion) {
  AttemptLedger l;
  struct Refusal {
    const char* name;
    MakePayload payload;
    std::string expected;
  };
  struct Step {
    const char* name;
    MakePayload payload;
    // Tried on the state the previous step left, before this step is committed. They are checked
    // and not folded, so they do not affect one another.
    std::vector<Refusal> refused_before;
    Phase phase;
    // The start leaves revision 0 and each later step adds one, so the eleven steps end at
    // revision 10.
    std::uint64_t revision;
    std::string partial;
  };
  // Used three times against different states: refused as an opening review, accepted as the
  // answer to a waiting one, and refused once that review is settled. It rebuilds the same review
  // and changes the decision alone.
  const auto allowed = [](AttemptLedger& x) {
    auto r = x.review();
    r.decision = ApprovalDecision::Allowed;
    return payload::Payload(x.approval(r));
  };
  // Opening the review moves the attempt to AwaitingApproval and allowing it moves it back to
  // Running, without a separate phase change. The restart empties the output, so the text expected
  // at the end is the second output alone and not "HelIt says milk.".
  const std::vector<Step> steps = {
      {"start",
       [](AttemptLedger& x) { return payload::Payload(x.start()); },
       {{"execution of an unknown attempt", [](AttemptLedger& x) { return payload::Payload(x.execute()); },
         "Unknown attempt"}},
       Phase::Queued,
       0,
       ""},
      {"execution claimed",
       [](AttemptLedger& x) { return payload::Payload(x.execute()); },
       {{"output while queued", [](AttemptLedger& x) { return payload::Payload(x.progress("Hi")); },
         "Invalid or out-of-order attempt output"},
        {"a tool before execution", [](AttemptLedger& x) { return payload::Payload(x.tool(x.pending(x.tool_part()))); },
         "Invalid, stale or mismatched tool record"},
        {"the same start again", [](AttemptLedger& x) { return payload::Payload(x.start()); },
         "Attempt identity is reused or memory already has active work"},
        {"completion while queued", [](AttemptLedger& x) { return payload::Payload(x.complete()); },
         "Attempt completion conflicts with captured scope or lacks tool evidence"}},
       Phase::Running,
       1,
       ""},
      {"output",
       [](AttemptLedger& x) { return payload::Payload(x.progress("Hel")); },
       {{"a second claim", [](AttemptLedger& x) { return payload::Payload(x.execute()); },
         "Execution must claim the queued attempt with its captured model"}},
       Phase::Running,
       2,
       "Hel"},
      {"restart",
       [](AttemptLedger& x) { return payload::Payload(x.restart()); },
       {{"output from offset 0 over 3 bytes",
         [](AttemptLedger& x) {
           // The builder would give offset 3, the length of "Hel"; starting over at 0 needs a
           // restart first.
           auto p = x.progress("X");
           p.offset = 0;
           return payload::Payload(p);
         },
         "Invalid or out-of-order attempt output"}},
       Phase::Running,
       3,
       ""},
      {"tool admitted",
       [](AttemptLedger& x) { return payload::Payload(x.tool(x.pending(x.tool_part()))); },
       {{"a stale restart",
         [](AttemptLedger& x) {
           // The restart just committed emptied the output, so the builder gives 0; 3 is the
           // length from before it and marks a restart that came too late.
           auto p = x.restart();
           p.offset = 3;
           return payload::Payload(p);
         },
         "Invalid or stale response restart"},
        {"a call admitted already running",
         [](AttemptLedger& x) { return payload::Payload(x.tool(x.running(x.tool_part()))); },
         "Tool identity is reused or new admission is not allowed"}},
       Phase::Running,
       4,
       ""},
      {"review opened",
       [](AttemptLedger& x) { return payload::Payload(x.approval(x.review())); },
       {{"a review opened as allowed", allowed, "Review must precede execution with a fresh identity"}},
       Phase::AwaitingApproval,
       5,
       ""},
      {"review allowed",
       allowed,
       {{"the call run while its review waits",
         [](AttemptLedger& x) { return payload::Payload(x.tool(x.running(x.tool_part()))); },
         "Tool transition would invent execution or alter a terminal outcome"},
        {"running again while a review waits",
         [](AttemptLedger& x) { return payload::Payload(x.change(Phase::Running)); },
         "Invalid attempt phase transition"},
        {"completion while a review waits", [](AttemptLedger& x) { return payload::Payload(x.complete()); },
         "Attempt completion conflicts with captured scope or lacks tool evidence"}},
       Phase::Running,
       6,
       ""},
      {"tool running",
       [](AttemptLedger& x) { return payload::Payload(x.tool(x.running(x.tool_part()))); },
       {{"the review settled again", allowed, "Review evidence or a settled decision cannot change"},
        {"a pending call completed",
         [](AttemptLedger& x) { return payload::Payload(x.tool(x.completed(x.tool_part()))); },
         "Tool transition would invent execution or alter a terminal outcome"}},
       Phase::Running,
       7,
       ""},
      {"tool completed",
       [](AttemptLedger& x) { return payload::Payload(x.tool(x.completed(x.tool_part()))); },
       {{"completion with the call still running", [](AttemptLedger& x) { return payload::Payload(x.complete()); },
         "Completion must retain every exact known terminal tool fact"}},
       Phase::Running,
       8,
       ""},
      {"output again",
       [](AttemptLedger& x) { return payload::Payload(x.progress("It says milk.")); },
       {},
       Phase::Running,
       9,
       "It says milk."},
      {"completion",
       [](AttemptLedger& x) { return payload::Payload(x.complete()); },
       {{"completion with finish \"length\"", [](AttemptLedger& x) { return payload::Payload(x.complete("length")); },
         "Attempt completion conflicts with captured scope or lacks tool evidence"}},
       Phase::Completed,
       10,
       "It says milk."},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const Refusal& r : step.refused_before) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(l.check(r.payload(l)), r.expected);
    }
    ASSERT_EQ(l.commit(step.payload(l)), "ok");
    EXPECT_EQ(l.phase(), step.phase);
    EXPECT_EQ(l.revision(), step.revision);
    EXPECT_EQ(l.attempt()->partial, step.partial);
  }

  const auto& state = l.b.state;
  // The id and binding are the ones the start captured; a later attempt must agree with them,
  // which `StartTable` covers.
  EXPECT_EQ(state.memory_id, "mem_1");
  EXPECT_EQ(state.memory_binding->account_ref, "conn_1");
  // The user message comes from the start and the assistant message from the completion. The tool
  // call adds no message, being a part of the assistant's.
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0].id, "u_1");
  EXPECT_EQ(state.messages[0].turn, 1u) << "the user message opens a turn";
  EXPECT_EQ(state.messages[1].id, "a_1");
  EXPECT_EQ(state.messages[1].turn, 1u);
  EXPECT_EQ(l.attempt()->captured.attempt.usage, (brenvik_message::attempt_record::Usage{10, 5}));
  ASSERT_TRUE(l.attempt()->execution);
  // Node 0 is the conversation, node 1 the start and node 2 the execution claim.
  EXPECT_EQ(l.attempt()->execution->node, l.b.nodes[2].id.text());
  // The keys stand in the order they first appeared. `tp_1` keeps its place ahead of `ap_1`
  // although the completion points it at a newer node.
  EXPECT_EQ(node_of_keys(state), (std::vector<std::string>{l.conversation, "u_1", "u_1_p", "att_1", "req_1", "tp_1",
                                                           "ap_1", "a_1", "a_1_p"}));
  EXPECT_EQ(*state.node_of.find("att_1"), l.b.nodes.back().id);
  EXPECT_EQ(*state.node_of.find("tp_1"), l.b.nodes.back().id) << "the completion carries the part";
  // The request id stays with the start node, while the attempt id has moved on to the completion.
  EXPECT_EQ(*state.node_of.find("req_1"), l.b.nodes[1].id);

  // The builder uses the attempt's current revision, 10, so the ended phase is what refuses this.
  EXPECT_EQ(l.check(l.progress("more")), "Stale or terminal attempt");
  EXPECT_EQ(dag::attempt::input_provenance(state, "u_1"), l.attempt()->captured.scope.input);
  EXPECT_EQ(dag::attempt::input_provenance(state, "a_1"), std::nullopt);
}

TEST(AttemptRules, StartTable) {
  const auto started = [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); };
  // Renames the ids that the first attempt used, so a second start collides with none of them. The
  // conversation, folder, model and memory stay the same, and a case may then change one of these
  // or restore one id.
  const auto second = [](AttemptLedger& l) {
    l.attempt_id = "att_2";
    l.request_id = "req_2";
    l.assistant_id = "a_2";
    l.user_id = "u_2";
    l.input_id = "in_2";
  };
  // Puts the user message in the ledger by a node of its own. A start may then leave the message
  // out; sending it again is refused as a duplicate, as the last case shows.
  const auto stored_user = [](AttemptLedger& l) {
    ASSERT_EQ(l.commit(payload::CanonicalMessage{l.conversation, l.user_record(), true}), "ok");
  };
  // The scope keeps the fingerprint of the message it was captured with, so the start has to find
  // a stored message that matches it.
  const auto without_user = [](AttemptLedger& l) {
    auto p = l.start();
    p.user.reset();
    return payload::Payload(p);
  };
  const std::vector<LedgerCase> cases = {
      {"a fresh start", [](AttemptLedger&) {}, [](AttemptLedger& l) { return payload::Payload(l.start()); }, "ok"},
      {"a second attempt while the first is queued, in another conversation",
       [&](AttemptLedger& l) {
         started(l);
         second(l);
         // The second start differs in its ids and its conversation, so what refuses it is the
         // first attempt still being queued: one active attempt holds the whole memory.
         l.conversation = l.b.conversation("Other");
       },
       [](AttemptLedger& l) { return payload::Payload(l.start()); },
       "Attempt identity is reused or memory already has active work"},
      {"a second attempt once the first was stopped",
       [&](AttemptLedger& l) {
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
         second(l);
       },
       [](AttemptLedger& l) { return payload::Payload(l.start()); }, "ok"},
      {"the attempt id is its request id", [](AttemptLedger& l) { l.request_id = l.attempt_id; },
       [](AttemptLedger& l) { return payload::Payload(l.start()); },
       "Attempt identity is reused or memory already has active work"},
      {"a request id an earlier attempt used",
       [&](AttemptLedger& l) {
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
         second(l);
         // Set after `second`, so the request id is the one thing reused; the earlier attempt
         // keeps it although it has ended.
         l.request_id = "req_1";
       },
       [](AttemptLedger& l) { return payload::Payload(l.start()); },
       "Attempt identity is reused or memory already has active work"},
      {"no user message, none stored", [](AttemptLedger&) {}, without_user, "Attempt input is no longer available"},
      {"no user message, stored by a node", stored_user, without_user, "ok"},
      {"no user message, stored without a node",
       [&](AttemptLedger& l) {
         stored_user(l);
         // The message stays in the state, but no node is recorded for it any more, and its
         // presence alone is not enough of a source.
         l.b.state.node_of.erase(l.user_id);
       },
       without_user, "Attempt input has no durable source"},
      {"no user message, stored with other text",
       [](AttemptLedger& l) {
         // The fingerprint in the start is taken from the default text, so a stored message
         // reading "changed" does not match it.
         ASSERT_EQ(l.commit(payload::CanonicalMessage{l.conversation, l.user_record("changed"), true}), "ok");
       },
       without_user, "Attempt input identity or fingerprint changed"},
      {"a later attempt with another binding provider",
       [&](AttemptLedger& l) {
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
         second(l);
       },
       [](AttemptLedger& l) {
         auto p = l.start();
         // The first attempt bound the memory to a provider, and ending that attempt did not undo
         // it.
         p.captured->attempt.binding.provider = "other";
         return payload::Payload(p);
       },
       "Attempt has invalid initial state or memory binding"},
      {"a later attempt of another memory",
       [&](AttemptLedger& l) {
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
         second(l);
       },
       [](AttemptLedger& l) {
         auto p = l.start();
         p.captured->scope.memory_id = "mem_2";
         return payload::Payload(p);
       },
       "Attempt has invalid initial state or memory binding"},
      {"the conversation's folder dropped",
       [&](AttemptLedger& l) {
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
         second(l);
         // Having no folder counts as a different folder, not as an unset one that takes over the
         // earlier value.
         l.folder.reset();
       },
       [](AttemptLedger& l) { return payload::Payload(l.start()); },
       "Start a new conversation to change its working folder"},
      {"the same folder written differently",
       [&](AttemptLedger& l) {
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
         second(l);
         // Folders are not compared as plain text: the doubled slash and the trailing one make no
         // difference.
         l.folder = "/work//project/";
       },
       [](AttemptLedger& l) { return payload::Payload(l.start()); }, "ok"},
      {"captured already running", [](AttemptLedger&) {},
       [](AttemptLedger& l) {
         auto p = l.start();
         p.captured->attempt.phase = Phase::Running;
         return payload::Payload(p);
       },
       "Attempt has invalid initial state or memory binding"},
      {"captured with usage", [](AttemptLedger&) {},
       [](AttemptLedger& l) {
         auto p = l.start();
         p.captured->attempt.usage.output = 1;
         return payload::Payload(p);
       },
       "Attempt has invalid initial state or memory binding"},
      {"a head that is no node id", [](AttemptLedger&) {},
       [](AttemptLedger& l) {
         auto p = l.start();
         // A head has to parse as a node id. A list with no head is refused too, further down, but
         // with a different message.
         p.captured->scope.heads = {"not-a-node"};
         return payload::Payload(p);
       },
       "Attempt has invalid initial state or memory binding"},
      {"an unknown conversation", [](AttemptLedger& l) { l.conversation = "conv_nowhere"; },
       [](AttemptLedger& l) { return payload::Payload(l.start()); },
       "Attempt has invalid initial state or memory binding"},
      {"a scope without heads", [](AttemptLedger&) {},
       [](AttemptLedger& l) {
         auto p = l.start();
         p.captured->scope.heads.clear();
         return payload::Payload(p);
       },
       "Captured attempt has invalid input revision references"},
      {"the user message claims the request id", [](AttemptLedger&) {},
       [](AttemptLedger& l) {
         auto p = l.start();
         (*p.user)->parts.front().get_if<sr::TextPart>()->id = l.request_id;
         // Taken again after the edit, so a fingerprint mismatch cannot be the reason and the
         // reserved id has to be.
         p.captured->scope.input_fingerprint = *dag::attempt::input_fingerprint(*p.user);
         return payload::Payload(p);
       },
       "Input claims a reserved attempt identity"},
      {"the user message's text differs from its fingerprint", [](AttemptLedger&) {},
       [](AttemptLedger& l) {
         auto p = l.start();
         (*p.user)->parts.front().get_if<sr::TextPart>()->text = "other";
         return payload::Payload(p);
       },
       "Attempt input identity or fingerprint changed"},
      {"the user message already stored", stored_user, [](AttemptLedger& l) { return payload::Payload(l.start()); },
       "Canonical message identity already exists"},
  };
  run_ledger_cases(cases);
}

TEST(AttemptRules, StepTable) {
  const auto running = [](AttemptLedger& l) { l.run(); };
  // `bytes` sets the size of the delta and `offset_shift` moves its offset away from the right
  // one. The sum is done in signed numbers so that -1 works: 3 stored bytes give offset 2.
  const auto progress_of = [](std::size_t bytes, std::int64_t offset_shift = 0) {
    return [=](AttemptLedger& l) {
      auto p = l.progress(std::string(bytes, 'x'));
      p.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.offset) + offset_shift);
      return payload::Payload(p);
    };
  };
  const auto failure = [](std::string text) {
    return [text](AttemptLedger& l) { return payload::Payload(l.fail(text)); };
  };
  const auto change_to = [](Phase phase) {
    return [phase](AttemptLedger& l) { return payload::Payload(l.change(phase)); };
  };
  // Fills the output to 64 bytes below the limit: 64 deltas of 16,383 bytes make 1,048,512, and 1
  // MiB is 1,048,576. A delta of 64 bytes then fits exactly and one of 65 does not, while both are
  // far below the 16,384 bytes allowed in one delta.
  const auto near_full = [](AttemptLedger& l) {
    l.run();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(l.commit(l.progress(std::string(16'383, 'y'))), "ok");
  };
  const std::vector<LedgerCase> cases = {
      {"16384 bytes at offset 0", running, progress_of(16'384), "ok"},
      {"16385 bytes", running, progress_of(16'385), "Invalid or out-of-order attempt output"},
      {"an empty delta", running, progress_of(0), "Invalid or out-of-order attempt output"},
      {"output reaching 1 MiB exactly", near_full, progress_of(64), "ok"},
      {"output past 1 MiB", near_full, progress_of(65), "Invalid or out-of-order attempt output"},
      {"an offset one byte short",
       [](AttemptLedger& l) {
         l.run();
         ASSERT_EQ(l.commit(l.progress("abc")), "ok");
       },
       progress_of(1, -1), "Invalid or out-of-order attempt output"},
      {"output after a restart starts at 0",
       [](AttemptLedger& l) {
         l.run();
         ASSERT_EQ(l.commit(l.progress("abc")), "ok");
         ASSERT_EQ(l.commit(l.restart()), "ok");
       },
       progress_of(2), "ok"},
      {"a stale revision", running,
       [](AttemptLedger& l) {
         auto p = l.progress("x");
         p.expected_revision = 0;
         return payload::Payload(p);
       },
       "Stale or terminal attempt"},
      {"the largest revision", running,
       [](AttemptLedger& l) {
         auto p = l.progress("x");
         // Reported as stale, not as exhausted, since it does not equal the attempt's revision, 1.
         p.expected_revision = std::numeric_limits<std::uint64_t>::max();
         return payload::Payload(p);
       },
       "Stale or terminal attempt"},
      {"output for an unknown attempt", running,
       [](AttemptLedger& l) {
         auto p = l.progress("x");
         p.attempt_id = "att_nowhere";
         return payload::Payload(p);
       },
       "Unknown attempt"},
      {"a failure of spaces", running, failure("   "), "Invalid terminal failure record"},
      {"a failure of 2048 bytes", running, failure(std::string(2048, 'e')), "ok"},
      {"a failure of 2049 bytes", running, failure(std::string(2049, 'e')), "Invalid terminal failure record"},
      {"a failure with tab and line feed", running, failure("bad\tthing\nhappened"), "ok"},
      {"a failure with a carriage return", running, failure("bad\rthing"), "Invalid terminal failure record"},
      {"a failure with a C1 control", running, failure("bad\u0085thing"), "Invalid terminal failure record"},
      {"a failure of a queued attempt", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       failure("model unreachable"), "ok"},
      {"running to running", running, change_to(Phase::Running), "Invalid attempt phase transition"},
      {"running to completed", running, change_to(Phase::Completed), "Invalid attempt phase transition"},
      {"running to queued", running, change_to(Phase::Queued), "Invalid attempt phase transition"},
      {"running to awaiting approval", running, change_to(Phase::AwaitingApproval), "ok"},
      {"queued to running", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); }, change_to(Phase::Running),
       "ok"},
      {"awaiting approval to running with a review pending",
       [](AttemptLedger& l) {
         l.run_with_tool();
         // The open review already put the attempt in AwaitingApproval. While it waits, the way
         // back to Running is its decision and not a plain phase change.
         ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
       },
       change_to(Phase::Running), "Invalid attempt phase transition"},
      {"awaiting approval to interrupted with a review pending",
       [](AttemptLedger& l) {
         l.run_with_tool();
         // The same waiting review does not hold back an interruption, so an attempt can end with
         // a decision outstanding.
         ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
       },
       change_to(Phase::Interrupted), "ok"},
      {"a step of a stopped attempt at its revision",
       [](AttemptLedger& l) {
         l.run();
         // The builder takes the revision after the stop, so the revision fits and the ended phase
         // refuses the step.
         ASSERT_EQ(l.commit(l.change(Phase::Stopped)), "ok");
       },
       change_to(Phase::Failed), "Stale or terminal attempt"},
      {"restart of a queued attempt", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       [](AttemptLedger& l) { return payload::Payload(l.restart()); }, "Invalid or stale response restart"},
      {"execution with another responder model", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       [](AttemptLedger& l) {
         auto p = l.execute();
         p.config->responder.model = "other-model";
         return payload::Payload(p);
       },
       "Execution must claim the queued attempt with its captured model"},
      {"execution without model access", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       [](AttemptLedger& l) {
         auto p = l.execute();
         p.config->model_access = memory_domain::config::ModelAccess::kUnconfigured;
         return payload::Payload(p);
       },
       "Connect model access before processing this memory"},
      {"execution claiming an old frontier", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       [](AttemptLedger& l) {
         auto p = l.execute();
         // The conversation node exists and is well formed, but the start has been committed
         // since, so it is not the head any more.
         p.heads = {l.b.nodes.front().id.text()};
         return payload::Payload(p);
       },
       "Execution context must capture the actual DAG frontier"},
      {"execution claiming no frontier", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       [](AttemptLedger& l) {
         auto p = l.execute();
         p.heads.clear();
         return payload::Payload(p);
       },
       "Execution context must capture the actual DAG frontier"},
      {"completion without finish", running,
       [](AttemptLedger& l) {
         auto p = l.complete();
         p.record->message.assistant()->finish.reset();
         return payload::Payload(p);
       },
       "Attempt completion conflicts with captured scope or lacks tool evidence"},
      {"completion with finish end_turn", running,
       [](AttemptLedger& l) { return payload::Payload(l.complete("end_turn")); }, "ok"},
      {"completion by another model", running,
       [](AttemptLedger& l) {
         auto p = l.complete();
         p.record->message.assistant()->model_id = "other";
         return payload::Payload(p);
       },
       "Attempt completion conflicts with captured scope or lacks tool evidence"},
      {"completion as a user message", running,
       [](AttemptLedger& l) {
         auto p = l.complete();
         p.record = l.user_record();
         return payload::Payload(p);
       },
       "Attempt completion must contain an assistant message"},
      {"completion whose part claims the request id", running,
       [](AttemptLedger& l) {
         auto p = l.complete();
         p.record->parts.front().get_if<sr::TextPart>()->id = l.request_id;
         return payload::Payload(p);
       },
       "Completion part claims a reserved attempt identity"},
      {"completion dropping an admitted call", [](AttemptLedger& l) { l.run_with_tool(); },
       [](AttemptLedger& l) {
         auto p = l.complete();
         // The tool part comes after the text part, so this removes the call and leaves the text.
         p.record->parts.pop_back();
         return payload::Payload(p);
       },
       "Completion must retain every exact known terminal tool fact"},
      {"completion keeping a call refused before it ran",
       [](AttemptLedger& l) {
         l.run_with_tool();
         // The call goes from pending straight to failed without running, which is accepted with
         // evidence that it was not executed. It is then a terminal fact, and the completion may
         // carry it.
         ASSERT_EQ(l.commit(l.tool(l.failed(l.tool_part(), ToolEvidence::ProvenUnexecuted))), "ok");
       },
       [](AttemptLedger& l) { return payload::Payload(l.complete()); }, "ok"},
      {"a canonical message claiming the assistant message id",
       [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       [](AttemptLedger& l) {
         // Makes `user_record()` use the id promised to the answer. That id is taken from the
         // start on, before a message with it exists.
         l.user_id = l.assistant_id;
         return payload::Payload(payload::CanonicalMessage{l.conversation, l.user_record(), true});
       },
       "Message claims a reserved attempt identity"},
  };
  run_ledger_cases(cases);
}

TEST(AttemptRules, BaseKeepsAttempts) {
  // Leaves an ended attempt and its two messages, so the cases show that the protection lasts
  // beyond the end of the attempt.
  const auto completed = [](AttemptLedger& l) {
    l.run();
    ASSERT_EQ(l.commit(l.complete()), "ok");
  };
  const auto base_of = [](std::function<void(memory_domain::state::MemoryState&)> change) {
    return [change](AttemptLedger& l) {
      auto s = l.b.state;
      change(s);
      return payload::Payload(payload::Base{s});
    };
  };
  // A Base may alter other things, such as a conversation title, but the messages an attempt
  // captured, the attempts themselves, the memory id and the binding have to stay as committed.
  const std::vector<LedgerCase> cases = {
      {"the same state", completed, base_of([](auto&) {}), "ok"},
      {"a base with a conversation renamed", completed, base_of([](auto& s) { s.conversations[0].title = "New"; }),
       "ok"},
      {"the assistant message dropped", completed, base_of([](auto& s) { s.messages.pop_back(); }),
       "Base cannot alter captured attempt messages"},
      {"the user message's record dropped", completed, base_of([](auto& s) { s.messages.front().canonical.reset(); }),
       "Base cannot alter captured attempt messages"},
      {"an attempt's revision changed", completed, base_of([](auto& s) { s.attempts.value_at(0).revision = 0; }),
       "Base cannot fabricate or alter committed attempt state"},
      {"an attempt fabricated", completed, base_of([](auto& s) {
         // A full copy of a real attempt under a new id, so the entry is well formed and is
         // refused because the ledger holds no such attempt.
         auto extra = s.attempts.at(0).second;
         extra.captured.attempt.id = "att_9";
         s.attempts.insert_or_assign("att_9", extra);
       }),
       "Base cannot fabricate or alter committed attempt state"},
      {"the memory id changed", completed, base_of([](auto& s) { s.memory_id = "mem_9"; }),
       "Base cannot fabricate or alter committed attempt state"},
      {"the binding dropped", completed, base_of([](auto& s) { s.memory_binding.reset(); }),
       "Base cannot fabricate or alter committed attempt state"},
  };
  run_ledger_cases(cases);
}

TEST(AttemptRules, Inputs) {
  AttemptLedger l;
  // Stored as a node of its own, so the start below can leave the message out and still have a
  // source node for it.
  ASSERT_EQ(l.commit(payload::CanonicalMessage{l.conversation, l.user_record(), true}), "ok");
  const auto conversation_node = l.b.nodes[0].id;
  const auto user_node = l.b.nodes[1].id;
  auto start = l.start();
  start.user.reset();
  // The scope lists the user node before the conversation node, yet the expected result has the
  // conversation first, so the order is not simply that of the heads.
  start.captured->scope.heads = {user_node.text(), "not-a-node", conversation_node.text()};
  using Ids = std::vector<dag::node::NodeId>;
  EXPECT_EQ(dag::fold::inputs(l.b.state, start), (Ids{conversation_node, user_node}))
      << "each node once, unparsable heads skipped";
  // Replaced before the commit, because a start whose heads include an unparsable id is refused.
  start.captured->scope.heads = {user_node.text()};
  ASSERT_EQ(l.commit(start), "ok");
  const auto start_node = l.b.nodes.back().id;
  ASSERT_EQ(l.commit(l.execute()), "ok");
  const auto execute_node = l.b.nodes.back().id;
  ASSERT_EQ(l.commit(l.tool(l.pending(l.tool_part()))), "ok");
  const auto tool_node = l.b.nodes.back().id;
  ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
  const auto review_node = l.b.nodes.back().id;

  // `inputs` answers without running the checks, so a claim can be asked about although the
  // attempt is past Queued. The review node comes first as the current head, and the tool node is
  // absent.
  EXPECT_EQ(dag::fold::inputs(l.b.state, l.execute()), (Ids{review_node, conversation_node, user_node}))
      << "an execution claim names its heads as they are";
  // A tool step also takes in the node of the admitted call, after the head and the input nodes.
  EXPECT_EQ(dag::fold::inputs(l.b.state, l.tool(l.running(l.tool_part()))),
            (Ids{review_node, conversation_node, user_node, tool_node}));
  EXPECT_EQ(dag::fold::inputs(l.b.state, l.approval(l.review())),
            (Ids{review_node, conversation_node, user_node, tool_node}));
  EXPECT_EQ(dag::fold::inputs(l.b.state, l.complete()), (Ids{review_node, conversation_node, user_node, tool_node}));
  auto unknown = l.progress("x");
  unknown.attempt_id = "att_nowhere";
  // An unknown attempt gives an empty list and not an error.
  EXPECT_EQ(dag::fold::inputs(l.b.state, unknown), Ids{});
  (void)start_node;
  (void)execute_node;
}

TEST(AttemptRules, FoldIgnoresUnknownAttempts) {
  AttemptLedger l;
  l.run();
  const auto before = l.b.state;
  auto p = l.complete();
  p.attempt_id = "att_nowhere";
  // Added directly, because `commit` would refuse the unknown attempt and not reach the fold. The
  // fold has to cope with such a payload by itself: no message is added and the attempts stay
  // equal.
  l.b.add(p);
  auto after = l.b.state;
  EXPECT_EQ(after.messages.size(), before.messages.size()) << "no message folded for an unknown attempt";
  EXPECT_EQ(after.attempts, before.attempts);
  // The node still counts as folded, so the counter moves by one.
  EXPECT_EQ(after.dag_folded, before.dag_folded + 1);
}

}  // namespace
