#pragma once
// `Pending<T>`: a storage operation running on the runtime, completed later
// with a `Result<T>` (platform::async::Pending). The file work runs on the
// blocking pool (or, for waits, on a task of its own); the caller waits:
//
//   auto doc = store.read<Settings>({"settings"}).get();   // Result<std::optional<Settings>>
//   auto got = store.read<Settings>({"settings"}).wait(token, deadline);
//   // got: the Result, or WaitError::kCancelled / kTimedOut (the work goes on)
//
// Work that failed to complete (it threw or the runtime refused it) completes
// with "Lock poisoned: " + the runtime's description; the plain store's own
// file reads, listing and removal report it as "IO error: background task
// failed".
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <platform/async/pending.hpp>

#include "brenvik_storage/error.hpp"

namespace brenvik_storage {

template <class T>
using Pending = platform::async::Pending<Result<T>>;

// How work that failed to complete is reported.
enum class IncompleteAs { LockPoisoned, BackgroundTaskFailed };

template <class T>
typename Pending<T>::Incomplete incomplete(IncompleteAs as = IncompleteAs::LockPoisoned) {
  return [as](const platform::async::JoinError& error) -> Result<T> {
    if (as == IncompleteAs::BackgroundTaskFailed) return fail(StorageError::io(IoKind::Other, "background task failed"));
    return fail(StorageError::lock_poisoned(error.message()));
  };
}

// An operation that is already complete (a refusal before any file work).
template <class T>
Pending<T> done(Result<T> result) {
  return Pending<T>::ready(std::move(result), incomplete<T>());
}

// `pending`'s value made into a Result<U> by `fn` (T -> Result<U>) on the
// waiting thread; a failure passes through.
template <class U, class T, class F>
Pending<U> then(Pending<T> pending, F fn) {
  return std::move(pending).then([fn = std::move(fn)](Result<T> got) mutable -> Result<U> {
    if (!got) return fail(std::move(got.error()));
    if constexpr (std::is_void_v<T>) {
      return fn();
    } else {
      return fn(std::move(*got));
    }
  });
}

}  // namespace brenvik_storage
