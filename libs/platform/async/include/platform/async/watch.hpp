#pragma once
// The latest value, shared: one Sender stores values, every Receiver reads
// the newest and can wait for the next change. Changes between two waits
// coalesce into one: a receiver sees the newest value, not every value.
//
//   auto [tx, rx] = watch::channel<View>(View{});
//   tx.send(next_view);
//   if (rx.changed(token)) render(*rx.borrow_and_update());
//
// Values are shared as `std::shared_ptr<const T>` snapshots, so a reader
// holds no lock while it looks at one. The Sender is move-only; Receivers are
// copyable (a copy has seen what the original has seen). Each handle is used
// by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/wait_until.hpp"
#include "platform/async/wait.hpp"

namespace platform::async::watch {

namespace detail {
template <class T>
struct State : async::detail::Waitable {
  // Guarded by mutex.
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Stores a new value (kept for later receivers even when none listens now)
  // and wakes every receiver waiting for a change.
  void send(T value) { store(std::make_shared<const T>(std::move(value))); }

  // Stores `fn(copy of the current value)`'s result of editing in place.
  template <class F>
  void modify(F&& fn) {
    T next = *borrow();
    fn(next);
    send(std::move(next));
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;  // released after the lock
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->value, std::move(value));
    ++state_->version;
    state_->waiters.wake_all();
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The newest value; does not mark it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The newest value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value this receiver has not seen is stored; kClosed when the
  // sender is gone and nothing new is.
  tl::expected<bool, WaitError> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) return true;
    if (!state_->sender_alive) return tl::unexpected(WaitError::kClosed);
    return false;
  }

  // Waits for a value this receiver has not seen and marks it seen (read it
  // with borrow()). kClosed when the sender is gone and nothing new is stored.
  tl::expected<void, WaitError> changed(const CancellationToken& token, Deadline deadline = {}) {
    auto& s = *state_;
    return async::detail::wait_until<tl::expected<void, WaitError>>(s, s.waiters, token, deadline,
                                                                    [this] { return take_change(); });
  }

  // changed() for `select`; the op refers to this receiver, which must outlive it.
  WaitOp<tl::expected<void, WaitError>> changed_op() {
    return WaitOp<tl::expected<void, WaitError>>(state_, [this] { return take_change(); });
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }

  // Called with the state's mutex held.
  std::optional<tl::expected<void, WaitError>> take_change() {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return tl::expected<void, WaitError>();
    }
    if (!state_->sender_alive) return tl::expected<void, WaitError>(tl::unexpected(WaitError::kClosed));
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>();
  state->value = std::make_shared<const T>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async::watch
