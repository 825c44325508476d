#pragma once
// Multi-producer, single-consumer queues: bounded (`channel`) and unbounded
// (`unbounded_channel`).
//
// - `send` waits while the queue holds `capacity` values; `try_send` does not.
// - The channel closes when every Sender is gone or the receiver calls
//   `close()`; values sent before that are still received, then recv says
//   kClosed.
// - When the Receiver is gone (or closed), a send fails with kClosed and hands
//   its value back.
//
//   auto [tx, rx] = mpsc::channel<Update>(4);
//   tx.send(update, token);
//   while (auto u = rx.recv(token)) apply(*u);
//
// An unbounded channel's `send` never waits: it queues the value, or drops it
// when the receiver is gone or closed (it says which). Its receiver is the
// same Receiver.
//
// Senders are copyable (each copy keeps the channel open); the Receiver is
// move-only. Each handle is used by one thread at a time; the channel itself
// is shared safely.

#include <cstddef>
#include <limits>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/wait_until.hpp"
#include "platform/async/wait.hpp"

namespace platform::async::mpsc {

namespace detail {
template <class T>
struct State : async::detail::Waitable {
  explicit State(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  const std::size_t capacity;
  // Guarded by mutex. `waiters` holds the receiver; `full_waiters` senders.
  std::deque<T> buffer;
  async::detail::WaitQueue full_waiters;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_closed = false;

  bool accepting() const { return receiver_alive && !receiver_closed; }
};
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class UnboundedSender;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value, waiting while the queue is full. Fails with kClosed,
  // kCancelled or kTimedOut and hands the value back.
  tl::expected<void, SendError<T>> send(T value, const CancellationToken& token, Deadline deadline = {}) {
    if (!state_) return tl::unexpected(SendError<T>{WaitError::kClosed, std::move(value)});
    auto& s = *state_;
    auto sent = async::detail::wait_until<tl::expected<void, WaitError>>(
        s, s.full_waiters, token, deadline, [&]() -> std::optional<tl::expected<void, WaitError>> {
          if (!s.accepting()) return tl::expected<void, WaitError>(tl::unexpected(WaitError::kClosed));
          if (s.buffer.size() >= s.capacity) return std::nullopt;
          s.buffer.push_back(std::move(value));
          s.waiters.wake_all();
          return tl::expected<void, WaitError>();
        });
    if (!sent) return tl::unexpected(SendError<T>{sent.error(), std::move(value)});
    return {};
  }

  // Queues the value when there is room now.
  tl::expected<void, TrySendError<T>> try_send(T value) {
    using Kind = typename TrySendError<T>::Kind;
    if (!state_) return tl::unexpected(TrySendError<T>{Kind::kClosed, std::move(value)});
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting()) return tl::unexpected(TrySendError<T>{Kind::kClosed, std::move(value)});
    if (state_->buffer.size() >= state_->capacity) {
      return tl::unexpected(TrySendError<T>{Kind::kFull, std::move(value)});
    }
    state_->buffer.push_back(std::move(value));
    state_->waiters.wake_all();
    return {};
  }

  // Whether sends fail now (the receiver is gone or closed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->accepting();
  }

  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);  // released after the lock
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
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

  // The next value, waiting while the queue is empty; kClosed once the
  // channel is closed and drained.
  tl::expected<T, WaitError> recv(const CancellationToken& token, Deadline deadline = {}) {
    if (!state_) return tl::unexpected(WaitError::kClosed);
    auto& s = *state_;
    return async::detail::wait_until<tl::expected<T, WaitError>>(s, s.waiters, token, deadline,
                                                                 [&s] { return take(s); });
  }

  tl::expected<T, TryRecvError> try_recv() {
    if (!state_) return tl::unexpected(TryRecvError::kClosed);
    std::lock_guard lock(state_->mutex);
    auto got = take(*state_);
    if (!got) return tl::unexpected(TryRecvError::kEmpty);
    if (!*got) return tl::unexpected(TryRecvError::kClosed);
    return std::move(**got);
  }

  WaitOp<tl::expected<T, WaitError>> recv_op() {
    auto state = state_;
    return WaitOp<tl::expected<T, WaitError>>(state, [state] { return take(*state); });
  }

  // Refuses further sends (waiting senders fail with kClosed); what is queued
  // can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    state_->full_waiters.wake_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  static std::optional<tl::expected<T, WaitError>> take(detail::State<T>& s) {
    if (!s.buffer.empty()) {
      tl::expected<T, WaitError> out(std::move(s.buffer.front()));
      s.buffer.pop_front();
      s.full_waiters.wake_one();
      return out;
    }
    if (s.senders == 0 || s.receiver_closed) return tl::expected<T, WaitError>(tl::unexpected(WaitError::kClosed));
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> unread;  // destroyed after the lock
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    unread.swap(state->buffer);
    state->full_waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// The sending side of an unbounded channel.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) *this = UnboundedSender(other);
    return *this;
  }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // Queues the value without waiting. When the receiver is gone or closed the
  // value is dropped and this returns false.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->accepting()) {
      lock.unlock();  // the value is destroyed outside the lock
      return false;
    }
    state_->buffer.push_back(std::move(value));
    state_->waiters.wake_all();
    return true;
  }

  // Whether sends are dropped now (the receiver is gone or closed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->accepting();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel that holds any number of values.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async::mpsc
