/*
 * Tracks, per thread, which state locks are held, so that asking for one again reaches a
 * process-wide handler, which by default aborts. A mark adds its lock's address to the thread's
 * list when constructed and takes it off when destroyed. The state itself sits in a shared lock
 * object, and whole copies of it are taken through read.
 */
#include "memory_domain/shared.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace memory_domain::shared {

namespace {

void abort_on_nested_acquisition() {
  std::fputs("memory state: a thread that holds the state's lock asked for it again; "
             "with a commit waiting this deadlocks\n",
             stderr);
  std::abort();
}

std::atomic<NestedAcquisitionHandler> nested_handler{&abort_on_nested_acquisition};

// The state locks this thread holds, innermost last.
thread_local std::vector<const void*> held_locks;

}  // namespace

NestedAcquisitionHandler set_nested_acquisition_handler(NestedAcquisitionHandler handler) {
  // Null puts the aborting default back, so the stored pointer can be called without a check.
  return nested_handler.exchange(handler != nullptr ? handler : &abort_on_nested_acquisition);
}

namespace detail {

HeldMark::HeldMark(const void* lock) : lock_(lock) {
  if (std::find(held_locks.begin(), held_locks.end(), lock) != held_locks.end()) nested_handler.load()();
  held_locks.push_back(lock);
}

HeldMark::~HeldMark() {
  // Searches from the innermost end, so if the handler returned and a lock is listed twice, the
  // later entry goes first.
  auto it = std::find(held_locks.rbegin(), held_locks.rend(), lock_);
  if (it != held_locks.rend()) held_locks.erase(std::next(it).base());
}

const platform::async::CancellationToken& never_cancelled() {
  static const platform::async::CancellationToken token = platform::async::CancellationToken::none();
  return token;
}

}  // namespace detail

SharedState::SharedState(state::MemoryState state) : lock_(std::make_shared<Lock>(std::move(state))) {}

state::MemoryState SharedState::snapshot() const {
  return read([](const state::MemoryState& s) { return s; });
}

}  // namespace memory_domain::shared
