/*
 * The writer side of a reader-writer lock. One atomic word holds writer marks and a count of
 * readers, beside a semaphore with kMaxReaders permits. A writer adds its mark, takes all permits
 * and then drains the readers counted in the word. A failure at any step gives back what was
 * taken, and success returns the permit that unlock_write needs.
 */
#include "platform/async/rwlock.hpp"

#include "platform/async/detail/parker.hpp"
#include "platform/async/detail/wait_until.hpp"

namespace platform::async::detail {

tl::expected<Permit, WaitError> RwCore::write(const CancellationToken& token, Deadline deadline) {
  // Marked first, so readers from now on queue behind this writer.
  word_.fetch_add(kWriter, std::memory_order_relaxed);
  auto permit = permits_.acquire_many(kMaxReaders, token, deadline);
  if (!permit) {
    unmark_writer();
    return tl::unexpected(permit.error());
  }
  if (auto drained = drain(token, deadline); !drained) {
    permit->release();
    unmark_writer();
    return tl::unexpected(drained.error());
  }
  return std::move(*permit);
}

std::optional<Permit> RwCore::try_write() {
  word_.fetch_add(kWriter, std::memory_order_relaxed);
  auto permit = permits_.try_acquire_many(kMaxReaders);
  // Both must hold: all permits were free and no reader is counted. Otherwise everything is undone
  // without waiting.
  if (permit && (word_.load(std::memory_order_acquire) & kReaderMask) == 0) return std::move(*permit);
  if (permit) permit->release();
  unmark_writer();
  return std::nullopt;
}

void RwCore::unlock_write(Permit& permit) {
  permit.release();
  unmark_writer();
}

// With every permit held and this writer marked, no reader is counted in any
// more: waits for those already counted to leave.
tl::expected<void, WaitError> RwCore::drain(const CancellationToken& token, const Deadline& deadline) {
  if ((word_.load(std::memory_order_acquire) & kReaderMask) == 0) return {};
  Parker& parker = this_thread_parker();
  TokenWatch watch(token, parker);
  std::unique_lock lock(drain_mutex_);
  // One pointer is enough, since a drainer holds every permit. It is set before the word is read
  // again, so a reader that left too early to find it is noticed by the check in the loop.
  drainer_ = &parker;
  auto leave = [&](tl::expected<void, WaitError> outcome) {
    // Cleared with the mutex held, so wake_writer cannot reach the parker of a thread that has
    // moved on.
    drainer_ = nullptr;
    return outcome;
  };
  for (;;) {
    watch.arm();
    // Tested ahead of cancellation and timeout, so a writer whose readers have all left succeeds
    // even if its token was just cancelled.
    if ((word_.load(std::memory_order_acquire) & kReaderMask) == 0) return leave({});
    if (token.is_cancelled()) return leave(tl::unexpected(WaitError::kCancelled));
    if (deadline.passed()) return leave(tl::unexpected(WaitError::kTimedOut));
    // wake_writer needs this mutex, so it must be free while the thread is parked.
    lock.unlock();
    park(parker, deadline);
    lock.lock();
  }
}

void RwCore::wake_writer() {
  std::lock_guard lock(drain_mutex_);
  if (drainer_ != nullptr) drainer_->unpark();
}

}  // namespace platform::async::detail
