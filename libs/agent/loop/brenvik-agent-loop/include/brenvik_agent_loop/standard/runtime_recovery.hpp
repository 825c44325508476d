#pragma once
// `State`: the runtime recovery of one prompt run. It keeps the checkpoint of
// the interrupted request current and saved through the progress sink,
// decides after each failed request whether to retry (and waits before it
// does), hands each request an admission gate that insists on the credential
// authority of the interrupted request, and learns when tools returned and
// requests succeeded.
//
// A state belongs to the turn's thread. Its admission slot is shared with
// the gates it made, which the provider may call from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <brenvik_message/inference.hpp>
#include <brenvik_protocol/execution.hpp>
#include <brenvik_provider/error.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/value.hpp>

#include "brenvik_agent_loop/context.hpp"
#include "brenvik_agent_loop/error.hpp"
#include "brenvik_agent_loop/progress.hpp"
#include "brenvik_agent_loop/recovery/checkpoint.hpp"
#include "brenvik_agent_loop/recovery/decide.hpp"
#include "brenvik_agent_loop/recovery/status.hpp"
#include "brenvik_agent_loop/standard/tools.hpp"

namespace brenvik_agent_loop::steering {
class SteeringQueue;
}

namespace brenvik_agent_loop::standard::runtime_recovery {

using brenvik_message::conversation::Message;
using Messages = std::span<const Message>;
using ostrel_request_phases::admission::CredentialAuthority;
using Sink = brenvik_agent_loop::progress::ConversationProgress;

inline constexpr std::string_view kAuthorityDiffers =
    "The actual issuing credential authority differs from the interrupted request";
inline constexpr std::string_view kAuthorityUnavailable = "The actual issuing credential authority is unavailable";
inline constexpr std::string_view kOriginalAuthorityRequired = "Recovery requires the original known credential authority";
inline constexpr std::string_view kReconciliationRefused =
    "Reconciliation proposed another tool action; inspect uncertain effects before continuing";

// How recovery reads a provider error.
struct Classified {
  recovery::Reason reason = recovery::Reason::ResponseInterrupted;
  bool terminal = true;
  std::optional<std::chrono::nanoseconds> retry_after;
};
Classified classify(const brenvik_provider::error::ProviderError& error);

// The credential authority the last admitted request was issued by.
struct AdmissionSlot {
  std::mutex mutex;
  std::optional<CredentialAuthority> authority;  // guarded by mutex
};

// Admits a request only under the expected credential authority, saving the
// checkpoint with that authority first. `messages` is a view, not a copy: the
// conversation it shows must outlive the gate and stay unchanged while the
// gate can still admit (the turn holds it only for its request, during which
// the conversation waits for the reply).
class Gate final : public ostrel_request_phases::admission::Admission {
 public:
  Gate(recovery::checkpoint::Checkpoint checkpoint, Messages messages,
       std::optional<brenvik_protocol::execution::Authority> expected, std::shared_ptr<AdmissionSlot> slot,
       std::shared_ptr<Sink> sink);

  ostrel_request_phases::admission::Outcome admit_unidentified(const platform::async::CancellationToken& cancel) override;
  ostrel_request_phases::admission::Outcome admit(CredentialAuthority authority,
                                                   const platform::async::CancellationToken& cancel) override;

 private:
  recovery::checkpoint::Checkpoint checkpoint_;
  Messages messages_;
  std::optional<brenvik_protocol::execution::Authority> expected_;
  std::shared_ptr<AdmissionSlot> slot_;
  std::shared_ptr<Sink> sink_;
};

namespace tools {

// Admits one tool call's side effect only once a checkpoint saying that the
// effect may have happened is saved, so that an interrupted run reconciles
// the tool's evidence instead of running it again. Without a sink every
// effect is admitted. Shared by the turn and the executor, which may call
// it from another thread. `messages` is a view, as for `Gate`: the turn
// keeps its conversation unchanged until the tool call has returned.
class EffectGate final : public standard::tools::ToolEffectAdmission {
 public:
  EffectGate(recovery::checkpoint::Checkpoint checkpoint, Messages messages, std::shared_ptr<Sink> sink);

  tl::expected<void, standard::tools::ToolError> before_effect() override;
  // The sink's text when saving failed; once stored it stays.
  std::optional<std::string> failure() const;
  // Whether the effect was admitted; never returns to false.
  bool effect_admitted() const { return admitted_.load(std::memory_order_acquire); }

