/*
 * Tests how a turn recovers from failed provider requests: errors are sorted into reasons, a State
 * made afresh or from a saved checkpoint keeps the request count, and a sink stores the checkpoint
 * between steps. The turn tests call reserve() first, then failed() or succeeded(), on a manual
 * clock that replaces real waiting. State, history and sink carry over from one step to the next,
 * so later checks depend on earlier calls. Two gates stand apart: one admits a credential into a
 * slot, the other stores an uncertain tool phase before a tool may act.
 */
#include <future>

#include <gtest/gtest.h>

#include <ostrel_http/native_watch.hpp>
#include <platform/async/clock.hpp>

#include "brenvik_agent_loop/standard/runtime_recovery.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::standard::runtime_recovery {
namespace {

namespace update = context::update;
using brenvik_protocol::execution::Authority;
using brenvik_provider::error::ProviderError;
using recovery::Action;
using recovery::Reason;
using recovery::ToolPhase;
using recovery::checkpoint::Checkpoint;
using std::chrono::seconds;

// Keeps the last saved checkpoint (null once removed); can refuse to save.
class MemorySink final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  tl::expected<void, std::string> persist(std::span<const Message>, const update::LoopUpdate*) override { return {}; }
  tl::expected<std::shared_ptr<const Checkpoint>, std::string> load_recovery() override { return saved; }
  tl::expected<void, std::string> persist_recovery(std::span<const Message>, const Checkpoint* checkpoint) override {
    // Refusing comes before any change, so a failed save leaves the previous checkpoint in place.
    if (refuse) return tl::unexpected(std::string("disk full"));
    ++saves;
    // Copied, so later changes to the caller's checkpoint do not reach the saved one. A null
    // pointer means removal, not an error.
    saved = checkpoint ? std::make_shared<const Checkpoint>(*checkpoint) : nullptr;
    return {};
  }
  std::shared_ptr<const Checkpoint> saved;
  int saves = 0;
  bool refuse = false;
};

// A sink that never learned recovery persistence.
class PlainSink final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  // The recovery methods stay with the base class, whose default refuses with
  // kRecoveryUnavailable; the tests using this sink rely on that.
  tl::expected<void, std::string> persist(std::span<const Message>, const update::LoopUpdate*) override { return {}; }
};

// The identity comes first here although Authority takes the route before it. Passing nullopt
// gives an authority whose credential is not known.
Authority authority(std::optional<std::string> identity = "id-a", std::optional<std::string> route = "native") {
  return Authority{"openai", "gpt-4o", std::move(route), std::string("configured"), std::move(identity)};
}

// The provenance ties this message to the input id in1 that the checkpoints carry; the gate
// rejects a conversation that lacks it.
std::vector<Message> opened_turn() { return {Message::user("go").with_provenance("in1", "in1")}; }

ProviderError io_interrupted(ostrel_http::native_watch::Interruption::Kind kind) {
  return ProviderError::Io{platform::Error::from(ostrel_http::native_watch::Interruption{kind})};
}

