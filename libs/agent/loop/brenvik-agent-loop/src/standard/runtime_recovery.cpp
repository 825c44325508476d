/*
 * Handles failed provider requests and keeps a checkpoint from which a run can resume. In State,
 * reserve() records a pending request, and succeeded() or failed() settles it and counts it
 * against the limit. The gates work on their own copies of the checkpoint: Gate checks and saves
 * the credentials of a request, while EffectGate saves a tool as uncertain before it takes effect.
 * Gate returns the credentials through a slot shared with State, which sync_admission() empties at
 * the start of the next step. The checkpoint's action then shapes the next request through
 * options() and project().
 */
#include "brenvik_agent_loop/standard/runtime_recovery.hpp"

#include <algorithm>

#include <brenvik_provider/language_model.hpp>
#include <ostrel_http/native_watch.hpp>
#include <platform/async/sleep.hpp>

#include "brenvik_agent_loop/steering.hpp"

namespace brenvik_agent_loop::standard::runtime_recovery {

namespace {

namespace update = context::update;
using brenvik_protocol::execution::Authority;
using brenvik_provider::error::ProviderError;
using recovery::Action;
using recovery::Reason;
using recovery::ToolPhase;
using recovery::checkpoint::Checkpoint;

LoopError persistence(std::string text) { return LoopError::persistence(text); }

bool fully_known(const Authority& authority) {
  return authority.credential_source.has_value() && authority.credential_identity.has_value();
}

// Routes must be present as well as equal, so two checkpoints without a route do not match. The
// requested tiers are compared and not the active ones, because prepare() can drop the active
// priority tier during recovery.
bool same_route(const Checkpoint& saved, const Checkpoint& current) {
  return saved.authority.provider == current.authority.provider && saved.authority.model == current.authority.model &&
         saved.authority.route && current.authority.route && *saved.authority.route == *current.authority.route &&
         saved.priority_requested == current.priority_requested &&
         saved.ultrafast_requested == current.ultrafast_requested;
}

// Partial text matters only while no tool is involved; after that the tool phase alone decides.
Action action_for_phase(std::uint8_t phase, bool has_partial) {
  switch (static_cast<ToolPhase>(phase)) {
    case ToolPhase::NoTool: return has_partial ? Action::ContinuingResponse : Action::RetryingRequest;
    case ToolPhase::Unstarted: return Action::RegeneratingTool;
    case ToolPhase::Confirmed: return Action::ContinuingAfterTool;
    case ToolPhase::Uncertain: return Action::ReconcilingTool;
  }
  // The phase is a stored byte, so a value outside the enum can get this far and is treated as a
  // plain retry.
  return Action::RetryingRequest;
}

}  // namespace

// Maps an error to a reason, a terminal flag and an optional server delay. Terminal makes
// prepare() pause whatever the decision says. An API status of 503 stays retryable as
// ProviderUnavailable, while 401 is terminal as Authentication and 400 is terminal as
// ResponseInterrupted.
Classified classify(const ProviderError& error) {
  using Kind = ProviderError::Kind;
  switch (error.kind()) {
    case Kind::kRequestFailed: return {Reason::NetworkInterrupted, false, std::nullopt};
    case Kind::kRequestNotSent: return {Reason::ConnectivityLost, false, std::nullopt};
    case Kind::kStreamInterrupted:
    case Kind::kStreamCut: return {Reason::ResponseInterrupted, false, std::nullopt};
    case Kind::kRateLimited: {
      std::optional<std::chrono::nanoseconds> after;
      if (const auto* limited = error.get<ProviderError::RateLimited>(); limited && limited->retry_after) {
        after = std::chrono::duration_cast<std::chrono::nanoseconds>(*limited->retry_after);
      }
      return {Reason::RateLimited, false, after};
    }
    case Kind::kApiError: {
      const auto status = error.get<ProviderError::ApiError>()->status;
      if (status >= 500 && status <= 599) return {Reason::ProviderUnavailable, false, std::nullopt};
      if (status == 401 || status == 403) return {Reason::Authentication, true, std::nullopt};
      return {Reason::ResponseInterrupted, true, std::nullopt};
    }
    case Kind::kMissingApiKey:
    case Kind::kInvalidApiKey: return {Reason::Authentication, true, std::nullopt};
    case Kind::kContentFiltered: return {Reason::Blocked, true, std::nullopt};
    case Kind::kIo: {
      // The watch of a native stream says why it gave up as the typed cause.
      const platform::Error* cause = error.cause();
      // An I/O error can be retried only if an Interruption is found among its causes; without one
      // it is terminal.
      if (const auto* interruption = cause ? cause->find_cause<ostrel_http::native_watch::Interruption>() : nullptr) {
        return {interruption->kind == ostrel_http::native_watch::Interruption::Kind::kStreamStalled
                    ? Reason::ProviderStreamTimeout
                    : Reason::SystemResumed,
                false, std::nullopt};
      }
      return {Reason::ResponseInterrupted, true, std::nullopt};
    }
    default: return {Reason::ResponseInterrupted, true, std::nullopt};
  }
}

// Actions without an instruction give an empty view, and project() then adds no message.
std::string_view resume_instruction(Action action) {
  switch (action) {
    case Action::ContinuingResponse:
      return "The previous response was interrupted. Restart that response from the beginning using the completed "
             "tool results above. Do not repeat completed tool actions.";
    case Action::RegeneratingTool:
      return "The previous response ended during an incomplete tool call. brenvik did not execute that call. "
             "Recreate it only if it is still needed.";
    case Action::ContinuingAfterTool: return "Continue from the confirmed tool result above without repeating the tool.";
    case Action::ReconcilingTool:
      return "Reconcile the available tool evidence above before continuing. Do not repeat the tool unless the "
             "evidence proves it is safe.";
    default: return {};
  }
}

Gate::Gate(Checkpoint checkpoint, Messages messages, std::optional<Authority> expected,
           std::shared_ptr<AdmissionSlot> slot, std::shared_ptr<Sink> sink)
    : checkpoint_(std::move(checkpoint)),
      messages_(messages),
      expected_(std::move(expected)),
      slot_(std::move(slot)),
      sink_(std::move(sink)) {}

namespace tools {

EffectGate::EffectGate(Checkpoint checkpoint, Messages messages, std::shared_ptr<Sink> sink)
    : checkpoint_(std::move(checkpoint)), messages_(messages), sink_(std::move(sink)) {}

// Saves the checkpoint that tool_effect_gate() marked as uncertain before the tool may act. If the
// process dies midway, a restore finds the uncertain phase and reconciles the evidence instead of
// simply running the tool again. When the save fails, the error tells the caller not to go ahead.
tl::expected<void, standard::tools::ToolError> EffectGate::before_effect() {
  if (sink_) {
    if (auto saved = sink_->persist_recovery(messages_, &checkpoint_); !saved) {
      {
        std::lock_guard lock(mutex_);
        // Keeps the first failure; later ones do not replace it.
        if (!failure_) failure_ = saved.error();
      }
      return tl::unexpected(standard::tools::ToolError::execution_failed(saved.error()));
    }
  }
  // Set only after a successful save, or when there is no sink. Release order lets a thread that
  // reads true with acquire see the writes made before it.
  admitted_.store(true, std::memory_order_release);
  return {};
}

std::optional<std::string> EffectGate::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace tools

// Serves requests whose credentials were not reported. An authority already in the slot is enough;
// otherwise the checkpoint's own credentials go through the same checks as in admit(), provided
// both source and identity are known.
ostrel_request_phases::admission::Outcome Gate::admit_unidentified(const platform::async::CancellationToken& cancel) {
  {
    // The lock ends with this block because admit() takes the same mutex.
    std::lock_guard lock(slot_->mutex);
    if (slot_->authority) return {};
  }
  const auto& authority = checkpoint_.authority;
  if (!fully_known(authority)) return tl::unexpected(std::string(kAuthorityUnavailable));
  return admit(CredentialAuthority{*authority.credential_source, *authority.credential_identity}, cancel);
}

ostrel_request_phases::admission::Outcome Gate::admit(CredentialAuthority authority,
                                                       const platform::async::CancellationToken&) {
  // An expected authority has to match in both source and identity, and one with an unknown half
  // matches nothing. This keeps a run that has already sent requests from moving to other
  // credentials.
  if (expected_ && (!fully_known(*expected_) || *expected_->credential_source != authority.source ||
                    *expected_->credential_identity != authority.identity)) {
    return tl::unexpected(std::string(kAuthorityDiffers));
  }
  // Only the copy receives the credentials and is saved. State picks them up from the slot later,
  // so its own checkpoint is not touched from here.
  Checkpoint copy = checkpoint_;
  copy.authority.credential_source = authority.source;
  copy.authority.credential_identity = authority.identity;
  if (auto valid = copy.validate(messages_); !valid) return tl::unexpected(valid.error());
  if (sink_) {
    if (auto saved = sink_->persist_recovery(messages_, &copy); !saved) return tl::unexpected(saved.error());
  }
  std::lock_guard lock(slot_->mutex);
  // Filled last, so a failed check or save leaves the slot as it was and State adopts nothing from
  // it.
  slot_->authority = std::move(authority);
  return {};
}

State State::create(Authority authority, std::string input_id, const std::optional<platform::json::Value>& options) {
  State state;
  state.checkpoint_.input_id = std::move(input_id);
  state.checkpoint_.authority = std::move(authority);
  if (options) {
    if (const auto* tier = options->find("service_tier"); tier != nullptr && tier->is_string()) {
      const bool priority = tier->string() == "priority";
      const bool ultrafast = tier->string() == "ultrafast";
      // Requested and active start out equal. Recovery may later clear active while requested
      // stays, and options() acts on that difference.
      state.checkpoint_.priority_requested = state.checkpoint_.priority_active = priority;
      state.checkpoint_.ultrafast_requested = state.checkpoint_.ultrafast_active = ultrafast;
    }
  }
  return state;
}

tl::expected<State, LoopError> State::restored(const Checkpoint& saved, Authority current,
                                               const std::optional<platform::json::Value>& options, bool reappend,
                                               bool supports_admission) {
  if (saved.restore_blocked) return tl::unexpected(LoopError::internal(kOriginalAuthorityRequired));
  // A run that has sent nothing may continue under other credentials. Once a request was counted
  // or pending, they must be known and equal; if not, the check is postponed to Gate through
  // expected, which is possible only with admission support.
  const bool sent = saved.requests_used > 0 || saved.request_pending;
  std::optional<Authority> expected;
  if (sent && !(fully_known(current) && fully_known(saved.authority) &&
                current.credential_source == saved.authority.credential_source &&
                current.credential_identity == saved.authority.credential_identity)) {
    if (!supports_admission) return tl::unexpected(LoopError::internal(kOriginalAuthorityRequired));
    expected = saved.authority;
  }
  State state = create(current, saved.input_id, options);
  Checkpoint& c = state.checkpoint_;
  c.partial_response = saved.partial_response;
  c.request_limit = saved.request_limit;
  c.restore_blocked = saved.restore_blocked;
  c.tool_phase = saved.tool_phase;
  c.reason = saved.reason;
  c.format = saved.format;
  // The flag is not carried over; the request it stood for is added to the used count below.
  c.request_pending = false;
  // Until a request is admitted, the checkpoint keeps the saved credentials, since the current
  // ones are not confirmed.
  if (expected) {
    c.authority.credential_source = saved.authority.credential_source;
    c.authority.credential_identity = saved.authority.credential_identity;
  }
  if (same_route(saved, c)) {
    c.priority_active = saved.priority_active;
    c.ultrafast_active = saved.ultrafast_active;
    // The 64-bit sum cannot wrap. With a limit of 5, 3 used and 1 pending carry over as 4, while 4
    // used and 1 pending reach the limit and become 0.
    const std::uint64_t used = std::uint64_t{saved.requests_used} + (saved.request_pending ? 1 : 0);
    // An exhausted budget starts afresh.
    c.requests_used = used < c.request_limit ? static_cast<std::uint32_t>(used) : 0;
  } else {
    c.requests_used = 0;
  }
  // Derived from the phase and the partial text instead of copied, so a saved action such as
  // Paused does not hold up the resumed run.
  c.action = static_cast<std::uint8_t>(c.reason == static_cast<std::uint8_t>(Reason::RequestLimitReached)
                                           ? Action::RetryingRequest
                                           : action_for_phase(c.tool_phase, !c.partial_response.empty()));
  // When the input is appended again, the reply starts over: phase, action and partial text are
  // wiped, but the used count and tiers set above remain.
  if (reappend) {
    c.reason = static_cast<std::uint8_t>(Reason::NetworkInterrupted);
    c.tool_phase = 0;
    c.action = 0;
    c.partial_response.clear();
  }
  state.expected_ = std::move(expected);
  // Read after the branch above, which may have emptied the partial text.
  state.has_partial_ = !c.partial_response.empty();
  return state;
}

void State::options(brenvik_message::inference::GenerateOptions& options) const {
  // While reconciling, the model gets no tools, so it has to work from the evidence in the
  // messages and cannot repeat the uncertain call.
  if (checkpoint_.action == static_cast<std::uint8_t>(Action::ReconcilingTool)) options.tools.clear();
  if (checkpoint_.priority_requested && !checkpoint_.priority_active && options.request_options &&
      options.request_options->is_object()) {
    options.request_options->object().erase("service_tier");
  }
}

void State::project(std::vector<Message>& messages) const {
  // The rewrite comes first and the instruction goes last, because its wording refers to the
  // evidence and results "above".
  recovery::project_uncertain_calls(messages);
  const auto instruction = resume_instruction(static_cast<Action>(checkpoint_.action));
  if (!instruction.empty()) messages.push_back(Message::user(std::string(instruction)));
}

std::shared_ptr<Gate> State::admission(std::shared_ptr<Sink> sink, Messages messages) const {
  std::optional<Authority> expected = expected_;
  // Once a request has been counted, the checkpoint's credentials become the expected ones, so
  // later requests must use the same. An expectation left by restored() takes precedence.
  if (!expected && checkpoint_.requests_used != 0) expected = checkpoint_.authority;
  return std::make_shared<Gate>(checkpoint_, messages, std::move(expected), slot_, std::move(sink));
}

// Only the gate's copy is marked uncertain. The live checkpoint keeps its phase until
// tool_returned() reports the outcome.
std::shared_ptr<tools::EffectGate> State::tool_effect_gate(std::shared_ptr<Sink> sink, Messages messages) const {
  Checkpoint marked = checkpoint_;
  marked.tool_phase = static_cast<std::uint8_t>(ToolPhase::Uncertain);
  marked.action = static_cast<std::uint8_t>(Action::ReconcilingTool);
  return std::make_shared<tools::EffectGate>(std::move(marked), messages, std::move(sink));
}

void State::sync_admission() {
  std::optional<CredentialAuthority> taken;
  {
    std::lock_guard lock(slot_->mutex);
    // The exchange empties the slot, so an admission is adopted once and cannot leak into a later
    // request.
    taken = std::exchange(slot_->authority, std::nullopt);
  }
  if (!taken) return;
  checkpoint_.authority.credential_source = std::move(taken->source);
  checkpoint_.authority.credential_identity = std::move(taken->identity);
  // The checkpoint now holds the admitted credentials, and admission() falls back on them as soon
  // as a request is counted.
  expected_.reset();
}

// Without a sink there is nothing to do, and validation is skipped too. Otherwise an invalid
// checkpoint is refused before it reaches the sink.
State::Done State::persist(Sink* sink, Messages messages) const {
  if (sink == nullptr) return {};
  if (auto valid = checkpoint_.validate(messages); !valid) return tl::unexpected(persistence(valid.error()));
  if (auto saved = sink->persist_recovery(messages, &checkpoint_); !saved) {
    return tl::unexpected(persistence(saved.error()));
  }
  return {};
}

// Counts the pending request without clearing the flag, so callers have to set request_pending
// themselves afterwards; otherwise the same request would count twice. The count stops at the
// limit.
void State::count_pending() {
  if (checkpoint_.request_pending && checkpoint_.requests_used < checkpoint_.request_limit) {
    ++checkpoint_.requests_used;
  }
}

// Ends the current run of failures: the next one starts a new clock and compares its failure point
// with nothing.
void State::clear_episode() {
  failure_point_.reset();
  episode_start_.reset();
  previous_ = recovery::restart(previous_);
  same_point_count_ = 0;
  status_shown_ = false;
  has_partial_ = false;
}

// Settles the last request and resets the recovery state before saving, so the reset holds even if
// the save fails. The sink gets a null checkpoint with the messages, where persist() passes a real
// one.
State::Done State::complete(Sink* sink, Messages messages) {
  sync_admission();
  count_pending();
  checkpoint_.request_pending = false;
  checkpoint_.tool_phase = 0;
  checkpoint_.action = 0;
  checkpoint_.reason = static_cast<std::uint8_t>(Reason::NetworkInterrupted);
  checkpoint_.partial_response.clear();
  clear_episode();
  if (sink == nullptr) return {};
  if (auto saved = sink->persist_recovery(messages, nullptr); !saved) return tl::unexpected(persistence(saved.error()));
  return {};
}

State::Done State::tool_returned(Sink* sink, Messages messages, bool uncertain) {
  checkpoint_.tool_phase = static_cast<std::uint8_t>(uncertain ? ToolPhase::Uncertain : ToolPhase::Confirmed);
  checkpoint_.action =
      static_cast<std::uint8_t>(uncertain ? Action::ReconcilingTool : Action::ContinuingAfterTool);
  if (auto saved = persist(sink, messages); !saved) return saved;
  // The action is meant for the saved copy, which a restart would read. The live run resets it
  // right after the save; if the save fails, it stays set.
  checkpoint_.action = 0;
  return {};
}

State::Done State::reserve(Sink* sink, Messages messages) {
  sync_admission();
  // A request still marked pending is counted now, before the flag is set again for the next one.
  count_pending();
  checkpoint_.request_pending = true;
  return persist(sink, messages);
}

tl::expected<std::optional<recovery::status::Status>, LoopError> State::succeeded(Sink* sink, Messages messages,
                                                                                 bool tool_calls) {
  std::optional<recovery::status::Status> recovered;
  // Built before anything below counts the request or clears status_shown_. recovered() adds the
  // pending request itself, so counting first would shift the attempt number.
  if (status_shown_) recovered = recovery::status::Status::recovered(checkpoint_, sink != nullptr);
  if (!tool_calls) {
    if (auto done = complete(sink, messages); !done) return tl::unexpected(done.error());
    return recovered;
  }
  // With tool calls the turn goes on, so the checkpoint is kept and says that no tool has started.
  // A restart at this point asks the model to recreate the call.
  sync_admission();
  count_pending();
  checkpoint_.request_pending = false;
  status_shown_ = false;
  has_partial_ = false;
  previous_ = recovery::restart(previous_);
  checkpoint_.tool_phase = static_cast<std::uint8_t>(ToolPhase::Unstarted);
  checkpoint_.action = static_cast<std::uint8_t>(Action::RegeneratingTool);
  checkpoint_.reason = static_cast<std::uint8_t>(Reason::NetworkInterrupted);
  checkpoint_.partial_response.clear();
  // Searches from the end because other messages may follow the assistant's latest one. If there
  // is none, the partial text stays empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == brenvik_message::conversation::Role::Assistant) {
      checkpoint_.partial_response = it->text();
      break;
    }
  }
  if (auto saved = persist(sink, messages); !saved) return tl::unexpected(saved.error());
  return recovered;
}

