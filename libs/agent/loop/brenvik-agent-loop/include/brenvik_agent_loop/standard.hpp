#pragma once
// `StandardLoop`: the agent loop that runs one user prompt. This header holds
// how a loop is made and configured, the provider options of its requests,
// the repeated-call detector behind its lock, and the progress operations the
// turn calls at fixed points: each saves the whole history through the
// loop's progress sink (when there is one) before it sends the update that
// caused the save, so the session never shows what was not saved.
//
// A loop is owned by its session and configured once, before the first
// prompt; a turn borrows it and changes nothing but the detector's state.
// The progress operations are called by the turn's own thread; the detector
// may be used from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <brenvik_message/inference.hpp>
#include <brenvik_message/stream.hpp>
#include <brenvik_protocol/execution.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/json/value.hpp>

#include "brenvik_agent_loop/context.hpp"
#include "brenvik_agent_loop/context/observational_memory.hpp"
#include "brenvik_agent_loop/error.hpp"
#include "brenvik_agent_loop/progress.hpp"
#include "brenvik_agent_loop/standard/progress.hpp"
#include "brenvik_agent_loop/standard/tool_history.hpp"
#include "brenvik_agent_loop/traits.hpp"

namespace brenvik_agent_loop::steering {
class SteeringQueue;
}
namespace brenvik_observational_memory {
struct Observation;
}

namespace brenvik_agent_loop::standard {

// Projection and compaction of the history; none exists in the application.
// Every operation is called by the turn's own thread; the two that may wait
// stop waiting when `token` fires.
class ContextCompactor {
 public:
  virtual ~ContextCompactor() = default;
  // The messages to send for `messages` (already projected for images).
  virtual std::vector<brenvik_message::conversation::Message> transform(
      std::vector<brenvik_message::conversation::Message> messages) = 0;
  // The messages handed to the tools of a step; an error gives them none.
  virtual tl::expected<std::vector<brenvik_message::conversation::Message>, std::string> tool_view(
      std::span<const brenvik_message::conversation::Message> history,
      const platform::async::CancellationToken& token) = 0;
  // Told the final messages and options of every request.
  virtual void observe(std::span<const brenvik_message::conversation::Message> messages,
                       const brenvik_message::inference::GenerateOptions& options) = 0;
  // Shrinks `history` in place; answers whether it changed it. `forced` after
  // the model reported an overflow.
  virtual tl::expected<bool, std::string> compact(std::vector<brenvik_message::conversation::Message>& history,
                                                  const brenvik_provider::LanguageModel& provider,
                                                  const platform::async::CancellationToken& token, bool forced,
                                                  std::string_view turn_id) = 0;
};

// Shown the usage of every finish report of a stream, on the turn's thread.
class UsageObserver {
 public:
  virtual ~UsageObserver() = default;
  virtual void observe(const brenvik_message::stream::TokenUsage& usage) = 0;
};

// The observational-memory side of a turn, in place of the built-in one (the
// memory state's prompt block and `StandardLoop::maybe_observe_and_reflect`).
// The turn consults it only when the context has memory switched on with both
// a memory state and a token state machine attached; it runs on the turn's
// own thread.
class MemoryHook {
 public:
  struct PromptBlock {
    std::string text;
    std::size_t observations = 0;
    std::uint64_t tokens = 0;  // active observation tokens
  };
  virtual ~MemoryHook() = default;
  // The block of observations for the system prompt; none or an empty text
  // adds nothing.
  virtual std::optional<PromptBlock> prompt_block(const context::LoopContext& context) = 0;
  // Runs once a turn has ended normally, before its final answer is sent.
  virtual tl::expected<void, std::string> observe_and_reflect(context::LoopContext& context) = 0;
};

inline constexpr std::uint64_t kDefaultSkillByteLimit = 1'048'576;

struct ExecutorOptions {
  bool prepare_writes = false;
  bool prepare_reads = false;
};

struct LoopOptions {
  std::optional<std::uint32_t> max_iterations;  // none: no limit
  std::shared_ptr<brenvik_agent_loop::progress::ConversationProgress> progress;
  // Extra provider options of every request.
  std::optional<platform::json::Value> provider_options;
  // With it the turn runs under runtime recovery.
  std::optional<brenvik_protocol::execution::Authority> recovery_authority;
  bool explicit_recovery = false;          // resume an interrupted request
  bool append_prompt_on_recovery = false;  // re-append the prompt when resuming
  // Require structurally complete steps, publish transcript details and ask
  // providers for "require_completion".
  bool require_completion = false;
  // Save the partial step before every streamed text delta is sent.
  bool persist_streamed_text = false;
  // Keep tools offered after a successful tool phase (no forced answer, no
  // success cache).
  bool open_tool_use = false;
  ExecutorOptions executor_options;
  bool connectivity_waits = false;
  bool project_images = false;
  bool vision_tool_fallback = false;
  std::optional<brenvik_message::inference::ReasoningEffort> reasoning_effort;  // none: medium
  std::shared_ptr<ContextCompactor> context_compactor;
  std::shared_ptr<UsageObserver> usage_observer;
  std::shared_ptr<brenvik_tools_core::Tool> skill_loader;
  std::uint64_t selected_skill_byte_limit = kDefaultSkillByteLimit;
  std::vector<brenvik_message::conversation::SkillBinding> skill_bindings;
  std::shared_ptr<steering::SteeringQueue> steering;
  // Replaces the built-in observational memory; none in the application,
  // whose contexts switch memory off.
  std::shared_ptr<MemoryHook> memory;
};

class StandardLoop final : public traits::AgentLoop {
 public:
  StandardLoop(StandardLoop&&) noexcept = default;
  StandardLoop& operator=(StandardLoop&&) noexcept = default;

