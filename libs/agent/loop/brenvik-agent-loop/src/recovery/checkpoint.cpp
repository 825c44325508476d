/*
 * Gives recovery reasons and actions their codes and display texts, checks a checkpoint against a
 * conversation, and maps checkpoints to JSON fields. Both tables are indexed by the numeric value
 * of the enumeration, and a value past the end yields an empty or absent text instead of a read
 * out of bounds. The JSON description only lists fields; the rules on their values are in
 * validate.
 */
#include "brenvik_agent_loop/recovery/checkpoint.hpp"

#include <array>

namespace brenvik_agent_loop::recovery {

namespace {

// An absent label means there is nothing to display for the reason. The retry text is set only
// where it differs from the label.
struct ReasonText {
  std::string_view code;
  std::optional<std::string_view> label;
  std::optional<std::string_view> retry;
};

// Row order must follow the values of Reason. A value inserted in the middle without its row here
// would shift the texts of those after it.
constexpr std::array<ReasonText, 11> kReasons{{
    {"connectivity_lost", "Connection lost", std::nullopt},
    {"network_interrupted", "Network interrupted", std::nullopt},
    {"response_interrupted", "Response ended early", std::nullopt},
    {"provider_stream_timeout", "Gateway stream timed out", std::nullopt},
    {"provider_unavailable", "Provider unavailable", std::nullopt},
    {"rate_limited", "Rate limited", std::nullopt},
    {"system_resumed", "Mac woke from sleep", std::nullopt},
    {"compaction_prepared", "Saved compaction", "Resuming saved compaction"},
    {"authentication", "Authentication expired", "Authentication refreshed"},
    {"request_limit_reached", "Provider request limit reached", std::nullopt},
    {"blocked", std::nullopt, std::nullopt},
}};

// Rows follow the values of Action. Codes and labels can differ in wording, as with
// "continuing_response" and "restarting response", so neither can be derived from the other.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kActions{{
    {"retrying_request", "retrying request"},
    {"continuing_response", "restarting response"},
    {"regenerating_tool", "regenerating unstarted tool"},
    {"continuing_after_tool", "continuing after confirmed tool"},
    {"reconciling_tool", "checking uncertain tool state"},
    {"waiting_for_connectivity", "waiting for connection"},
    {"checking_liveness", "checking the connection"},
    {"paused", "recovery paused"},
    {"none", "response failed"},
}};

const ReasonText* reason_text(Reason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kReasons.size() ? &kReasons[index] : nullptr;
}

}  // namespace

std::string_view code(Reason reason) {
  const auto* text = reason_text(reason);
  return text ? text->code : std::string_view();
}

std::optional<std::string_view> label(Reason reason) {
  const auto* text = reason_text(reason);
  return text ? text->label : std::nullopt;
}

std::optional<std::string_view> retry_label(Reason reason) {
  const auto* text = reason_text(reason);
  if (text == nullptr) return std::nullopt;
  // Falls back to the plain label: "compaction_prepared" gives "Resuming saved compaction",
  // "rate_limited" gives "Rate limited", and "blocked" gives nothing.
  return text->retry ? text->retry : text->label;
}

std::string_view code(Action action) {
  const auto index = static_cast<std::size_t>(action);
  return index < kActions.size() ? kActions[index].first : std::string_view();
}

std::string_view label(Action action) {
  const auto index = static_cast<std::size_t>(action);
  return index < kActions.size() ? kActions[index].second : std::string_view();
}

namespace checkpoint {

// Accepts a checkpoint only if its own fields are consistent and it names the newest turn in the
// messages.
tl::expected<void, std::string> Checkpoint::validate(
    std::span<const brenvik_message::conversation::Message> messages) const {
  auto invalid = [] { return tl::unexpected(std::string(kInvalid)); };
  // Using up the limit exactly is valid: 5 of 5 passes, while 6 of 5 and a limit of 0 fail.
  if (format != kFormat || request_limit < 1 || requests_used > request_limit) return invalid();
  if (input_id.empty() || authority.provider.empty() || authority.model.empty()) return invalid();
  // Walks back from the end, and the first turn start it meets decides; an older turn with a
  // matching id does not help. Counting from size down to 1 keeps the unsigned index from
  // wrapping.
  for (std::size_t i = messages.size(); i > 0; --i) {
    const auto& message = messages[i - 1];
    if (!message.is_turn_start()) continue;
    // A turn opened without provenance cannot be the one a checkpoint names.
    if (!message.provenance || message.provenance->input_id != input_id) return invalid();
    return {};
  }
  // No message opens a turn, which includes an empty conversation.
  return invalid();
}

const platform::json::Record<Checkpoint>& describe(platform::json::Tag<Checkpoint>) {
  namespace json = platform::json;
  // Built once, on the first call, and then shared by reference. The quoted names are the JSON
  // keys, so renaming one changes the stored form.
  static const json::Record<Checkpoint> record{
      "Checkpoint",
      {
          json::field("input_id", &Checkpoint::input_id),
          json::field("partial_response", &Checkpoint::partial_response, json::defaulted),
          json::field("authority", &Checkpoint::authority),
          json::field("request_limit", &Checkpoint::request_limit),
          json::field("requests_used", &Checkpoint::requests_used),
          json::field("restore_blocked", &Checkpoint::restore_blocked, json::defaulted),
          json::field("priority_requested", &Checkpoint::priority_requested, json::defaulted),
          json::field("priority_active", &Checkpoint::priority_active, json::defaulted),
          json::field("ultrafast_requested", &Checkpoint::ultrafast_requested, json::defaulted),
          json::field("ultrafast_active", &Checkpoint::ultrafast_active, json::defaulted),
          json::field("request_pending", &Checkpoint::request_pending, json::defaulted),
          json::field("tool_phase", &Checkpoint::tool_phase),
          json::field("action", &Checkpoint::action),
          json::field("reason", &Checkpoint::reason),
          json::field("format", &Checkpoint::format),
      }};
  return record;
}

}  // namespace checkpoint
}  // namespace brenvik_agent_loop::recovery