// Returns an error either way: the save's own if persisting fails, otherwise the refusal. The
// phase is set to uncertain, so a later restore reconciles again.
LoopError State::reject_reconciliation_action(Sink* sink, Messages messages) {
  checkpoint_.action = static_cast<std::uint8_t>(Action::Paused);
  count_pending();
  checkpoint_.request_pending = false;
  checkpoint_.tool_phase = static_cast<std::uint8_t>(ToolPhase::Uncertain);
  if (auto saved = persist(sink, messages); !saved) return saved.error();
  return LoopError::internal(kReconciliationRefused);
}

// Drops the recovery state of the interrupted reply but leaves the request count and the pending
// flag, so guidance does not renew the budget.
void State::reset_for_guidance() {
  checkpoint_.reason = static_cast<std::uint8_t>(Reason::NetworkInterrupted);
  checkpoint_.tool_phase = 0;
  checkpoint_.action = 0;
  checkpoint_.partial_response.clear();
  status_shown_ = false;
  has_partial_ = false;
  previous_ = recovery::restart(previous_);
}

// Updates the checkpoint and returns the decision, but neither saves nor sends; failed() does both
// afterwards.
recovery::Decision State::prepare(const ProviderError& error, const Attempt& attempt, bool cancelled,
                                  platform::async::SteadyTime now) {
  sync_admission();
  const Classified classified = classify(error);
  // A request that was never sent does not use up the budget. The count has to come before the
  // pending flag is cleared on the next line.
  if (classified.reason != Reason::ConnectivityLost) count_pending();
  checkpoint_.request_pending = false;
  if (!episode_start_) episode_start_ = now;
  std::uint8_t same_point = 0;
  // The first failure leaves same_point at 0. A second one at the same point raises the count to 1
  // and gives 1, a third gives 2. A failure at another point sets the count back to 0 and gives 1.
  if (failure_point_) {
    same_point_count_ = *failure_point_ == attempt.failure_point
                            ? (same_point_count_ == UINT32_MAX ? same_point_count_ : same_point_count_ + 1)
                            : 0;
    same_point = same_point_count_ > 1 ? 2 : 1;
  }
  failure_point_ = attempt.failure_point;
  // An attempt without text keeps the partial text of an earlier one.
  if (!attempt.text.empty()) {
    checkpoint_.partial_response = attempt.text;
    has_partial_ = true;
  }
  // NoTool does not overwrite the stored phase: a tool left uncertain earlier stays so when a
  // later attempt fails before reaching any tool.
  if (attempt.tool_phase != ToolPhase::NoTool) checkpoint_.tool_phase = static_cast<std::uint8_t>(attempt.tool_phase);

  recovery::Facts facts;
  facts.elapsed = now - *episode_start_;
  facts.retry_after = classified.retry_after;
  facts.previous = previous_;
  facts.requests_used = checkpoint_.requests_used;
  facts.request_limit = checkpoint_.request_limit;
  facts.counted = classified.reason != Reason::ConnectivityLost;
  facts.has_partial = has_partial_;
  facts.stop_requested = cancelled;
  facts.same_point = same_point;
  facts.tool_phase = static_cast<ToolPhase>(checkpoint_.tool_phase);
  facts.reason = classified.reason;
  recovery::Decision decision = recovery::decide(facts);
  // Overrides the decision only after decide() has run, so its word is still carried into
  // previous_ below.
  if (classified.terminal) {
    decision.action = Action::Paused;
    decision.auto_retry = false;
  }
  checkpoint_.action = static_cast<std::uint8_t>(decision.action);
  checkpoint_.reason = static_cast<std::uint8_t>(classified.reason);
  previous_ = decision.word;
  if (classified.reason == Reason::ProviderUnavailable && checkpoint_.priority_active && attempt.nothing_received) {
    checkpoint_.priority_active = false;  // the next request goes without the priority tier
  }
  return decision;
}

