/*
 * Runs the memory stages one after another and reports what each did. For each stage the runner
 * asks under a read lock whether it is due, runs it outside that lock, and emits events for its
 * start and its end. A stage that isn't due leaves no event and no outcome. The first failure ends
 * the run but keeps the outcomes gathered so far.
 */
#include "memory_pipeline/runner.hpp"

#include <memory_domain/state.hpp>
#include <memory_retrieval/bm25.hpp>
#include <memory_llm/traced.hpp>
#include <platform/log/span.hpp>

#include "memory_pipeline/gardener.hpp"
#include "memory_pipeline/observer.hpp"
#include "memory_pipeline/promoter.hpp"
#include "memory_pipeline/reflector.hpp"
#include "memory_pipeline/splitter.hpp"

namespace memory_pipeline::runner {

namespace log = platform::log;
namespace json = platform::json;
using error::PipelineError;
using memory_domain::state::MemoryState;
using stage::StageOutcome;

std::vector<std::unique_ptr<stage::Stage>> default_stages() {
  // BM25 with k1 1.4, b 0.75 and the naming text counted twice.
  auto bm25 = [] { return std::make_shared<const memory_retrieval::bm25::Bm25Retriever>(1.4, 0.75, 2); };
  // The order matters, because run_chosen checks each trigger after the earlier stages have
  // committed: observations made by the first stage can make the reflector due in the same run.
  std::vector<std::unique_ptr<stage::Stage>> stages;
  stages.push_back(std::make_unique<observer::Observer>());
  stages.push_back(std::make_unique<reflector::Reflector>(bm25(), kReflectorPages));
  stages.push_back(std::make_unique<promoter::Promoter>(bm25(), kPromoterPages));
  stages.push_back(std::make_unique<splitter::Splitter>());
  stages.push_back(std::make_unique<gardener::Gardener>());
  return stages;
}

PipelineRunner PipelineRunner::default_runner() { return PipelineRunner(default_stages()); }

// Returns a pointer the runner still owns, or nullptr for an unknown name; it must not outlive the
// runner.
const stage::Stage* PipelineRunner::find(std::string_view name) const {
  for (const auto& stage : stages_)
    if (stage->name() == name) return stage.get();
  return nullptr;
}

tl::expected<std::vector<StageOutcome>, PipelineError> PipelineRunner::run_stages(const stage::StageContext& context,
                                                                                  bool force) const {
  std::vector<const stage::Stage*> all;
  all.reserve(stages_.size());
  for (const auto& stage : stages_) all.push_back(stage.get());
  return run_chosen(all, context, force);
}

tl::expected<std::vector<StageOutcome>, PipelineError> PipelineRunner::run_chosen(
    std::span<const stage::Stage* const> chosen, const stage::StageContext& context, bool force) {
  // This refusal is the one case that returns an error. A failing stage is reported as an outcome
  // with ran set to false, so callers must look at the outcomes as well.
  if (std::optional<std::string> refused = context.config.require_inference())
    return tl::unexpected(PipelineError::llm(memory_llm::LlmError::rejected(std::move(*refused))));

  std::vector<StageOutcome> outcomes;
  for (const stage::Stage* stage : chosen) {
    // Each trigger sees what the stages before it committed in this run.
    const bool due = context.state.read([&](const MemoryState& state) {
      return stage->should_run_in(state, context.config, force, context.scope_view());
    });
    if (!due) continue;
    const std::string name(stage->name());
    json::Object started;
    started.insert_or_assign("stage", name);
    context.emit("stage.started", std::move(started));

    // The span stays empty when logging is off, and in_scope still runs the stage.
    log::Span span;
    if (log::enabled(log::Level::kInfo, kTarget))
      span = log::Span::open(
          log::Level::kInfo, kTarget, "pipeline.stage",
          {"otel.name", "memory.stage", "force", "summary", "otel.status_code", "otel.status_description"},
          {{"otel.name", "stage " + name}, {"memory.stage", name}, {"force", force}});
    tl::expected<StageOutcome, PipelineError> result = span.in_scope([&] { return stage->run(context); });
    if (result) {
      // The summary is recorded and copied into the event before the result is moved into the
      // outcomes.
      span.record("summary", result->summary);
      json::Object finished;
      finished.insert_or_assign("stage", name);
      finished.insert_or_assign("summary", result->summary);
      context.emit("stage.finished", std::move(finished));
      outcomes.push_back(std::move(*result));
      continue;
    }
    // The text is taken once so that the span, the event and the outcome report the same message.
    const std::string text = result.error().message();
    memory_llm::traced::record_error(span, std::string_view(text));
    json::Object failed;
    failed.insert_or_assign("stage", name);
    failed.insert_or_assign("error", text);
    context.emit("stage.failed", std::move(failed));
    outcomes.push_back(StageOutcome{name, false, "failed: " + text});
    break;  // later stages get their turn in the next run
  }
  return outcomes;
}

}  // namespace memory_pipeline::runner
