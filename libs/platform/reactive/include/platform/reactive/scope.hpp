#pragma once
// A scope owns what a component (or the root) made: signals, memos, effects,
// contexts, eval handles and tasks. Disposing of it releases them in reverse
// order of creation, cancels its token (so its tasks stop) and drops work its
// tasks posted that has not run yet. Child scopes belong to child components
// and go first.
//
// Tasks: `spawn(name, fn(TaskLink&))` runs `fn` on the runtime with a child of
// the scope's token. `link.post(fn)` and `link.call(fn)` run `fn` on the
// interface thread, as one batch, only while the scope lives.
//
// Interface thread only, except TaskLink (any thread).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/unique_function.hpp>
#include <platform/async/wait.hpp>
#include <platform/json/value.hpp>

#include "platform/reactive/signal.hpp"

namespace platform::reactive {

class Reactor;
class Scope;

namespace detail {
// Shared between a scope and the work it handed out; `alive` is read and
// written on the interface thread only.
struct ScopeLife {
  Scope* scope = nullptr;
  bool alive = true;
  async::CancellationToken token;
};

class EffectState final : public Observer {
 public:
  EffectState(Scope& scope, std::function<void()> fn);
  ~EffectState() override;
  void mark_dirty() override;
  void run();
  std::uint64_t order() const { return order_; }
  Scope& scope() const { return *scope_; }

 private:
  Scope* scope_;
  std::function<void()> fn_;
  std::uint64_t order_;
};

struct BoundaryState;
}  // namespace detail

// How an evaluated script ended.
struct EvalEnd {
  enum class Kind { kDone, kError, kClosed };
  Kind kind = Kind::kDone;
  std::string message;  // the page's error text, for kError
};

struct EvalCallbacks {
  // Each `vovi.send(v)` of the script.
  std::function<void(const json::Value&)> on_reply;
  // Once, when the script finished, failed, or the page went away (a reload).
  // Without it the page does not report a normal end.
  std::function<void(const EvalEnd&)> on_end;
};

// Keeps an eval's callbacks registered; dropping it forgets them (later
// messages for the eval are dropped). Move-only; must not outlive its reactor
// (scopes hold theirs, and the reactor disposes of its scopes first).
class EvalHandle {
 public:
  EvalHandle() = default;
  EvalHandle(Reactor& reactor, std::uint64_t id) : reactor_(&reactor), id_(id) {}
  EvalHandle(EvalHandle&& other) noexcept : reactor_(other.reactor_), id_(other.id_) { other.reactor_ = nullptr; }
  EvalHandle& operator=(EvalHandle&& other) noexcept;
  EvalHandle(const EvalHandle&) = delete;
  EvalHandle& operator=(const EvalHandle&) = delete;
  ~EvalHandle() { reset(); }

  void reset();
  std::uint64_t id() const { return id_; }

 private:
  Reactor* reactor_ = nullptr;
  std::uint64_t id_ = 0;
};

namespace detail {
// Between a task's `call` and the interface thread: the call's function runs
// only while the caller still waits, and an abandoning caller waits for a run
// already begun.
class CallGate {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    running_ = true;
    return true;
  }
  // Leaves the gate when it goes.
  struct Running {
    explicit Running(CallGate* entered) : gate(entered) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { gate->leave(); }
    CallGate* gate;
  };
  void leave() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    ended_.notify_all();
  }
  void abandon() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !running_; });
    abandoned_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  bool abandoned_ = false;
};
}  // namespace detail

// A task's way back to the interface thread. The MainThread must outlive the
// tasks (the reactor may not: posts check that the scope still lives).
class TaskLink {
 public:
  TaskLink(Reactor& reactor, std::shared_ptr<detail::ScopeLife> life, async::CancellationToken token);
  // For a task begun off the interface thread: the reactor is only named, never
  // read, since it may be gone by the time the task starts.
  TaskLink(Reactor* reactor, async::MainThread& main, std::shared_ptr<detail::ScopeLife> life,
           async::CancellationToken token);

  // Cancelled when the scope goes (or the runtime shuts down).
  const async::CancellationToken& token() const { return token_; }
  // The same link with a token also cancelled by `extra`.
  TaskLink narrowed(const async::CancellationToken& extra) const {
    TaskLink narrow = *this;
    narrow.token_ = async::child_of_both(token_, extra);
    return narrow;
  }