// Errors can share a reason and still differ in whether recovery ends: a 404 and a cut stream both
// give ResponseInterrupted, yet the 404 is terminal. An Io error counts as a stall by the
// Interruption it carries, not by its wording, so plain text about a stopped stream stays
// terminal.
TEST(RuntimeRecoveryClassify, ProviderErrors) {
  using Kind = ostrel_http::native_watch::Interruption::Kind;
  const struct {
    std::string_view name;
    ProviderError error;
    Reason reason;
    bool terminal;
  } cases[] = {
      {"request failed", ProviderError::RequestFailed{platform::Error::text("reset")}, Reason::NetworkInterrupted, false},
      {"not sent", ProviderError::RequestNotSent{platform::Error::text("refused")}, Reason::ConnectivityLost, false},
      {"interrupted", ProviderError::StreamInterrupted{}, Reason::ResponseInterrupted, false},
      {"cut", ProviderError::StreamCut{"x"}, Reason::ResponseInterrupted, false},
      {"rate limited", ProviderError::RateLimited{std::chrono::duration<std::uint64_t>(30)}, Reason::RateLimited, false},
      {"503", ProviderError::ApiError{503, "busy"}, Reason::ProviderUnavailable, false},
      {"401", ProviderError::ApiError{401, "no"}, Reason::Authentication, true},
      {"403", ProviderError::ApiError{403, "no"}, Reason::Authentication, true},
      {"404", ProviderError::ApiError{404, "gone"}, Reason::ResponseInterrupted, true},
      {"missing key", ProviderError::MissingApiKey{"openai"}, Reason::Authentication, true},
      {"content filter", ProviderError::ContentFiltered{"policy"}, Reason::Blocked, true},
      {"stalled stream", io_interrupted(Kind::kStreamStalled), Reason::ProviderStreamTimeout, false},
      {"system resumed", io_interrupted(Kind::kSystemResumed), Reason::SystemResumed, false},
      {"other io", ProviderError::Io{platform::Error::text("The connected stream stopped sending bytes")},
       Reason::ResponseInterrupted, true},
      {"invalid response", ProviderError::InvalidResponse{"?"}, Reason::ResponseInterrupted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Classified got = classify(c.error);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.terminal, c.terminal);
  }
  // The delay named by the provider must survive classification: 30 in the error comes back as 30
  // seconds.
  EXPECT_EQ(classify(ProviderError::RateLimited{std::chrono::duration<std::uint64_t>(30)}).retry_after, seconds(30));
}

