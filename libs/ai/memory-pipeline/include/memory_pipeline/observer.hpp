#pragma once
// The observer stage: the memory's unobserved messages (the host's shown to
// the model with the open observations), turned into observations and
// committed as one "observations" node that marks the batch observed.
//
// A backlog larger than the observer model's budget is worked off a batch
// per run, in order: the batch ends before the first host message that no
// longer fits, and a first message too large alone goes alone, cut.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::observer {

struct ObserverOutput {
  std::vector<memory_domain::dag::payload::ObservationDraft> observations;
  friend bool operator==(const ObserverOutput&, const ObserverOutput&) = default;
};
const platform::json::Record<ObserverOutput>& describe(platform::json::Tag<ObserverOutput>);

// The strict schema of the answer.
platform::json::Value schema();

// What one run reads under the state's read lock.
struct ObserverInput {
  platform::json::Value input;     // {"messages": […], "open_observations": […]}
  std::vector<std::string> batch;  // every message covered, whatever its audience
  std::size_t shown = 0;           // messages placed in "messages"
};
// The read within `budget` tokens for the request (system text and schema
// included: `fixed_chars`); no budget: every unobserved message.
ObserverInput read_input(const memory_domain::state::MemoryState& state, std::optional<std::string_view> scope,
                         std::optional<std::uint64_t> budget = std::nullopt, std::uint64_t fixed_chars = 0);

class Observer final : public stage::Stage {
 public:
  std::string_view name() const override { return "observer"; }
  bool should_run_in(const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
                     bool force, std::optional<std::string_view> scope) const override;
  tl::expected<stage::StageOutcome, error::PipelineError> run(const stage::StageContext& context) const override;
};

}  // namespace memory_pipeline::observer
