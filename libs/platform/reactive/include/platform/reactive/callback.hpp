#pragma once
// A shared callable that equals only itself (and its copies). Props holding a
// Callback therefore compare unequal whenever a parent made a new one, and
// equal when it passed the same one on.

#include <functional>
#include <memory>
#include <utility>

namespace platform::reactive {

template <class Sig>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callback> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  Callback(F&& fn)  // NOLINT(google-explicit-constructor): used like std::function
      : fn_(std::make_shared<std::function<R(Args...)>>(std::forward<F>(fn))) {}

  explicit operator bool() const { return fn_ && *fn_; }
  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }
  bool operator==(const Callback& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<std::function<R(Args...)>> fn_;
};

}  // namespace platform::reactive