TEST(RuntimeRecoveryState, Restored) {
  // Common starting point: two used requests plus one pending, under id-old, with a confirmed
  // tool. Each case changes just the fields it is about.
  auto saved_with = [](auto change) {
    Checkpoint c;
    c.input_id = "in1";
    c.authority = authority("id-old");
    c.requests_used = 2;
    c.request_pending = true;
    c.tool_phase = static_cast<std::uint8_t>(ToolPhase::Confirmed);
    change(c);
    return c;
  };
  struct Case {
    std::string_view name;
    Checkpoint saved;
    Authority current;
    bool reappend;
    // With it, a changed credential is not refused at once: the old identity is kept and becomes
    // the expected one. Without it, the same change is an error.
    bool supports_admission;
    // When set, restoring must fail with this message, and the fields after it are not compared.
    std::optional<std::string> error;
    std::uint32_t requests_used = 0;
    Action action = Action::RetryingRequest;
    bool expected = false;
    std::string identity;
  };
  // Worked counts: 2 used plus 1 pending restores as 3. With 9 used and 1 pending the budget is
  // exhausted and the count restarts at 0, as it does when the route changes from native to
  // hosted. With nothing used or pending, the current credential id-new is taken even without
  // admission. The blocked case fails although its identity matches.
  const Case cases[] = {
      {"blocked", saved_with([](Checkpoint& c) { c.restore_blocked = true; }), authority("id-old"), false, true,
       "Internal error: Recovery requires the original known credential authority", 0, Action::RetryingRequest, false,
       ""},
      {"nothing sent uses the current credential",
       saved_with([](Checkpoint& c) { c.requests_used = 0; c.request_pending = false; }), authority("id-new"), false,
       false, std::nullopt, 0, Action::ContinuingAfterTool, false, "id-new"},
      {"same credential and route counts the pending request", saved_with([](Checkpoint&) {}), authority("id-old"),
       false, false, std::nullopt, 3, Action::ContinuingAfterTool, false, "id-old"},
      {"another credential without admission", saved_with([](Checkpoint&) {}), authority("id-new"), false, false,
       "Internal error: Recovery requires the original known credential authority", 0, Action::RetryingRequest, false,
       ""},
      {"another credential with admission keeps the old one", saved_with([](Checkpoint&) {}), authority("id-new"),
       false, true, std::nullopt, 3, Action::ContinuingAfterTool, true, "id-old"},
      {"an exhausted budget starts afresh", saved_with([](Checkpoint& c) { c.requests_used = 9; }), authority("id-old"),
       false, false, std::nullopt, 0, Action::ContinuingAfterTool, false, "id-old"},
      {"another route starts at 0", saved_with([](Checkpoint&) {}),
       authority("id-old", "hosted"), false, false, std::nullopt, 0, Action::ContinuingAfterTool, false, "id-old"},
      {"an uncertain tool reconciles",
       saved_with([](Checkpoint& c) { c.tool_phase = static_cast<std::uint8_t>(ToolPhase::Uncertain); }),
       authority("id-old"), false, false, std::nullopt, 3, Action::ReconcilingTool, false, "id-old"},
      {"the request limit retries plainly",
       saved_with([](Checkpoint& c) { c.reason = static_cast<std::uint8_t>(Reason::RequestLimitReached); }),
       authority("id-old"), false, false, std::nullopt, 3, Action::RetryingRequest, false, "id-old"},
      {"re-appended prompt starts clean", saved_with([](Checkpoint& c) { c.partial_response = "half"; }),
       authority("id-old"), true, false, std::nullopt, 3, Action::RetryingRequest, false, "id-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = State::restored(c.saved, c.current, std::nullopt, c.reappend, c.supports_admission);
    if (c.error) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(state) << state.error().message();
    const Checkpoint& got = state->checkpoint();
    EXPECT_EQ(got.requests_used, c.requests_used);
    // A confirmed tool leads to ContinuingAfterTool, except when the request limit was reached or
    // the prompt is appended again; both of those give RetryingRequest.
    EXPECT_EQ(static_cast<Action>(got.action), c.action);
    // The pending request is already part of the count by now; a flag left set would add it again
    // at the next restore.
    EXPECT_FALSE(got.request_pending);
    EXPECT_EQ(state->expected_authority().has_value(), c.expected);
    EXPECT_EQ(got.authority.credential_identity, c.identity);
    if (c.reappend) {
      EXPECT_TRUE(got.partial_response.empty());
      EXPECT_EQ(got.tool_phase, 0);
    }
  }
}

// The gate checks the credential and the conversation, saves the checkpoint, and hands the
// credential over through the shared slot. With no expectation, id-new is admitted over a
// checkpoint made under id-old, and the saved identity changes with it.
TEST(RuntimeRecoveryGate, AdmitsOnlyTheExpectedCredential) {
  const CredentialAuthority old_one{"configured", "id-old"};
  const CredentialAuthority new_one{"configured", "id-new"};
  struct Case {
    std::string_view name;
    std::optional<Authority> expected;
    // Without an identity in the checkpoint, an unidentified request has nothing to fall back on
    // and is refused.
    std::optional<std::string> checkpoint_identity;
    std::vector<Message> messages;
    // Selects admit_unidentified(), which receives no credential and uses the checkpoint's. There,
    // given is not passed in but is the expected result on success: id-old must reach the slot.
    bool unidentified;
    CredentialAuthority given;
    bool refuse_save;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no expectation", std::nullopt, "id-old", opened_turn(), false, new_one, false, std::nullopt},
      {"the expected one", authority("id-old"), "id-old", opened_turn(), false, old_one, false, std::nullopt},
      {"another one", authority("id-old"), "id-old", opened_turn(), false, new_one, false, std::string(kAuthorityDiffers)},
      {"unidentified with a known checkpoint", authority("id-old"), "id-old", opened_turn(), true, old_one, false,
       std::nullopt},
      {"unidentified without an identity", std::nullopt, std::nullopt, opened_turn(), true, old_one, false,
       std::string(kAuthorityUnavailable)},
      {"a conversation the checkpoint does not fit", std::nullopt, "id-old", {Message::user("x")}, false, old_one,
       false, "Invalid runtime recovery checkpoint"},
      {"the sink refuses", std::nullopt, "id-old", opened_turn(), false, old_one, true, "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint checkpoint;
    checkpoint.input_id = "in1";
    checkpoint.authority = authority(c.checkpoint_identity);
    auto sink = std::make_shared<MemorySink>();
    sink->refuse = c.refuse_save;
    auto slot = std::make_shared<AdmissionSlot>();
    Gate gate(checkpoint, c.messages, c.expected, slot, sink);
    const auto token = platform::async::CancellationToken::none();
    auto outcome = c.unidentified ? gate.admit_unidentified(token) : gate.admit(c.given, token);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
      // A refusal leaves the slot empty, even when the credential was acceptable and just the save
      // failed. Otherwise a credential would be handed over with no checkpoint stored for it.
      EXPECT_FALSE(slot->authority);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(slot->authority);
    EXPECT_EQ(*slot->authority, c.given);
    ASSERT_TRUE(sink->saved);
    EXPECT_EQ(sink->saved->authority.credential_identity, c.given.identity);
    if (c.unidentified) {
      EXPECT_TRUE(gate.admit_unidentified(token)) << "the slot already holds one";
    }
  }
}

// Holds one turn's state, conversation, sink and clock together, so a test can run several
// requests in a row and inspect the saved checkpoint between them.
class RuntimeRecoveryTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.messages = &history_;
    updates_.emplace(loop_test::connect(context_));
  }
  // Collects the readable lines from two kinds of update, recovery status and plain status text,
  // and skips other kinds.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& u : updates_->drain()) {
      if (const auto* s = std::get_if<update::RecoveryStatus>(&u)) out.push_back(s->status->message);
      if (const auto* s = std::get_if<update::StatusText>(&u)) out.push_back(s->text);
    }
    return out;
  }

  platform::async::ManualClock clock_;
  std::vector<Message> history_ = opened_turn();
  context::LoopContext context_;
  std::optional<loop_test::Updates> updates_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  State state_ = State::create(authority(), "in1", std::nullopt);
};

