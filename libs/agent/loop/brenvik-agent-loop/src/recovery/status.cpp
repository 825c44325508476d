/*
 * Turns the outcome of a provider request into a status with a message, a state and codes, and
 * rewrites tool calls that got no result as plain text. The failure path picks its wording from
 * the checkpoint's reason together with the decision's action and delay, while the success path
 * only needs the request counters. The rewrite is separate from both and changes the message list
 * in place.
 */
#include "brenvik_agent_loop/recovery/status.hpp"

#include <set>

#include <platform/json/write.hpp>

namespace brenvik_agent_loop::recovery {

namespace status {

namespace {

std::string attempts(std::uint32_t n) { return std::to_string(n) + (n == 1 ? " attempt" : " attempts"); }

}  // namespace

Status Status::failed(const checkpoint::Checkpoint& checkpoint, const Decision& decision, bool resumable) {
  const auto reason = static_cast<Reason>(checkpoint.reason);
  const auto action = decision.action;
  const std::uint32_t a = checkpoint.requests_used;
  // Whole seconds, rounded down: a delay of 900 ms gives 0, so the message names the action
  // without a countdown, while 2500 ms reads as 2s.
  const std::uint64_t d =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(decision.delay).count());
  Status out;
  out.resumable = resumable;
  // A zero means the decision carries no detail of its own, and 5 takes its place; recovered()
  // reports the same 5.
  out.stop_detail = decision.detail == 0 ? 5 : decision.detail;
  out.delay_seconds = d;

  if (reason == Reason::Blocked) {
    out.strategy = "content_filter";
    out.state = "active";
    out.message = "⚠ blocked · content filter";
    return out;  // no codes, no attempt counts
  }
  // Waiting for connectivity and checking liveness count as retrying even when auto_retry is
  // false, which keeps their state at "active" instead of "failed".
  const bool retrying =
      decision.auto_retry || action == Action::WaitingForConnectivity || action == Action::CheckingLiveness;
  out.strategy = retrying ? "auto_retry" : "terminal_provider_error";
  const std::string l(retrying ? retry_label(reason).value_or("") : label(reason).value_or(""));
  const std::string act(label(action));

  // Tested ahead of the split on retrying, so this text wins whichever strategy was chosen above.
  if (decision.detail == 4 && action == Action::None) {
    out.message = "⚠ " + l + " · kept failing at the same point · stopped";
  } else if (!retrying) {
    switch (reason) {
      case Reason::ProviderStreamTimeout:
        out.message = "⚠ Gateway stream timed out · automatic retry paused · attempt " + std::to_string(a);
        break;
      case Reason::RateLimited:
        out.message = "⚠ Rate limited · server requested a longer wait · recovery paused · attempt " + std::to_string(a);
        break;
      case Reason::SystemResumed:
        out.message = "⚠ Mac woke from sleep · connection still unavailable · recovery paused · attempt " +
                      std::to_string(a);
        break;
      case Reason::RequestLimitReached:
        out.message = "⚠ Response paused · " + std::to_string(a) + "/" + std::to_string(checkpoint.request_limit) +
                      " provider-request safety limit reached";
        break;
      default:
        out.message = "⚠ " + l + " · " + (action == Action::Paused ? "recovery paused" : "stopped") + " after " +
                      attempts(a);
    }
  } else if (d == 0) {
    out.message = "⚠ " + l + " · " + act;
  } else if (action == Action::WaitingForConnectivity || action == Action::CheckingLiveness) {
    out.message = "⚠ " + l + " · " + act + " · " + std::to_string(d) + "s";
  } else {
    out.message = "⚠ " + l + " · " + act + " in " + std::to_string(d) + "s";
  }

  out.state = retrying ? "active" : (action == Action::Paused ? "paused" : "failed");
  out.reason_code = std::string(code(reason));
  if (action != Action::None) out.action_code = std::string(code(action));
  out.attempt = a;
  out.attempt_limit = checkpoint.request_limit;
  return out;
}

Status Status::recovered(const checkpoint::Checkpoint& checkpoint, bool resumable) {
  // The pending request is the one that just succeeded and is not in the counter yet: 2 used plus
  // 1 pending reads as attempt 3. The clamp below keeps the number within the request limit.
  std::uint32_t n = checkpoint.requests_used + (checkpoint.request_pending ? 1 : 0);
  n = std::min(n, checkpoint.request_limit);
  Status out;
  out.message = "✓ recovered · succeeded on attempt " + std::to_string(n);
  out.state = "recovered";
  out.strategy = "auto_recovered";
  out.attempt = n;
  out.attempt_limit = checkpoint.request_limit;
  out.resumable = resumable;
  out.stop_detail = 5;
  return out;
}

}  // namespace status

// A result sits apart from its call, so a first pass collects the ids of all results before a
// second pass looks for calls without one. Each such call becomes text that holds its id, name and
// input as JSON.
void project_uncertain_calls(std::vector<brenvik_message::conversation::Message>& messages) {
  using brenvik_message::conversation::ContentPart;
  std::set<std::string, std::less<>> answered;
  for (const auto& message : messages) {
    for (const auto& part : message.content) {
      if (const auto* result = std::get_if<ContentPart::ToolResult>(&part.kind)) answered.insert(result->tool_use_id);
    }
  }
  for (auto& message : messages) {
    for (auto& part : message.content) {
      const auto* call = std::get_if<ContentPart::ToolUse>(&part.kind);
      if (call == nullptr || answered.contains(call->id)) continue;
      platform::json::Object evidence;
      evidence.insert_or_assign("id", call->id);
      evidence.insert_or_assign("name", call->name);
      evidence.insert_or_assign("input", call->input);
      // call points into part, so its fields have to be copied into evidence before this
      // assignment destroys them.
      part = ContentPart{ContentPart::Text{std::string(kUnconfirmedEvidence) +
                                           platform::json::write_text(platform::json::Value(std::move(evidence)))}};
    }
  }
}

}  // namespace brenvik_agent_loop::recovery
