#pragma once
// A reader-writer lock around a value: many readers or one writer. Fair: a
// waiting writer holds back readers that come after it, so writers are not
// starved. Its locks are waited for with a token and a deadline, may be held
// across other waits and moved to another thread.
//
// A guard keeps the lock's state alive. Thread-safe; non-copyable.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

template <class T>
class RwLock {
  // Each reader holds one permit; a writer holds all of them.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  struct State {
    template <class... Args>
    explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}
    Semaphore permits{kMaxReaders};
    T value;
  };

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }
    void unlock() { permit_.release(); }

   private:
    friend class RwLock;
    ReadGuard(std::shared_ptr<State> state, Permit permit) : state_(std::move(state)), permit_(std::move(permit)) {}
    std::shared_ptr<State> state_;
    Permit permit_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    void unlock() { permit_.release(); }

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
    auto permit = state_->permits.acquire(token, deadline);
    if (!permit) return tl::unexpected(permit.error());
    return ReadGuard(state_, std::move(*permit));
  }
  tl::expected<WriteGuard, WaitError> write(const CancellationToken& token, Deadline deadline = {}) {
    auto permit = state_->permits.acquire_many(kMaxReaders, token, deadline);
    if (!permit) return tl::unexpected(permit.error());
    return WriteGuard(state_, std::move(*permit));
  }
  std::optional<ReadGuard> try_read() {
    auto permit = state_->permits.try_acquire();
    if (!permit) return std::nullopt;
    return ReadGuard(state_, std::move(*permit));
  }
  std::optional<WriteGuard> try_write() {
    auto permit = state_->permits.try_acquire_many(kMaxReaders);
    if (!permit) return std::nullopt;
    return WriteGuard(state_, std::move(*permit));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
