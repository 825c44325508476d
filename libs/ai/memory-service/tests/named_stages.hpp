#pragma once
// The five stage names over stages of the tests' own: each always wants to
// run, records its run (stage, the scope conversation's title or "-")
// and reports that it did not change anything. The observer of one
// conversation can be held until released or cancelled. Shared by the
// replay tests and the helper child.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <memory_domain/state.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_pipeline/stage.hpp>
#include <testing_support/wait.hpp>

namespace memory_service::fixture {

struct StageLog {
  struct Run {
    std::string stage;
    std::string scope;  // the conversation's title, or "-"
  };
  mutable std::mutex mutex;
  std::vector<Run> runs;  // guarded by mutex

  // Holds the observer of the conversation titled `hold_title` until
  // `release` is set.
  std::optional<std::string> hold_title;  // set before the run starts
  testing_support::Event held;
  testing_support::Event release;

  std::vector<Run> taken() const {
    const std::lock_guard lock(mutex);
    return runs;
  }
};

class NamedStage final : public memory_pipeline::stage::Stage {
 public:
  NamedStage(std::string name, std::shared_ptr<StageLog> log) : name_(std::move(name)), log_(std::move(log)) {}
  std::string_view name() const override { return name_; }
  bool should_run_in(const memory_domain::state::MemoryState&, const memory_domain::config::MemoryConfig&, bool,
                     std::optional<std::string_view>) const override {
    return true;
  }
  tl::expected<memory_pipeline::stage::StageOutcome, memory_pipeline::stage::PipelineError> run(
      const memory_pipeline::stage::StageContext& context) const override {
    std::string title = "-";
    if (context.scope)
      title = context.state.read([&](const memory_domain::state::MemoryState& state) {
        const auto* conversation = state.conversation(*context.scope);
        return conversation != nullptr ? conversation->title : std::string("?");
      });
    if (log_) {
      {
        const std::lock_guard lock(log_->mutex);
        log_->runs.push_back({name_, title});
      }
      if (name_ == "observer" && log_->hold_title == title) {
        log_->held.set();
        while (!log_->release.is_set() && !context.token.is_cancelled())
          (void)context.token.cancelled(platform::async::Deadline::after(std::chrono::milliseconds(10)));
      }
    }
    return memory_pipeline::stage::StageOutcome{name_, false, "nothing to do"};
  }

 private:
  std::string name_;
  std::shared_ptr<StageLog> log_;
};

inline std::shared_ptr<const memory_pipeline::runner::PipelineRunner> named_runner(std::shared_ptr<StageLog> log) {
  std::vector<std::unique_ptr<memory_pipeline::stage::Stage>> stages;
  for (const char* name : {"observer", "reflector", "promoter", "splitter", "gardener"})
    stages.push_back(std::make_unique<NamedStage>(name, log));
  return std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages));
}

}  // namespace memory_service::fixture
