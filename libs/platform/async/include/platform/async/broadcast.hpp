#pragma once
// A bounded channel where every receiver gets every value. Sending never
// waits: the channel keeps the last `capacity` values, and a receiver that
// fell further behind is told how many it missed (RecvError::kLagged with
// `missed`) and continues from the oldest value still kept. A value is let go
// as soon as every receiver it was sent to has read it (or gone), so a large
// channel whose receivers keep up holds next to nothing.
//
//   auto [tx, rx] = broadcast::channel<Event>(4096);
//   auto other = tx.subscribe();          // sees values sent from now on
//   tx.send(event);
//   auto got = rx.recv(token);            // a value, kLagged, kClosed, ...
//
// Values are copied to each receiver. Senders are copyable; the channel
// closes for receivers (after what they have not read) when every sender is
// gone. Receivers are move-only. Each handle is used by one thread at a time.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// One place of the ring. A sender and a receiver of the same slot meet on its
// own mutex, not on the channel's.
template <class T>
struct Slot {
  std::mutex mutex;
  // Guarded by mutex: the value with sequence number `seq`, and how many of
  // the receivers it was sent to have still to read it.
  std::uint64_t seq = 0;
  std::optional<T> value;
  std::size_t unread = 0;
};

template <class T>
struct State : async::detail::Waitable {
  static constexpr std::size_t kBlock = 64;  // slots made at a time

  explicit State(std::size_t cap)
      : capacity(cap < 1 ? 1 : cap), blocks(capacity / kBlock + (capacity % kBlock != 0 ? 1 : 0)) {}
  const std::size_t capacity;
  // The value with sequence number s sits in slot s % capacity. A block of
  // slots is made by the first send that reaches it (with mutex held, before
  // `next` counts that send), so a large channel that carries few values takes
  // little memory. The table is never resized: once `next` says a slot was
  // written, a receiver may find it here without the channel's mutex.
  std::vector<std::unique_ptr<Slot<T>[]>> blocks;
  // Sequence number of the next value sent. Stored with mutex held, after the
  // value is in its slot; receivers load it without the mutex to take values
  // already sent, so a busy sender does not hold them off. On its own cache
  // line: every send writes it, every receive reads it.
  alignas(64) std::atomic<std::uint64_t> next{0};
  // Guarded by mutex.
  std::size_t senders = 1;
  std::size_t receivers = 0;
  // How many times every waiter was woken and taken out of `waiters`. Changed
  // with mutex held, once the parkers are unparked: a woken receiver that sees
  // it changed knows it is out of the queue and that no send touches its
  // parker any more, so it may read on (and its thread end) without taking
  // the mutex.
  std::atomic<std::uint64_t> wake_rounds{0};

  // Called with mutex held.
  void wake_receivers() {
    if (waiters.empty()) return;
    waiters.wake_all();
    wake_rounds.fetch_add(1, std::memory_order_release);
  }

