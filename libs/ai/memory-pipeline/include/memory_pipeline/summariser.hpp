#pragma once
// The turn summariser: one summary line per finished conversation turn,
// asked of the summariser model in groups of 12 turns, each group committed
// as one "turn_summaries" node. Outside the stage list: the memory service
// calls it after an answered turn. Blocks on the calling thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/models.hpp>
#include <memory_domain/state.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/error.hpp"
#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::summariser {

inline constexpr std::size_t kGroupSize = 12;
inline constexpr std::size_t kMessageChars = 1500;
inline constexpr std::size_t kSummaryChars = 300;

struct TurnSummaryDraft {
  std::uint64_t turn = 0;
  std::string summary;
  friend bool operator==(const TurnSummaryDraft&, const TurnSummaryDraft&) = default;
};

struct SummariserOutput {
  std::vector<TurnSummaryDraft> summaries;
  friend bool operator==(const SummariserOutput&, const SummariserOutput&) = default;
};

const platform::json::Record<TurnSummaryDraft>& describe(platform::json::Tag<TurnSummaryDraft>);
const platform::json::Record<SummariserOutput>& describe(platform::json::Tag<SummariserOutput>);

// The strict schema of the answer: {"summaries": [{"turn", "summary"}]}.
platform::json::Value summariser_schema();

// The contents of the user messages (`user_side`) or of all others, each
// cut to its first 1500 characters, joined with "\n".
std::string joined(const std::vector<memory_domain::models::Message>& messages, bool user_side);
std::string joined(const std::vector<const memory_domain::models::Message*>& messages, bool user_side);

// One line for a tool step: search "q", get_turns 3–5 (full), read_page x.
std::string describe_step(std::string_view name, const platform::json::Value& arguments);

// A turn picked for summarising: its number, key and messages (views into
// the state it was selected from).
struct SelectedTurn {
  std::uint64_t number = 0;
  std::string key;
  std::vector<const memory_domain::models::Message*> messages;
};
// The conversation's finished turns with no summary and no forgotten
// message, in order; none for an unknown conversation.
std::vector<SelectedTurn> select_turns(const memory_domain::state::MemoryState& state,
                                       std::string_view conversation_id);

// Summarises the conversation's pending turns; the turn numbers accepted, in
// order (repeats kept), or the first failure (earlier groups stay committed).
tl::expected<std::vector<std::uint64_t>, error::PipelineError> summarise_turns(const stage::StageContext& context,
                                                                               std::string_view conversation_id);

}  // namespace memory_pipeline::summariser
