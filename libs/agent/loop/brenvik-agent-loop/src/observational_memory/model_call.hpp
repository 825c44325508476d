#pragma once
// What the observer and reflector share: their one model call read to the
// first step finish, the split of a reply at its last "---", and cuts at
// character boundaries.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_provider/language_model.hpp>

#include "brenvik_agent_loop/observational_memory/observer.hpp"

namespace brenvik_agent_loop::observational_memory::model_call {

struct Reply {
  std::string text;
  std::uint32_t output_tokens = 0;  // as reported by the first step finish; 0 when none
};

// Sends the instructions as the system message and `user` as the user
// message; reads text deltas until the first step finish or the end.
tl::expected<Reply, ModelCallError> generate(const brenvik_provider::LanguageModel& model,
                                            std::string_view instructions, std::string user,
                                            std::uint32_t max_tokens, float temperature);

// The reported count when not 0, else the reply's bytes / 4.
std::uint32_t output_tokens(const Reply& reply);

struct Split {
  std::string_view log;   // before the last "---", trimmed
  std::string_view tail;  // after it, leading "---" removed, trimmed
};
Split split_at_last_rule(std::string_view reply);

// The suffix that starts at the first character boundary at or after `from`.
std::string_view suffix_from(std::string_view text, std::size_t from);

// (a + b) / 4 without wrapping.
std::uint32_t quarter_tokens(std::size_t a, std::size_t b);

}  // namespace brenvik_agent_loop::observational_memory::model_call