  // Runs one prompt to its end on the calling thread: iterations of one
  // model call each, the reply's tool calls run one after another (each as a
  // task on the context's runtime when it has one), until a reply asks for
  // no tools, the limit is passed, an error ends the turn or the context's
  // token is cancelled.
  tl::expected<std::string, LoopError> run_prompt(std::string prompt, context::LoopContext& context) override;

  // A loop with the default options and the given iteration limit.
  static StandardLoop with_max_iterations(std::optional<std::uint32_t> limit);
  // Replaces the progress sink (the previous one is released).
  StandardLoop with_progress(std::shared_ptr<brenvik_agent_loop::progress::ConversationProgress> sink) &&;
  // Replaces every option at once.
  StandardLoop with_options(LoopOptions options) &&;

  const LoopOptions& options() const { return options_; }

  // The provider options of one request: none when no options are set and
  // `require_completion` is off; otherwise the options when they are an
  // object (else {}), with "require_completion": true set in place or
  // appended when that switch is on.
  std::optional<platform::json::Value> generation_provider_options() const;

  // Runs `fn(detector)` under the detector's lock; keep `fn` short (the lock
  // is never held across a wait).
  template <class F>
  decltype(auto) with_detector(F&& fn) const {
    std::lock_guard lock(detector_->mutex);
    return std::forward<F>(fn)(detector_->detector);
  }

  using Messages = std::vector<brenvik_message::conversation::Message>;
  using Progress = tl::expected<void, LoopError>;

  // Saves `messages` with the update that caused the save, if any.
  Progress persist_progress(std::span<const brenvik_message::conversation::Message> messages,
                            const context::LoopUpdate* update) const;
  // For a `ToolResult` update: appends the tool result (or tool error) and
  // then the pending messages (pending is left empty); then saves.
  Progress persist_tool_progress(Messages& messages, Messages& pending, const context::LoopUpdate& update) const;
  // Saves, then sends `ToolCallStarted` and the `executing` lifecycle.
  Progress start_tool_progress(const context::LoopContext& context, std::string_view call_id,
                               std::string_view tool_name, std::string_view input, Messages& messages,
                               Messages& pending) const;
  // Reports a call answered without running its tool: started, result saved,
  // `streaming_output`, `completed` or `failed`, then `ToolResult`.
  Progress short_circuit_tool_progress(const context::LoopContext& context, std::string_view call_id,
                                       std::string_view tool_name, std::string_view input, std::string_view output,
                                       bool success, Messages& messages, Messages& pending) const;
  // Saves the conversation as it will stand with the observed calls of the
  // streaming step; on a failed save the history becomes that snapshot.
  Progress persist_observed_progress(std::span<const brenvik_message::conversation::ContentPart> observed_parts,
                                     std::string_view step_text, const progress::ObservedResults& results,
                                     Messages& messages, const context::LoopUpdate* update) const;

  // The end-of-turn memory step: when the history's token total reaches the
  // observer threshold, the unobserved messages become observations
  // (committed, saved under the project folder, handed over for saving in a
  // `PersistMessages` update, then removed from the history, a leading system
  // message kept); when the observations reach the reflector threshold they
  // are condensed. Each successful run sends a snapshot. Agent and save
  // failures are logged and never fail the step. Does nothing unless memory
  // is switched on with a memory state and a token state machine. Blocks on
  // the model; does not watch the context's token.
  tl::expected<void, LoopError> maybe_observe_and_reflect(context::LoopContext& context) const;

  // The interface's view of the context's memory; each missing source gives
  // its fallbacks. Only reads the context.
  static context::ObservationalMemoryStateSnapshot create_om_snapshot(const context::LoopContext& context);
  static context::ObservationSnapshot observation_to_snapshot(
      const brenvik_observational_memory::Observation& observation);

 private:
  struct DetectorSlot {
    std::mutex mutex;
    tool_history::DoomLoopDetector detector;  // guarded by mutex
  };

  StandardLoop() : detector_(std::make_unique<DetectorSlot>()) {}

  LoopOptions options_;
  std::unique_ptr<DetectorSlot> detector_;
};

}  // namespace brenvik_agent_loop::standard
