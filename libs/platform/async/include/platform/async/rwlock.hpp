#pragma once
// A reader-writer lock around a value: many readers or one writer. Fair: a
// waiting writer holds back readers that come after it, so writers are not
// starved. Its locks are waited for with a token and a deadline, may be held
// across other waits and moved to another thread.
//
// A guard keeps the lock's state alive. Thread-safe; non-copyable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

namespace detail {

class Parker;

// The lock itself, apart from the value. While no writer holds or waits, a
// reader only counts itself in one atomic word. A writer first marks itself
// in that word, which sends every later reader to the semaphore, where the
// writer waits for all its permits in arrival order; holding them, it waits
// for the counted readers to leave.
class RwCore {
 public:
  // Each reader on the semaphore holds one permit; a writer holds all of them.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  // Counts a reader in, unless a writer holds or waits (or the count is full).
  bool try_read_counted() {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    while (word < kReaderMask) {
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void unlock_read_counted() {
    const std::uint64_t before = word_.fetch_sub(1, std::memory_order_release);
    // The last counted reader out lets a draining writer in.
    if (before >= kWriter && (before & kReaderMask) == 1) wake_writer();
  }

  tl::expected<Permit, WaitError> read(const CancellationToken& token, Deadline deadline) {
    return permits_.acquire(token, deadline);
  }
  std::optional<Permit> try_read() {
    auto permit = permits_.try_acquire();
    if (!permit) return std::nullopt;
    return std::move(*permit);
  }
  tl::expected<Permit, WaitError> write(const CancellationToken& token, Deadline deadline);
  std::optional<Permit> try_write();
  // Gives back a writer's permits and its mark.
  void unlock_write(Permit& permit);

 private:
  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kReaderMask = kWriter - 1;

  tl::expected<void, WaitError> drain(const CancellationToken& token, const Deadline& deadline);
  void wake_writer();
  void unmark_writer() { word_.fetch_sub(kWriter, std::memory_order_release); }

  // Counted readers (low half) and writers that hold or wait (high half).
  std::atomic<std::uint64_t> word_{0};
  Semaphore permits_{kMaxReaders};
  std::mutex drain_mutex_;
  Parker* drainer_ = nullptr;  // guarded by drain_mutex_: the writer waiting for counted readers
};

}  // namespace detail

template <class T>
class RwLock {
  struct State {
    template <class... Args>
    explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}
    detail::RwCore core;
    T value;
  };

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : state_(std::move(other.state_)),
          permit_(std::move(other.permit_)),
          counted_(std::exchange(other.counted_, false)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
        permit_ = std::move(other.permit_);
        counted_ = std::exchange(other.counted_, false);
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }

    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }
    void unlock() {
      if (std::exchange(counted_, false)) {
        state_->core.unlock_read_counted();
        return;
      }
      permit_.release();
    }

   private:
    friend class RwLock;
    // A counted reader.
    explicit ReadGuard(std::shared_ptr<State> state) : state_(std::move(state)), counted_(true) {}
    // A reader holding a permit.
    ReadGuard(std::shared_ptr<State> state, Permit permit) : state_(std::move(state)), permit_(std::move(permit)) {}

    std::shared_ptr<State> state_;
    Permit permit_;
    bool counted_ = false;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
        permit_ = std::move(other.permit_);
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }

    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    void unlock() {
      if (permit_.count() > 0) state_->core.unlock_write(permit_);
    }

   private:
    friend class RwLock;
    WriteGuard(std::shared_ptr<State> state, Permit permit) : state_(std::move(state)), permit_(std::move(permit)) {}
    std::shared_ptr<State> state_;
    Permit permit_;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  tl::expected<ReadGuard, WaitError> read(const CancellationToken& token, Deadline deadline = {}) {
    if (state_->core.try_read_counted()) return ReadGuard(state_);
    auto permit = state_->core.read(token, deadline);
    if (!permit) return tl::unexpected(permit.error());
    return ReadGuard(state_, std::move(*permit));
  }
  tl::expected<WriteGuard, WaitError> write(const CancellationToken& token, Deadline deadline = {}) {
    auto permit = state_->core.write(token, deadline);
    if (!permit) return tl::unexpected(permit.error());
    return WriteGuard(state_, std::move(*permit));
  }
  std::optional<ReadGuard> try_read() {
    if (state_->core.try_read_counted()) return ReadGuard(state_);
    auto permit = state_->core.try_read();
    if (!permit) return std::nullopt;
    return ReadGuard(state_, std::move(*permit));
  }
  std::optional<WriteGuard> try_write() {
    auto permit = state_->core.try_write();
    if (!permit) return std::nullopt;
    return WriteGuard(state_, std::move(*permit));
  }

  // `fn(const T&)` under the shared lock, held until `fn` returns or throws;
  // what it returns comes back by value. Unlike a guard it does not share the
  // lock's state, so it costs no more than the lock itself; the caller keeps
  // this RwLock alive meanwhile.
  template <class F>
  tl::expected<std::remove_cvref_t<std::invoke_result_t<F&, const T&>>, WaitError> read_with(
      const CancellationToken& token, F&& fn, Deadline deadline = {}) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&, const T&>>;
    State& state = *state_;
    if (!state.core.try_read_counted()) {
      auto guard = read(token, deadline);
      if (!guard) return tl::unexpected(guard.error());
      return call<R>(fn, **guard);
    }
    struct Leave {
      detail::RwCore& core;
      ~Leave() { core.unlock_read_counted(); }
    } leave{state.core};
    return call<R>(fn, std::as_const(state.value));
  }

 private:
  template <class R, class F>
  static tl::expected<R, WaitError> call(F& fn, const T& value) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn, value);
      return {};
    } else {
      return std::invoke(fn, value);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace platform::async
