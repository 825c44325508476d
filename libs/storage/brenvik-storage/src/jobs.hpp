#pragma once
// Hands one storage operation's file work to the runtime's blocking pool. The
// job runs for the task that asked for it (see held_locks.hpp).

#include <string>
#include <utility>

#include <platform/async/runtime.hpp>

#include "brenvik_storage/pending.hpp"
#include "held_locks.hpp"

namespace brenvik_storage::jobs {

template <class T, class F>
Pending<T> run_blocking(platform::async::RuntimeHandle runtime, std::string name, F fn,
                        IncompleteAs incomplete = IncompleteAs::LockPoisoned) {
  const held_locks::Owner owner = held_locks::current_owner();
  auto future = runtime.spawn_blocking(std::move(name), [owner, fn = std::move(fn)]() mutable -> Result<T> {
    const held_locks::OwnerScope scope(owner);
    return fn();
  });
  return Pending<T>(std::move(future), brenvik_storage::incomplete<T>(incomplete));
}

}  // namespace brenvik_storage::jobs
