/*
 * Keeps the history short by turning messages into observations, and condenses the observations
 * once they grow too large themselves. A pass counts the message tokens, and from the observer
 * threshold on an agent digests the current window; the result is committed, saved to the project
 * folder if there is one, and the digested messages leave the history. The reflector runs second
 * because it judges the active tokens after that commit. Both phases share the memory state and
 * the token state machine of the loop context, and a completed phase ends by sending a snapshot. A
 * failing agent is logged and leaves observations and history as they were.
 */
#include "brenvik_agent_loop/standard/observational_memory.hpp"

#include <algorithm>
#include <cstdio>

#include <brenvik_observational_memory/observation.hpp>
#include <brenvik_observational_memory/persistence.hpp>
#include <brenvik_observational_memory/thresholds.hpp>
#include <brenvik_observational_memory/time_text.hpp>
#include <brenvik_provider/language_model.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "brenvik_agent_loop/observational_memory/observer.hpp"
#include "brenvik_agent_loop/observational_memory/reflector.hpp"

namespace brenvik_agent_loop::standard {

namespace {

namespace om = brenvik_observational_memory;
namespace agents = brenvik_agent_loop::observational_memory;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::Role;

const platform::log::Logger kOmLog{"brenvik_agent_loop::standard::observational_memory"};

std::string with_decimals(double value, int decimals) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t clamp_u32(std::size_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

// Saves the state under the project folder, when the context has one. A
// failure is logged; the committed change stays in memory either way.
void save_memory(const context::LoopContext& ctx, const om::MemoryState& state, bool after_reflection) {
  if (!ctx.project_dir) return;
  // Opening the store can fail as well as saving to it; both errors end up in saved, so one branch
  // logs either.
  auto files = om::ObservationPersistence::for_project(*ctx.project_dir);
  tl::expected<void, om::PersistenceError> saved =
      files ? files->save(state) : tl::expected<void, om::PersistenceError>(tl::unexpected(files.error()));
  if (!saved) {
    kOmLog.warn(std::string(after_reflection ? "OM: Failed to persist observations after reflector: "
                                             : "OM: Failed to persist observations after observer: ") +
                saved.error().debug());
    return;
  }
  kOmLog.info("OM: Saved " + std::to_string(state.observations.size()) + " observations to " +
              files->observations_path().string() + (after_reflection ? " (post-reflection)" : ""));
}

// The after text goes into the log and also selects behaviour: only the exact word "observer" adds
// the status line.
void send_snapshot(const context::LoopContext& ctx, std::string_view after) {
  auto snapshot =
      std::make_shared<const context::ObservationalMemoryStateSnapshot>(StandardLoop::create_om_snapshot(ctx));
  const std::size_t count = snapshot->observations.size();
  kOmLog.info("\xF0\x9F\xA7\xA0 [StandardLoop] Sending OM update after " + std::string(after) + ": " +
              std::to_string(count) + " observations");
  ctx.send_update(context::update::ObservationalMemory{std::move(snapshot)});
  if (after == "observer") {
    ctx.send_update(context::update::StatusText{"Memory updated: " + std::to_string(count) + " observations"});
  }
}

// The observation phase; errors only for states the gate excludes.
tl::expected<void, LoopError> observe(context::LoopContext& ctx, const om::TokenCounter& counter) {
  if (ctx.memory_state == nullptr) return tl::unexpected(LoopError::internal("OM memory_state not initialized"));
  if (ctx.token_state_machine == nullptr) {
    return tl::unexpected(LoopError::internal("OM token_state_machine not initialized"));
  }
  om::MemoryState& state = *ctx.memory_state;
  om::TokenStateMachine& machine = *ctx.token_state_machine;
  std::vector<Message>& history = *ctx.messages;

  const std::uint32_t total = memory::message_token_total(history, counter);
  // Stored before the threshold test, so the state machine has the current count even when the
  // pass ends on the next line.
  machine.update_message_tokens(total);
  if (total < machine.observer_threshold()) return {};
  kOmLog.debug("OM: Observer threshold reached (" + std::to_string(total) + " tokens)");

  // Without a window, observing starts at message 0. After a drain the window starts at 1 if a
  // system message was kept, so that message is not observed twice.
  const std::uint64_t start = state.observation_window ? state.observation_window->first : 0;
  const std::uint64_t end = history.size();
  // Covers an empty history and one that has become shorter than the window start. Past this point
  // start is a valid offset into the history.
  if (end <= start) return {};
  const auto first = history.begin() + static_cast<std::ptrdiff_t>(start);
  const std::vector<Message> observed(first, history.end());
  machine.start_observer();

  const agents::ObserverAgent agent(agents::ObserverConfig::defaults(), ctx.provider);
  auto result = agent.run(observed, om::now());
  if (!result) {
    kOmLog.warn("OM: Observer failed: " + result.error().debug());
    return {};
  }
  // Taken before the observations are moved away below; the count later decides whether the
  // history is drained.
  const std::size_t n = result->observations.size();
  const std::uint64_t m = end - start;
  // Zero output tokens would mean a division by zero, so the ratio is then 0. With 1200 tokens in
  // and 300 out the log shows 4.0x.
  const float ratio = result->output_tokens == 0 ? 0.0f
                                                 : static_cast<float>(result->input_tokens) /
                                                       static_cast<float>(result->output_tokens);
  kOmLog.info("OM: Observer completed: " + std::to_string(m) + " messages \xE2\x86\x92 " + std::to_string(n) +
              " observations (" + with_decimals(ratio, 1) + "x compression)");
  state.add_pending_batch(std::move(result->observations));
  // Passes the tokens of the window, not total, which also covers messages ahead of the window
  // such as a kept system message.
  state.commit_observations(m, memory::message_token_total(observed, counter));

  save_memory(ctx, state, false);

  // Hand over what the session has not saved yet, before it leaves the history.
  if (ctx.persisted_message_count < history.size()) {
    // Goes by the persisted count, not by the window: with 4 of 10 messages persisted, indexes 4
    // to 9 are sent. This has to come before the erase below, which would shift or remove them.
    std::vector<Message> unsaved(history.begin() + static_cast<std::ptrdiff_t>(ctx.persisted_message_count),
                                 history.end());
    kOmLog.info("OM: Emitting " + std::to_string(unsaved.size()) + " new messages for persistence before drain");
    ctx.send_update(context::update::PersistMessages{std::move(unsaved)});
  }
  // With no observations nothing would stand in for the messages, so they stay in the history and
  // the window is left as it was.
  if (n > 0) {
    std::uint64_t kept = 0;
    if (!history.empty() && history.front().role == Role::System) {
      // The system message is lifted out and put back, so it survives the drain and remains the
      // first message.
      Message system = std::move(history.front());
      history.erase(history.begin());
      // On a first pass over 10 messages, m is 10 but only 9 are left once the system message is
      // out, hence the clamp. On a later pass with the window at 1 and 6 messages, m is 5 and
      // exactly the other 5 go.
      const auto remove = std::min<std::uint64_t>(m, history.size());
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(remove));
      history.insert(history.begin(), std::move(system));
      kept = 1;
    } else {
      if (start > history.size()) return tl::unexpected(LoopError::internal("invalid observation range"));
      const auto stop = std::min<std::uint64_t>(end, history.size());
      history.erase(history.begin() + static_cast<std::ptrdiff_t>(start),
                    history.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    kOmLog.info("OM: Removed " + std::to_string(m) + " observed messages, " + std::to_string(history.size()) +
                " messages remain");
    // The next pass starts behind what was kept: at 1 after a system message, otherwise at 0.
    state.observation_window = om::ObservationWindow{kept, history.size()};
  }

  machine.complete_observer(state.active_tokens);
  send_snapshot(ctx, "observer");
  return {};
}

tl::expected<void, LoopError> reflect(context::LoopContext& ctx) {
  if (ctx.memory_state == nullptr) return tl::unexpected(LoopError::internal("OM memory_state not initialized"));
  if (ctx.token_state_machine == nullptr) {
    return tl::unexpected(LoopError::internal("OM token_state_machine not initialized"));
  }
  om::MemoryState& state = *ctx.memory_state;
  om::TokenStateMachine& machine = *ctx.token_state_machine;
  // Both conditions have to hold: a few very long observations do not trigger a reflection, and
  // neither do many short ones below the token threshold.
  if (state.active_tokens < machine.reflector_threshold() ||
      state.observations.size() < agents::kMinReflectionObservations) {
    return {};
  }
  kOmLog.debug("OM: Reflector threshold reached (" + std::to_string(state.active_tokens) + " tokens)");
  machine.start_reflector();

  const agents::ReflectorAgent agent(agents::ReflectorConfig::defaults(), ctx.provider);
  auto result = agent.run(state.observations, om::now());
  if (!result) {
    kOmLog.warn("OM: Reflector failed: " + result.error().debug());
    return {};
  }
  const float in = static_cast<float>(result->input_count);
  // An empty input counts as 0% instead of dividing by zero. 40 observations reduced to 30 give
  // 25%, and more output than input would give a negative figure.
  const float reduction = result->input_count == 0
                              ? 0.0f
                              : (1.0f - static_cast<float>(result->output_count) / in) * 100.0f;
  kOmLog.info("OM: Reflector completed: " + std::to_string(result->input_count) + " \xE2\x86\x92 " +
              std::to_string(result->output_count) + " observations (" + with_decimals(reduction, 0) +
              "% reduction)");
  state.commit_reflection(std::move(result->observations), clamp_u32(result->merged), clamp_u32(result->dropped),
                          clamp_u32(result->patterns.size()));

  save_memory(ctx, state, true);

  machine.complete_reflector(state.active_tokens);
  send_snapshot(ctx, "reflector");
  return {};
}

std::string_view priority_text(om::Priority priority) {
  switch (priority) {
    case om::Priority::High: return "high";
    case om::Priority::Medium: return "medium";
    // A priority other than high or medium reads as "low", so a value added to the enum would show
    // up as low without an error.
    default: return "low";
  }
}

}  // namespace

namespace memory {

// Counts text, tool input written out as JSON, and the content of tool results. Parts of other
// kinds, such as images, add 0, so the total covers text only. The sum saturates, because a
// wrapped total could fall below the observer threshold for a huge history.
std::uint32_t message_token_total(std::span<const Message> messages, const om::TokenCounter& counter) {
  std::uint32_t total = 0;
  for (const Message& message : messages) {
    for (const ContentPart& part : message.content) {
      std::uint32_t tokens = 0;
      if (const auto* text = std::get_if<ContentPart::Text>(&part.kind)) {
        tokens = counter.count_str(text->text);
      } else if (const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind)) {
        tokens = counter.count_str(platform::json::to_text(use->input));
      } else if (const auto* result = std::get_if<ContentPart::ToolResult>(&part.kind)) {
        tokens = counter.count_str(result->content);
      }
      total = om::saturating_add(total, tokens);
    }
  }
  return total;
}

// No value means there is no memory state at all; a state without observations still yields a
// block.
std::optional<MemoryHook::PromptBlock> prompt_block(const context::LoopContext& context) {
  if (context.memory_state == nullptr) return std::nullopt;
  const om::MemoryState& state = *context.memory_state;
  return MemoryHook::PromptBlock{state.format_for_prompt(), state.observations.size(), state.active_tokens};
}

}  // namespace memory

// Disabled memory, or a missing state or state machine, counts as success with nothing to do. Once
// memory is on, a missing history or provider is an error. Agent failures do not surface here, so
// they cannot end the turn.
tl::expected<void, LoopError> StandardLoop::maybe_observe_and_reflect(context::LoopContext& ctx) const {
  if (!ctx.observational_memory_enabled || ctx.memory_state == nullptr || ctx.token_state_machine == nullptr) {
    return {};
  }
  if (ctx.messages == nullptr || !ctx.provider) return tl::unexpected(LoopError::internal("the turn has no history"));
  const om::TokenCounter counter{ctx.provider->model_info().tokenizer.chars_per_token};
  // Only an error skips the reflection. A pass that stayed below the observer threshold, or whose
  // agent failed, still goes on to reflect().
  if (auto observed = observe(ctx, counter); !observed) return observed;
  return reflect(ctx);
}

// Calls itself for the children, so the snapshot keeps the nesting of the observations and owns
// copies of their text.
context::ObservationSnapshot StandardLoop::observation_to_snapshot(const om::Observation& observation) {
  context::ObservationSnapshot snapshot;
  snapshot.id = observation.id;
  snapshot.priority = std::string(priority_text(observation.priority));
  snapshot.time = om::time_text::clock_time(observation.observation_date);
  snapshot.content = observation.content;
  snapshot.pinned = observation.pinned;
  for (const auto& child : observation.children) snapshot.children.push_back(observation_to_snapshot(child));
  return snapshot;
}

// Either pointer may be null; the fields filled from it then keep their defaults.
context::ObservationalMemoryStateSnapshot StandardLoop::create_om_snapshot(const context::LoopContext& ctx) {
  context::ObservationalMemoryStateSnapshot snapshot;
  snapshot.enabled = ctx.observational_memory_enabled;
  if (const om::MemoryState* state = ctx.memory_state) {
    for (const auto& observation : state->observations) {
      snapshot.observations.push_back(observation_to_snapshot(observation));
    }
    snapshot.show_date_label = state->show_date_label;
    // The label comes from the first observation, so front() needs the check for an empty list.
    if (state->show_date_label && !state->observations.empty()) {
      snapshot.date_label = om::time_text::month_day(state->observations.front().observation_date);
    }
    snapshot.total_observations = state->stats.total_observations;
    snapshot.reflections_run = state->stats.reflections_run;
    if (state->stats.tokens_observed != 0) {
      // The floor of 1 avoids a division by zero: 5000 tokens observed and 0 after compression
      // give a ratio of 5000.
      const float after = static_cast<float>(std::max<std::uint64_t>(state->stats.tokens_after_compression, 1));
      snapshot.compression_ratio = static_cast<float>(state->stats.tokens_observed) / after;
    }
  }
  if (const om::TokenStateMachine* machine = ctx.token_state_machine) {
    snapshot.observation_tokens = machine->observation_tokens();
    snapshot.reflector_threshold = machine->reflector_threshold();
    snapshot.message_tokens = machine->message_tokens();
    snapshot.observer_threshold = machine->observer_threshold();
  }
  return snapshot;
}

}  // namespace brenvik_agent_loop::standard
