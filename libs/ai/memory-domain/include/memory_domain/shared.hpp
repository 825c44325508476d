#pragma once
// The one live state of an open memory behind one reader-writer lock, and the
// interface through which domain-level code hands events to the memory's host.
//
// `SharedState` is a handle: copies share the lock and the state, which lives
// as long as any handle. Any number of threads read at once; the ledger's
// commit is the only writer and holds the lock exclusively while it folds one
// node, so readers never see half of one. A waiting commit holds back readers
// that come after it, so a steady stream of reads cannot starve it.
//
// Shared acquisition is not re-entrant: a function given to `read` must not
// call `read`, `snapshot` or `commit` of the same state, nor wait for one of
// its commits. With a commit waiting between the two reads both would wait
// forever, so it goes unnoticed until then; debug builds report a nested
// acquisition on one thread at once, through the nested-acquisition handler.
//
// Thread-safe.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <platform/async/cancellation.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/json/value.hpp>

#include "memory_domain/state.hpp"

namespace memory_domain::shared {

namespace json = platform::json;

// Receives the memory's domain events: a dotted kind and a JSON object.
// Implemented by the component that hosts the memory.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string kind, json::Object payload) = 0;
};

#ifdef NDEBUG
inline constexpr bool kChecksNestedAcquisition = false;
#else
inline constexpr bool kChecksNestedAcquisition = true;
#endif

// Called (debug builds only) when a thread that holds a state's lock asks for
// it again. The default writes a line to standard error and aborts; tests may
// install their own. Returns the previous handler.
using NestedAcquisitionHandler = void (*)();
NestedAcquisitionHandler set_nested_acquisition_handler(NestedAcquisitionHandler handler);

namespace detail {
// Marks the lock `lock` as held by this thread for its lifetime (debug
// builds), reporting a second hold of the same lock.
class HeldMark {
 public:
  explicit HeldMark(const void* lock);
  ~HeldMark();
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

 private:
  const void* lock_;
};
const platform::async::CancellationToken& never_cancelled();
}  // namespace detail

class SharedState {
 public:
  // Takes `state` over; a new lock.
  explicit SharedState(state::MemoryState state);

  // `fn(const MemoryState&)` under the shared lock, held until `fn` returns or
  // throws. Waits as long as it takes (no cancellation, no deadline). What
  // `fn` returns must not point into the state.
  template <class F>
  std::remove_cvref_t<std::invoke_result_t<F&, const state::MemoryState&>> read(F&& fn) const {
    [[maybe_unused]] const Mark mark(lock_.get());
    // Never fails: no cancellation and no deadline.
    auto result = lock_->read_with(detail::never_cancelled(), fn);
    if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return *std::move(result);
  }

  // A deep copy, taken under the shared lock; later commits leave it alone.
  state::MemoryState snapshot() const;

  // `fn(MemoryState&)` under the exclusive lock. The ledger's commit is the
  // only caller: it folds one node into the state here. Nothing else changes
  // the state.
  template <class F>
  std::remove_cvref_t<std::invoke_result_t<F&, state::MemoryState&>> commit(F&& fn) const {
    [[maybe_unused]] const Mark mark(lock_.get());
    auto guard = lock_->write(detail::never_cancelled());
    return fn(**guard);
  }

 private:
  using Lock = platform::async::RwLock<state::MemoryState>;
  // Without the check, nothing at all.
  struct NoMark {
    explicit NoMark(const void*) {}
  };
  using Mark = std::conditional_t<kChecksNestedAcquisition, detail::HeldMark, NoMark>;

  std::shared_ptr<Lock> lock_;  // constant after construction; the lock guards the state
};

}  // namespace memory_domain::shared
