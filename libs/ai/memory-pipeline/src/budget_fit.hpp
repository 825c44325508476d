#pragma once
// Sizes of the parts of a stage request, for fitting a batch to the stage
// model's budget. Characters of the dumped input (it is ASCII, so bytes).

#include <cstdint>
#include <string>
#include <string_view>

#include <memory_domain/text.hpp>
#include <memory_retrieval/pyfmt.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/stage.hpp"

namespace memory_pipeline::fit {

// The least a cut text keeps, so that every run moves on.
inline constexpr std::size_t kMinCutChars = 1000;

// Characters one item adds to a list two levels deep in the input dump: its
// own text at that depth, its indent and its separator.
inline std::uint64_t item_chars(const platform::json::Value& item) {
  std::string out;
  memory_retrieval::pyfmt::write_json(out, item, 2, 2);
  return out.size() + 4 + 2;
}

// Whether a request of `chars` characters fits `budget` tokens.
inline bool fits(std::uint64_t chars, std::uint64_t budget) { return stage::tokens_of(chars) <= budget; }

// The characters left under `budget` tokens after `used`, none when over.
inline std::uint64_t room(std::uint64_t used, std::uint64_t budget) {
  const std::uint64_t limit = budget > UINT64_MAX / 4 ? UINT64_MAX : budget * 4;
  return used >= limit ? 0 : limit - used;
}

// `make(text)` for the longest cut of `text` (at least kMinCutChars
// characters, when it has them) whose item fits in `space` characters.
template <class Make>
platform::json::Value cut_to_fit(std::string_view text, std::uint64_t space, Make&& make) {
  std::size_t keep = memory_domain::text::char_len(text);
  for (;;) {
    platform::json::Value item = make(std::string(memory_domain::text::take_chars(text, keep)));
    const std::uint64_t size = item_chars(item);
    if (size <= space || keep <= kMinCutChars) return item;
    // Shrink in proportion to the excess; escapes make characters wider.
    std::size_t next = static_cast<std::size_t>(static_cast<long double>(keep) * space / size);
    if (next >= keep) next = keep - 1;
    keep = next < kMinCutChars ? kMinCutChars : next;
  }
}

}  // namespace memory_pipeline::fit
