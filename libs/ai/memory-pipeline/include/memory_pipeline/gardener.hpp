#pragma once
// The gardener stage: on an entity wiki, pairs of entity pages that may be
// one and deferred mentions shown to the model, which answers with wiki
// operations that merge, adjust or resolve. One "garden" node carries the
// offered operations and what was shown, which the fold marks reviewed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::gardener {

// What one run shows at most; the rest waits for later runs.
inline constexpr std::size_t kMaxPairs = 6;
inline constexpr std::size_t kMaxMentions = 8;
// Items waiting that make the gardener run without a flush.
inline constexpr std::size_t kRunAfterItems = 4;

struct GardenerOutput {
  std::vector<memory_domain::models::WikiOp> ops;
  friend bool operator==(const GardenerOutput&, const GardenerOutput&) = default;
};
// {"ops": [WikiOp…]}; other keys ignored.
const platform::json::Record<GardenerOutput>& describe(platform::json::Tag<GardenerOutput>);

// What one run reads under the state's read lock.
struct GardenerInput {
  std::vector<memory_domain::dag::payload::SlugPair> pairs;  // the candidates shown
  std::vector<std::string> mentions;                         // the mention ids shown
  platform::json::Value input;  // {"pairs", "unresolved", "wiki_index"}
};
GardenerInput read_input(const memory_domain::state::MemoryState& state);

class Gardener final : public stage::Stage {
 public:
  std::string_view name() const override { return "gardener"; }
  bool should_run_in(const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
                     bool force, std::optional<std::string_view> scope) const override;
  tl::expected<stage::StageOutcome, error::PipelineError> run(const stage::StageContext& context) const override;
};

}  // namespace memory_pipeline::gardener
