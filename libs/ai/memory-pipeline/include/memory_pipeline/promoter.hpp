#pragma once
// The promoter stage: the pending reflections decided by the promotion
// policy, those that pass shown to the model with the relevant part of the
// wiki, and every decision with the model's wiki operations committed as one
// "promotion" node. A backlog larger than the promoter model's budget is
// decided a batch per run, in order; the rest stays pending.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <memory_retrieval/base.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/policy.hpp"
#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::promoter {

struct PromoterOutput {
  std::vector<memory_domain::models::WikiOp> ops;
  friend bool operator==(const PromoterOutput&, const PromoterOutput&) = default;
};
// {"ops": [WikiOp…]}; other keys ignored.
const platform::json::Record<PromoterOutput>& describe(platform::json::Tag<PromoterOutput>);

// What one run reads under the state's read lock.
struct PromoterInput {
  std::vector<memory_domain::dag::payload::PolicyDecision> decisions;  // in pending order
  std::optional<platform::json::Value> input;  // none when no decision promotes
  std::optional<std::vector<std::string>> slugs;  // progressive mode only
};

class Promoter final : public stage::Stage {
 public:
  Promoter(std::shared_ptr<const memory_retrieval::base::Retriever> retriever, std::size_t top_k,
           policy::PromotionPolicy policy = {})
      : retriever_(std::move(retriever)), top_k_(top_k), policy_(policy) {}

  std::string_view name() const override { return "promoter"; }
  bool should_run_in(const memory_domain::state::MemoryState& state, const memory_domain::config::MemoryConfig& config,
                     bool force, std::optional<std::string_view> scope) const override;
  tl::expected<stage::StageOutcome, error::PipelineError> run(const stage::StageContext& context) const override;

  // The read within `budget` tokens (`fixed_chars` of system text and
  // schema): the pending reflections are decided in order up to the first
  // passing one that no longer fits, and the first passing one always goes,
  // cut to fit. No budget: every pending reflection.
  PromoterInput read_input(const memory_domain::state::MemoryState& state,
                           const memory_domain::config::MemoryConfig& config, std::optional<std::string_view> scope,
                           std::optional<std::uint64_t> budget = std::nullopt, std::uint64_t fixed_chars = 0) const;

  // "promoter_entities" on an entity wiki, else "promoter".
  static std::string_view prompt_name(const memory_domain::config::MemoryConfig& config);
  // The answer schema for the configuration's wiki.
  static platform::json::Value schema(const memory_domain::config::MemoryConfig& config);

  const std::shared_ptr<const memory_retrieval::base::Retriever>& retriever() const { return retriever_; }
  std::size_t top_k() const { return top_k_; }

 private:
  // Constant after construction.
  std::shared_ptr<const memory_retrieval::base::Retriever> retriever_;
  std::size_t top_k_;
  policy::PromotionPolicy policy_;
};

}  // namespace memory_pipeline::promoter
