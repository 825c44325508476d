#pragma once
// `Pending<T>`: a storage operation running on the runtime, completed later
// with a `Result<T>`. The file work runs on the blocking pool (or, for waits,
// on a task of its own); the caller waits with `get`:
//
//   auto doc = store.read<Settings>({"settings"}).get();   // Result<std::optional<Settings>>
//
// Work that failed to complete (it threw, the runtime refused it, or the
// caller's wait was cancelled or timed out) completes with
// "Lock poisoned: " + the runtime's description; the plain store's own file
// reads, listing and removal report it as "IO error: background task failed".
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>

#include "brenvik_storage/error.hpp"

namespace brenvik_storage {

// How work that failed to complete is reported.
enum class IncompleteAs { LockPoisoned, BackgroundTaskFailed };

template <class T>
class Pending {
 public:
  using Token = platform::async::CancellationToken;
  using Deadline = platform::async::Deadline;

  explicit Pending(platform::async::Future<Result<T>> future, IncompleteAs incomplete = IncompleteAs::LockPoisoned) {
    auto shared = std::make_shared<platform::async::Future<Result<T>>>(std::move(future));
    ready_ = [shared] { return shared->is_ready(); };
    wait_ = [shared, incomplete](const Token& token, Deadline deadline) -> Result<T> {
      auto outcome = shared->get(token, deadline);
      if (outcome) return std::move(*outcome);
      if (incomplete == IncompleteAs::BackgroundTaskFailed) {
        return fail(StorageError::io(IoKind::Other, "background task failed"));
      }
      return fail(StorageError::lock_poisoned(outcome.error().message()));
    };
  }

  explicit Pending(platform::async::JoinHandle<Result<T>> task) {
    auto shared = std::make_shared<platform::async::JoinHandle<Result<T>>>(std::move(task));
    ready_ = [shared] { return shared->is_finished(); };
    wait_ = [shared](const Token& token, Deadline deadline) -> Result<T> {
      auto outcome = shared->join(token, deadline);
      if (outcome) return std::move(*outcome);
      return fail(StorageError::lock_poisoned(outcome.error().message()));
    };
  }

  // An operation that is already complete (a refusal before any file work).
  static Pending done(Result<T> result) {
    auto shared = std::make_shared<Result<T>>(std::move(result));
    Pending out;
    out.ready_ = [] { return true; };
    out.wait_ = [shared](const Token&, Deadline) -> Result<T> { return std::move(*shared); };
    return out;
  }

  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;

  // Waits for the outcome and takes it (once).
  Result<T> get(const Token& token = Token::none(), Deadline deadline = {}) { return wait_(token, deadline); }

  bool is_ready() const { return ready_(); }

  // A pending value made from this one's by `fn` (T -> Result<U>), which runs
  // on the thread that calls `get`.
  template <class F>
  auto then(F fn) && {
    using U = typename std::invoke_result_t<F&, T&&>::value_type;
    Pending<U> out = Pending<U>::from_functions(std::move(ready_), nullptr);
    auto inner = std::make_shared<std::function<Result<T>(const Token&, Deadline)>>(std::move(wait_));
    out.wait_ = [inner, fn = std::move(fn)](const Token& token, Deadline deadline) mutable -> Result<U> {
      Result<T> got = (*inner)(token, deadline);
      if (!got) return fail(std::move(got.error()));
      return fn(std::move(*got));
    };
    return out;
  }

 private:
  template <class>
  friend class Pending;

  Pending() = default;
  static Pending from_functions(std::function<bool()> ready,
                                std::function<Result<T>(const Token&, Deadline)> wait) {
    Pending out;
    out.ready_ = std::move(ready);
    out.wait_ = std::move(wait);
    return out;
  }

  std::function<bool()> ready_;
  std::function<Result<T>(const Token&, Deadline)> wait_;
};

}  // namespace brenvik_storage
