#pragma once
// An async value owned by a scope. `source()` is read tracked; whenever it
// changes (and on creation) the body runs as a task of the scope with that
// source value, and the state goes Loading, then Ready or Failed. `restart()`
// runs the body again with the last source value. A run superseded by a newer
// one is cancelled and its result dropped.
//
//   auto count = make_resource<std::string, int>(scope, "count files",
//       [=] { return folder.get(); },
//       [](const std::string& f, TaskLink& link) -> tl::expected<int, std::string> { ... });
//   count.get().status == ResourceStatus::kReady
//
// Interface thread only; the body runs on the runtime.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "platform/reactive/scope.hpp"

namespace platform::reactive {

enum class ResourceStatus { kLoading, kReady, kFailed };

template <class T>
struct ResourceState {
  ResourceStatus status = ResourceStatus::kLoading;
  std::optional<T> value;  // the last ready value (kept while reloading)
  std::string error;       // for kFailed
};

template <class T>
class Resource {
 public:
  Resource() = default;
  const ResourceState<T>& get() const { return core_->state.get(); }
  const ResourceState<T>& peek() const { return core_->state.peek(); }
  void restart() const { core_->start(); }

  struct CoreBase {
    Signal<ResourceState<T>> state;
    virtual ~CoreBase() = default;
    virtual void start() = 0;
  };
  explicit Resource(std::shared_ptr<CoreBase> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<CoreBase> core_;
};

template <class S, class T>
Resource<T> make_resource(Scope& scope, std::string name, std::function<S()> source,
                          std::function<tl::expected<T, std::string>(const S&, TaskLink&)> body) {
  struct Core final : Resource<T>::CoreBase, std::enable_shared_from_this<Core> {
    Scope* scope = nullptr;
    std::string name;
    std::function<S()> source;
    std::function<tl::expected<T, std::string>(const S&, TaskLink&)> body;
    std::optional<S> last;
    std::uint64_t generation = 0;
    std::optional<async::CancellationToken> run;

    void start() override {
      if (!last) return;
      const std::uint64_t gen = ++generation;
      if (run) run->cancel();
      run = scope->token().child();
      this->state.update([](ResourceState<T>& s) {
        s.status = ResourceStatus::kLoading;
        s.error.clear();
      });
      std::weak_ptr<Core> weak = this->weak_from_this();
      auto run_token = *run;
      scope->spawn(name, [weak, gen, run_token, input = *last, body = body](TaskLink& link) mutable {
        TaskLink scoped = link.narrowed(run_token);
        if (run_token.is_cancelled()) return;
        auto result = body(input, scoped);
        if (run_token.is_cancelled()) return;
        scoped.post([weak, gen, result = std::move(result)]() mutable {
          auto self = weak.lock();
          if (!self || self->generation != gen) return;  // superseded
          self->state.update([&](ResourceState<T>& s) {
            if (result) {
              s.status = ResourceStatus::kReady;
              s.value = std::move(*result);
            } else {
              s.status = ResourceStatus::kFailed;
              s.error = std::move(result.error());
            }
          });
        });
      });
    }
  };
  auto core = std::make_shared<Core>();
  core->scope = &scope;
  core->name = std::move(name);
  core->source = std::move(source);
  core->body = std::move(body);
  core->state = scope.signal(ResourceState<T>{});
  scope.own(core);
  std::weak_ptr<Core> weak = core;
  scope.effect([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->last = self->source();
    self->start();
  });
  return Resource<T>(core);
}

}  // namespace platform::reactive
