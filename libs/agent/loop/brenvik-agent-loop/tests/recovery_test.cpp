/*
 * Tests the recovery logic that runs after a failed provider request. `decide` turns the facts of
 * a failure into a delay, an action and a word; the caller passes that word into the next
 * decision, and this is how repeated failures are counted. `Status` turns a checkpoint and a
 * decision into the line shown to the user. The remaining tests check which checkpoints are
 * accepted for a history, that they survive JSON, and how tool calls without a result are
 * rewritten.
 */
#include <gtest/gtest.h>

#include <platform/json/write.hpp>

#include "brenvik_agent_loop/recovery/checkpoint.hpp"
#include "brenvik_agent_loop/recovery/decide.hpp"
#include "brenvik_agent_loop/recovery/status.hpp"

namespace brenvik_agent_loop::recovery {
namespace {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using checkpoint::Checkpoint;
using status::Status;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A checkpoint that is valid for a history whose latest turn was opened by input in1. Two requests
// are used; the fields not set here keep their defaults, among them a request limit of 10.
Checkpoint sample_checkpoint() {
  Checkpoint c;
  c.input_id = "in1";
  c.authority = {"openai", "gpt-4o", std::nullopt, std::nullopt, std::nullopt};
  c.requests_used = 2;
  return c;
}

// Feeds each failure's word into the next.
std::vector<nanoseconds> delays_of(std::vector<Reason> reasons) {
  std::vector<nanoseconds> out;
  // Zero means no earlier failure, so the first reason begins its schedule.
  std::uint64_t word = 0;
  for (Reason reason : reasons) {
    Facts facts;
    facts.reason = reason;
    facts.previous = word;
    const Decision decision = decide(facts);
    out.push_back(decision.delay);
    // The word is the sole link between the steps; dropping this line would make every failure
    // look like the first.
    word = decision.word;
  }
  return out;
}

// Delays depend on the reason and on how many times in a row it occurred. Eight equal
// interruptions wait 250 ms, then 1, 2, 4, 8 and 16 s, and from there the wait is capped at 30 s.
// Lost connectivity has its own shorter schedule of 1, 2 and then 5 s.
TEST(Decide, DelaySchedules) {
  const auto r1 = Reason::NetworkInterrupted;
  const auto r4 = Reason::ProviderUnavailable;
  // In the restart case the last r1 waits 250 ms again although r1 failed twice before, because
  // the word remembers just the latest reason.
  const struct {
    std::string_view name;
    std::vector<Reason> reasons;
    std::vector<nanoseconds> delays;
  } cases[] = {
      {"one reason eight times",
       std::vector<Reason>(8, r1),
       {milliseconds(250), seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)}},
      {"another reason restarts", {r1, r1, r4, r1}, {milliseconds(250), seconds(1), milliseconds(250), milliseconds(250)}},
      {"connection lost", std::vector<Reason>(5, Reason::ConnectivityLost),
       {seconds(1), seconds(2), seconds(5), seconds(5), seconds(5)}},
      {"stalled stream", std::vector<Reason>(3, Reason::ProviderStreamTimeout),
       {milliseconds(250), seconds(1), seconds(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delays_of(c.reasons), c.delays);
  }
}

// One row per rule. Where several facts are set at once, the row shows which of them wins.
TEST(Decide, Rules) {
  auto facts = [](Reason reason) {
    Facts f;
    f.reason = reason;
    return f;
  };
  // The defaults suit a plain retry; `detail` is a number telling why automatic retrying ended,
  // and the status tests below turn it into wording.
  struct Case {
    std::string_view name;
    Facts facts;
    nanoseconds delay;
    Action action;
    bool auto_retry;
    std::uint8_t detail = 0;
    bool slowed = false;
  };
  std::vector<Case> cases;
  {
    Facts f = facts(Reason::NetworkInterrupted);
    // An interruption would normally be retried after 250 ms, but a stop request overrides that.
    f.stop_requested = true;
    cases.push_back({"stop requested", f, {}, Action::None, false});
  }
  cases.push_back({"request limit", facts(Reason::RequestLimitReached), {}, Action::None, false, 1});
  cases.push_back({"content filter", facts(Reason::Blocked), {}, Action::None, false, 3});
  {
    Facts f = facts(Reason::NetworkInterrupted);
    // Being stuck at the same point ends the retries for an interruption. With lost connectivity
    // the same facts still lead to waiting, since the failure says nothing about the request
    // itself.
    f.same_point = 2;
    cases.push_back({"same point again", f, {}, Action::None, false, 4});
    f.reason = Reason::ConnectivityLost;
    cases.push_back({"connection lost never stops at a point", f, seconds(1), Action::WaitingForConnectivity, false});
  }
  {
    Facts f = facts(Reason::ProviderStreamTimeout);
    // It is unknown whether the tool ran, so there is a delay and a liveness check but no
    // automatic retry.
    f.tool_phase = ToolPhase::Uncertain;
    cases.push_back({"stall with an uncertain tool", f, milliseconds(250), Action::CheckingLiveness, false, 2});
  }
  {
    Facts f = facts(Reason::NetworkInterrupted);
    // The limit itself is still inside the normal schedule; one nanosecond more switches to the
    // slowed delay of 60 s.
    f.elapsed = kSlowedAfter;
    cases.push_back({"900 s is not slowed", f, milliseconds(250), Action::RetryingRequest, true});
    f.elapsed = kSlowedAfter + nanoseconds(1);
    cases.push_back({"past 900 s", f, seconds(60), Action::RetryingRequest, true, 0, true});
    // Once slowed, a shorter wait named by the server does not bring the delay down: 10 s is given
    // and 60 s is used.
    f.retry_after = seconds(10);
    cases.push_back({"past 900 s with a retry-after", f, seconds(60), Action::RetryingRequest, true, 0, true});
  }
  // A server wait of half a second is ignored and the usual 250 ms applies, 10 s is taken as
  // given, and 45 s is cut to 30 s.
  for (auto [name, after, delay] : {std::tuple{"retry-after 0.5 s is none", nanoseconds(milliseconds(500)),
                                               nanoseconds(milliseconds(250))},
                                    std::tuple{"retry-after 10 s", nanoseconds(seconds(10)), nanoseconds(seconds(10))},
                                    std::tuple{"retry-after 45 s", nanoseconds(seconds(45)), nanoseconds(seconds(30))}}) {
    Facts f = facts(Reason::RateLimited);
    f.retry_after = after;
    cases.push_back({name, f, delay, Action::RetryingRequest, true});
  }
  // How much of the reply arrived picks the action, not the delay. The first row sets partial text
  // and an uncertain tool as well, yet gets a plain retry, so an uncounted failure outranks both.
  // In the counted rows without partial text the tool phase decides.
  for (auto [name, counted, partial, phase, action] :
       {std::tuple{"uncounted", false, true, ToolPhase::Uncertain, Action::RetryingRequest},
        std::tuple{"partial text", true, true, ToolPhase::NoTool, Action::ContinuingResponse},
        std::tuple{"unstarted tool", true, false, ToolPhase::Unstarted, Action::RegeneratingTool},
        std::tuple{"confirmed tool", true, false, ToolPhase::Confirmed, Action::ContinuingAfterTool},
        std::tuple{"uncertain tool", true, false, ToolPhase::Uncertain, Action::ReconcilingTool}}) {
    Facts f = facts(Reason::ResponseInterrupted);
    f.counted = counted;
    f.has_partial = partial;
    f.tool_phase = phase;
    cases.push_back({name, f, milliseconds(250), action, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decide(c.facts);
    EXPECT_EQ(d.delay, c.delay);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.auto_retry, c.auto_retry);
    EXPECT_EQ(d.detail, c.detail);
    EXPECT_EQ(d.slowed, c.slowed);
    // Giving up also clears the word, so no count is carried out of a stopped recovery.
    if (c.action == Action::None) {
      EXPECT_EQ(d.word, 0u);
    }
  }
}

// The word packs the reason together with a repeat count, the count in the upper 32 bits. The
// steps below follow it through a repeat, a restart, saturation and a server-set delay.
TEST(Decide, TheWordRecordsReasonAndCount) {
  Facts f;
  f.reason = Reason::ProviderUnavailable;
  Decision d = decide(f);
  EXPECT_TRUE(recorded(d.word));
  EXPECT_EQ(word_reason(d.word), 4);
  EXPECT_EQ(word_count(d.word), 1u);
  // The same reason with the old word passed back counts 1, then 2.
  f.previous = d.word;
  EXPECT_EQ(word_count(decide(f).word), 2u);
  f.previous = restart(d.word);  // a reply delivered something meanwhile
  EXPECT_EQ(word_count(decide(f).word), 1u);
  // Setting all upper bits makes the count the largest 32-bit value. One more failure must leave
  // it there; wrapping to 0 would start again with the shortest delays.
  f.previous = d.word | (std::uint64_t{UINT32_MAX} << 32);
  EXPECT_EQ(word_count(decide(f).word), UINT32_MAX) << "saturates";
  f.previous = d.word;
  // A wait set by the server keeps the reason, but the word is not marked as recorded and its
  // count is 0, so it does not pass for a step of the loop's own schedule.
  f.retry_after = seconds(3);
  const Decision server = decide(f);
  EXPECT_FALSE(recorded(server.word));
  EXPECT_EQ(word_reason(server.word), 4);
  EXPECT_EQ(word_count(server.word), 0u);
}

// Each row gives a reason, the requests used and a decision, and expects the exact line. A 2 s
// delay is written out, 250 ms is not, and a count of 1 takes the singular "attempt". The stall,
// rate-limit and wake-up rows have their own wording when retrying ends.
TEST(Status, FailureLines) {
  // Builds the decision by hand instead of calling `decide`, so the wording is tested apart from
  // the rules, including combinations the rules might not produce.
  auto decision = [](Action action, nanoseconds delay, bool auto_retry, std::uint8_t detail = 0) {
    Decision d;
    d.action = action;
    d.delay = delay;
    d.auto_retry = auto_retry;
    d.detail = detail;
    return d;
  };
  const struct {
    std::string_view name;
    Reason reason;
    std::uint32_t used;
    Decision decision;
    std::string message;
    std::string state;
    std::string strategy;
  } cases[] = {
      {"retry in 2 s", Reason::NetworkInterrupted, 2, decision(Action::RetryingRequest, seconds(2), true),
       "⚠ Network interrupted · retrying request in 2s", "active", "auto_retry"},
      {"retry at once", Reason::NetworkInterrupted, 2, decision(Action::RetryingRequest, milliseconds(250), true),
       "⚠ Network interrupted · retrying request", "active", "auto_retry"},
      {"connectivity wait", Reason::ConnectivityLost, 0, decision(Action::WaitingForConnectivity, seconds(1), false),
       "⚠ Connection lost · waiting for connection · 1s", "active", "auto_retry"},
      {"retry label", Reason::Authentication, 1, decision(Action::RetryingRequest, seconds(1), true),
       "⚠ Authentication refreshed · retrying request in 1s", "active", "auto_retry"},
      {"stopped after one", Reason::Authentication, 1, decision(Action::None, {}, false),
       "⚠ Authentication expired · stopped after 1 attempt", "failed", "terminal_provider_error"},
      {"stopped after two", Reason::ResponseInterrupted, 2, decision(Action::None, {}, false),
       "⚠ Response ended early · stopped after 2 attempts", "failed", "terminal_provider_error"},
      {"paused", Reason::ProviderUnavailable, 2, decision(Action::Paused, {}, false),
       "⚠ Provider unavailable · recovery paused after 2 attempts", "paused", "terminal_provider_error"},
      {"stall paused", Reason::ProviderStreamTimeout, 3, decision(Action::None, {}, false),
       "⚠ Gateway stream timed out · automatic retry paused · attempt 3", "failed", "terminal_provider_error"},
      {"rate limited paused", Reason::RateLimited, 4, decision(Action::Paused, {}, false),
       "⚠ Rate limited · server requested a longer wait · recovery paused · attempt 4", "paused",
       "terminal_provider_error"},
      {"woke from sleep", Reason::SystemResumed, 1, decision(Action::None, {}, false),
       "⚠ Mac woke from sleep · connection still unavailable · recovery paused · attempt 1", "failed",
       "terminal_provider_error"},
      {"request limit", Reason::RequestLimitReached, 10, decision(Action::None, {}, false, 1),
       "⚠ Response paused · 10/10 provider-request safety limit reached", "failed", "terminal_provider_error"},
      {"same point", Reason::NetworkInterrupted, 3, decision(Action::None, {}, false, 4),
       "⚠ Network interrupted · kept failing at the same point · stopped", "failed", "terminal_provider_error"},
      {"content filter", Reason::Blocked, 3, decision(Action::None, {}, false, 3), "⚠ blocked · content filter",
       "active", "content_filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint checkpoint = sample_checkpoint();
    // The checkpoint stores the reason as a bare byte, and `Status::failed` reads it from there,
    // not from the decision.
    checkpoint.reason = static_cast<std::uint8_t>(c.reason);
    checkpoint.requests_used = c.used;
    const Status s = Status::failed(checkpoint, c.decision, true);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.strategy, c.strategy);
    EXPECT_TRUE(s.resumable);
    // A decision without a detail is reported as 5, so 0 never reaches the status; the other
    // details pass through unchanged.
    EXPECT_EQ(s.stop_detail, c.decision.detail == 0 ? 5 : c.decision.detail);
    // A content-filter block is not shown as a recovery: it carries no codes, and both attempt
    // numbers are 0 even though this row used 3 requests.
    if (c.reason == Reason::Blocked) {
      EXPECT_FALSE(s.reason_code);
      EXPECT_FALSE(s.action_code);
      EXPECT_EQ(s.attempt, 0u);
      EXPECT_EQ(s.attempt_limit, 0u);
    } else {
      EXPECT_EQ(s.reason_code, std::string(code(c.reason)));
      // An action code is present exactly when there is an action, so a stopped recovery has a
      // reason code alone.
      EXPECT_EQ(s.action_code.has_value(), c.decision.action != Action::None);
      EXPECT_EQ(s.attempt, c.used);
      EXPECT_EQ(s.attempt_limit, 10u);
    }
  }
}

// The pending request is the one that succeeded but is not yet in the used count, so 2 used + 1
// pending = attempt 3. With 10 used the sum would be 11, and it is held at the limit of 10.
TEST(Status, RecoveredCountsThePendingRequestWithinTheLimit) {
  Checkpoint c = sample_checkpoint();
  c.request_pending = true;
  Status s = Status::recovered(c, false);
  EXPECT_EQ(s.message, "✓ recovered · succeeded on attempt 3");
  EXPECT_EQ(s.state, "recovered");
  EXPECT_EQ(s.strategy, "auto_recovered");
  EXPECT_EQ(s.attempt, 3u);
  EXPECT_EQ(s.stop_detail, 5);
  c.requests_used = 10;
  EXPECT_EQ(Status::recovered(c, false).attempt, 10u);
}

// Each row changes a valid sample in one respect, or gives it another history, and checks whether
// it is still accepted.
TEST(Checkpoint, Validation) {
  const Message opened = Message::user("go").with_provenance("in1", "in1");
  // Two turns: in0 opened the older one and in1 the current one. A checkpoint must name the input
  // of the newest turn, so in0 is refused although it occurs in the history.
  const std::vector<Message> history{Message::user("old").with_provenance("in0", "in0"), opened,
                                     Message::assistant("ok")};
  struct Case {
    std::string_view name;
    std::function<void(Checkpoint&)> change;
    std::vector<Message> messages;
    bool valid;
  };
  // Using the whole limit is valid and one more is not. A limit of 0 is refused even when nothing
  // was used. In the row without provenance, in1 is present, but a later user message opens the
  // newest turn and carries no id to match.
  const std::vector<Case> cases = {
      {"valid", [](Checkpoint&) {}, history, true},
      {"11 of 10", [](Checkpoint& c) { c.requests_used = 11; }, history, false},
      {"10 of 10", [](Checkpoint& c) { c.requests_used = 10; }, history, true},
      {"limit 0", [](Checkpoint& c) { c.request_limit = 0; c.requests_used = 0; }, history, false},
      {"format 2", [](Checkpoint& c) { c.format = 2; }, history, false},
      {"empty model", [](Checkpoint& c) { c.authority.model.clear(); }, history, false},
      {"empty input id", [](Checkpoint& c) { c.input_id.clear(); }, history, false},
      {"an older turn's input", [](Checkpoint& c) { c.input_id = "in0"; }, history, false},
      {"a turn start without provenance", [](Checkpoint&) {}, {opened, Message::user("plain")}, false},
      {"no turn start", [](Checkpoint&) {}, {Message::assistant("ok")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint checkpoint = sample_checkpoint();
    c.change(checkpoint);
    auto checked = checkpoint.validate(c.messages);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      // Every refusal gives the same text, so a caller learns that the checkpoint is unusable but
      // not why.
      EXPECT_EQ(checked.error(), "Invalid runtime recovery checkpoint");
    }
  }
}

// The fields set here differ from a fresh sample, so one that was left out when writing or reading
// would break the final comparison. A newly added field needs a line here to be covered as well.
TEST(Checkpoint, JsonRoundTrip) {
  Checkpoint c = sample_checkpoint();
  c.partial_response = "half";
  c.priority_requested = true;
  c.request_pending = true;
  c.tool_phase = 3;
  c.action = 4;
  c.reason = 6;
  auto back = platform::json::read_text<Checkpoint>(platform::json::write_text(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

// Call a has a tool result and stays a tool use. Call b has none, so it may or may not have run;
// it is turned into text that describes it instead of remaining an open call.
TEST(ProjectUncertainCalls, OnlyUnansweredCallsBecomeEvidence) {
  Message step;
  step.role = brenvik_message::conversation::Role::Assistant;
  step.content = {ContentPart{ContentPart::Text{"doing"}},
                  ContentPart{ContentPart::ToolUse{"a", "read_file", platform::json::Value()}},
                  ContentPart{ContentPart::ToolUse{"b", "write_file", *platform::json::parse(R"({"path":"x"})")}}};
  std::vector<Message> messages{Message::user("go"), step, Message::tool_result("a", "content")};
  project_uncertain_calls(messages);
  // Still three parts: the unanswered call is replaced at its own position, so the order of the
  // step is kept.
  ASSERT_EQ(messages[1].content.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ContentPart::ToolUse>(messages[1].content[1].kind));
  const auto* evidence = std::get_if<ContentPart::Text>(&messages[1].content[2].kind);
  ASSERT_NE(evidence, nullptr);
  // The evidence is a fixed sentence followed by the call's id, name and input as JSON, so nothing
  // about the call is lost.
  EXPECT_EQ(evidence->text, std::string(kUnconfirmedEvidence) + R"({"id":"b","name":"write_file","input":{"path":"x"}})");
}

}  // namespace
}  // namespace brenvik_agent_loop::recovery
