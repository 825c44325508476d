#pragma once
// `Pending<T>`: a repository operation running on the runtime, completed later
// with a result. Work that does not complete (it threw, the runtime refused it,
// or the wait was cancelled or timed out) is reported as the store reports it:
// "storage error: Lock poisoned: " + the runtime's description.
//
// Move-only; wait from one thread. Dropping it leaves the work running.

#include <utility>

#include <tl/expected.hpp>

#include <brenvik_storage/error.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>

#include "brenvik_conversation/error.hpp"

namespace brenvik_conversation {

template <class T>
class Pending {
 public:
  using Result = tl::expected<T, CoreError>;

  explicit Pending(platform::async::Future<Result> future) : future_(std::move(future)) {}

  Result get(const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
             platform::async::Deadline deadline = {}) {
    auto outcome = future_.get(token, deadline);
    if (outcome) return std::move(*outcome);
    return tl::unexpected(CoreError::storage(brenvik_storage::StorageError::lock_poisoned(outcome.error().message())));
  }

  bool is_ready() const { return future_.is_ready(); }

 private:
  platform::async::Future<Result> future_;
};

}  // namespace brenvik_conversation