  // Runs `fn` on the interface thread as one batch, unless the scope has gone
  // by then (it is dropped unrun).
  void post(async::UniqueFunction<void()> fn) const;

  // Runs `fn` on the interface thread and waits for its result; kClosed when
  // the scope went first, kCancelled when the token was cancelled. Once the
  // call has returned `fn` never runs, so it may refer to the caller's frame
  // (a call cut short by its token waits for a `fn` already running).
  template <class F>
  auto call(F fn) const {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto [tx, rx] = async::oneshot::channel<Slot>();
    auto gate = std::make_shared<detail::CallGate>();
    post([fn = std::move(fn), tx = std::move(tx), gate]() mutable {
      if (!gate->enter()) return;
      const detail::CallGate::Running running{gate.get()};
      if constexpr (std::is_void_v<R>) {
        fn();
        (void)tx.send(std::monostate{});
      } else {
        (void)tx.send(fn());
      }
    });
    auto got = rx.recv(token_);
    if (!got) gate->abandon();
    if constexpr (std::is_void_v<R>) {
      return got ? tl::expected<void, async::WaitError>() : tl::expected<void, async::WaitError>(tl::unexpected(got.error()));
    } else {
      return got;
    }
  }

 private:
  Reactor* reactor_;
  async::MainThread* main_;
  std::shared_ptr<detail::ScopeLife> life_;
  async::CancellationToken token_;
};

class Scope {
 public:
  Scope(Reactor& reactor, Scope* parent);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  Reactor& reactor() const { return *reactor_; }
  Scope* parent() const { return parent_; }
  const async::CancellationToken& token() const { return life_->token; }
  bool disposed() const { return !life_->alive; }

  template <class T>
  Signal<T> signal(T initial) {
    auto state = std::make_shared<detail::SignalState<T>>(*reactor_, std::move(initial));
    owned_.push_back(state);
    return Signal<T>(std::move(state));
  }

  template <class F>
  auto memo(F fn) {
    using T = std::decay_t<std::invoke_result_t<F&>>;
    auto state = std::make_shared<detail::MemoState<T>>(*reactor_, std::function<T()>(std::move(fn)));
    owned_.push_back(state);
    return Memo<T>(std::move(state));
  }

  // Runs after the render of the current (or next) flush, then again after a
  // flush in which a value it read changed. Effects run in creation order.
  void effect(std::function<void()> fn);

  // Provides a context value to this scope and every scope below it.
  template <class T>
  T& provide(T value) {
    auto held = std::make_shared<T>(std::move(value));
    T& ref = *held;
    contexts_.emplace_back(std::type_index(typeid(T)), std::move(held));
    return ref;
  }
  // The nearest provided value of type T, here or in an ancestor; nullptr if none.
  template <class T>
  T* use() const {
    for (const Scope* s = this; s != nullptr; s = s->parent_) {
      for (auto it = s->contexts_.rbegin(); it != s->contexts_.rend(); ++it) {
        if (it->first == std::type_index(typeid(T))) return static_cast<T*>(it->second.get());
      }
    }
    return nullptr;
  }

  // Starts `fn(TaskLink&)` on the runtime, with a child of this scope's token.
  void spawn(std::string name, async::UniqueFunction<void(TaskLink&)> fn);
  // A link for work this scope hands out by other means (callbacks of other
  // components' tasks).
  TaskLink link() const;

  // Evaluates `script` in the page; the handle lives as long as this scope.
  void eval(std::string label, std::string script, EvalCallbacks callbacks);

  // Sends an error (from a render, effect, handler or continuation below this
  // scope) to the nearest error boundary, or logs it when there is none.
  void report_error(const std::string& message);

  // Keeps `thing` alive as long as this scope.
  void own(std::shared_ptr<void> thing) { owned_.push_back(std::move(thing)); }

  // Releases everything (idempotent); the destructor calls it.
  void dispose();

 private:
  friend struct detail::BoundaryState;
  Reactor* reactor_;
  Scope* parent_;
  std::shared_ptr<detail::ScopeLife> life_;
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> contexts_;
};

}  // namespace platform::reactive
