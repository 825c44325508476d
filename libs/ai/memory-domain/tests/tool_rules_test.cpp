/*
 * Checks which tool and approval records an attempt ledger accepts and which message it gives for
 * the rest. The shape table looks at single records without any history, while the two rule tables
 * first commit a history to a fresh ledger and then offer it one more payload. Payloads are built
 * after that history, so they carry the revision the ledger has reached. The last test commits
 * reviews and decisions and follows the phase of the attempt they belong to.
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
namespace update = brenvik_protocol::update;
using brenvik_message::attempt_record::Phase;
using brenvik_protocol::approval::ApprovalDecision;
using brenvik_protocol::execution::ToolEvidence;
using dag::tool_record::ToolRecord;
using memory_domain::testing::AttemptLedger;

using ToolSetup = std::function<void(AttemptLedger&)>;
using ToolPayload = std::function<payload::Payload(AttemptLedger&)>;

// Setup and payload are separate functions rather than ready values, because the payload depends
// on the ledger that the setup has just changed. `expected` is "ok" or the full text of the
// refusal.
struct ToolCase {
  const char* name;
  ToolSetup setup;
  ToolPayload payload;
  std::string expected;
};

// Each case gets its own ledger, so the order of the rows does not matter. A failed ASSERT inside
// a setup leaves only that setup function; the check below still runs, and may then fail as a
// consequence.
void run_tool_cases(const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptLedger l;
    c.setup(l);
    EXPECT_EQ(l.check(c.payload(l)), c.expected);
  }
}

// Status and tool name stay absent unless given, which lets a row test the phase alone.
sr::ToolLifecycleSnapshot lifecycle(update::ToolLifecyclePhase phase,
                                    std::optional<update::ToolTerminalStatus> status = std::nullopt,
                                    std::optional<std::string> tool = std::nullopt) {
  sr::ToolLifecycleSnapshot s;
  s.phase = phase;
  s.terminal_status = status;
  s.tool_name = std::move(tool);
  return s;
}

// Starts from well-formed records and spoils one property at a time, so a refused row points at a
// single rule. The ledger serves here only to build records; shape() is given nothing but the
// record.
TEST(ToolRecordShape, Table) {
  AttemptLedger l;
  // Takes the record by value, so the change touches a copy and the builders' results can be
  // passed in directly.
  const auto with_lifecycle = [](ToolRecord r, sr::ToolLifecycleSnapshot s) {
    r.part.lifecycle = std::move(s);
    return r;
  };
  const auto with_evidence = [](ToolRecord r, ToolEvidence e) {
    r.evidence = e;
    return r;
  };
  using P = update::ToolLifecyclePhase;
  using S = update::ToolTerminalStatus;
  // A running call has not finished, so an end time contradicts its state. std::get throws if the
  // builder ever returned another state, which keeps this variation from silently testing nothing.
  ToolRecord ended_running = l.running(l.tool_part());
  std::get<sr::ToolState::Running>(ended_running.part.state.kind).time.end = 2000;
  ToolRecord attached = l.completed(l.tool_part());
  // One attachment is refused, while the empty list further down is accepted: having the list is
  // fine, having something in it is not.
  std::get<sr::ToolState::Completed>(attached.part.state.kind).attachments = std::vector<sr::FilePart>{sr::FilePart{}};
  ToolRecord no_attachments = l.completed(l.tool_part());
  std::get<sr::ToolState::Completed>(no_attachments.part.state.kind).attachments = std::vector<sr::FilePart>{};
  // The opposite of the running case: a call that has ended in an error must say when.
  ToolRecord unended_error = l.failed(l.tool_part(), ToolEvidence::Confirmed);
  std::get<sr::ToolState::Error>(unended_error.part.state.kind).time.end.reset();
  // 262142-12-31T23:59:59.999Z is the last representable millisecond.
  constexpr std::int64_t kLast = 8'210'266'876'799'999;
  // Evidence has to fit the state: a pending call must be proven unexecuted, a running one cannot
  // be confirmed, and an error may be either unexecuted or uncertain. A lifecycle must agree with
  // the state as well, in phase, in final status and in tool name. The start times are tried on
  // both sides of each end of the range, so kLast passes and kLast + 1 does not.
  const struct {
    const char* name;
    ToolRecord record;
    bool shaped;
  } cases[] = {
      {"pending, proven unexecuted", l.pending(l.tool_part()), true},
      {"pending, uncertain", with_evidence(l.pending(l.tool_part()), ToolEvidence::Uncertain), false},
      {"evidence none", with_evidence(l.failed(l.tool_part(), ToolEvidence::Confirmed), ToolEvidence::None), false},
      {"running", l.running(l.tool_part()), true},
      {"running with an end time", ended_running, false},
      {"running, confirmed", with_evidence(l.running(l.tool_part()), ToolEvidence::Confirmed), false},
      {"running from the last representable millisecond", l.running(l.tool_part(), kLast), true},
      {"running from one millisecond later", l.running(l.tool_part(), kLast + 1), false},
      {"running from the first representable day", l.running(l.tool_part(), -8'334'601'228'800'000), true},
      {"running from the day before", l.running(l.tool_part(), -8'334'601'228'800'001), false},
      {"completed", l.completed(l.tool_part()), true},
      {"completed with one attachment", attached, false},
      {"completed with an empty attachment list", no_attachments, true},
      {"error without an end", unended_error, false},
      {"error, proven unexecuted", l.failed(l.tool_part(), ToolEvidence::ProvenUnexecuted), true},
      {"error, uncertain", l.failed(l.tool_part(), ToolEvidence::Uncertain), true},
      {"error, failed with error",
       with_lifecycle(l.failed(l.tool_part(), ToolEvidence::Confirmed), lifecycle(P::Failed, S::Error)), true},
      {"error, failed with cancelled",
       with_lifecycle(l.failed(l.tool_part(), ToolEvidence::Confirmed), lifecycle(P::Failed, S::Cancelled)), false},
      {"error, interrupted",
       with_lifecycle(l.failed(l.tool_part(), ToolEvidence::Uncertain), lifecycle(P::Interrupted, S::Interrupted)),
       true},
      {"pending, ready to execute", with_lifecycle(l.pending(l.tool_part()), lifecycle(P::ReadyToExecute)), true},
      {"pending, executing", with_lifecycle(l.pending(l.tool_part()), lifecycle(P::Executing)), false},
      {"running, streaming output", with_lifecycle(l.running(l.tool_part()), lifecycle(P::StreamingOutput)), true},
      {"completed, success",
       with_lifecycle(l.completed(l.tool_part()), lifecycle(P::Completed, S::Success, "read_file")), true},
      {"completed, lifecycle of another tool",
       with_lifecycle(l.completed(l.tool_part()), lifecycle(P::Completed, S::Success, "shell")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dag::tool_record::shape(c.record), c.shaped);
  }
}

// Covers a tool call from admission to its final outcome. The allowed steps are pending to
// running, running to completed or failed, and pending straight to failed when the call is proven
// unexecuted. The other moves tried here are refused.
TEST(ToolRecordRules, Table) {
  const auto admitted = [](AttemptLedger& l) { l.run_with_tool(); };
  // Adds the step to running, the state from which an outcome can be recorded.
  const auto started = [](AttemptLedger& l) {
    l.run_with_tool();
    ASSERT_EQ(l.commit(l.tool(l.running(l.tool_part()))), "ok");
  };
  // Opens a review and then commits the same review with a decision. Both commits are needed,
  // since a review that arrives already decided is refused. `decision` is captured by value
  // because the returned setup runs after this function has ended.
  const auto reviewed = [](ApprovalDecision decision) {
    return [decision](AttemptLedger& l) {
      l.run_with_tool();
      ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
      auto settled = l.review();
      settled.decision = decision;
      ASSERT_EQ(l.commit(l.approval(settled)), "ok");
    };
  };
  // Delays building the record until the ledger of the case exists, and leaves the revision as
  // l.tool sets it.
  const auto send = [](std::function<ToolRecord(AttemptLedger&)> record) {
    return [record](AttemptLedger& l) { return payload::Payload(l.tool(record(l))); };
  };
  // Takes a function of the current revision, not a number, so the rows say "one below" or "one
  // above" without knowing how many commits the setup made. Both neighbours are refused, so the
  // revision must match exactly.
  const auto at_revision = [](std::function<std::uint64_t(std::uint64_t)> revision) {
    return [revision](AttemptLedger& l) {
      auto p = l.tool(l.running(l.tool_part()));
      p.expected_revision = revision(l.revision());
      return payload::Payload(p);
    };
  };
  // The messages tell apart the stages of the check: a record that is malformed or does not fit
  // the attempt, a forbidden step for a known call, and a new call that may not be admitted.
  const std::string kMismatched = "Invalid, stale or mismatched tool record";
  const std::string kTransition = "Tool transition would invent execution or alter a terminal outcome";
  const std::string kAdmission = "Tool identity is reused or new admission is not allowed";
  const std::vector<ToolCase> cases = {
      {"a pending call admitted", [](AttemptLedger& l) { l.run(); },
       send([](AttemptLedger& l) { return l.pending(l.tool_part()); }), "ok"},
      {"an unknown attempt", admitted,
       [](AttemptLedger& l) {
         // Only the attempt id is replaced in an otherwise acceptable payload, so the refusal can
         // have no other cause.
         auto p = l.tool(l.running(l.tool_part()));
         p.attempt_id = "att_nowhere";
         return payload::Payload(p);
       },
       "Unknown tool attempt"},
      {"one revision below", admitted, at_revision([](std::uint64_t r) { return r - 1; }), kMismatched},
      {"one revision above", admitted, at_revision([](std::uint64_t r) { return r + 1; }), kMismatched},
      {"the largest revision", admitted,
       at_revision([](std::uint64_t) { return std::numeric_limits<std::uint64_t>::max(); }), kMismatched},
      {"before execution started", [](AttemptLedger& l) { ASSERT_EQ(l.commit(l.start()), "ok"); },
       send([](AttemptLedger& l) { return l.pending(l.tool_part()); }), kMismatched},
      {"a part of another message", [](AttemptLedger& l) { l.run(); }, send([](AttemptLedger& l) {
         // The part must belong to the message of this attempt; its other fields are left valid.
         auto part = l.tool_part();
         part.message_id = "a_other";
         return l.pending(part);
       }),
       kMismatched},
      {"a call id with a space", [](AttemptLedger& l) { l.run(); },
       send([](AttemptLedger& l) { return l.pending(l.tool_part("tp_1", "call 1")); }), kMismatched},
      {"an input that is no object", [](AttemptLedger& l) { l.run(); }, send([](AttemptLedger& l) {
         // The input is a JSON string, and its raw text is changed to match, so what is wrong is
         // the kind of value and not a disagreement between the two.
         auto part = l.tool_part();
         part.state = sr::ToolState::Pending{platform::json::Value("n.txt"), "\"n.txt\""};
         return l.pending(part);
       }),
       kMismatched},
      {"a pending admission that is uncertain", [](AttemptLedger& l) { l.run(); }, send([](AttemptLedger& l) {
         // The same combination is refused by the shape table; here it has to surface as the
         // general mismatch message.
         auto r = l.pending(l.tool_part());
         r.evidence = ToolEvidence::Uncertain;
         return r;
       }),
       kMismatched},
      {"a second call id admitted under a new part", admitted,
       send([](AttemptLedger& l) { return l.pending(l.tool_part("tp_2", "call_1")); }), kAdmission},
      {"a second call admitted", admitted,
       send([](AttemptLedger& l) { return l.pending(l.tool_part("tp_2", "call_2")); }), "ok"},
      {"a part id that is the request id", [](AttemptLedger& l) { l.run(); },
       send([](AttemptLedger& l) { return l.pending(l.tool_part(l.request_id)); }), kAdmission},
      {"a part id that is durable", [](AttemptLedger& l) { l.run(); },
       send([](AttemptLedger& l) { return l.pending(l.tool_part(l.user_id + "_p")); }), kAdmission},
      {"an admission without a folder for file tools",
       [](AttemptLedger& l) {
         // The folder is removed before run(), so the attempt is started without one.
         l.folder.reset();
         l.run();
       },
       send([](AttemptLedger& l) { return l.pending(l.tool_part()); }), kAdmission},
      {"an admission while a review waits",
       [](AttemptLedger& l) {
         // A waiting review blocks even a call that has nothing to do with it: the same second
         // call is accepted in an earlier row where no review is open.
         l.run_with_tool();
         ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
       },
       send([](AttemptLedger& l) { return l.pending(l.tool_part("tp_2", "call_2")); }), kAdmission},
      {"a pending call run", admitted, send([](AttemptLedger& l) { return l.running(l.tool_part()); }), "ok"},
      {"a pending call completed", admitted, send([](AttemptLedger& l) { return l.completed(l.tool_part()); }),
       kTransition},
      {"a pending call given up", admitted,
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::ProvenUnexecuted); }), "ok"},
      {"a pending call failed with uncertain evidence", admitted,
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::Uncertain); }), kTransition},
      {"a call with a changed input", admitted, send([](AttemptLedger& l) {
         // Moving from pending to running is allowed by itself, so this row isolates the changed
         // input. What was captured at admission stays fixed for the later records of the call.
         auto r = l.running(l.tool_part());
         std::get<sr::ToolState::Running>(r.part.state.kind).input = *platform::json::parse(R"({"path":"x"})");
         return r;
       }),
       "Captured tool identity, input or source metadata changed"},
      {"a call with metadata added", admitted, send([](AttemptLedger& l) {
         // Adding metadata counts as a change too, even though the call had a valid identity and
         // input.
         auto r = l.running(l.tool_part());
         r.part.metadata = *platform::json::parse(R"({"source":"mcp"})");
         return r;
       }),
       "Captured tool identity, input or source metadata changed"},
      {"a running call sent running again", started, send([](AttemptLedger& l) { return l.running(l.tool_part()); }),
       kTransition},
      {"a running call back to pending", started, send([](AttemptLedger& l) { return l.pending(l.tool_part()); }),
       kTransition},
      {"a running call completed", started, send([](AttemptLedger& l) { return l.completed(l.tool_part()); }), "ok"},
      {"a running call completed with another start", started,
       send([](AttemptLedger& l) { return l.completed(l.tool_part(), 999); }), kTransition},
      {"a running call failed, outcome unknown", started,
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::Uncertain); }), "ok"},
      {"a running call claimed unexecuted", started,
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::ProvenUnexecuted); }), kTransition},
      {"a completed call sent as an error",
       [&](AttemptLedger& l) {
         // A completed outcome is final. The confirmed error offered afterwards would be well
         // formed, but it would rewrite what has already been recorded.
         started(l);
         ASSERT_EQ(l.commit(l.tool(l.completed(l.tool_part()))), "ok");
       },
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::Confirmed); }), kTransition},
      {"a call run after its review was allowed", reviewed(ApprovalDecision::Allowed),
       send([](AttemptLedger& l) { return l.running(l.tool_part()); }), "ok"},
      {"a call run after its review was denied", reviewed(ApprovalDecision::Denied),
       send([](AttemptLedger& l) { return l.running(l.tool_part()); }), kTransition},
      {"a denied call given up", reviewed(ApprovalDecision::Denied),
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::ProvenUnexecuted); }), "ok"},
      {"a call's outcome recorded after the attempt was interrupted",
       [&](AttemptLedger& l) {
         // The call was running when the attempt was interrupted, so its outcome can still be
         // recorded afterwards, here as uncertain.
         started(l);
         ASSERT_EQ(l.commit(l.change(Phase::Interrupted)), "ok");
       },
       send([](AttemptLedger& l) { return l.failed(l.tool_part(), ToolEvidence::Uncertain); }), "ok"},
      {"the user message gone from the state",
       [](AttemptLedger& l) {
         // The index is rebuilt after the messages are cleared so that it matches the state again;
         // otherwise it could still refer to the removed user message.
         l.run_with_tool();
         l.b.state.messages.clear();
         l.b.index.rebuild(l.b.state);
       },
       send([](AttemptLedger& l) { return l.running(l.tool_part()); }), "Attempt input is no longer available"},
  };
  run_tool_cases(cases);
}

// Covers opening a review and settling it. A review needs a retained call that has not started,
// must describe that call exactly, and can be decided once.
TEST(ApprovalRecordRules, Table) {
  const auto admitted = [](AttemptLedger& l) { l.run_with_tool(); };
  // Leaves one undecided review, the starting point for the settling rows.
  const auto opened = [](AttemptLedger& l) {
    l.run_with_tool();
    ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
  };
  // Ends the attempt while its review is still open. `phase` is copied because it is gone once
  // this function returns, while `opened` lives until the end of the test and can be captured by
  // reference.
  const auto ended = [&](Phase phase) {
    return [&, phase](AttemptLedger& l) {
      opened(l);
      ASSERT_EQ(l.commit(l.change(phase)), "ok");
    };
  };
  // Builds the same review that was opened, with a decision added, and then applies `change` if
  // there is one. As `change` runs last, it can alter any field, and an empty function means no
  // change.
  const auto settle = [](std::optional<ApprovalDecision> decision,
                         std::function<void(brenvik_protocol::approval::ToolApproval&)> change = {}) {
    return [decision, change](AttemptLedger& l) {
      auto r = l.review();
      r.decision = decision;
      if (change) change(r);
      return payload::Payload(l.approval(r));
    };
  };
  // Opening is the same payload without a decision; the ledger tells the two apart by whether the
  // review is already known. This is why sending it again after opening counts as an attempt to
  // settle without deciding.
  const auto request = [&](std::function<void(brenvik_protocol::approval::ToolApproval&)> change) {
    return settle(std::nullopt, std::move(change));
  };
  const std::string kFact = "Invalid, stale or mismatched approval fact";
  const std::string kFresh = "Review must precede execution with a fresh identity";
  const std::string kSettled = "Review evidence or a settled decision cannot change";
  const std::string kLate = "A late approval cannot resume execution";
  // The description may have 8192 bytes and not one more. The request must carry the call's id,
  // tool and input, a declaration must name the same tool and have parameters, and a prepared
  // review must state its completeness as a boolean, so "yes" is refused. A review id must be new,
  // and a call gets no second review while one exists.
  const std::vector<ToolCase> cases = {
      {"a review opened", admitted, request({}), "ok"},
      {"a review of an unknown attempt", admitted,
       [](AttemptLedger& l) {
         auto p = l.approval(l.review());
         p.attempt_id = "att_nowhere";
         return payload::Payload(p);
       },
       "Unknown approval attempt"},
      {"a review of an unknown call", admitted, request([](auto& r) { r.tool_part_id = "tp_9"; }),
       "Approval has no retained call"},
      {"a stale revision", admitted,
       [](AttemptLedger& l) {
         // One below the current revision is enough to make the payload stale, as with tool
         // records.
         auto p = l.approval(l.review());
         p.expected_revision -= 1;
         return payload::Payload(p);
       },
       kFact},
      {"a description of 8192 bytes", admitted,
       request([](auto& r) { r.request.description = std::string(8192, 'd'); }), "ok"},
      {"a description of 8193 bytes", admitted,
       request([](auto& r) { r.request.description = std::string(8193, 'd'); }), kFact},
      {"a request id equal to the review's", admitted, request([](auto& r) { r.request.id = r.id; }), kFact},
      {"a request for another call", admitted, request([](auto& r) { r.request.id = "call_9"; }), kFact},
      {"a request for another tool", admitted, request([](auto& r) { r.request.tool = "shell"; }), kFact},
      {"an input other than the call's", admitted,
       request([](auto& r) { r.original_input = *platform::json::parse(R"({"path":"y"})"); }), kFact},
      {"details that are no object", admitted, request([](auto& r) { r.request.details = platform::json::Value(1); }),
       kFact},
      {"a declaration naming another tool", admitted,
       request([](auto& r) { r.declaration = *platform::json::parse(R"({"name":"shell","parameters":{}})"); }), kFact},
      {"a declaration without parameters", admitted,
       request([](auto& r) { r.declaration = *platform::json::parse(R"({"name":"read_file"})"); }), kFact},
      {"a prepared review without completeness", admitted,
       request([](auto& r) { r.prepared_review = *platform::json::parse(R"({"complete":"yes"})"); }), kFact},
      {"a complete prepared review", admitted,
       request([](auto& r) { r.prepared_review = *platform::json::parse(R"({"complete":true})"); }), "ok"},
      {"an empty source identity", admitted, request([](auto& r) { r.source_identity = ""; }), kFact},
      {"a review id that is durable", admitted, request([](auto& r) { r.id = "u_1"; }), kFresh},
      {"a review opened as decided", admitted, settle(ApprovalDecision::Denied), kFresh},
      {"a second review of the same call", opened, request([](auto& r) { r.id = "ap_2"; }), kFresh},
      {"a review of a running call",
       [](AttemptLedger& l) {
         // The call has already begun, so a review could no longer hold it back and is refused.
         l.run_with_tool();
         ASSERT_EQ(l.commit(l.tool(l.running(l.tool_part()))), "ok");
       },
       request({}), kFresh},
      {"a review allowed", opened, settle(ApprovalDecision::Allowed), "ok"},
      {"a review settled without a decision", opened, settle(std::nullopt), kSettled},
      {"a review settled with other evidence", opened,
       settle(ApprovalDecision::Denied, [](auto& r) { r.request.description = "Read something else"; }), kSettled},
      {"a review settled twice",
       [&](AttemptLedger& l) {
         // The first decision stands. The Cancelled sent next is refused even though it would also
         // keep the call from running.
         opened(l);
         auto r = l.review();
         r.decision = ApprovalDecision::Denied;
         ASSERT_EQ(l.commit(l.approval(r)), "ok");
       },
       settle(ApprovalDecision::Cancelled), kSettled},
      {"allowed after the attempt was interrupted", ended(Phase::Interrupted), settle(ApprovalDecision::Allowed),
       kLate},
      {"denied after the attempt was interrupted", ended(Phase::Interrupted), settle(ApprovalDecision::Denied), "ok"},
      {"timed out after the attempt stopped", ended(Phase::Stopped), settle(ApprovalDecision::TimedOut), "ok"},
  };
  // After the attempt has ended, a review can still be closed as denied or timed out, but not as
  // allowed, since that would permit a call in an attempt that no longer runs.
  run_tool_cases(cases);
}

// Opening a review moves the attempt to AwaitingApproval and settling it back
// to Running; a settlement after the attempt ended leaves the phase alone.
TEST(ApprovalRecordRules, FoldMovesThePhase) {
  // The first half follows a review that is decided while the attempt is live, looking at the
  // phase after each of the two commits.
  AttemptLedger l;
  l.run_with_tool();
  ASSERT_EQ(l.commit(l.approval(l.review())), "ok");
  EXPECT_EQ(l.phase(), Phase::AwaitingApproval);
  auto denied = l.review();
  denied.decision = ApprovalDecision::Denied;
  ASSERT_EQ(l.commit(l.approval(denied)), "ok");
  EXPECT_EQ(l.phase(), Phase::Running);
  // The stored review is found under its own id and not under the id of the call it is about.
  EXPECT_EQ(l.attempt()->approvals.at("ap_1").decision, ApprovalDecision::Denied);

  // The second half uses a new ledger, so its revisions do not depend on the commits above.
  AttemptLedger ended;
  ended.run_with_tool();
  ASSERT_EQ(ended.commit(ended.approval(ended.review())), "ok");
  ASSERT_EQ(ended.commit(ended.change(Phase::Stopped)), "ok");
  // The review was opened before the stop and is settled after it, with a decision that does not
  // permit execution and is therefore accepted.
  auto late = ended.review();
  late.decision = ApprovalDecision::Cancelled;
  ASSERT_EQ(ended.commit(ended.approval(late)), "ok");
  EXPECT_EQ(ended.phase(), Phase::Stopped);
  // The phase would read Stopped even if the late settlement had left no trace, so the revision is
  // checked as well.
  EXPECT_EQ(ended.revision(), 5u);
}

}  // namespace
