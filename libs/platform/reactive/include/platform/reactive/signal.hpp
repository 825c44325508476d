#pragma once
// Signals and memos. Handles are cheap to copy and share one state; the scope
// that made a signal keeps it alive at least as long as itself.
//
//   Signal<int> count = scope.signal(0);
//   count.get();               // tracked: the running render/effect/memo re-runs on change
//   count.peek();              // untracked
//   count.set(1);              // skipped when equal to the current value
//   count.update([](int& v) { ++v; });   // always notifies
//   Memo<bool> big = scope.memo([=] { return count.get() > 10; });  // lazy; notifies on change only
//
// Interface thread only (tasks reach it through TaskLink::post).

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/reactive/detail/graph.hpp"

namespace platform::reactive {

namespace detail {
template <class T>
struct SignalState final : Source {
  SignalState(Reactor& r, T v) : Source(r), value(std::move(v)) {}
  T value;
  std::uint64_t revision = 0;
};

class MemoBase : public Source, public Observer {
 public:
  explicit MemoBase(Reactor& r);
  ~MemoBase() override;
  void mark_dirty() override;
  // Recomputes when stale; notifies subscribers when the value changed.
  virtual void refresh() = 0;
  std::uint64_t order() const { return order_; }

 protected:
  bool stale_ = true;

 private:
  std::uint64_t order_;
};

template <class T>
class MemoState final : public MemoBase {
 public:
  MemoState(Reactor& r, std::function<T()> fn) : MemoBase(r), fn_(std::move(fn)) {}
  const T& value() {
    refresh();
    track();
    return *value_;
  }
  const T& peek() {
    refresh();
    return *value_;
  }
  void refresh() override {
    if (!stale_) return;
    stale_ = false;
    std::optional<T> next;
    {
      TrackingScope tracking(reactor(), this);
      next.emplace(fn_());
    }
    if (value_ && *value_ == *next) return;
    const bool had = value_.has_value();
    value_ = std::move(next);
    if (had) notify();
  }

 private:
  std::function<T()> fn_;
  std::optional<T> value_;
};
}  // namespace detail

template <class T>
class Signal {
 public:
  Signal() = default;
  explicit Signal(std::shared_ptr<detail::SignalState<T>> state) : state_(std::move(state)) {}

  // Tracked read.
  const T& get() const {
    state_->track();
    return state_->value;
  }
  // Tracked read through `fn(const T&)`, without a copy.
  template <class F>
  decltype(auto) with(F&& fn) const {
    state_->track();
    return std::forward<F>(fn)(state_->value);
  }
  // Untracked read.
  const T& peek() const { return state_->value; }
  // The number of writes so far (a skipped `set` is none), the one in
  // progress included: read inside an `update`, it names that write, so a
  // caller can tell later whether anything else was written since.
  std::uint64_t revision() const { return state_->revision; }

  // Writes and notifies, unless the value is equal to the current one.
  void set(T value) const {
    if constexpr (std::equality_comparable<T>) {
      if (state_->value == value) return;
    }
    ++state_->revision;
    state_->value = std::move(value);
    state_->notify();
  }
  // Changes the value in place and always notifies.
  template <class F>
  void update(F&& fn) const {
    ++state_->revision;
    std::forward<F>(fn)(state_->value);
    state_->notify();
  }

  explicit operator bool() const { return state_ != nullptr; }
  // Whether two handles are the same signal.
  bool operator==(const Signal& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::SignalState<T>> state_;
};

template <class T>
class Memo {
 public:
  Memo() = default;
  explicit Memo(std::shared_ptr<detail::MemoState<T>> state) : state_(std::move(state)) {}

  const T& get() const { return state_->value(); }
  const T& peek() const { return state_->peek(); }
  bool operator==(const Memo& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::MemoState<T>> state_;
};

}  // namespace platform::reactive
