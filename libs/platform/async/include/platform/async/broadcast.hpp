#pragma once
// A bounded channel where every receiver gets every value. Sending never
// waits: the channel keeps the last `capacity` values, and a receiver that
// fell further behind is told how many it missed (RecvError::kLagged with
// `missed`) and continues from the oldest value still kept.
//
//   auto [tx, rx] = broadcast::channel<Event>(4096);
//   auto other = tx.subscribe();          // sees values sent from now on
//   tx.send(event);
//   auto got = rx.recv(token);            // a value, kLagged, kClosed, ...
//
// Values are copied to each receiver. Senders are copyable; the channel
// closes for receivers (after what they have not read) when every sender is
// gone. Receivers are move-only. Each handle is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/wait_until.hpp"
#include "platform/async/wait.hpp"

namespace platform::async::broadcast {

struct RecvError {
  enum class Kind { kLagged, kEmpty, kClosed, kCancelled, kTimedOut };

  RecvError(Kind k, std::uint64_t m = 0) : kind(k), missed(m) {}  // NOLINT(google-explicit-constructor)
  RecvError(WaitError e)  // NOLINT(google-explicit-constructor): any wait's end is a receive's end
      : kind(e == WaitError::kClosed ? Kind::kClosed : e == WaitError::kCancelled ? Kind::kCancelled : Kind::kTimedOut) {}

  Kind kind;
  std::uint64_t missed = 0;  // for kLagged

  std::string message() const;
  bool operator==(const RecvError&) const = default;
};

namespace detail {
template <class T>
struct State : async::detail::Waitable {
  explicit State(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  const std::size_t capacity;
  // Guarded by mutex. The value with sequence number s sits in ring[s % capacity].
  // The ring grows with the values sent, up to `capacity`: a large channel that
  // carries few values takes little memory.
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;

  std::uint64_t oldest() const { return next > capacity ? next - capacity : 0; }
};
}  // namespace detail

template <class T>
class Receiver;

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

  // Sends to every receiver; returns how many there are. With no receiver the
  // value is not kept and comes back (kClosed).
  tl::expected<std::size_t, SendError<T>> send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return tl::unexpected(SendError<T>{WaitError::kClosed, std::move(value)});
    if (s.ring.size() < s.capacity) {
      s.ring.emplace_back(std::move(value));  // index s.next: every slot below it is taken
    } else {
      auto& slot = s.ring[s.next % s.capacity];
      overwritten.swap(slot);
      slot.emplace(std::move(value));
    }
    ++s.next;
    s.waiters.wake_all();
    return s.receivers;
  }

  // A receiver of the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), position_(other.position_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      position_ = other.position_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; kLagged (with how many were missed) once when values were
  // overwritten before this receiver read them, then the oldest kept value.
  tl::expected<T, RecvError> recv(const CancellationToken& token, Deadline deadline = {}) {
    auto& s = *state_;
    return async::detail::wait_until<tl::expected<T, RecvError>>(s, s.waiters, token, deadline,
                                                                 [this] { return take(); });
  }

  tl::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto got = take()) return std::move(*got);
    return tl::unexpected(RecvError(RecvError::Kind::kEmpty));
  }

  // recv() for `select`; the op refers to this receiver, which must outlive it.
  WaitOp<tl::expected<T, RecvError>> recv_op() {
    return WaitOp<tl::expected<T, RecvError>>(state_, [this] { return take(); });
  }

  // A new receiver of the values sent from now on.
  Receiver resubscribe() const { return Receiver(state_); }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    position_ = state_->next;
  }

  // Called with the state's mutex held.
  std::optional<tl::expected<T, RecvError>> take() {
    auto& s = *state_;
    if (position_ < s.oldest()) {
      std::uint64_t missed = s.oldest() - position_;
      position_ = s.oldest();
      return tl::expected<T, RecvError>(tl::unexpected(RecvError(RecvError::Kind::kLagged, missed)));
    }
    if (position_ < s.next) {
      tl::expected<T, RecvError> out(*s.ring[position_ % s.capacity]);
      ++position_;
      return out;
    }
    if (s.senders == 0) return tl::expected<T, RecvError>(tl::unexpected(RecvError(RecvError::Kind::kClosed)));
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t position_ = 0;
};

// A channel that keeps the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace platform::async::broadcast
