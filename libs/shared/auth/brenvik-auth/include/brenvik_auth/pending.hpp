#pragma once
// `Pending<T>`: a credential-store operation running on the blocking pool,
// completed later with a result (platform::async::Pending): `get()` waits for
// it; `wait(token, deadline)` also ends with kCancelled or kTimedOut and
// leaves the work running. Work that does not complete (it threw or the
// runtime refused it) is reported as the operation's task failure ("Auth save
// task failed: " + the reason, ...).
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <utility>

#include <tl/expected.hpp>

#include <platform/async/future.hpp>
#include <platform/async/pending.hpp>

#include "brenvik_auth/error.hpp"

namespace brenvik_auth {

template <class T>
using Pending = platform::async::Pending<tl::expected<T, AuthError>>;

// The pending result of a blocking-pool job; `task_failure` says which task
// failure reports work that did not complete.
template <class T>
Pending<T> pending(platform::async::Future<tl::expected<T, AuthError>> future, AuthError::Kind task_failure) {
  return Pending<T>(std::move(future),
                    [task_failure](const platform::async::JoinError& error) -> tl::expected<T, AuthError> {
                      const std::string reason = error.message();
                      switch (task_failure) {
                        case AuthError::Kind::SaveTaskFailed:
                          return tl::unexpected(AuthError::save_task_failed(reason));
                        case AuthError::Kind::RemoveTaskFailed:
                          return tl::unexpected(AuthError::remove_task_failed(reason));
                        default:
                          return tl::unexpected(AuthError::load_task_failed(reason));
                      }
                    });
}

}  // namespace brenvik_auth
