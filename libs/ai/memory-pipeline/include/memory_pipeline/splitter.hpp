#pragma once
// The splitter stage: on an entity wiki, the largest oversized pages (three
// per run) each split into part pages, by the page's own named sections when
// they cover enough of it and otherwise by the model's plan. One "split" node
// per page; the wiki's fold makes or refuses the split.

#include <optional>
#include <string_view>
#include <vector>

#include <memory_domain/wiki/split.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::splitter {

// Oversized pages split per run; the rest wait for the next.
inline constexpr std::size_t kPagesPerRun = 3;
// The size the model is asked to keep each part under.
inline constexpr std::uint64_t kLimitChars = 4000;

struct SplitterOutput {
  std::vector<memory_domain::wiki::split::PartPlan> parts;
  friend bool operator==(const SplitterOutput&, const SplitterOutput&) = default;
};
// {"parts": [PartPlan…]}; other keys ignored.
const platform::json::Record<SplitterOutput>& describe(platform::json::Tag<SplitterOutput>);

// The strict schema of the answer: parts of name, summary, sensitive,
// claim_ids, none nullable.
platform::json::Value schema();

// {"page": rendered or null, "existing_parts": [{"name", "summary"}…],
// "limit_chars": 4000}. Runs under the caller's read lock.
platform::json::Value input_for(const memory_domain::state::MemoryState& state, std::string_view slug);

class Splitter final : public stage::Stage {
 public:
  std::string_view name() const override { return "splitter"; }
  bool should_run_in(const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
                     bool force, std::optional<std::string_view> scope) const override;
  tl::expected<stage::StageOutcome, error::PipelineError> run(const stage::StageContext& context) const override;
};

}  // namespace memory_pipeline::splitter
