#pragma once
// How a wait ended, and the pending form of a wait that `select` races.
//
// Every blocking call of this library takes a CancellationToken and a Deadline
// and ends in one of four ways: it got its value, the other side is gone
// (`kClosed`), the token was cancelled (`kCancelled`), or the deadline passed
// (`kTimedOut`). When the token is cancelled and a value is ready at the same
// moment, the cancellation wins.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/async/detail/parker.hpp"
#include "platform/async/unique_function.hpp"

namespace platform::async {

enum class WaitError { kClosed, kCancelled, kTimedOut };

// "closed", "cancelled", "timed out".
std::string_view describe(WaitError error);

// Returned by a `try_` receive that could not take a value now.
enum class TryRecvError { kEmpty, kClosed };

// A failed send hands its value back.
template <class T>
struct SendError {
  WaitError reason;
  T value;
};

// A try_send that could not send hands its value back.
template <class T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;
};

namespace detail {
// What `select` needs of a pending wait.
class OpBase {
 public:
  virtual ~OpBase() = default;
  virtual Waitable& source() = 0;
  // Called with source().mutex held: completes the wait when it can, now.
  virtual bool try_complete() = 0;
};
}  // namespace detail

// One pending wait, made by a primitive's `..._op()` (for example
// `receiver.recv_op()`), for `select`. After `select` picked it, `result()`
// holds what the wait got (a value or kClosed); an op that was not picked took
// nothing. An op refers to its primitive's shared state, so it stays valid,
// but use it only from the thread that owns the primitive's handle.
template <class R>
class WaitOp final : public detail::OpBase {
 public:
  WaitOp(std::shared_ptr<detail::Waitable> source, UniqueFunction<std::optional<R>()> attempt)
      : source_(std::move(source)), attempt_(std::move(attempt)) {}
  WaitOp(WaitOp&&) noexcept = default;
  WaitOp& operator=(WaitOp&&) noexcept = default;

  bool done() const { return result_.has_value(); }
  // Precondition: done().
  R& result() { return *result_; }
  R take() {
    R out = std::move(*result_);
    result_.reset();
    return out;
  }

  detail::Waitable& source() override { return *source_; }
  bool try_complete() override {
    if (result_) return true;
    std::optional<R> got = attempt_();
    if (!got) return false;
    result_.emplace(std::move(*got));
    return true;
  }

 private:
  std::shared_ptr<detail::Waitable> source_;
  UniqueFunction<std::optional<R>()> attempt_;
  std::optional<R> result_;
};

}  // namespace platform::async
