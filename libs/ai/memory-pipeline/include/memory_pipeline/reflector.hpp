#pragma once
// The reflector stage: the open observations with a slice of the wiki,
// turned into reflections and discards and committed as one "reflections"
// node. A backlog larger than the reflector model's budget is worked off a
// batch per run, in order, the wiki part counted first.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <memory_retrieval/base.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::reflector {

using ReflectorOutput = memory_domain::dag::payload::ReflectorAnswer;

// The strict schema of the answer.
platform::json::Value schema();

// What one run reads under the state's read lock.
struct ReflectorInput {
  platform::json::Value input;  // {"observations": […], then the wiki keys}
  std::vector<std::string> batch;  // the observations shown, each once
  std::map<std::string, memory_domain::models::ObservationKind> kinds;
  bool fast = false;  // a correction or deletion in the batch
  std::optional<std::vector<std::string>> slugs;  // progressive mode only
};

class Reflector final : public stage::Stage {
 public:
  Reflector(std::shared_ptr<const memory_retrieval::base::Retriever> retriever, std::size_t top_k)
      : retriever_(std::move(retriever)), top_k_(top_k) {}

  std::string_view name() const override { return "reflector"; }
  bool should_run_in(const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
                     bool force, std::optional<std::string_view> scope) const override;
  tl::expected<stage::StageOutcome, error::PipelineError> run(const stage::StageContext& context) const override;

  // The read within `budget` tokens (`fixed_chars` of system text and
  // schema); no budget: every open observation.
  ReflectorInput read_input(const memory_domain::state::MemoryState& state,
                            const memory_domain::config::MemoryConfig& config, std::optional<std::string_view> scope,
                            std::optional<std::uint64_t> budget = std::nullopt, std::uint64_t fixed_chars = 0) const;

  const std::shared_ptr<const memory_retrieval::base::Retriever>& retriever() const { return retriever_; }
  std::size_t top_k() const { return top_k_; }

  // Progressive only with strategy "progressive" and navigate_reflector on.
  static bool progressive(const memory_domain::config::MemoryConfig& config);

 private:
  std::shared_ptr<const memory_retrieval::base::Retriever> retriever_;  // constant after construction
  std::size_t top_k_;
};

}  // namespace memory_pipeline::reflector
