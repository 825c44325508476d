#pragma once
// Observations (short, dated, prioritised notes that stand in for old
// conversation content), the token estimates that decide when to observe and
// reflect, and `MemoryState`: one conversation's observational memory, with
// its statistics, its per-category index and the block the turn loop places
// into the system prompt.
//
// Plain values. A state belongs to one turn loop at a time; its operations are
// synchronous and take no locks, so callers that share one serialise access.
//
// JSON (through the record codec; written, never read back by the system):
//   {"id":"…","priority":"high","category":"technical","content":"…","confidence":0.8,
//    "observation_date":"2026-03-05T14:22:00Z","source_message_range":[0,0],
//    "reinforcement_count":0,"pinned":false,"dismissed":false}
//   with "referenced_date", "relative_date" and "children" only when present.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec_fwd.hpp>

namespace brenvik_observational_memory {

// A UTC wall-clock time.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time.
Time now();

enum class Priority { High, Medium, Low };
enum class ObservationCategory { Preference, Decision, Context, Fact, Technical, Action };

// "🔴", "🟡", "🟢" (four bytes each in UTF-8).
std::string_view emoji(Priority priority);
// "Preference", "Decision", "Context", "Fact", "Technical", "Action".
std::string_view display_name(ObservationCategory category);

const platform::json::Enum<Priority>& describe(platform::json::Tag<Priority>);
const platform::json::Enum<ObservationCategory>& describe(platform::json::Tag<ObservationCategory>);

// Positions of the conversation messages a note came from; JSON [start, end].
struct MessageRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const MessageRange&, const MessageRange&) = default;
};

struct Observation {
  std::string id;  // lower-case hyphenated UUIDv4
  Priority priority = Priority::Medium;
  ObservationCategory category = ObservationCategory::Context;
  std::string content;  // without bullet, emoji or time
  float confidence = 0;
  Time observation_date;
  std::optional<Time> referenced_date;
  std::optional<std::string> relative_date;
  MessageRange source_message_range;
  std::uint32_t reinforcement_count = 0;
  bool pinned = false;
  bool dismissed = false;  // kept in the list, left out of the prompt block and the active tokens
  std::vector<Observation> children;

  // A new note with a fresh id, dated `at` (the current time by default).
  static Observation create(Priority priority, ObservationCategory category, std::string content, float confidence);
  static Observation create(Priority priority, ObservationCategory category, std::string content, float confidence,
                            Time at);

  friend bool operator==(const Observation&, const Observation&) = default;
};

const platform::json::Record<Observation>& describe(platform::json::Tag<Observation>);

// Content bytes / 4 + 10 + the estimates of the children, saturating at the
// largest u32. Dismissal is not considered.
std::uint32_t estimate_tokens(const Observation& observation);

struct TokenCounter {
  float chars_per_token = 0;

  // 0 for an empty text; otherwise ceil(characters / chars_per_token), with
  // NaN or a negative quotient giving 0 and an overlarge one the largest u32.
  // Characters are counted as the bytes that start a UTF-8 sequence, which for
  // valid text is its number of Unicode scalar values.
  std::uint32_t count_str(std::string_view text) const;
};

// The number of bytes of `text` that start a UTF-8 sequence.
std::size_t count_scalars(std::string_view text);

// Adds without wrapping: the largest u32 when the sum would not fit.
constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// The 32-bit counters wrap; the 64-bit ones only grow.
struct MemoryStats {
  std::uint32_t total_observations = 0;
  std::uint32_t reflections_run = 0;
  std::uint64_t tokens_observed = 0;
  std::uint64_t tokens_after_compression = 0;
  std::uint32_t observations_merged = 0;
  std::uint32_t observations_dropped = 0;
  friend bool operator==(const MemoryStats&, const MemoryStats&) = default;
};

const platform::json::Record<MemoryStats>& describe(platform::json::Tag<MemoryStats>);

// (start, end) history positions: the observer's next input starts at
// `start`; `end` was the history length when the window was set.
using ObservationWindow = std::pair<std::uint64_t, std::uint64_t>;

class MemoryState {
 public:
  MemoryState() = default;
  explicit MemoryState(std::string session_id, std::optional<std::string> workstream_id = std::nullopt)
      : session_id(std::move(session_id)), workstream_id(std::move(workstream_id)) {}

  std::string session_id;
  std::optional<std::string> workstream_id;
  std::vector<Observation> observations;          // committed, oldest first
  std::vector<Observation> pending_observations;  // the observer's batch, not yet committed
  std::optional<ObservationWindow> observation_window;
  std::map<ObservationCategory, std::vector<std::size_t>> category_index;
  MemoryStats stats;
  std::uint32_t active_tokens = 0;  // estimates of the notes not dismissed, saturating
  std::optional<Time> last_observed_at;
  std::optional<Time> last_reflected_at;
  bool show_date_label = false;

  void add_pending_batch(std::vector<Observation> batch);
  // Moves the pending batch into `observations` and accounts for it;
  // `observed_messages` moves the window's start (and may close the window)
  // and `observed_tokens`, the token count of those messages, is added to
  // `stats.tokens_observed`.
  void commit_observations(std::uint64_t observed_messages, std::uint64_t observed_tokens = 0);
  // Replaces `observations` with the reflector's list; of the counts only
  // `merged` is used.
  void commit_reflection(std::vector<Observation> observations, std::uint32_t merged, std::uint32_t dropped,
                         std::uint32_t patterns);
  void rebuild_index();
  // The system-prompt block; "" when there are no observations.
  std::string format_for_prompt() const;

 private:
  void recompute_active_tokens();
};

}  // namespace brenvik_observational_memory
