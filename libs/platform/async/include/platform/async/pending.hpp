#pragma once
// `Pending<T>`: the outcome of work on the runtime (a blocking-pool job, or a
// task), for a component's operation that completes later with a T (its own
// result type, such as tl::expected<Document, StorageError>).
//
// - `wait(token, deadline)` says what every wait says: the outcome, or
//   kCancelled / kTimedOut when the wait ended first. Such a wait leaves the
//   work running; a later wait can still take the outcome.
// - `get()` waits as long as it takes and gives the outcome.
// - Work that did not complete (it threw, or the runtime refused it) is the
//   component's own failure: the `Incomplete` function the component gives
//   turns the runtime's JoinError into a T. So does waiting again after the
//   outcome was taken.
//
//   Pending<Result<Doc>> doc = store.read(key);
//   auto got = doc.wait(turn_token, Deadline::after(clock, 5s));
//   if (!got) return got.error();   // cancelled or timed out: the read goes on
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/future.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

template <class T>
class Pending {
 public:
  // The component's T for work that did not complete.
  using Incomplete = std::function<T(const JoinError&)>;

  Pending(Future<T> future, Incomplete incomplete)
      : source_(std::make_unique<FromFuture<Future<T>>>(std::move(future))), incomplete_(std::move(incomplete)) {}
  Pending(JoinHandle<T> task, Incomplete incomplete)
      : source_(std::make_unique<FromFuture<JoinHandle<T>>>(std::move(task))), incomplete_(std::move(incomplete)) {}

  // An outcome that is already known (a refusal before any work started).
  static Pending ready(T value, Incomplete incomplete) {
    return Pending(std::make_unique<Ready>(std::move(value)), std::move(incomplete));
  }

  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;

  // Waits for the outcome and takes it.
  tl::expected<T, WaitError> wait(const CancellationToken& token, Deadline deadline = {}) {
    tl::expected<T, JoinError> outcome = source_->wait(token, deadline);
    if (outcome) return std::move(*outcome);
    switch (outcome.error().kind) {
      case JoinError::Kind::kCancelled:
        return tl::unexpected(WaitError::kCancelled);
      case JoinError::Kind::kTimedOut:
        return tl::unexpected(WaitError::kTimedOut);
      case JoinError::Kind::kPanicked:
      case JoinError::Kind::kRejected:
      case JoinError::Kind::kTaken:
        break;
    }
    return incomplete_(outcome.error());
  }

  // Waits without a token or deadline.
  T get() { return std::move(*wait(CancellationToken::none())); }

  bool is_ready() const { return source_->ready(); }

  // A pending outcome made from this one's by `fn` (T -> U), which runs on
  // the thread that waits. Work that did not complete reaches `fn` as this
  // pending's own failure.
  template <class F>
  auto then(F fn) && {
    using U = std::invoke_result_t<F&, T&&>;
    // Mapped only ever gives a value or a wait's end, so the new pending
    // needs no Incomplete of its own.
    return Pending<U>(std::make_unique<typename Pending<U>::template Mapped<T, F>>(std::move(*this), std::move(fn)),
                      nullptr);
  }

 private:
  template <class>
  friend class Pending;

  struct Source {
    virtual ~Source() = default;
    virtual tl::expected<T, JoinError> wait(const CancellationToken& token, Deadline deadline) = 0;
    virtual bool ready() const = 0;
  };

  template <class Handle>
  struct FromFuture final : Source {
    explicit FromFuture(Handle h) : handle(std::move(h)) {}
    tl::expected<T, JoinError> wait(const CancellationToken& token, Deadline deadline) override {
      if constexpr (std::is_same_v<Handle, Future<T>>) {
        return handle.get(token, deadline);
      } else {
        return handle.join(token, deadline);
      }
    }
    bool ready() const override {
      if constexpr (std::is_same_v<Handle, Future<T>>) {
        return handle.is_ready();
      } else {
        return handle.is_finished();
      }
    }
    Handle handle;
  };

  struct Ready final : Source {
    explicit Ready(T v) : value(std::move(v)) {}
    tl::expected<T, JoinError> wait(const CancellationToken&, Deadline) override {
      if (!value) return tl::unexpected(JoinError(JoinError::Kind::kTaken));
      T out = std::move(*value);
      value.reset();
      return out;
    }
    bool ready() const override { return true; }
    std::optional<T> value;
  };

  // This pending's T made from an inner pending's S.
  template <class S, class F>
  struct Mapped final : Source {
    Mapped(Pending<S> in, F f) : inner(std::move(in)), fn(std::move(f)) {}
    tl::expected<T, JoinError> wait(const CancellationToken& token, Deadline deadline) override {
      auto got = inner.wait(token, deadline);
      if (!got) return tl::unexpected(JoinError(got.error()));
      return fn(std::move(*got));
    }
    bool ready() const override { return inner.is_ready(); }
    Pending<S> inner;
    F fn;
  };

  Pending(std::unique_ptr<Source> source, Incomplete incomplete)
      : source_(std::move(source)), incomplete_(std::move(incomplete)) {}

  std::unique_ptr<Source> source_;
  Incomplete incomplete_;
};

}  // namespace platform::async