 private:
  const recovery::checkpoint::Checkpoint checkpoint_;
  const Messages messages_;
  const std::shared_ptr<Sink> sink_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;  // guarded by mutex_
  std::atomic<bool> admitted_{false};
};

}  // namespace tools

// What the turn knows of a failed attempt.
struct Attempt {
  std::string text;                // what it streamed
  std::uint64_t failure_point = 0;  // how far it got
  bool nothing_received = true;
  recovery::ToolPhase tool_phase = recovery::ToolPhase::NoTool;
};

// The resume instruction of an action, empty for the others.
std::string_view resume_instruction(recovery::Action action);

class State {
 public:
  using Done = tl::expected<void, LoopError>;

  static State create(brenvik_protocol::execution::Authority authority, std::string input_id,
                      const std::optional<platform::json::Value>& provider_options);
  static tl::expected<State, LoopError> restored(const recovery::checkpoint::Checkpoint& saved,
                                                 brenvik_protocol::execution::Authority current,
                                                 const std::optional<platform::json::Value>& provider_options,
                                                 bool reappend, bool supports_admission);

  // Adjusts the next request: no tools while reconciling; no priority tier
  // once it was given up.
  void options(brenvik_message::inference::GenerateOptions& options) const;
  // Turns unconfirmed calls into evidence and adds the resume instruction.
  void project(std::vector<Message>& messages) const;
  // The admission of the next request; it views `messages` (see `Gate`).
  std::shared_ptr<Gate> admission(std::shared_ptr<Sink> sink, Messages messages) const;
  // The effect gate of the next tool call: its checkpoint marks the call's
  // outcome uncertain and asks for reconciliation. It views `messages`.
  std::shared_ptr<tools::EffectGate> tool_effect_gate(std::shared_ptr<Sink> sink, Messages messages) const;
  // Clears the flag saying the checkpoint holds text streamed by the failed
  // attempt; true when it was set (the shown recovery status changes).
  bool clear_partial() { return std::exchange(has_partial_, false); }
  void sync_admission();

  Done persist(Sink* sink, Messages messages) const;
  Done complete(Sink* sink, Messages messages);
  Done tool_returned(Sink* sink, Messages messages, bool uncertain);
  Done reserve(Sink* sink, Messages messages);
  // The "recovered" status to send when a failure status was shown.
  tl::expected<std::optional<recovery::status::Status>, LoopError> succeeded(Sink* sink, Messages messages,
                                                                            bool tool_calls);
  // Ends reconciliation that proposed a tool: answers the turn's error.
  LoopError reject_reconciliation_action(Sink* sink, Messages messages);
  // Guidance moved the conversation on.
  void reset_for_guidance();

  // Counts and classifies the failure and decides; `now` starts the episode.
  recovery::Decision prepare(const brenvik_provider::error::ProviderError& error, const Attempt& attempt,
                             bool cancelled, platform::async::SteadyTime now);
  // Retry (true), give up (false) or end the turn: saves, shows the status,
  // then waits the decided delay under the turn's token (and guidance, when
  // `steering` accepts it) on `clock`.
  tl::expected<bool, LoopError> failed(const std::shared_ptr<Sink>& sink, const context::LoopContext& context,
                                       steering::SteeringQueue* steering,
                                       const brenvik_provider::error::ProviderError& error, const Attempt& attempt,
                                       const platform::async::Clock& clock);

  const recovery::checkpoint::Checkpoint& checkpoint() const { return checkpoint_; }
  bool status_shown() const { return status_shown_; }
  const std::optional<brenvik_protocol::execution::Authority>& expected_authority() const { return expected_; }

 private:
  void count_pending();
  void clear_episode();

  recovery::checkpoint::Checkpoint checkpoint_;
  std::optional<std::uint64_t> failure_point_;
  std::optional<brenvik_protocol::execution::Authority> expected_;
  std::shared_ptr<AdmissionSlot> slot_ = std::make_shared<AdmissionSlot>();
  std::optional<platform::async::SteadyTime> episode_start_;
  std::uint64_t previous_ = 0;
  std::uint32_t same_point_count_ = 0;
  bool status_shown_ = false;
  bool has_partial_ = false;
};

}  // namespace brenvik_agent_loop::standard::runtime_recovery
