/*
 * Condenses an observation log by having a model restructure it, then reads the answer back into
 * observations and statistics. ReflectorAgent::run turns away inputs that are too short, builds
 * the prompt, calls model_call::generate and hands the reply to parse_reflector_output. Afterwards
 * preserve_pinned_observations puts back pinned notes the model left out. That step has to follow
 * the check for an empty result, since restored pins would otherwise make an empty reply look like
 * a usable one.
 */
#include "brenvik_agent_loop/observational_memory/reflector.hpp"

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

namespace time_text = brenvik_observational_memory::time_text;

const platform::log::Logger kReflectorLog{"brenvik_agent_loop::observational_memory::reflector"};

// The reflector always parses with this confidence, whatever its configuration.
constexpr float kReflectorConfidence = 0.8f;

std::string no_decimals(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Compares the exact text, so a note the model has reworded counts as absent.
bool has_content(std::span<const Observation> notes, std::string_view content) {
  for (const auto& note : notes) {
    if (note.content == content) return true;
  }
  return false;
}

}  // namespace

std::string ReflectorError::debug() const {
  std::string out;
  switch (kind) {
    case Kind::ProviderError:
    case Kind::StreamError:
      out = kind == Kind::ProviderError ? "ProviderError(" : "StreamError(";
      platform::json::append_string(out, text);
      out += ')';
      return out;
    case Kind::InsufficientObservations:
      return "InsufficientObservations { count: " + std::to_string(count) + ", minimum: " + std::to_string(minimum) +
             " }";
    case Kind::EmptyOutput: return "EmptyOutput";
  }
  // Reached only for a kind that the switch does not name.
  return "EmptyOutput";
}

// Writes the note and, by recursion, its children at two more spaces each. A pinned child at depth
// 1 becomes two spaces, the dash, the emoji, the time, " [pinned]" and then the content, which is
// the layout the reflector's instructions describe plus the pin mark.
std::string format_observation_for_reflector(const Observation& observation, std::size_t depth) {
  std::string out(depth * 2, ' ');
  out += "- ";
  out += brenvik_observational_memory::emoji(observation.priority);
  out += ' ';
  out += time_text::clock_time(observation.observation_date);
  if (observation.pinned) out += " [pinned]";
  out += ' ';
  out += observation.content;
  out += '\n';
  for (const auto& child : observation.children) out += format_observation_for_reflector(child, depth + 1);
  return out;
}

std::string build_reflector_prompt(std::span<const Observation> observations, Time now,
                                   const ReflectorConfig& config) {
  std::string out = "# Observations to Restructure\n\n";
  out += "Current date/time: " + time_text::date_time_utc(now) + "\n";
  out += "Total observations: " + std::to_string(observations.size()) + "\n";
  // The setting is a fraction, so 0.5 is written as 50%.
  out += "Target compression: " + no_decimals(static_cast<double>(config.target_compression * 100.0f)) + "%\n\n";
  if (config.preserve_high_priority) out += "Note: All \xF0\x9F\x94\xB4 HIGH priority observations must be preserved.\n\n";
  std::string previous_date;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    std::string date = time_text::calendar_date(observations[i].observation_date);
    // Each date is compared only with the one just before it and nothing is sorted. Notes dated A,
    // A, B, A therefore get three headers.
    if (i == 0 || date != previous_date) out += "\nDate: " + date + "\n";
    out += format_observation_for_reflector(observations[i], 0);
    previous_date = std::move(date);
  }
  out += "\n\n# Instructions\n\n";
  out += "Restructure the observations above following the rules in your system prompt.\n";
  out += "Remember: Restructure, don't summarise. Preserve specifics. Maintain dates.\n";
  return out;
}

// Returns the first word that consists wholly of digits, after an optional plus sign. In "-
// dropped: 3 (reasons: 2 old)" the words "-" and "dropped:" fail and "3" is returned. A number
// with punctuation attached, such as "(5)", does not count.
std::optional<std::uint64_t> extract_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Skip white space, then take one word.
    while (at < text.size()) {
      const auto decoded = platform::text::decode_at(text, at);
      // Bytes that are not valid UTF-8 count as part of a word, not as space.
      if (!decoded.valid || !platform::text::is_whitespace(decoded.code_point)) break;
      at += decoded.length;
    }
    const std::size_t start = at;
    while (at < text.size()) {
      const auto decoded = platform::text::decode_at(text, at);
      if (decoded.valid && platform::text::is_whitespace(decoded.code_point)) break;
      at += decoded.length;
    }
    std::string_view word = text.substr(start, at - start);
    if (word.starts_with('+')) word.remove_prefix(1);
    // The word is empty after trailing white space or a lone plus sign. The position has already
    // moved on, so the loop still ends.
    if (word.empty()) continue;
    std::uint64_t value = 0;
    bool number = true;
    for (const char c : word) {
      // Tests for overflow before multiplying. UINT64_MAX itself, ending in 615, passes, while the
      // same digits ending in 616 are refused. A word that is too large is skipped like any other
      // non-number and the search goes on.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        number = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (number) return value;
  }
  return std::nullopt;
}

