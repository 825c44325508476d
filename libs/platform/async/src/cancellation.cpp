#include "platform/async/cancellation.hpp"

#include <algorithm>
#include <mutex>

#include "platform/async/detail/wait_until.hpp"

namespace platform::async {
namespace detail {

void TokenState::cancel() {
  if (!cancellable) return;
  std::vector<std::shared_ptr<TokenState>> to_cancel;
  {
    std::unique_lock lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    waiters.wake_all();
    // Callbacks run one at a time outside the lock, so that they may take
    // other locks; unregistering waits for a running one.
    while (!callbacks.empty()) {
      Callback callback = std::move(callbacks.front());
      callbacks.erase(callbacks.begin());
      running_callback = callback.id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      callback.fn();
      callback.fn = {};
      lock.lock();
      running_callback = 0;
      callback_done.notify_all();
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) to_cancel.push_back(std::move(child));
    }
    children.clear();
  }
  for (auto& child : to_cancel) child->cancel();
}

void TokenState::adopt(const std::shared_ptr<TokenState>& child) {
  {
    std::lock_guard lock(mutex);
    if (!cancelled.load(std::memory_order_relaxed)) {
      // Gone children are swept only when the list is full, and when a sweep
      // frees less than half, the list doubles first: a parent adopting
      // thousands of children (one per mounted component) stays linear.
      if (children.size() == children.capacity()) {
        std::erase_if(children, [](const std::weak_ptr<TokenState>& w) { return w.expired(); });
        if (children.size() * 2 > children.capacity()) children.reserve(children.capacity() * 2);
      }
      children.push_back(child);
      return;
    }
  }
  child->cancel();
}

}  // namespace detail

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelCallback::reset() {
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  auto& list = state->callbacks;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.id == id_; });
  if (found != list.end()) {
    auto unused = std::move(found->fn);
    list.erase(found);
    lock.unlock();  // the callback's captures die outside the lock
    return;
  }
  // Running now on another thread: wait until it is done, so that what it
  // refers to may go once this returns. From inside the callback, do not wait.
  if (state->running_callback == id_ && state->running_thread != std::this_thread::get_id()) {
    state->callback_done.wait(lock, [&] { return state->running_callback != id_; });
  }
}

CancelOnDrop& CancelOnDrop::operator=(CancelOnDrop&& other) noexcept {
  if (this != &other) {
    if (state_) state_->cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelOnDrop::~CancelOnDrop() {
  if (state_) state_->cancel();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::none() {
  static const std::shared_ptr<detail::TokenState> never = [] {
    auto state = std::make_shared<detail::TokenState>();
    state->cancellable = false;
    return state;
  }();
  return CancellationToken(never);
}

CancellationToken CancellationToken::child() const {
  CancellationToken made;
  state_->adopt(made.state_);
  return made;
}

CancellationToken child_of_both(const CancellationToken& a, const CancellationToken& b) {
  CancellationToken made;
  a.state_->adopt(made.state_);
  b.state_->adopt(made.state_);
  return made;
}

tl::expected<void, WaitError> CancellationToken::cancelled(Deadline deadline) const {
  auto& s = *state_;
  auto ended = detail::wait_until<tl::expected<void, WaitError>>(
      s, s.waiters, CancellationToken::none(), deadline, [&s]() -> std::optional<tl::expected<void, WaitError>> {
        if (s.cancelled.load(std::memory_order_relaxed)) return tl::expected<void, WaitError>();
        return std::nullopt;
      });
  return ended;
}

WaitOp<tl::expected<void, WaitError>> CancellationToken::cancelled_op() const {
  auto state = state_;
  return WaitOp<tl::expected<void, WaitError>>(state, [state]() -> std::optional<tl::expected<void, WaitError>> {
    if (state->cancelled.load(std::memory_order_relaxed)) return tl::expected<void, WaitError>();
    return std::nullopt;
  });
}

CancelCallback CancellationToken::on_cancel(UniqueFunction<void()> fn) const {
  if (!state_->cancellable) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      std::uint64_t id = state_->next_callback_id++;
      state_->callbacks.push_back({id, std::move(fn)});
      return CancelCallback(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace platform::async
