#pragma once
// Tool requests on a running session: the paginated "tools/list" and the
// multi-round-trip "tools/call" of the 2026-07-28 protocol.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/error/error.hpp>
#include <platform/json/value.hpp>
#include <platform/mcp_client/service.hpp>

namespace platform::mcp_client {

// A listing longer than this many pages is refused as one that never ends.
inline constexpr std::size_t kMaxListPages = 10'000;

// Every tool of every page, in order, each as the server sent it. A cursor
// that comes back a second time (or more than kMaxListPages pages) fails
// with ServiceError::kRepeatedCursor instead of looping.
tl::expected<std::vector<json::Value>, platform::Error> list_all_tools(Peer& peer,
                                                                      const platform::async::CancellationToken& cancel);

// The state of one multi-round-trip call.
struct RoundContext {
  platform::async::CancellationToken cancel;
  Extensions extensions;
  int max_rounds = 10;
  int rounds_used = 0;
  int empty_answers = 0;  // consecutive input-required answers without input requests
};

// Answers one round's input requests ({key: {"method":..,"params":..}}, in
// the server's order) with {key: result}. A failure ends the call.
using RoundAnswerer = std::function<tl::expected<json::Object, platform::Error>(const json::Object& input_requests,
                                                                                RoundContext& context)>;

// The wait before the round after the n-th consecutive empty input-required
// answer (n from 0): 50, 100, 200, 250, 250, ... ms.
std::chrono::milliseconds empty_round_wait(int n);

// "tools/call" with `params` ({"name", "arguments"}), repeated with
// "inputResponses" and "requestState" while the server wants input, at most
// `max_rounds` requests. The final result; ServiceError::kTaskAnswer for a
// task, kRoundLimit when the last round still wanted input.
tl::expected<json::Value, platform::Error> call_tool_rounds(Peer& peer, json::Object params, RoundContext& context,
                                                            const RoundAnswerer& answer);

}  // namespace platform::mcp_client
