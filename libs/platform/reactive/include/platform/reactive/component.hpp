#pragma once
// Components are classes. The constructor (taking `Scope&`, or nothing) makes
// the hooks in order; `render(const Props&)` returns the node tree. A
// component re-renders when a value its last render read changes, or when its
// parent passes props that differ by `==`.
//
//   struct RowProps { std::string title; Callback<void()> on_pick; bool operator==(const RowProps&) const = default; };
//   class Row : public Component<RowProps> {
//    public:
//     explicit Row(Scope& scope) : hover_(scope.signal(false)) {}
//     VNode render(const RowProps& p) override { return el("li").text(p.title); }
//    private:
//     Signal<bool> hover_;
//   };
//   ... component<Row>(RowProps{...}, key) ...
//
// `error_boundary(child, fallback)` catches exceptions thrown below it (renders,
// effects, handlers, continuations) and renders `fallback(errors, clear)`
// in place of the child; calling `clear` remounts the child afresh.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/reactive/callback.hpp"
#include "platform/reactive/detail/pool.hpp"
#include "platform/reactive/scope.hpp"
#include "platform/reactive/vdom.hpp"

namespace platform::reactive {

struct NoProps {
  bool operator==(const NoProps&) const = default;
};

class ComponentBase {
 public:
  virtual ~ComponentBase() = default;
  virtual VNode render_any(const void* props) = 0;
};

template <class Props = NoProps>
class Component : public ComponentBase {
 public:
  using PropsType = Props;
  virtual VNode render(const Props& props) = 0;

 private:
  VNode render_any(const void* props) final { return render(*static_cast<const Props*>(props)); }
};

namespace detail {
template <class C>
struct ComponentTypeOf {
  using P = typename C::PropsType;
  static bool equal(const void* a, const void* b) { return *static_cast<const P*>(a) == *static_cast<const P*>(b); }
  static std::unique_ptr<ComponentBase> make(Scope& scope) {
    if constexpr (std::is_constructible_v<C, Scope&>) {
      return std::make_unique<C>(scope);
    } else {
      return std::make_unique<C>();
    }
  }
  static constexpr ComponentType value{&typeid(C), &equal, &make};
};
}  // namespace detail

namespace detail {
// The node and its props share one allocation: lists of rows make many. The
// props are copied or moved straight into it.
template <class C, class Props>
VNode make_component(Props&& props, std::optional<std::string>&& key) {
  using P = typename C::PropsType;
  struct Holder {
    Holder(Props&& p, std::optional<std::string>&& k)
        : data{&ComponentTypeOf<C>::value, std::move(k), &props}, props(std::forward<Props>(p)) {}
    ComponentData data;
    P props;
  };
  auto holder = make_node<Holder>(std::forward<Props>(props), std::move(key));
  const ComponentData* data = &holder->data;
  return VNode(std::shared_ptr<const ComponentData>(std::move(holder), data));
}
}  // namespace detail

template <class C>
VNode component(typename C::PropsType&& props = {}, std::optional<std::string> key = std::nullopt) {
  return detail::make_component<C, typename C::PropsType>(std::move(props), std::move(key));
}
template <class C>
VNode component(const typename C::PropsType& props, std::optional<std::string> key = std::nullopt) {
  return detail::make_component<C, const typename C::PropsType&>(props, std::move(key));
}

using BoundaryFallback = Callback<VNode(const std::vector<std::string>& errors, Callback<void()> clear_errors)>;

struct BoundaryProps {
  VNode child;
  BoundaryFallback fallback;
  bool operator==(const BoundaryProps& other) const {
    return child.same(other.child) && fallback == other.fallback;
  }
};

namespace detail {
struct BoundaryState {
  Signal<std::vector<std::string>> errors;
  // Whether this boundary still takes errors (not while showing its fallback).
  bool accepts() const { return errors.peek().empty(); }
};
}  // namespace detail

class ErrorBoundary final : public Component<BoundaryProps> {
 public:
  explicit ErrorBoundary(Scope& scope);
  VNode render(const BoundaryProps& props) override;

 private:
  Signal<std::vector<std::string>> errors_;
  Callback<void()> clear_;
  std::uint64_t generation_ = 0;
};

inline VNode error_boundary(VNode child, BoundaryFallback fallback, std::optional<std::string> key = std::nullopt) {
  return component<ErrorBoundary>(BoundaryProps{std::move(child), std::move(fallback)}, std::move(key));
}

}  // namespace platform::reactive
