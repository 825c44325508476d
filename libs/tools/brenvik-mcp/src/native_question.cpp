#include "brenvik_mcp/native.hpp"

namespace brenvik_mcp::native::question {

namespace json = platform::json;

namespace {
json::Value cancel_object() {
  json::Object o;
  o.insert_or_assign("action", "cancel");
  return json::Value(std::move(o));
}
}  // namespace

tl::expected<json::Value, McpError> answer(platform::async::Pending<tl::expected<json::Value, McpError>> pending,
                                           const platform::async::CancellationToken& cancel,
                                           platform::async::Deadline deadline) {
  // A cancellation and an answer at the same wake-up: the cancellation wins.
  auto got = pending.wait(cancel, deadline);
  if (!got) return cancel_object();
  return std::move(*got);
}

}  // namespace brenvik_mcp::native::question
