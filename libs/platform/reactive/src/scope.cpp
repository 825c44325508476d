/*
 * Ties effects, script evaluations and background tasks to the scope that started them, so that
 * they end with it. A scope keeps its effects and evaluation handles in an owned list and shares a
 * small life record with its tasks, which may outlast it. Work posted back from a task checks that
 * record on the main thread before it touches the scope or the reactor. Errors climb from the
 * scope where they arose through its parents to the first boundary that accepts them, or end in
 * the log. Disposal marks the record dead first, then cancels the token, then lets go of what is
 * owned.
 */
#include "platform/reactive/scope.hpp"

#include <exception>

#include "impl.hpp"

namespace platform::reactive {

namespace detail {

// A new effect queues itself, so its first run comes from a flush like the later ones. The order
// number taken here is its key in the dirty queue.
EffectState::EffectState(Scope& scope, std::function<void()> fn)
    : scope_(&scope), fn_(std::move(fn)), order_(next_order(scope.reactor())) {
  mark_dirty();
}

// The queue holds a raw pointer, so a dirty effect that dies before the flush has to take its
// entry out. This reads the scope, which must therefore still exist.
EffectState::~EffectState() { scope_->reactor().impl().dirty_effects.erase(order_); }

void EffectState::mark_dirty() {
  auto& impl = scope_->reactor().impl();
  impl.dirty_effects.emplace(order_, this);
}

// Signals read while the function runs are linked to this effect through the tracking scope. An
// exception is reported to the scope and does not leave this call.
void EffectState::run() {
  TrackingScope tracking(scope_->reactor(), this);
  try {
    fn_();
  } catch (const std::exception& e) {
    scope_->report_error(e.what());
  } catch (...) {
    scope_->report_error("unknown exception");
  }
}

}  // namespace detail

// What this handle held is forgotten before it takes over the other's id. The other is left
// without a reactor, so its own reset does nothing and the id is forgotten once. Without the self
// check, the reset would forget the very evaluation to be kept.
EvalHandle& EvalHandle::operator=(EvalHandle&& other) noexcept {
  if (this != &other) {
    reset();
    reactor_ = std::exchange(other.reactor_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void EvalHandle::reset() {
  if (reactor_ == nullptr) return;
  std::exchange(reactor_, nullptr)->impl().forget_eval(id_);
}

TaskLink::TaskLink(Reactor& reactor, std::shared_ptr<detail::ScopeLife> life, async::CancellationToken token)
    : reactor_(&reactor), main_(&reactor.main()), life_(std::move(life)), token_(std::move(token)) {}

// Takes the main thread separately, so that building the link on a worker does not read the
// reactor.
TaskLink::TaskLink(Reactor* reactor, async::MainThread& main, std::shared_ptr<detail::ScopeLife> life,
                   async::CancellationToken token)
    : reactor_(reactor), main_(&main), life_(std::move(life)), token_(std::move(token)) {}

// May be called from a task's thread. The closure carries the life record and a bare reactor
// pointer, and the pointer is used only after the alive check. The function runs inside a batch,
// and what it throws goes to the scope's boundaries.
void TaskLink::post(async::UniqueFunction<void()> fn) const {
  Reactor* reactor = reactor_;
  main_->post([reactor, life = life_, fn = std::move(fn)]() mutable {
    if (!life->alive) return;  // the scope went: dropped unrun
    reactor->batch([&] {
      try {
        fn();
      } catch (const std::exception& e) {
        life->scope->report_error(e.what());
      } catch (...) {
        life->scope->report_error("unknown exception");
      }
    });
  });
}

Scope::Scope(Reactor& reactor, Scope* parent)
    : reactor_(&reactor), parent_(parent), life_(std::make_shared<detail::ScopeLife>()) {
  life_->scope = this;
  // A child of the parent's token, so cancelling the parent reaches this scope's tasks too. A root
  // scope starts a token of its own.
  life_->token = parent != nullptr ? parent->token().child() : async::CancellationToken();
}

Scope::~Scope() { dispose(); }

void Scope::effect(std::function<void()> fn) {
  owned_.push_back(std::make_shared<detail::EffectState>(*this, std::move(fn)));
  reactor_->impl().request_flush();
}

namespace {

// A task's function, let go on the interface thread wherever the task ends:
// what it captured (signals, interface handles) may be touched there alone,
// and dropping the last hold of a signal touches its observers.
class InterfaceThreadTask {
 public:
  InterfaceThreadTask(async::MainThread& main, async::UniqueFunction<void(TaskLink&)> fn)
      : main_(&main), fn_(std::move(fn)) {}
  InterfaceThreadTask(InterfaceThreadTask&&) noexcept = default;
  // Assigning would drop the old function right here, on whatever thread this is.
  InterfaceThreadTask& operator=(InterfaceThreadTask&&) = delete;
  ~InterfaceThreadTask() {
    // Emptying the function inside the posted call releases its captures on the main thread. On
    // that thread already, the member is simply destroyed.
    if (fn_ && !main_->is_current()) main_->post([fn = std::move(fn_)]() mutable { fn = {}; });
  }
  void operator()(TaskLink& link) { fn_(link); }

 private:
  async::MainThread* main_;
  async::UniqueFunction<void(TaskLink&)> fn_;
};

}  // namespace

void Scope::spawn(std::string name, async::UniqueFunction<void(TaskLink&)> fn) {
  // The task may start after the reactor is gone, so it reads nothing of it.
  Reactor* reactor = reactor_;
  async::MainThread* main = &reactor_->main();
  (void)reactor_->runtime().spawn(
      std::move(name), life_->token,
      [reactor, main, life = life_, task = InterfaceThreadTask(*main, std::move(fn))](
          const async::CancellationToken& token) mutable {
        TaskLink link(reactor, *main, life, token);
        task(link);
      });
}

TaskLink Scope::link() const { return TaskLink(*reactor_, life_, life_->token); }

void Scope::eval(std::string label, std::string script, EvalCallbacks callbacks) {
  auto handle = std::make_shared<EvalHandle>(reactor_->eval(std::move(label), std::move(script), std::move(callbacks), this));
  owned_.push_back(std::move(handle));
}

// Looks through the contexts of each scope from newest to oldest, then goes on to the parent. A
// boundary that does not accept is passed over, and the first that accepts ends the search.
void Scope::report_error(const std::string& message) {
  for (Scope* s = this; s != nullptr; s = s->parent_) {
    for (auto it = s->contexts_.rbegin(); it != s->contexts_.rend(); ++it) {
      // Contexts are stored with their type erased, so this check is what makes the cast below
      // valid.
      if (it->first != std::type_index(typeid(detail::BoundaryState))) continue;
      auto* boundary = static_cast<detail::BoundaryState*>(it->second.get());
      if (!boundary->accepts()) continue;
      boundary->errors.update([&](std::vector<std::string>& errors) { errors.push_back(message); });
      return;
    }
  }
  reactor_->impl().log.error("Unhandled error in the interface", {{"error", message}});
}

// A second call returns at once, so the destructor may follow an explicit dispose.
void Scope::dispose() {
  if (!life_->alive) return;
  // Cleared before anything is released, so that posts already waiting on the main thread are
  // dropped.
  life_->alive = false;
  life_->token.cancel();
  while (!owned_.empty()) {
    // Moved out and popped before it is released, so a destructor that looks at the list finds it
    // in order. Newest go first, and contexts outlast what is owned.
    auto last = std::move(owned_.back());
    owned_.pop_back();
    last.reset();
  }
  while (!contexts_.empty()) contexts_.pop_back();
}

// The provided state and the clear callback hold handles to the same signal: report_error fills
// it, clear_ empties it, and render reads it.
ErrorBoundary::ErrorBoundary(Scope& scope) : errors_(scope.signal(std::vector<std::string>{})) {
  scope.provide(detail::BoundaryState{errors_});
  auto errors = errors_;
  clear_ = Callback<void()>([errors] { errors.set({}); });
}

VNode ErrorBoundary::render(const BoundaryProps& props) {
  // Keyed by generation, so that clearing the errors remounts the child afresh.
  const auto& errors = errors_.get();
  if (errors.empty()) return fragment({props.child}, "child-" + std::to_string(generation_));
  // Raised while the fallback shows, so the next child gets a key it never had: "child-0", then
  // "fallback", then "child-1". A second error meanwhile skips a number, which does no harm.
  ++generation_;
  return fragment({props.fallback ? props.fallback(errors, clear_) : VNode()}, "fallback");
}

}  // namespace platform::reactive