ReflectorResult parse_reflector_output(std::string reply, std::size_t input_count, float confidence) {
  ReflectorResult result;
  result.input_count = input_count;
  const auto split = model_call::split_at_last_rule(reply);
  for (auto& group : brenvik_observational_memory::ObservationParser(confidence).parse(split.log)) {
    for (auto& note : group.observations) result.observations.push_back(std::move(note));
  }
  result.output_count = result.observations.size();

  std::string_view tail = split.tail;
  while (!tail.empty()) {
    const auto end = tail.find('\n');
    // Lowering the case lets the labels match however the model writes them. It also means that
    // the patterns taken from this line are stored in lower case.
    const std::string line = platform::text::to_lower(platform::text::trim(tail.substr(0, end)));
    if (line.starts_with("- dropped:")) {
      // A line without a usable number leaves the earlier value in place.
      if (auto n = extract_number(line)) result.dropped = static_cast<std::size_t>(*n);
    } else if (line.starts_with("- merged:")) {
      if (auto n = extract_number(line)) result.merged = static_cast<std::size_t>(*n);
    } else if (line.starts_with("- patterns identified:")) {
      // The first colon closes the label, and the list runs to the second colon or the end of the
      // line. From "- patterns identified: a, b: c" come "a" and "b".
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      std::string_view list = std::string_view(line).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                                  : second - first - 1);
      // A later patterns line replaces the list from an earlier one instead of adding to it.
      result.patterns.clear();
      while (true) {
        const auto comma = list.find(',');
        const std::string_view piece = platform::text::trim(list.substr(0, comma));
        if (!piece.empty()) result.patterns.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (end == std::string_view::npos) break;
    tail.remove_prefix(end + 1);
  }
  // When the model reports no drops, or zero, the difference stands in: 12 notes in and 7 out give
  // 5. Notes that were merged away are included in that figure.
  if (result.dropped == 0 && input_count > result.output_count) result.dropped = input_count - result.output_count;
  // The split's views point into reply, so it may be moved only after the scan.
  result.raw_output = std::move(reply);
  return result;
}

// Appends copies of pinned input notes that the output lacks and returns how many were added. It
// looks at the top-level notes and their direct children.
std::size_t preserve_pinned_observations(std::span<const Observation> input, std::vector<Observation>& output) {
  std::size_t added = 0;
  for (const Observation& note : input) {
    if (note.pinned) {
      bool present = false;
      // Either the same text or the same id is enough, so a reworded note that kept its id is not
      // added twice.
      for (const auto& kept : output) present = present || kept.content == note.content || kept.id == note.id;
      if (!present) {
        output.push_back(note);
        ++added;
      }
    }
    // Runs after the parent has been handled. A parent restored just above brings its children
    // along, and has_content then finds them, so they are not added again.
    for (const Observation& child : note.children) {
      if (!child.pinned) continue;
      bool present = false;
      for (const auto& kept : output) present = present || kept.content == child.content || has_content(kept.children, child.content);
      if (!present) {
        // The child joins the output as a top-level note, since its parent may no longer be there.
        output.push_back(child);
        ++added;
      }
    }
  }
  return added;
}

tl::expected<ReflectorResult, ReflectorError> ReflectorAgent::run(std::span<const Observation> observations,
                                                                  Time now) const {
  // Checked before a prompt is built, so a short log costs no model call. The error carries both
  // the actual count and the minimum.
  if (observations.size() < config_.min_observations) {
    return tl::unexpected(ReflectorError{ReflectorError::Kind::InsufficientObservations, {}, observations.size(),
                                         config_.min_observations});
  }
  std::string user = build_reflector_prompt(observations, now, config_);
  const std::uint32_t input_tokens = model_call::quarter_tokens(kReflectorInstructions.size(), user.size());
  auto reply =
      model_call::generate(*model_, kReflectorInstructions, std::move(user), config_.max_tokens, config_.temperature);
  if (!reply) {
    const auto kind = reply.error().kind == ModelCallError::Kind::ProviderError ? ReflectorError::Kind::ProviderError
                                                                                : ReflectorError::Kind::StreamError;
    // The two zeros fill the count and minimum, which debug prints only for
    // InsufficientObservations.
    return tl::unexpected(ReflectorError{kind, std::move(reply.error().text), 0, 0});
  }
  // Must precede the move of the text, whose length is the fallback for a missing count.
  const std::uint32_t output_tokens = model_call::output_tokens(*reply);
  ReflectorResult result = parse_reflector_output(std::move(reply->text), observations.size(), kReflectorConfidence);
  result.input_tokens = input_tokens;
  result.output_tokens = output_tokens;
  // Input can be empty here only when the configured minimum is 0, and then an empty result is
  // accepted. Otherwise the caller gets an error and still has its own notes, which were only
  // read.
  if (result.observations.empty() && !observations.empty()) {
    kReflectorLog.warn("Reflector produced empty output, returning original observations");
    return tl::unexpected(ReflectorError{ReflectorError::Kind::EmptyOutput, {}, 0, 0});
  }
  if (const std::size_t restored = preserve_pinned_observations(observations, result.observations); restored > 0) {
    kReflectorLog.debug("Restored " + std::to_string(restored) + " pinned observations that were dropped");
  }
  // Share of notes kept, so 10 in and 4 out log 40%. Empty input gives 100 instead of a division
  // by zero.
  const double percent = result.input_count == 0 ? 100.0
                                                 : static_cast<double>(result.output_count) /
                                                       static_cast<double>(result.input_count) * 100.0;
  kReflectorLog.debug("Reflector completed: " + std::to_string(result.input_count) + " \xE2\x86\x92 " +
                      std::to_string(result.output_count) + " observations (" + no_decimals(percent) +
                      "% compression)");
  return result;
}

}  // namespace brenvik_agent_loop::observational_memory
