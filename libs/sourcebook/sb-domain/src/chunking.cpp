/*
 * Turns the located blocks of a source into numbered passages. Blocks first become pieces: one of
 * up to kMaxBlockChars characters is a single piece, a longer one is cut at sentence ends.
 * chunk_blocks then packs neighbouring pieces into groups and joins each group into a chunk with a
 * merged locator, while split_long stops at the pieces. Pieces only view their text, so the blocks
 * and the store must outlive them; the store is a deque because push_back leaves references to its
 * elements valid.
 */
#include "sb_domain/chunking.hpp"

#include <deque>

#include <platform/text/charset.hpp>
#include <platform/text/utf8.hpp>

#include "utf8_view.hpp"

namespace sb_domain::chunking {

namespace json = platform::json;

namespace {

// The position of the first sentence mark (".", "!", "?") at or after `i`, or
// the size of the text: sixteen bytes at a time with SSE2.
std::size_t next_mark(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i question = _mm_set1_epi8('?');
  // From i = 5 in a 40-byte text the loads cover bytes 5 to 20 and 21 to 36; the plain loop below
  // finishes 37 to 39, where another load would read past the end.
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, dot), _mm_cmpeq_epi8(bytes, bang)),
                                       _mm_cmpeq_epi8(bytes, question));
    const int found = _mm_movemask_epi8(marks);
    // Bit k of the mask belongs to byte k, so the trailing zeros give the offset of the first
    // mark.
    if (found != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#endif
  while (i < n && text[i] != '.' && text[i] != '!' && text[i] != '?') ++i;
  return i;
}

// Sentences of valid UTF-8 text: a mark followed by whitespace closes one, and
// the whitespace run after it is dropped. The marks are ASCII, so the scan
// looks for their bytes and decodes only what follows one.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size() / 64 + 1);
  std::size_t start = 0;
  std::size_t i = 0;
  while (true) {
    i = next_mark(text, i);
    if (i >= text.size()) break;
    ++i;
    if (i >= text.size()) break;
    std::size_t after = i;
    // `i` stays just past the mark, so a second mark is seen too: in "Why?! No" the "?" closes
    // nothing, then the "!" does. "3.14" stays whole.
    if (!platform::text::is_whitespace(detail::next_char(text, after))) continue;
    out.push_back(text.substr(start, i - start));
    // Skip the whole run of whitespace.
    i = after;
    while (i < text.size()) {
      std::size_t probe = i;
      if (!platform::text::is_whitespace(detail::next_char(text, probe))) break;
      i = probe;
    }
    start = i;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A piece of a block: a view of the block's own text, or of a text kept in
// the caller's store (split pieces, and texts repaired to valid UTF-8).
struct Piece {
  std::string_view text;
  const model::Block* block = nullptr;
  std::size_t chars = 0;
  std::string* owned = nullptr;  // the stored text `text` views, for split pieces
};

// acc = trim(acc + " " + s), trimming in place: only the first sentence can
// bring leading whitespace and only the last trailing whitespace.
void append_trimmed(std::string& acc, std::size_t& acc_chars, std::string_view s, std::size_t s_chars) {
  acc.push_back(' ');
  acc.append(s);
  acc_chars += 1 + s_chars;
  // With an empty `acc` the space added above is cut off again: "Hi." makes " Hi." with 4
  // characters, then "Hi." with 3. Only the removed ends are counted, not the whole text.
  const std::string_view trimmed = platform::text::trim(acc);
  const std::size_t front = static_cast<std::size_t>(trimmed.data() - acc.data());
  const std::size_t back = acc.size() - front - trimmed.size();
  if (back > 0) {
    acc_chars -= detail::char_count(std::string_view(acc).substr(acc.size() - back));
    acc.resize(acc.size() - back);
  }
  if (front > 0) {
    acc_chars -= detail::char_count(std::string_view(acc).substr(0, front));
    acc.erase(0, front);
  }
}

// Gathers sentences until the next would pass kPassageChars. `text` must be valid UTF-8, and
// `store` must be kept as long as `out`, whose new pieces view strings in it.
void split_pieces(const model::Block& block, std::string_view text, std::deque<std::string>& store,
                  std::vector<Piece>& out) {
  std::string acc;
  std::size_t acc_chars = 0;
  auto emit = [&](std::string piece, std::size_t chars) {
    store.push_back(std::move(piece));
    out.push_back(Piece{store.back(), &block, chars, &store.back()});
  };
  auto flush = [&] {
    if (acc.empty()) return;
    emit(std::move(acc), acc_chars);
    // A moved-from string has an unspecified value, and the tests of `acc.empty()` need a truly
    // empty one.
    acc = std::string();
    acc_chars = 0;
  };
  for (std::string_view s : sentences(text)) {
    std::size_t s_chars = detail::char_count(s);
    while (s_chars > kMaxBlockChars) {
      // What was gathered goes out first, or the cut parts would overtake it. A sentence of 2 *
      // kMaxBlockChars + 5 characters gives two full pieces here, and the last 5 characters join
      // the packing below.
      flush();
      const std::string_view head = platform::text::first_chars(s, kMaxBlockChars);
      emit(std::string(head), kMaxBlockChars);
      s.remove_prefix(head.size());
      s_chars -= kMaxBlockChars;
    }
    // The 1 is the joining space. A sentence that starts a piece is not tested, so a long one
    // stays whole.
    if (!acc.empty() && acc_chars + s_chars + 1 > kPassageChars) {
      flush();
      acc.assign(s);
      acc_chars = s_chars;
      continue;
    }
    if (acc.capacity() < 2 * kPassageChars) acc.reserve(2 * kPassageChars);
    append_trimmed(acc, acc_chars, s, s_chars);
  }
  flush();
}

// With `drop_blank` a block of whitespace adds nothing; without it even an empty text gives one
// piece, so split_long does not lose the block.
void add_pieces(const model::Block& block, std::deque<std::string>& store, std::vector<Piece>& out,
                bool drop_blank) {
  std::string_view text = block.text;
  std::optional<std::size_t> counted = detail::valid_char_count(text);
  if (!counted) {
    store.push_back(platform::text::decode(text, "utf-8"));
    text = store.back();
    counted = detail::char_count(text);
  }
  if (drop_blank && platform::text::trim(text).empty()) return;
  const std::size_t chars = *counted;
  if (chars <= kMaxBlockChars) {
    out.push_back(Piece{text, &block, chars});
    return;
  }
  split_pieces(block, text, store, out);
}

// Stands for a missing section, so that section_of can return a reference and two blocks without a
// section compare equal.
const json::Value kNull;

const json::Value& section_of(const json::Object& locator) {
  const json::Value* v = locator.find("section");
  return v != nullptr ? *v : kNull;
}

}  // namespace

