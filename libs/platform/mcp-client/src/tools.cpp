/*
 * Helpers on top of a `Peer`: one gathers the full tool list page by page, the other repeats a
 * tool call until the server stops asking for input. Both loops are bounded, by a page limit and
 * by a round budget, so a misbehaving server cannot keep them running. The round budget lives in
 * the caller's context.
 */
#include "platform/mcp_client/tools.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <platform/async/sleep.hpp>

#include "platform/mcp_client/errors.hpp"

namespace platform::mcp_client {

tl::expected<std::vector<json::Value>, platform::Error> list_all_tools(
    Peer& peer, const platform::async::CancellationToken& cancel) {
  std::vector<json::Value> tools;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Catches a server that invents a new cursor each time, which the repeat check below cannot
    // see.
    if (page >= kMaxListPages) {
      return tl::unexpected(service_error(ServiceError::Kind::kRepeatedCursor, "too many pages"));
    }
    std::optional<json::Value> params;
    if (cursor) {
      json::Object p;
      p.insert_or_assign("cursor", *cursor);
      params = json::Value(std::move(p));
    }
    auto got = peer.request("tools/list", std::move(params), cancel);
    if (!got) return tl::unexpected(got.error());
    const json::Value* list = got->find("tools");
    if (list == nullptr || !list->is_array()) {
      return tl::unexpected(service_error(ServiceError::Kind::kUnexpectedResponse, "tools/list without tools"));
    }
    for (const auto& tool : list->array()) tools.push_back(tool);
    const json::Value* next = got->find("nextCursor");
    if (next == nullptr || next->is_null()) return tools;
    if (!next->is_string()) {
      return tl::unexpected(service_error(ServiceError::Kind::kUnexpectedResponse, "nextCursor is not a string"));
    }
    // A cursor seen before would loop: if pages one and two both name "c1", the second insert
    // fails and the listing stops after two requests. Tools gathered so far are not returned.
    if (!seen.insert(next->string()).second) {
      return tl::unexpected(service_error(ServiceError::Kind::kRepeatedCursor, "cursor repeated"));
    }
    cursor = next->string();
  }
}

std::chrono::milliseconds empty_round_wait(int n) {
  // Waits for n = 0, 1, 2 are 50, 100 and 200 ms; from 3 on, 400 is cut to 250. Capping the
  // exponent also keeps the shift from overflowing for large n.
  const int exponent = std::min(n, 3);
  return std::chrono::milliseconds{std::min(50 << exponent, 250)};
}

tl::expected<json::Value, platform::Error> call_tool_rounds(Peer& peer, json::Object params, RoundContext& context,
                                                            const RoundAnswerer& answer) {
  std::optional<json::Object> responses;
  std::optional<json::Value> state;
  for (;;) {
    if (context.rounds_used >= context.max_rounds) {
      return tl::unexpected(service_error(ServiceError::Kind::kRoundLimit));
    }
    // Each round starts from the original params, so answers and state from an earlier round do
    // not linger.
    json::Object round = params;
    if (responses) round.insert_or_assign("inputResponses", json::Value(std::move(*responses)));
    if (state) round.insert_or_assign("requestState", *state);
    responses.reset();
    state.reset();
    ++context.rounds_used;
    RequestOptions options;
    options.extensions = context.extensions;
    auto got = peer.request("tools/call", json::Value(std::move(round)), context.cancel, options);
    if (!got) return tl::unexpected(got.error());
    const json::Value* kind = got->find("resultType");
    const std::string type = kind != nullptr && kind->is_string() ? kind->string() : std::string("complete");
    // A missing `resultType` counts as complete, unless the result has `task` and no `content`.
    if (type == "task" || (kind == nullptr && got->find("task") != nullptr && got->find("content") == nullptr)) {
      return tl::unexpected(service_error(ServiceError::Kind::kTaskAnswer));
    }
    if (type != "input_required") return std::move(*got);
    // Checked before the answerer runs, so it is not asked for input that no further round could
    // send.
    if (context.rounds_used >= context.max_rounds) {
      return tl::unexpected(service_error(ServiceError::Kind::kRoundLimit));
    }
    if (const json::Value* s = got->find("requestState")) state = *s;
    const json::Value* requests = got->find("inputRequests");
    if (requests != nullptr && requests->is_object() && !requests->object().empty()) {
      auto answered = answer(requests->object(), context);
      if (!answered) return tl::unexpected(answered.error());
      responses = std::move(*answered);
      context.empty_answers = 0;
      continue;
    }
    // The server wants another round but asked nothing, so back off before retrying. The count of
    // such rounds in a row sets the wait, and a round with real requests resets it.
    auto waited = platform::async::sleep_for(peer.clock(), empty_round_wait(context.empty_answers), context.cancel);
    if (!waited) return tl::unexpected(service_error(ServiceError::Kind::kCancelled));
    ++context.empty_answers;
  }
}

}  // namespace platform::mcp_client