// True means the wait is over and the request can be sent again; false means recovery does not
// continue. Cancellation and failed saves come back as errors.
tl::expected<bool, LoopError> State::failed(const std::shared_ptr<Sink>& sink, const context::LoopContext& context,
                                            steering::SteeringQueue* steering, const ProviderError& error,
                                            const Attempt& attempt, const platform::async::Clock& clock) {
  // With a stateful provider no recovery is attempted, and the checkpoint is not touched.
  if (context.provider && context.provider->is_stateful()) return false;
  const Messages messages = context.messages ? Messages(*context.messages) : Messages();
  const bool cancelled = context.cancel.is_cancelled();
  const recovery::Decision decision = prepare(error, attempt, cancelled, clock.now());
  auto stop = [&]() -> tl::expected<bool, LoopError> {
    if (auto done = complete(sink.get(), messages); !done) return tl::unexpected(done.error());
    return tl::unexpected(LoopError(LoopError::Cancelled{}));
  };
  if (cancelled || error.kind() == ProviderError::Kind::kCancelled) return stop();
  // Saved before the status goes out and before the wait, so a restart during the wait finds this
  // failure on record.
  if (auto saved = persist(sink.get(), messages); !saved) return tl::unexpected(saved.error());
  status_shown_ = true;
  context.send_update(update::RecoveryStatus{std::make_shared<const recovery::status::Status>(
      recovery::status::Status::failed(checkpoint_, decision, sink != nullptr))});
  // The same test that makes the status read as retrying, so what is shown agrees with what is
  // done.
  if (!decision.auto_retry && decision.action != Action::WaitingForConnectivity &&
      decision.action != Action::CheckingLiveness) {
    return false;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count();
  context.send_update(
      update::StatusText{"Waiting to recover provider request; retrying in " + std::to_string(ms) + "ms"});
  // The wait has its own child token, which the steering watch receives as well, so it can end
  // early without cancelling the turn.
  const platform::async::CancellationToken wait = context.cancel.child();
  steering::SteeringQueue::Watch guidance;
  if (steering != nullptr && steering->accepts_during_reply()) guidance = steering->watch(wait);
  (void)platform::async::sleep_until(platform::async::Deadline::after(clock, decision.delay), wait);
  // Asks the parent token, not the child: an early end of the wait alone still leads to another
  // request, while a cancelled turn stops here.
  if (context.cancel.is_cancelled()) return stop();
  return true;
}

}  // namespace brenvik_agent_loop::standard::runtime_recovery
