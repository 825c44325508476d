/*
 * Shrinks the sections and recent messages of a context until their estimated tokens fit a limit.
 * `fit` first drops old observed messages, then cuts pieces off sections in a fixed order, and
 * last drops older messages whether observed or not; the newest `keep` messages stay throughout.
 * The three steps share one running estimate. When what may not be cut is too large by itself, the
 * result stays over the limit and `tokens` shows it.
 */
#include "memory_pipeline/budget.hpp"

#include <limits>
#include <string_view>

#include <memory_domain/text.hpp>

#include "memory_pipeline/context.hpp"

namespace memory_pipeline::budget {

namespace json = platform::json;
using context::ContextSection;
using memory_domain::models::Message;
using memory_domain::models::Speaker;

namespace {

struct TrimEntry {
  std::string_view section;
  bool from_start;
};

// An entry is reached only when no section of the earlier names is left and the total is still too
// large. A section whose name is not listed is never cut.
constexpr TrimEntry kTrimOrder[] = {
    {"other_conversations", true}, {"recalled_turns", false}, {"wiki_index", false},  {"reflections", true},
    {"observations", true},        {"wiki_folders", false},   {"wiki_pages", false},  {"this_conversation", true},
    {"viewer_notes", true},        {"pinned_pages", false},
};

// Clamps instead of wrapping, so a huge sum still compares as over the limit.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One section as the fitting sees it: split into pieces once, when first
// trimmed, with a running character count; the body is joined again at the end.
struct SectionState {
  ContextSection* section = nullptr;
  std::uint64_t chars = 0;
  bool removed = false;
  bool split = false;
  std::string_view sep;
  std::uint64_t sep_chars = 0;
  // The section's text must stay unmoved and unchanged until the body is joined again.
  std::vector<std::string_view> pieces;  // views into the original body
  std::vector<std::uint64_t> piece_chars;
  std::size_t lo = 0, hi = 0;  // the pieces left
  std::size_t items_lo = 0, items_hi = 0;

  // Each section still present carries a flat 8 tokens, even with an empty body; 32 characters
  // count 8 + 8 = 16.
  std::uint64_t tokens() const { return removed ? 0 : add_sat(tokens_of_chars(chars), 8); }

