#pragma once
// Fitting a responder context to a token budget: old messages the memory has
// absorbed go first, then sections are shortened or removed in a fixed order,
// then, as a last resort, further old messages; the newest `keep` messages
// always stay. Tokens are estimated as characters / 4, rounded up.

#include <cstdint>
#include <string>
#include <vector>

#include <memory_domain/models.hpp>
#include <platform/json/value.hpp>

namespace memory_pipeline::context {
struct ContextSection;
}

namespace memory_pipeline::budget {

struct Fitted {
  std::vector<std::string> trimmed;  // section names, once each, first touched first
  std::uint64_t max_tokens = 0;
  std::uint64_t tokens = 0;
  std::uint64_t evicted_messages = 0;   // observed ones
  std::uint64_t overflow_messages = 0;  // not yet observed
  friend bool operator==(const Fitted&, const Fitted&) = default;
};

// {"max_tokens","tokens","trimmed","evicted_messages","overflow_messages"}.
platform::json::Value to_json(const Fitted& fitted);

// ⌈characters / 4⌉.
std::uint64_t tokens_of_chars(std::uint64_t chars);

// The separator between a section's pieces: "\n\n" for recalled_turns,
// pinned_pages and wiki_pages, "\n" otherwise.
std::string_view separator(std::string_view section_name);

// Changes `sections` and `recent` in place. `system_tokens` is the system
// text's estimate without sections; `max_tokens` 0 changes nothing.
Fitted fit(std::vector<context::ContextSection>& sections, std::vector<memory_domain::models::Message>& recent,
           std::uint64_t system_tokens, std::uint64_t max_tokens, std::uint64_t keep);

}  // namespace memory_pipeline::budget
