#pragma once
// Races several waits: the first that can complete does, the others take
// nothing. Ops are tried in argument order on every wake, after the token:
//
//   auto answer = answers.recv_op();
//   auto stop = stop_notify.notified_op();
//   auto which = select(token, Deadline::after(clock, 5s), answer, stop);
//   if (!which) ...            // kCancelled or kTimedOut
//   else if (*which == 0) use(answer.take());   // a value or kClosed
//
// The token and the deadline are the cancellation and timer branches.

#include <array>
#include <cstddef>
#include <span>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

namespace detail {
tl::expected<std::size_t, WaitError> select_ops(std::span<OpBase* const> ops, const CancellationToken& token,
                                                const Deadline& deadline);
}

template <class... Ops>
tl::expected<std::size_t, WaitError> select(const CancellationToken& token, Deadline deadline, Ops&... ops) {
  static_assert(sizeof...(Ops) > 0, "select needs at least one op");
  std::array<detail::OpBase*, sizeof...(Ops)> list{static_cast<detail::OpBase*>(&ops)...};
  return detail::select_ops(list, token, deadline);
}

}  // namespace platform::async
