#pragma once
// One consolidation run: the stages in list order, each when its trigger
// holds at its turn, with "stage.started" and "stage.finished" or
// "stage.failed", inside a "pipeline.stage" span. A failing stage ends the
// run, which still succeeds; only the configuration check fails it.
//
// The runner's list is fixed when it is built; `run_stages` may be called
// from any thread, one run per context at a time.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "memory_pipeline/error.hpp"
#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::runner {

inline constexpr std::string_view kTarget = "memory_pipeline::runner";

// Every memory's five stages in running order: observer, reflector (its own
// BM25 retriever, 3 pages), promoter (its own BM25 retriever, 4 pages, the
// promotion policy), splitter, gardener. New retrievers on each call.
std::vector<std::unique_ptr<stage::Stage>> default_stages();

// The page counts the default list gives the reflector and the promoter.
inline constexpr std::size_t kReflectorPages = 3;
inline constexpr std::size_t kPromoterPages = 4;

class PipelineRunner {
 public:
  explicit PipelineRunner(std::vector<std::unique_ptr<stage::Stage>> stages) : stages_(std::move(stages)) {}

  // A runner holding `default_stages()`. (`default` itself is a keyword.)
  static PipelineRunner default_runner();

  const std::vector<std::unique_ptr<stage::Stage>>& stages() const { return stages_; }
  // The stage of that name, or nullptr.
  const stage::Stage* find(std::string_view name) const;

  // The outcomes of the stages that ran, in order (the last one records a
  // failure), or the refusal of `require_inference` as a model error.
  tl::expected<std::vector<stage::StageOutcome>, error::PipelineError> run_stages(const stage::StageContext& context,
                                                                                  bool force) const;
  // The same run over `chosen` alone, stages of this list in the order given.
  static tl::expected<std::vector<stage::StageOutcome>, error::PipelineError> run_chosen(
      std::span<const stage::Stage* const> chosen, const stage::StageContext& context, bool force);

 private:
  std::vector<std::unique_ptr<stage::Stage>> stages_;  // constant after construction
};

}  // namespace memory_pipeline::runner
