#pragma once
// `Pending<T>`: a repository operation running on the runtime, completed later
// with a result (platform::async::Pending): `get()` waits for it;
// `wait(token, deadline)` also ends with kCancelled or kTimedOut and leaves
// the work running. Work that does not complete (it threw or the runtime
// refused it) is reported as the store reports it: "storage error: Lock
// poisoned: " + the runtime's description.
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <utility>

#include <tl/expected.hpp>

#include <brenvik_storage/error.hpp>
#include <platform/async/future.hpp>
#include <platform/async/pending.hpp>

#include "brenvik_conversation/error.hpp"

namespace brenvik_conversation {

template <class T>
using Pending = platform::async::Pending<tl::expected<T, CoreError>>;

// The pending result of a blocking-pool job.
template <class T>
Pending<T> pending(platform::async::Future<tl::expected<T, CoreError>> future) {
  return Pending<T>(std::move(future), [](const platform::async::JoinError& error) -> tl::expected<T, CoreError> {
    return tl::unexpected(CoreError::storage(brenvik_storage::StorageError::lock_poisoned(error.message())));
  });
}

}  // namespace brenvik_conversation
