#pragma once
// Values that belong to the task running on a thread (the request-admission
// gate, the current operation scope). A `TaskLocal<T>` is a key, declared
// once with static storage; `scope` installs a value for the duration of a
// call on this thread:
//
//   inline const TaskLocal<std::shared_ptr<Gate>> kCurrentGate;
//   kCurrentGate.scope(gate, [&] { generate(); });   // generate() sees it
//   if (const auto* gate = kCurrentGate.get()) ...
//
// A new task, and every blocking job, starts with an empty context. Work that
// should see the values is handed them explicitly:
//
//   runtime.spawn_blocking(TaskContext::current().bind([] { ... }));
//
// A context is an immutable, cheap-to-copy set of values; a thread's current
// context is its own, so this needs no locking.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::async {

template <class T>
class TaskLocal;

class TaskContext {
 public:
  // The empty context.
  TaskContext() = default;

  // The calling thread's current context.
  static TaskContext current();

  // The value for `key` in this context, or nullptr.
  template <class T>
  const T* get(const TaskLocal<T>& key) const {
    const void* found = find(&key);
    return static_cast<const T*>(found);
  }

  // This context with `key` set to `value`.
  template <class T>
  TaskContext with(const TaskLocal<T>& key, T value) const {
    return with_erased(&key, std::make_shared<const T>(std::move(value)));
  }

  // Runs `fn()` with this context as the calling thread's current one; the
  // previous context is back afterwards (also when fn throws).
  template <class F>
  decltype(auto) run(F&& fn) const {
    Installed installed(*this);
    return std::forward<F>(fn)();
  }

  // Wraps `fn` so that it runs inside this context wherever it is called.
  template <class F>
  auto bind(F fn) const {
    // The constraint trails the parameter list: clang rejects a requires-clause
    // between a lambda's template parameters and its parameter list here.
    return [context = *this, fn = std::move(fn)]<class... Args>(Args&&... args) mutable
           -> decltype(auto)
             requires std::is_invocable_v<F&, Args...>
    {
      Installed installed(context);
      return fn(std::forward<Args>(args)...);
    };
  }

  bool empty() const { return !values_ || values_->empty(); }

 private:
  struct Entry {
    const void* key;
    std::shared_ptr<const void> value;
  };
  using Values = std::vector<Entry>;

  // Makes a context current on this thread for its lifetime.
  class Installed {
   public:
    explicit Installed(const TaskContext& context);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    std::shared_ptr<const Values> previous_;
  };

  explicit TaskContext(std::shared_ptr<const Values> values) : values_(std::move(values)) {}
  const void* find(const void* key) const;
  TaskContext with_erased(const void* key, std::shared_ptr<const void> value) const;

  std::shared_ptr<const Values> values_;
};

template <class T>
class TaskLocal {
 public:
  constexpr TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value in the calling thread's current context, or nullptr. The
  // pointer stays valid while that context is installed.
  const T* get() const { return TaskContext::current().get(*this); }

  // Runs `fn()` with `value` installed for this key on the calling thread.
  template <class F>
  decltype(auto) scope(T value, F&& fn) const {
    return TaskContext::current().with(*this, std::move(value)).run(std::forward<F>(fn));
  }

 private:
  [[maybe_unused]] char unique_ = 0;  // gives every key its own address
};

}  // namespace platform::async
