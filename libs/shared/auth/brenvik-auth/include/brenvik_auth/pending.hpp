#pragma once
// `Pending<T>`: a credential-store operation running on the blocking pool,
// completed later with a result. Work that does not complete (it threw, the
// runtime refused it, or the wait was cancelled or timed out) is reported as the
// operation's task failure ("Auth save task failed: " + the reason, ...).
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <utility>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>

#include "brenvik_auth/error.hpp"

namespace brenvik_auth {

template <class T>
class Pending {
 public:
  using Result = tl::expected<T, AuthError>;

  Pending(platform::async::Future<Result> future, AuthError::Kind task_failure)
      : future_(std::move(future)), task_failure_(task_failure) {}

  // Waits for the outcome and takes it (once).
  Result get(const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
             platform::async::Deadline deadline = {}) {
    auto outcome = future_.get(token, deadline);
    if (outcome) return std::move(*outcome);
    const std::string reason = outcome.error().message();
    switch (task_failure_) {
      case AuthError::Kind::SaveTaskFailed: return tl::unexpected(AuthError::save_task_failed(reason));
      case AuthError::Kind::RemoveTaskFailed: return tl::unexpected(AuthError::remove_task_failed(reason));
      default: return tl::unexpected(AuthError::load_task_failed(reason));
    }
  }

  bool is_ready() const { return future_.is_ready(); }

 private:
  platform::async::Future<Result> future_;
  AuthError::Kind task_failure_;
};

}  // namespace brenvik_auth