  // An empty body gives one empty piece, so there is at least one piece after the split.
  void split_body() {
    split = true;
    sep = separator(section->name);
    sep_chars = sep.size();  // separators are ASCII
    const std::string_view body = section->text;
    std::size_t at = 0;
    for (;;) {
      const std::size_t next = body.find(sep, at);
      const std::string_view piece = body.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      pieces.push_back(piece);
      piece_chars.push_back(memory_domain::text::char_len(piece));
      if (next == std::string_view::npos) break;
      at = next + sep.size();
    }
    lo = 0;
    hi = pieces.size();
    items_lo = 0;
    items_hi = section->items.size();
  }
};

}  // namespace

json::Value to_json(const Fitted& fitted) {
  json::Object o;
  o.insert_or_assign("max_tokens", fitted.max_tokens);
  o.insert_or_assign("tokens", fitted.tokens);
  json::Array trimmed;
  for (const std::string& t : fitted.trimmed) trimmed.emplace_back(t);
  o.insert_or_assign("trimmed", std::move(trimmed));
  // Evicted messages were marked observed; overflow messages were not.
  o.insert_or_assign("evicted_messages", fitted.evicted_messages);
  o.insert_or_assign("overflow_messages", fitted.overflow_messages);
  return o;
}

// Rounds up: 9 characters count 3 tokens. Dividing first avoids the overflow of adding 3 to a huge
// count.
std::uint64_t tokens_of_chars(std::uint64_t chars) { return chars / 4 + (chars % 4 != 0 ? 1 : 0); }

// `fit` splits and rejoins with the same string, so the pieces it keeps come back unchanged.
std::string_view separator(std::string_view section_name) {
  if (section_name == "recalled_turns" || section_name == "pinned_pages" || section_name == "wiki_pages")
    return "\n\n";
  return "\n";
}

Fitted fit(std::vector<ContextSection>& sections, std::vector<Message>& recent, std::uint64_t system_tokens,
           std::uint64_t max_tokens, std::uint64_t keep) {
  Fitted out;
  out.max_tokens = max_tokens;

  std::vector<SectionState> states;
  states.reserve(sections.size());
  std::uint64_t section_tokens = 0;
  for (ContextSection& s : sections) {
    SectionState& st = states.emplace_back();
    st.section = &s;
    st.chars = memory_domain::text::char_len(s.text);
    section_tokens = add_sat(section_tokens, states.back().tokens());
  }
  // suffix[i]: tokens of messages i..n.
  const std::size_t n = recent.size();
  // Messages of 40, 8 and 5 characters give 14, 4, 2, 0, so dropping from the front needs no new
  // sum.
  std::vector<std::uint64_t> suffix(n + 1, 0);
  for (std::size_t i = n; i-- > 0;)
    suffix[i] = add_sat(suffix[i + 1], tokens_of_chars(memory_domain::text::char_len(recent[i].content)));
  const auto estimate = [&](std::size_t first_message) {
    return add_sat(add_sat(section_tokens, system_tokens), suffix[first_message]);
  };

  // Zero means no limit: nothing is cut, only the estimate is reported.
  if (max_tokens == 0) {
    out.tokens = estimate(0);
    return out;
  }

  // Absorbed messages first, then on to a user turn.
  const std::size_t g = keep >= n ? 0 : n - static_cast<std::size_t>(keep);
  // Only messages before `g` may go: with 10 messages and `keep` 4, indexes 0 to 5. The first loop
  // stops once the total fits or at an unobserved message. The second ignores the total, so
  // leading observed messages that are not the user's go even when everything already fits.
  std::size_t i = 0;
  while (i < g && recent[i].observed && estimate(i) > max_tokens) ++i;
  while (i < g && recent[i].observed && recent[i].role != Speaker::kUser) ++i;
  out.evicted_messages = i;
  std::size_t first = i;  // messages before it are gone

  std::size_t left = states.size();
  const auto touch = [&](std::string_view name) {
    for (const std::string& t : out.trimmed)
      if (t == name) return;
    out.trimmed.emplace_back(name);
  };
  for (const TrimEntry& entry : kTrimOrder) {
    for (;;) {
      if (estimate(first) <= max_tokens || left == 0) break;
      SectionState* target = nullptr;
      // Sections sharing a name are used up one after another, in list order.
      for (SectionState& s : states)
        if (!s.removed && s.section->name == entry.section) {
          target = &s;
          break;
        }
      if (!target) break;
      if (!target->split) target->split_body();
      const std::uint64_t before = target->tokens();
      const std::size_t count = target->hi - target->lo;
      // The last piece takes the whole section with it, which also frees its flat 8 tokens.
      if (count < 2) {
        target->removed = true;
        --left;
      } else {
        // Items are cut along with pieces only while the two counts agree, as only then can they
        // be paired by position.
        const bool items_match = target->items_hi - target->items_lo == count;
        if (entry.from_start) {
          // The separator beside the piece goes too: three 10-character pieces joined by "\n" are
          // 32 characters, and dropping one leaves 32 - 11 = 21, so 16 tokens become 14.
          target->chars -= target->piece_chars[target->lo] + target->sep_chars;
          ++target->lo;
          if (items_match) ++target->items_lo;
        } else {
          --target->hi;
          target->chars -= target->piece_chars[target->hi] + target->sep_chars;
          if (items_match) --target->items_hi;
        }
      }
      section_tokens = section_tokens - before + target->tokens();
      touch(entry.section);
    }
  }

  // Last resort: older messages, observed or not, never the newest `keep`.
  const std::size_t remaining = n - first;
  // Compared before subtracting, as the unsigned difference would wrap when `keep` exceeds what
  // remains.
  if (keep < remaining) {
    const std::size_t g2 = remaining - static_cast<std::size_t>(keep);
    std::size_t j = 0;
    while (j < g2 && estimate(first + j) > max_tokens) {
      if (recent[first + j].observed) ++out.evicted_messages;
      else ++out.overflow_messages;
      ++j;
    }
    first += j;
  }
  // `first` and `suffix` still refer to the original positions, so the final estimate stays right
  // after this erase.
  recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(first));

  // The bodies of the trimmed sections, joined once.
  std::vector<ContextSection> kept;
  kept.reserve(left);
  for (SectionState& s : states) {
    if (s.removed) continue;
    if (s.split) {
      std::string body;
      for (std::size_t p = s.lo; p < s.hi; ++p) {
        if (p > s.lo) body += s.sep;
        body += s.pieces[p];
      }
      std::vector<std::string> items(s.section->items.begin() + static_cast<std::ptrdiff_t>(s.items_lo),
                                     s.section->items.begin() + static_cast<std::ptrdiff_t>(s.items_hi));
      kept.push_back({std::move(s.section->name), std::move(body), std::move(items)});
    } else {
      kept.push_back(std::move(*s.section));
    }
  }
  // Replaced only now, because the states point into the old list.
  sections = std::move(kept);
  out.tokens = estimate(first);
  return out;
}

}  // namespace memory_pipeline::budget
