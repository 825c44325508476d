#pragma once
// Where a cited passage lies: its label, an excerpt, a link that opens the
// source at that place, and the citation record. Pure; callable from any
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>

#include "sb_domain/model.hpp"

namespace sb_domain::cite {

inline constexpr std::size_t kExcerptChars = 600;

// The citation numbered `n` of a passage of `source`, without book keys.
model::Citation citation(std::int64_t n, const model::Chunk& chunk, const model::Source& source);

// "p. 4", "pp. 4–6", "1:02–2:45", or the passage's section, heading or "page".
std::string locator_label(const model::Source& source, const model::Chunk& chunk);

// A text-fragment link into a web page, a timed watch link, or the relative
// link of a stored PDF's page.
std::string deep_link(const model::Source& source, const model::Chunk& chunk);

// The text when it has at most `max_chars` characters; else its first
// `max_chars` cut at the last space, and "…" (so up to `max_chars` + 1).
std::string excerpt(std::string_view text, std::size_t max_chars);

// Clock text of whole seconds: "1:05" below an hour, "1:00:00" from it. A
// missing, non-numeric or negative value counts as 0.
std::string format_seconds(std::optional<double> seconds);

// A locator value as text: integers by their digits, fractions in shortest
// form, whole floating values as integers, strings as they are, else "?".
std::string num(const platform::json::Object& locator, std::string_view key);

}  // namespace sb_domain::cite