  // Precondition: the block is made (a value with this slot was sent).
  Slot<T>& slot(std::uint64_t seq) {
    const std::size_t index = static_cast<std::size_t>(seq % capacity);
    return blocks[index / kBlock][index % kBlock];
  }
  // Called with mutex held, by a sender.
  Slot<T>& slot_to_write(std::uint64_t seq) {
    const std::size_t index = static_cast<std::size_t>(seq % capacity);
    auto& block = blocks[index / kBlock];
    if (!block) block = std::make_unique<Slot<T>[]>(std::min(kBlock, capacity - index / kBlock * kBlock));
    return block[index % kBlock];
  }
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
    std::optional<T> overwritten;  // destroyed after the locks
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return tl::unexpected(SendError<T>{WaitError::kClosed, std::move(value)});
    const std::uint64_t seq = s.next.load(std::memory_order_relaxed);
    auto& slot = s.slot_to_write(seq);
    {
      std::lock_guard slot_lock(slot.mutex);
      overwritten.swap(slot.value);
      slot.value.emplace(std::move(value));
      slot.seq = seq;
      slot.unread = s.receivers;
    }
    s.next.store(seq + 1, std::memory_order_release);
    s.wake_receivers();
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
    if (--state->senders == 0) state->wake_receivers();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_), seen_next_(other.seen_next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      position_ = other.position_;
      seen_next_ = other.seen_next_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; kLagged (with how many were missed) once when values were
  // overwritten before this receiver read them, then the oldest kept value.
  tl::expected<T, RecvError> recv(const CancellationToken& token, Deadline deadline = {}) {
    using Result = tl::expected<T, RecvError>;
    // A value already sent is taken without the channel's mutex, which a busy
    // sender holds most of the time; waiting and closing go through it.
    if (token.is_cancelled()) return Result(tl::unexpected(RecvError(RecvError::Kind::kCancelled)));
    if (auto got = take_sent()) return std::move(*got);
    auto& s = *state_;
    async::detail::Parker& parker = async::detail::this_thread_parker();
    async::detail::TokenWatch watch(token, parker);
    std::unique_lock lock(s.mutex);
    auto leave = [&](WaitError why) {
      s.waiters.remove(&parker);
      s.waiters.wake_one();
      return Result(tl::unexpected(RecvError(why)));
    };
    for (;;) {
      s.waiters.add(&parker);
      watch.arm();
      if (token.is_cancelled()) return leave(WaitError::kCancelled);
      if (auto got = take()) {
        s.waiters.remove(&parker);
        return std::move(*got);
      }
      if (deadline.passed()) return leave(WaitError::kTimedOut);
      const std::uint64_t round = s.wake_rounds.load(std::memory_order_relaxed);
      lock.unlock();
      async::detail::park(parker, deadline);
      // Woken by a send, which took every waiter out of the queue: read what
      // it sent without the mutex. Any other wake-up re-checks under it.
      if (s.wake_rounds.load(std::memory_order_acquire) != round && !token.is_cancelled()) {
        if (auto got = take_sent()) return std::move(*got);
      }
      lock.lock();
    }
  }

  tl::expected<T, RecvError> try_recv() {
    if (auto got = take_sent()) return std::move(*got);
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
    position_ = state_->next.load(std::memory_order_relaxed);
    seen_next_ = position_;
  }

  // The next value or kLagged, when there is one; nothing when this receiver
  // has read everything sent so far. Takes the slot's mutex, not the
  // channel's (which the caller may hold).
  std::optional<tl::expected<T, RecvError>> take_sent() {
    auto& s = *state_;
    // `next` is loaded again only once this receiver has caught up with what
    // it last saw: a receiver that is behind reads its slots and no line the
    // sender writes at every send. An overwritten slot shows any lag.
    if (position_ >= seen_next_) {
      seen_next_ = s.next.load(std::memory_order_acquire);
      if (position_ >= seen_next_) return std::nullopt;
      if (seen_next_ - position_ > s.capacity) return lagged(seen_next_ - s.capacity);
    }
    auto& slot = s.slot(position_);
    std::unique_lock slot_lock(slot.mutex);
    if (slot.seq == position_) {
      ++position_;
      // The last reader takes the value out instead of leaving it in the ring.
      if (--slot.unread == 0) return tl::expected<T, RecvError>(*std::exchange(slot.value, std::nullopt));
      return tl::expected<T, RecvError>(*slot.value);
    }
    // Overwritten since `next` was loaded: the slot holds a later value (by a
    // multiple of the capacity), which may not be counted in `next` yet.
    const std::uint64_t newest = slot.seq;
    slot_lock.unlock();
    return lagged(std::max(newest + 1, s.next.load(std::memory_order_acquire)) - s.capacity);
  }

  // Moves on to `oldest`, the oldest value kept, and says how many were missed.
  tl::expected<T, RecvError> lagged(std::uint64_t oldest) {
    const std::uint64_t missed = oldest - position_;
    position_ = oldest;
    return tl::unexpected(RecvError(RecvError::Kind::kLagged, missed));
  }

  // Called with the state's mutex held, so that no send comes in between:
  // nothing sent and no sender left is the end.
  std::optional<tl::expected<T, RecvError>> take() {
    if (auto got = take_sent()) return got;
    if (state_->senders == 0) return tl::expected<T, RecvError>(tl::unexpected(RecvError(RecvError::Kind::kClosed)));
    return std::nullopt;
  }

  // Counts this receiver out of the values it has not read, letting go of
  // those no other receiver still needs (destroyed after the locks).
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::vector<T> released;
    std::lock_guard lock(state->mutex);
    --state->receivers;
    const std::uint64_t next = state->next.load(std::memory_order_relaxed);
    const std::uint64_t from = next - position_ > state->capacity ? next - state->capacity : position_;
    for (std::uint64_t seq = from; seq < next; ++seq) {
      auto& slot = state->slot(seq);
      std::lock_guard slot_lock(slot.mutex);
      if (slot.seq != seq || !slot.value) continue;
      if (--slot.unread == 0) released.push_back(*std::exchange(slot.value, std::nullopt));
    }
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t position_ = 0;
  std::uint64_t seen_next_ = 0;  // `next` as this receiver last loaded it; never above the real one
};

// A channel that keeps the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace platform::async::broadcast
