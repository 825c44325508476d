/*
 * Holds one conversation's notes from creation to the prompt. New notes wait in a pending batch
 * until a commit appends them to the main list; a reflection later swaps that whole list for a
 * shorter or rewritten one. Both commits then refresh what is derived from the list, the active
 * token total and the category index, so neither may be left out when the list changes. The token
 * estimates and the JSON descriptions used by these steps are defined here too.
 */
#include "brenvik_observational_memory/observation.hpp"

#include <cmath>

#include <brenvik_util/rfc3339.hpp>
#include <platform/crypto/random.hpp>
#include <platform/json/codec.hpp>

#include "time_codec.hpp"

namespace brenvik_observational_memory {

namespace json = platform::json;

// The system clock's tick length differs between platforms; the cast fixes it to the nanoseconds
// that `Time` requires.
Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string_view emoji(Priority priority) {
  switch (priority) {
    case Priority::High: return "\xF0\x9F\x94\xB4";    // U+1F534
    case Priority::Medium: return "\xF0\x9F\x9F\xA1";  // U+1F7E1
    case Priority::Low: return "\xF0\x9F\x9F\xA2";     // U+1F7E2
  }
  // Reached only by a value outside the enumerators, which is shown as Low.
  return "\xF0\x9F\x9F\xA2";
}

std::string_view display_name(ObservationCategory category) {
  switch (category) {
    case ObservationCategory::Preference: return "Preference";
    case ObservationCategory::Decision: return "Decision";
    case ObservationCategory::Context: return "Context";
    case ObservationCategory::Fact: return "Fact";
    case ObservationCategory::Technical: return "Technical";
    case ObservationCategory::Action: return "Action";
  }
  return "Context";
}

// The table is built on the first call and shared afterwards; C++ makes that initialisation
// thread-safe. The strings are the stored spellings, so changing one changes the written files.
const json::Enum<Priority>& describe(json::Tag<Priority>) {
  static const json::Enum<Priority> e{
      "Priority", {{Priority::High, "high"}, {Priority::Medium, "medium"}, {Priority::Low, "low"}}};
  return e;
}

const json::Enum<ObservationCategory>& describe(json::Tag<ObservationCategory>) {
  static const json::Enum<ObservationCategory> e{"ObservationCategory",
                                                 {{ObservationCategory::Preference, "preference"},
                                                  {ObservationCategory::Decision, "decision"},
                                                  {ObservationCategory::Context, "context"},
                                                  {ObservationCategory::Fact, "fact"},
                                                  {ObservationCategory::Technical, "technical"},
                                                  {ObservationCategory::Action, "action"}}};
  return e;
}

const json::Record<Observation>& describe(json::Tag<Observation>) {
  static const json::Record<Observation> r{
      "Observation",
      {
          json::field("id", &Observation::id),
          json::field("priority", &Observation::priority),
          json::field("category", &Observation::category),
          json::field("content", &Observation::content),
          json::field("confidence", &Observation::confidence),
          json::field("observation_date", &Observation::observation_date),
          json::field("referenced_date", &Observation::referenced_date),
          json::field("relative_date", &Observation::relative_date),
          json::field("source_message_range", &Observation::source_message_range),
          json::field("reinforcement_count", &Observation::reinforcement_count),
          json::field("pinned", &Observation::pinned),
          json::field("dismissed", &Observation::dismissed),
          json::field("children", &Observation::children, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

const json::Record<MemoryStats>& describe(json::Tag<MemoryStats>) {
  static const json::Record<MemoryStats> r{
      "MemoryStats",
      {
          json::field("total_observations", &MemoryStats::total_observations, json::defaulted),
          json::field("reflections_run", &MemoryStats::reflections_run, json::defaulted),
          json::field("tokens_observed", &MemoryStats::tokens_observed, json::defaulted),
          json::field("tokens_after_compression", &MemoryStats::tokens_after_compression, json::defaulted),
          json::field("observations_merged", &MemoryStats::observations_merged, json::defaulted),
          json::field("observations_dropped", &MemoryStats::observations_dropped, json::defaulted),
      }};
  return r;
}

Observation Observation::create(Priority priority, ObservationCategory category, std::string content,
                                float confidence) {
  return create(priority, category, std::move(content), confidence, now());
}

// Only these fields are set; the message range stays 0 to 0, and the note starts unpinned,
// undismissed and without children.
Observation Observation::create(Priority priority, ObservationCategory category, std::string content,
                                float confidence, Time at) {
  Observation o;
  o.id = platform::crypto::uuid_v4();
  o.priority = priority;
  o.category = category;
  o.content = std::move(content);
  o.confidence = confidence;
  o.observation_date = at;
  return o;
}

// Works on bytes, so a four-byte emoji adds as much as four ASCII letters. A 40-byte note with one
// 8-byte child gives 10 + 10 for itself and 2 + 10 for the child, 32 in all.
std::uint32_t estimate_tokens(const Observation& observation) {
  const std::size_t quarter = observation.content.size() / 4;
  // Clamped before narrowing, since a plain cast would drop the high bits of a huge size.
  std::uint32_t total = quarter > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(quarter);
  total = saturating_add(total, 10);
  for (const auto& child : observation.children) total = saturating_add(total, estimate_tokens(child));
  return total;
}

std::size_t count_scalars(std::string_view text) {
  // Every byte that is not a continuation byte (10xxxxxx) starts a character.
  std::size_t continuation = 0;
  // Each comparison adds 0 or 1. "é" is the bytes C3 A9; only A9 matches, so 2 - 1 gives one
  // character.
  for (const char c : text) continuation += (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  return text.size() - continuation;
}

std::uint32_t TokenCounter::count_str(std::string_view text) const {
  if (text.empty()) return 0;
  // Ten characters at 4 per token give 2.5, rounded up to 3. A zero ratio divides to infinity,
  // which the upper bound below turns into the largest u32.
  const float quotient = std::ceil(static_cast<float>(count_scalars(text)) / chars_per_token);
  if (std::isnan(quotient) || quotient <= 0) return 0;
  // The bound is 2^32 because a float can't hold UINT32_MAX exactly. It must precede the cast, as
  // converting an out-of-range float to an integer is undefined.
  if (quotient >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(quotient);
}

// Appends, so batches added before a commit are committed together in the order they arrived.
void MemoryState::add_pending_batch(std::vector<Observation> batch) {
  for (auto& observation : batch) pending_observations.push_back(std::move(observation));
}

// Sums the whole list afresh instead of adjusting the old total, so replaced or newly dismissed
// notes can't leave a stale remainder.
void MemoryState::recompute_active_tokens() {
  std::uint32_t total = 0;
  for (const auto& observation : observations) {
    if (!observation.dismissed) total = saturating_add(total, estimate_tokens(observation));
  }
  active_tokens = total;
}

// An empty pending batch is still a valid commit: the window advances and the observation time is
// updated, while the list stays as it was.
void MemoryState::commit_observations(std::uint64_t observed_messages, std::uint64_t observed_tokens) {
  std::uint64_t estimate = 0;
  // Estimates and the count are taken before the notes are moved out below; afterwards their
  // content would be unspecified.
  for (const auto& observation : pending_observations) estimate += estimate_tokens(observation);
  stats.total_observations += static_cast<std::uint32_t>(pending_observations.size());
  stats.tokens_after_compression += estimate;
  stats.tokens_observed += observed_tokens;
  for (auto& observation : pending_observations) observations.push_back(std::move(observation));
  pending_observations.clear();
  recompute_active_tokens();
  // With a window of (10, 30), 5 observed messages give (15, 30), while 20 reach the end and close
  // it.
  if (observation_window) {
    const std::uint64_t next = observation_window->first + observed_messages;
    if (next < observation_window->second) {
      observation_window->first = next;
    } else {
      observation_window.reset();
    }
  }
  last_observed_at = now();
  rebuild_index();
}

void MemoryState::commit_reflection(std::vector<Observation> replacement, std::uint32_t merged,
                                    std::uint32_t /*dropped*/, std::uint32_t /*patterns*/) {
  // Both sizes must be read before the move, which overwrites the old list and empties the
  // replacement.
  const auto before = static_cast<std::uint32_t>(observations.size());
  const auto after = static_cast<std::uint32_t>(replacement.size());
  observations = std::move(replacement);
  recompute_active_tokens();
  stats.reflections_run += 1;
  stats.observations_merged += merged;
  // Notes that disappeared without being merged, when there are any.
  const std::int64_t vanished = static_cast<std::int64_t>(before) - (static_cast<std::int64_t>(after) + merged);
  // Ten notes before, six after and three merged leave 10 - 9 = 1 dropped. The signed 64-bit
  // difference can go negative when the reflector adds notes, and then nothing is counted.
  if (vanished > 0) stats.observations_dropped += static_cast<std::uint32_t>(vanished);
  last_reflected_at = now();
  rebuild_index();
}

// The index stores positions in `observations`, so any insertion, removal or reordering makes it
// stale until this runs again. Dismissed notes are indexed as well, and a category without notes
// has no entry.
void MemoryState::rebuild_index() {
  category_index.clear();
  for (std::size_t i = 0; i < observations.size(); ++i) category_index[observations[i].category].push_back(i);
}

// Scans the list once per category instead of using the index, so the text stays right even if the
// index is stale. Within a category, notes keep their list order.
std::string MemoryState::format_for_prompt() const {
  if (observations.empty()) return {};
  // This order sets the sections of the prompt. A category left out of it would never be printed,
  // so a new enumerator has to be added here too.
  static constexpr ObservationCategory kOrder[] = {ObservationCategory::Context,   ObservationCategory::Decision,
                                                   ObservationCategory::Preference, ObservationCategory::Technical,
                                                   ObservationCategory::Action,    ObservationCategory::Fact};
  std::string out = "<memory_observations>\n";
  for (const ObservationCategory category : kOrder) {
    bool heading = false;
    for (const auto& note : observations) {
      if (note.category != category || note.dismissed) continue;
      // Written only once a note qualifies, so a category whose notes are all dismissed gets no
      // heading. If every note is dismissed, just the enclosing tags remain.
      if (!heading) {
        out += "\n## ";
        out += display_name(category);
        out += '\n';
        heading = true;
      }
      out += "- ";
      out += emoji(note.priority);
      out += ' ';
      if (note.pinned) out += "\xF0\x9F\x93\x8C ";  // U+1F4CC
      out += note.content;
      out += '\n';
      // Goes one level deep: children of children aren't printed, and a child's pinned flag adds
      // no marker. Dismissing a parent hides its children too, as the loop above skips it
      // entirely.
      for (const auto& child : note.children) {
        if (child.dismissed) continue;
        out += "  - ";
        out += emoji(child.priority);
        out += ' ';
        out += child.content;
        out += '\n';
      }
    }
  }
  out += "\n</memory_observations>\n";
  return out;
}

}  // namespace brenvik_observational_memory