TEST_F(RuntimeRecoveryTurn, ARetryWaitsItsDelayAndStopDuringTheWaitRemovesTheCheckpoint) {
  ASSERT_TRUE(state_.reserve(sink_.get(), history_));
  ASSERT_TRUE(sink_->saved);
  EXPECT_TRUE(sink_->saved->request_pending);

  // failed() blocks until its retry delay is over, so it runs on a thread of its own while the
  // test moves the clock.
  auto first = std::async(std::launch::async, [&] {
    return state_.failed(sink_, context_, nullptr, ProviderError::ApiError{503, "busy"}, Attempt{}, clock_);
  });
  // The clock may move once failed() is asleep, so that the 250 ms count towards its delay instead
  // of passing beforehand.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::milliseconds(250));
  auto retried = first.get();
  ASSERT_TRUE(retried) << retried.error().message();
  // True means the request should be sent again; false, as in the terminal case, ends recovery
  // without being an error.
  EXPECT_TRUE(*retried);
  EXPECT_EQ(texts(), (std::vector<std::string>{"⚠ Provider unavailable · retrying request",
                                               "Waiting to recover provider request; retrying in 250ms"}));
  EXPECT_EQ(sink_->saved->requests_used, 1u);

  ASSERT_TRUE(state_.reserve(sink_.get(), history_));
  auto second = std::async(std::launch::async, [&] {
    return state_.failed(sink_, context_, nullptr, ProviderError::StreamInterrupted{},
                         Attempt{"par", 7, false, ToolPhase::NoTool}, clock_);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  // The clock is not advanced this time, so the cancellation is what ends the wait.
  context_.cancel.cancel();
  auto stopped = second.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), LoopError::Kind::kCancelled);
  EXPECT_EQ(sink_->saved, nullptr) << "the saved checkpoint is removed";
}