json::Value get(const json::Object& locator, std::string_view key) {
  const json::Value* v = locator.find(key);
  return v != nullptr ? *v : json::Value();
}

// Spans a group from its first to its last block. Web groups do not cross a section, so the first
// block's section holds for the whole group. A last video block without "end" supplies its start
// instead: starts 10 and 42 give 10 to 42.
json::Object merge_locators(model::Kind kind, const json::Object& first, const json::Object& last) {
  json::Object out;
  out.reserve(3);
  switch (kind) {
    case model::Kind::kWeb: {
      const json::Value* section = first.find("section");
      out.insert_or_assign("section", section != nullptr ? *section : json::Value(""));
      out.insert_or_assign("para_start", get(first, "para"));
      out.insert_or_assign("para_end", get(last, "para"));
      break;
    }
    case model::Kind::kYoutube:
      out.insert_or_assign("start", get(first, "start"));
      out.insert_or_assign("end", last.contains("end") ? get(last, "end") : get(last, "start"));
      break;
    case model::Kind::kPdf:
      out.insert_or_assign("page_start", get(first, "page"));
      out.insert_or_assign("page_end", get(last, "page"));
      break;
  }
  return out;
}

std::vector<model::Block> split_long(const model::Block& block) {
  std::deque<std::string> store;
  std::vector<Piece> pieces;
  add_pieces(block, store, pieces, false);
  std::vector<model::Block> out;
  out.reserve(pieces.size());
  for (const Piece& p : pieces) out.push_back(model::Block{std::string(p.text), block.locator, block.heading});
  return out;
}

// Packs greedily in block order: a group closes when the next piece would take it past
// kPassageChars or, on web pages, when the section changes. The first piece of a group is not
// tested, so one above the limit gets a passage of its own.
std::vector<model::Chunk> chunk_blocks(std::string_view source_id, model::Kind kind,
                                       const std::vector<model::Block>& blocks) {
  std::deque<std::string> store;
  std::vector<Piece> pieces;
  pieces.reserve(blocks.size());
  for (const model::Block& block : blocks) add_pieces(block, store, pieces, true);

  std::vector<model::Chunk> out;
  const std::string_view joint = kind == model::Kind::kYoutube ? " " : "\n\n";
  std::size_t group_begin = 0;
  std::size_t group_end = 0;  // the group is pieces[group_begin, group_end)
  std::size_t size = 0;
  auto close = [&] {
    model::Chunk chunk;
    chunk.seq = static_cast<std::int64_t>(out.size());
    chunk.source_id.assign(source_id);
    chunk.id.assign(source_id);
    chunk.id += ':';
    chunk.id += std::to_string(chunk.seq);
    Piece& only = pieces[group_begin];
    if (group_end == group_begin + 1 && only.owned != nullptr &&
        platform::text::trim(only.text).size() == only.text.size()) {
      // A split piece passes alone: its stored text becomes the passage (no
      // piece is looked at again once its group is closed).
      chunk.text = std::move(*only.owned);
    } else {
      std::size_t bytes = 0;
      for (std::size_t k = group_begin; k < group_end; ++k) bytes += pieces[k].text.size() + 2;
      chunk.text.reserve(bytes);
      for (std::size_t k = group_begin; k < group_end; ++k) {
        if (k > group_begin) chunk.text.append(joint);
        chunk.text.append(platform::text::trim(pieces[k].text));
      }
    }
    // Only the block pointers are used from here on, because the view of a piece may be invalid
    // once its stored text has been moved.
    const Piece& first = pieces[group_begin];
    chunk.heading = first.block->heading;
    chunk.locator = merge_locators(kind, first.block->locator, pieces[group_end - 1].block->locator);
    out.push_back(std::move(chunk));
    group_begin = group_end;
    size = 0;
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (group_end > group_begin) {
      bool full = size + p.chars > kPassageChars;
      if (!full && kind == model::Kind::kWeb)
        full = !(section_of(p.block->locator) == section_of(pieces[group_begin].block->locator));
      if (full) close();
    }
    group_end = k + 1;
    size += p.chars;
    // The 2 is the blank line between pieces: a piece of 10 characters leaves 12, so a following
    // one of 20 is tested as 32.
    if (k + 1 < pieces.size()) size += 2;
  }
  if (group_end > group_begin) close();
  return out;
}

}  // namespace sb_domain::chunking
