/*
 * Turns a stretch of conversation into dated observations by asking a model for a log in a fixed
 * format. ObserverAgent::run renders the messages into one prompt with long parts cut, sends it
 * through model_call::generate and passes the reply to parse_observer_output. There the text
 * before the last "---" goes to ObservationParser, and the text after it is scanned for the
 * current task and the suggested response. The token counts are filled in by run, since the parser
 * sees only the reply.
 */
#include "brenvik_agent_loop/observational_memory/observer.hpp"

#include <cstdio>

#include <brenvik_observational_memory/parser.hpp>
#include <brenvik_observational_memory/time_text.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "brenvik_agent_loop/observational_memory/instructions.hpp"
#include "model_call.hpp"

namespace brenvik_agent_loop::observational_memory {

namespace {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using platform::text::prefix_within;

const platform::log::Logger kObserverLog{"brenvik_agent_loop::observational_memory::observer"};

constexpr std::string_view kLongCut = "\n\n[... truncated ...]\n\n";
constexpr std::string_view kShortCut = "\n[... truncated ...]\n";

// Head, cut mark and tail of a text longer than `limit`; the text itself otherwise.
void append_cut(std::string& out, std::string_view text, std::size_t limit, std::size_t head, std::size_t tail) {
  if (text.size() <= limit) {
    out += text;
    return;
  }
  // With limit 10'000, head 5'000 and tail 2'000, a text of 12'000 bytes loses about 5'000 from
  // its middle. Head plus tail must stay within the limit, or the two pieces would overlap, and a
  // tail longer than the text would wrap the subtraction below.
  out += prefix_within(text, head);
  out += kLongCut;
  out += model_call::suffix_from(text, text.size() - tail);
}

// Head and cut mark of a text longer than `limit`, no tail.
void append_head(std::string& out, std::string_view text, std::size_t limit, std::size_t head) {
  if (text.size() <= limit) {
    out += text;
    return;
  }
  out += prefix_within(text, head);
  out += kShortCut;
}

// One block of a part followed by a blank line; an image gives nothing.
void append_part(std::string& out, const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.kind)) {
    append_cut(out, text->text, 10'000, 5'000, 2'000);
  } else if (const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind)) {
    out += "**Tool Call: " + use->name + "** (id: " + use->id + ")\n";
    // The limit applies to the input's JSON text. Tool input and thinking keep only their start,
    // while message text and tool results keep both ends.
    append_head(out, platform::json::to_text(use->input), 2'000, 1'000);
  } else if (const auto* result = std::get_if<ContentPart::ToolResult>(&part.kind)) {
    out += "**Tool Result** (id: " + result->tool_use_id + ")\n";
    append_cut(out, result->content, 5'000, 2'500, 1'000);
  } else if (const auto* thinking = std::get_if<ContentPart::Thinking>(&part.kind)) {
    out += "**[Agent Thinking]**\n";
    append_head(out, thinking->text, 2'000, 1'000);
  } else {
    // Returning here also skips the separator below, so a message holding only images still shows
    // its heading and rule but no body.
    return;
  }
  out += "\n\n";
}

std::string one_decimal(double value) {
  char buffer[64];
  // The value passed in is at most UINT32_MAX, which takes 12 characters with its decimal, so n
  // stays below the buffer size.
  const int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string build_observer_prompt(std::span<const Message> messages, Time now) {
  std::string out = "# Messages to Observe\n\n";
  // The messages are written without times of their own, so this line is the prompt's stated
  // reference for dates.
  out += "Current date/time: " + brenvik_observational_memory::time_text::date_time_utc(now) + "\n\n";
  std::size_t number = 0;
  for (const Message& message : messages) {
    out += "## Message " + std::to_string(++number) + " (";
    out += brenvik_message::conversation::text(message.role);
    out += ")\n\n";
    for (const auto& part : message.content) append_part(out, part);
    out += "---\n\n";
  }
  out += "\n# Instructions\n\n";
  out += "Produce your observation log using EXACTLY this format:\n\n";
  out += "Date: YYYY-MM-DD\n";
  out += "- \xF0\x9F\x94\xB4 HH:MM observation\n";
  out += "- \xF0\x9F\x9F\xA1 HH:MM observation\n\n";
  out += "---\nCurrent Task: ...\nSuggested Response: ...\n\n";
  out += "IMPORTANT: Start with 'Date:' header. Use bullet points with emoji prefixes. NO YAML or JSON.\n";
  return out;
}

ObserverResult parse_observer_output(std::string reply, float confidence) {
  ObserverResult result;
  const auto split = model_call::split_at_last_rule(reply);
  // Checking the level first avoids copying up to 500 bytes of preview when debug logging is off.
  if (kObserverLog.enabled(platform::log::Level::kDebug)) {
    const std::string preview =
        split.log.size() > 500 ? std::string(prefix_within(split.log, 500)) + "..." : std::string(split.log);
    kObserverLog.debug("Observer raw output preview: " + preview);
  }
  auto groups = brenvik_observational_memory::ObservationParser(confidence).parse(split.log);
  // Flattens the date groups into one list in reply order. Only the notes are moved out, so
  // groups.size() still holds for the log line below.
  for (auto& group : groups) {
    for (auto& note : group.observations) result.observations.push_back(std::move(note));
  }
  kObserverLog.debug("Parsed " + std::to_string(groups.size()) + " date groups with " +
                     std::to_string(result.observations.size()) + " total observations");

  std::string_view tail = split.tail;
  while (!tail.empty()) {
    const auto end = tail.find('\n');
    const std::string_view line = platform::text::trim(tail.substr(0, end));
    // The prefix match is case-sensitive and a value ends with its line. A repeated line replaces
    // the earlier value. The 13 here and the 19 below are the lengths of the two prefixes.
    if (line.starts_with("Current Task:")) {
      result.current_task = std::string(platform::text::trim(line.substr(13)));
    } else if (line.starts_with("Suggested Response:")) {
      result.suggested_response = std::string(platform::text::trim(line.substr(19)));
    }
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last line forever.
    if (end == std::string_view::npos) break;
    tail.remove_prefix(end + 1);
  }
  // Moved only now, because split and tail are views into reply.
  result.raw_output = std::move(reply);
  return result;
}

tl::expected<ObserverResult, ObserverError> ObserverAgent::run(std::span<const Message> messages, Time now) const {
  // Nothing to observe gives an empty result without a model call.
  if (messages.empty()) return ObserverResult{};
  std::string user = build_observer_prompt(messages, now);
  // Measured before the prompt is moved into the call.
  const std::uint32_t input_tokens = model_call::quarter_tokens(kObserverInstructions.size(), user.size());
  auto reply =
      model_call::generate(*model_, kObserverInstructions, std::move(user), config_.max_tokens, config_.temperature);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  // Taken before the text is moved out, because the fallback estimate needs its length.
  const std::uint32_t output_tokens = model_call::output_tokens(*reply);
  ObserverResult result = parse_observer_output(std::move(reply->text), config_.confidence);
  result.input_tokens = input_tokens;
  result.output_tokens = output_tokens;
  // The count is 0 when the model reported none and the reply is under 4 bytes. Otherwise 3000
  // tokens in and 200 out are logged as 15.0x.
  const double ratio = output_tokens == 0 ? 0.0 : static_cast<double>(input_tokens) / output_tokens;
  kObserverLog.debug("Observer completed: " + std::to_string(result.observations.size()) + " observations, " +
                     one_decimal(ratio) + "x compression");
  return result;
}

}  // namespace brenvik_agent_loop::observational_memory