TEST_F(RuntimeRecoveryTurn, TerminalErrorsAndTheSamePointStop) {
  ASSERT_TRUE(state_.reserve(sink_.get(), history_));
  // No second thread is needed: a terminal error has no retry delay, so nothing has to advance the
  // clock.
  auto terminal = state_.failed(sink_, context_, nullptr, ProviderError::ApiError{401, "no"}, Attempt{}, clock_);
  ASSERT_TRUE(terminal);
  EXPECT_FALSE(*terminal);
  EXPECT_EQ(texts(), std::vector<std::string>{"⚠ Authentication expired · recovery paused after 1 attempt"});
  // Pausing keeps the checkpoint, while a stop or a final success removes it.
  EXPECT_EQ(static_cast<Action>(sink_->saved->action), Action::Paused);

  // The same failure point three times in a row stops.
  State state = State::create(authority(), "in1", std::nullopt);
  // prepare() decides without waiting, so one fixed time serves all three calls. The attempt stays
  // identical because the unchanged failure point is what adds up: two retries, then Action::None.
  const auto now = clock_.now();
  EXPECT_EQ(state.prepare(ProviderError::StreamInterrupted{}, Attempt{"", 5, true, ToolPhase::NoTool}, false, now).action,
            Action::RetryingRequest);
  EXPECT_EQ(state.prepare(ProviderError::StreamInterrupted{}, Attempt{"", 5, true, ToolPhase::NoTool}, false, now).action,
            Action::RetryingRequest);
  const auto third = state.prepare(ProviderError::StreamInterrupted{}, Attempt{"", 5, true, ToolPhase::NoTool}, false, now);
  EXPECT_EQ(third.action, Action::None);
  EXPECT_EQ(third.detail, 4);
}

