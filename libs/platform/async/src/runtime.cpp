/*
 * A shared core joins two worker pools, a root cancellation token and an event source that the
 * pools wake when a job ends. Handles submit work to the pools and derive task tokens from the
 * root. Shutdown refuses new tasks, cancels the root, waits for both pools to empty or the
 * deadline to pass, and then stops them.
 */
#include "platform/async/runtime.hpp"

#include <limits>

#include "platform/async/detail/wait_until.hpp"
#include "platform/log/log.hpp"
#include "platform/panic/panic.hpp"
#include "worker_pool.hpp"

namespace platform::async {
namespace detail {
class RuntimeCore {
 public:
  explicit RuntimeCore(RuntimeOptions opts)
      : options(opts),
        events(std::make_shared<Waitable>()),
        tasks(std::make_shared<WorkerPool>("tasks", std::numeric_limits<std::size_t>::max(), opts.idle_keep_alive,
                                           events)),
        blocking(std::make_shared<WorkerPool>("blocking", opts.max_blocking_threads, opts.idle_keep_alive, events)) {
    // From here on the pointer is never null, which RuntimeHandle::clock() relies on.
    if (options.clock == nullptr) options.clock = &Clock::real();
  }

  // Constant after construction.
  RuntimeOptions options;
  const CancellationToken root;
  // Must stay declared before the pools: members are built in declaration order and both pools
  // receive this pointer.
  const std::shared_ptr<Waitable> events;  // woken when work ends
  const std::shared_ptr<WorkerPool> tasks;
  const std::shared_ptr<WorkerPool> blocking;

  std::atomic<bool> shut_down{false};
};

void log_panic(std::string_view name, std::string_view what) {
  kLog.error("Task panicked", {{"task", name}, {"error", what}});
  platform::panic::PanicInfo info;
  info.payload = std::string(what);
  info.thread = platform::panic::thread_name();
  platform::panic::raise(info);
}

}  // namespace detail

const Clock& RuntimeHandle::clock() const { return *core_->options.clock; }

bool RuntimeHandle::is_shut_down() const { return core_->shut_down.load(); }

// Without a parent the token descends from the root alone, which shutdown cancels; with one it is
// made from both.
CancellationToken RuntimeHandle::new_task_token(const CancellationToken* parent) const {
  if (parent == nullptr) return core_->root.child();
  return child_of_both(core_->root, *parent);
}

void RuntimeHandle::start_task(const std::string& name, detail::PoolWork body) const {
  core_->tasks->submit(name, std::move(body));
}

void RuntimeHandle::start_blocking(std::string name, detail::PoolWork body) const {
  core_->blocking->submit(std::move(name), std::move(body));
}

Runtime::Runtime(RuntimeOptions options)
    : handle_(RuntimeHandle(std::make_shared<detail::RuntimeCore>(options))) {}

Runtime::~Runtime() {
  // Runs even if shutdown was called before; work that still remains after the grace period is
  // logged by name.
  ShutdownReport report = shutdown(Deadline::after(kDropGrace));
  if (report.complete()) return;
  std::string names;
  for (const auto& list : {report.unfinished_tasks, report.unfinished_jobs}) {
    for (const auto& name : list) names += (names.empty() ? "" : ", ") + name;
  }
  detail::kLog.error("Runtime dropped with work still running", {{"work", names}});
}

ShutdownReport Runtime::shutdown(Deadline deadline) {
  auto& core = *handle_.core_;
  core.shut_down = true;
  // Only the task pool refuses at first. The blocking pool takes jobs until the wait is over, so
  // tasks that are winding down can still use it.
  core.tasks->refuse();
  core.root.cancel();

  auto& events = *core.events;
  (void)detail::wait_until<tl::expected<void, WaitError>>(
      events, events.waiters, CancellationToken::none(), deadline,
      [&]() -> std::optional<tl::expected<void, WaitError>> {
        // Locks each pool's mutex while the events mutex is held. Workers release the pool mutex
        // before they lock events, and that order must stay, or the two could deadlock.
        if (core.tasks->busy() == 0 && core.blocking->busy() == 0) return tl::expected<void, WaitError>();
        return std::nullopt;
      });

  // Read before the pools stop, since stop() can wait up to five seconds and jobs may end
  // meanwhile.
  ShutdownReport report{core.tasks->busy_names(), core.blocking->busy_names()};
  core.blocking->refuse();
  core.tasks->stop();
  core.blocking->stop();
  return report;
}

}  // namespace platform::async
