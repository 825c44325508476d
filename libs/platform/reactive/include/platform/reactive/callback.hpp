#pragma once
// A shared callable that equals only itself (and its copies). Props holding a
// Callback therefore compare unequal whenever a parent made a new one, and
// equal when it passed the same one on.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform::reactive {

template <class Sig>
class Callback;

namespace detail {
template <class T>
struct IsFunction : std::false_type {};
template <class Sig>
struct IsFunction<std::function<Sig>> : std::true_type {};
}  // namespace detail

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  Callback(F&& fn) {  // NOLINT(google-explicit-constructor): used like std::function
    using Fn = std::decay_t<F>;
    // An empty function or a null pointer makes an empty callback.
    if constexpr (std::is_pointer_v<Fn> || std::is_member_pointer_v<Fn> || detail::IsFunction<Fn>::value) {
      if (!static_cast<bool>(fn)) return;
    }
    // The callable lives in the shared block itself: one allocation a
    // callback, where a shared std::function took two for most lambdas.
    fn_ = std::make_shared<Holder<Fn>>(std::forward<F>(fn));
  }

  explicit operator bool() const { return fn_ != nullptr; }
  // Calling an empty one throws, as calling an empty std::function does.
  R operator()(Args... args) const {
    if (!fn_) throw std::bad_function_call();
    return fn_->call(std::forward<Args>(args)...);
  }
  bool operator==(const Callback& other) const { return fn_ == other.fn_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class Fn>
  struct Holder final : Base {
    template <class G>
    explicit Holder(G&& g) : fn(std::forward<G>(g)) {}
    R call(Args... args) override {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn, std::forward<Args>(args)...);  // a result is dropped, as std::function drops it
      } else {
        return std::invoke(fn, std::forward<Args>(args)...);
      }
    }
    Fn fn;
  };
  std::shared_ptr<Base> fn_;
};

}  // namespace platform::reactive