TEST_F(RuntimeRecoveryTurn, SuccessAfterAShownFailureReportsTheAttempt) {
  ASSERT_TRUE(state_.reserve(sink_.get(), history_));
  auto shown = std::async(std::launch::async, [&] {
    return state_.failed(sink_, context_, nullptr, ProviderError::ApiError{503, "busy"}, Attempt{}, clock_);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(shown.get());
  ASSERT_TRUE(state_.reserve(sink_.get(), history_));
  history_.push_back(Message::assistant("calling a tool"));
  // The last argument says that tools are still to run, so the checkpoint is kept and marked
  // Unstarted. The reply's text goes into it, which is why the message was added to the history
  // first.
  auto with_tools = state_.succeeded(sink_.get(), history_, true);
  ASSERT_TRUE(with_tools);
  ASSERT_TRUE(*with_tools);
  EXPECT_EQ((*with_tools)->message, "✓ recovered · succeeded on attempt 2");
  EXPECT_EQ(sink_->saved->tool_phase, static_cast<std::uint8_t>(ToolPhase::Unstarted));
  EXPECT_EQ(sink_->saved->partial_response, "calling a tool");

  // The stored and the live checkpoint differ after this call: the sink holds ReconcilingTool,
  // while the running state's own action is back to 0.
  ASSERT_TRUE(state_.tool_returned(sink_.get(), history_, true));
  EXPECT_EQ(static_cast<Action>(sink_->saved->action), Action::ReconcilingTool) << "saved while reconciling";
  EXPECT_EQ(state_.checkpoint().action, 0);

  ASSERT_TRUE(state_.reserve(sink_.get(), history_));
  // Without tools the turn is complete and its checkpoint goes. The recovery notice was already
  // returned by the earlier success.
  auto done = state_.succeeded(sink_.get(), history_, false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done) << "no failure shown since the last success";
  EXPECT_EQ(sink_->saved, nullptr);
}

TEST_F(RuntimeRecoveryTurn, ReconcilingRequestsOfferNoToolsAndCarryTheEvidence) {
  Checkpoint saved;
  saved.input_id = "in1";
  saved.authority = authority();
  saved.tool_phase = static_cast<std::uint8_t>(ToolPhase::Uncertain);
  auto state = State::restored(saved, authority(), loop_test::json(R"({"service_tier":"priority"})"), false, false);
  ASSERT_TRUE(state);
  brenvik_message::inference::GenerateOptions options;
  // A tool is offered so that the state has one to take away: while reconciling, the model must
  // not start another call.
  options.tools = {{"write_file", "d", platform::json::Value()}};
  options.request_options = loop_test::json(R"({"service_tier":"priority"})");
  state->options(options);
  EXPECT_TRUE(options.tools.empty());
  EXPECT_NE(options.request_options->find("service_tier"), nullptr) << "priority still active";

  Message call;
  call.role = brenvik_message::conversation::Role::Assistant;
  call.content = {brenvik_message::conversation::ContentPart{
      brenvik_message::conversation::ContentPart::ToolUse{"w1", "write_file", loop_test::json(R"({"path":"a"})")}}};
  std::vector<Message> request{history_.front(), call};
  // Two messages become three: the tool call, which has no result, is rewritten as text beginning
  // with the unconfirmed-evidence marker, and the reconcile instruction is appended.
  state->project(request);
  ASSERT_EQ(request.size(), 3u);
  EXPECT_TRUE(request[1].text().starts_with(std::string(recovery::kUnconfirmedEvidence)));
  EXPECT_EQ(request[2].text(), resume_instruction(Action::ReconcilingTool));

  // A 5xx that delivered nothing drops the priority tier for the next request.
  state->prepare(ProviderError::ApiError{502, "bad gateway"}, Attempt{}, false, clock_.now());
  // The same options object still carries service_tier from before, so the state has to remove it,
  // not merely leave it unset.
  state->options(options);
  EXPECT_EQ(options.request_options->find("service_tier"), nullptr);

  const LoopError refused = state->reject_reconciliation_action(sink_.get(), history_);
  EXPECT_EQ(refused.message(), "Internal error: " + std::string(kReconciliationRefused));
  EXPECT_EQ(static_cast<Action>(sink_->saved->action), Action::Paused);
}

// The uncertain mark must be stored before the tool acts. If the process ended in between, a
// restore would find Uncertain and reconcile instead of assuming that nothing had happened. With
// no sink there is nothing to store, and the effect is admitted.
TEST(RuntimeRecoveryEffectGate, SavesTheUncertainMarkBeforeAdmitting) {
  const State state = State::create(authority(), "in1", std::nullopt);
  const std::vector<Message> history = opened_turn();
  const struct {
    std::string_view name;
    std::shared_ptr<Sink> sink;
    std::optional<std::string> refused;
  } cases[] = {
      {"no sink admits", nullptr, std::nullopt},
      {"saved, then admitted", std::make_shared<MemorySink>(), std::nullopt},
      {"a sink without recovery persistence refuses", std::make_shared<PlainSink>(),
       std::string(brenvik_agent_loop::progress::kRecoveryUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = state.tool_effect_gate(c.sink, history);
    auto admitted = gate->before_effect();
    EXPECT_EQ(gate->failure(), c.refused);
    EXPECT_EQ(gate->effect_admitted(), !c.refused);
    if (c.refused) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error().message(), "Execution failed: " + *c.refused);
      EXPECT_EQ(gate->failure(), c.refused) << "the failure stays";
      continue;
    }
    ASSERT_TRUE(admitted);
    if (auto* memory = dynamic_cast<MemorySink*>(c.sink.get())) {
      ASSERT_TRUE(memory->saved);
      EXPECT_EQ(static_cast<ToolPhase>(memory->saved->tool_phase), ToolPhase::Uncertain);
      EXPECT_EQ(static_cast<Action>(memory->saved->action), Action::ReconcilingTool);
    }
  }
  EXPECT_EQ(state.checkpoint().tool_phase, 0) << "the state's own checkpoint is untouched";
}

TEST_F(RuntimeRecoveryTurn, ASinkWithoutRecoveryPersistenceFailsEverySave) {
  PlainSink plain;
  // reserve() puts its own prefix before the sink's refusal, so the caller can tell a failed save
  // from a provider error.
  auto reserved = state_.reserve(&plain, history_);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(),
            "Session progress could not be saved: Resumable provider recovery persistence is unavailable");
}

}  // namespace
}  // namespace brenvik_agent_loop::standard::runtime_recovery
