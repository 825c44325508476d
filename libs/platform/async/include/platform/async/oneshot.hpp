#pragma once
// A channel for exactly one value. The receiver learns the value, or kClosed
// when the sender was dropped without sending; a send after the receiver is
// gone hands the value back.
//
//   auto [tx, rx] = oneshot::channel<Answer>();
//   runtime.spawn("review", [tx = std::move(tx)](auto&) mutable { tx.send(ask()); });
//   auto answer = rx.recv(token, Deadline::after(clock, 30s));
//
// Both ends are move-only and may be used from any thread (one at a time each).

#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/wait_until.hpp"
#include "platform/async/wait.hpp"

namespace platform::async::oneshot {

namespace detail {
template <class T>
struct State : async::detail::Waitable {
  // Guarded by mutex.
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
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

  // Sends the value; fails with kClosed, handing it back, when the receiver is
  // gone or a value was sent already.
  tl::expected<void, SendError<T>> send(T value) {
    if (!state_) return tl::unexpected(SendError<T>{WaitError::kClosed, std::move(value)});
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->value || state_->taken) {
      return tl::unexpected(SendError<T>{WaitError::kClosed, std::move(value)});
    }
    state_->value.emplace(std::move(value));
    state_->waiters.wake_all();
    return {};
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);  // released after the lock
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value; kClosed when the sender is gone without sending (or the value
  // was received already).
  tl::expected<T, WaitError> recv(const CancellationToken& token, Deadline deadline = {}) {
    if (!state_) return tl::unexpected(WaitError::kClosed);
    return async::detail::wait_until<tl::expected<T, WaitError>>(*state_, state_->waiters, token, deadline,
                                                                 [this] { return attempt(); });
  }

  tl::expected<T, TryRecvError> try_recv() {
    if (!state_) return tl::unexpected(TryRecvError::kClosed);
    std::lock_guard lock(state_->mutex);
    auto got = attempt();
    if (!got) return tl::unexpected(TryRecvError::kEmpty);
    if (!*got) return tl::unexpected(TryRecvError::kClosed);
    return std::move(**got);
  }

  WaitOp<tl::expected<T, WaitError>> recv_op() {
    auto state = state_;
    return WaitOp<tl::expected<T, WaitError>>(state, [state]() { return take(*state); });
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<tl::expected<T, WaitError>> attempt() { return take(*state_); }

  static std::optional<tl::expected<T, WaitError>> take(detail::State<T>& state) {
    if (state.value) {
      // Made in place: copying an expected holding T would copy its unused
      // error member too.
      std::optional<tl::expected<T, WaitError>> out(std::in_place, std::move(*state.value));
      state.value.reset();
      state.taken = true;
      return out;
    }
    if (!state.sender_alive || state.taken) return tl::expected<T, WaitError>(tl::unexpected(WaitError::kClosed));
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);  // released after the lock
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async::oneshot
