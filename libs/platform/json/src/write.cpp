#include <platform/json/write.hpp>
#include <platform/json/compact_size.hpp>
#include <platform/json/plain.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "swar.hpp"
#include "utf8.hpp"
#include "value_access.hpp"
#include "write_internal.hpp"

namespace platform::json {

bool is_plain_string_text(std::string_view text) {
  const char* const end = text.data() + text.size();
  return swar::first_special(text.data(), end) == end;
}
using detail::Out;
using detail::quoted;
namespace {

// The escape of each ASCII byte that needs one ('"', '\\' and controls).
struct Escape {
  char text[6];
  std::uint8_t size;
};
constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  return t;
}();

// The bytes of a 32-byte block that need an escape ('"', '\\', controls),
// and those of a non-ASCII byte, as bit masks.
struct BlockMasks {
  unsigned escaped;
  unsigned high;
};

#if defined(PLATFORM_JSON_SWAR_AVX2)
[[gnu::target("avx2")]] inline BlockMasks block_masks_avx2(const char* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const auto high = static_cast<unsigned>(_mm256_movemask_epi8(x));
  // Signed compare: bytes >= 0x80 also count as less than a space; `high`
  // tells them apart.
  const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x);
  const __m256i quote = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'));
  const auto escaped =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(low, _mm256_or_si256(quote, backslash))));
  return {escaped & ~high, high};
}

// Whether a 32-byte block is copied as it stands: no '"', '\\', control or
// non-ASCII byte (the signed compare finds the last two at once). Fewer
// steps than the masks, for the usual block.
[[gnu::target("avx2")]] inline bool plain_block_avx2(__m256i x) {
  const __m256i special = _mm256_or_si256(
      _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x),
      _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
  return _mm256_testz_si256(special, special) != 0;
}

[[gnu::target("avx2")]] inline bool plain_block_avx2(const char* p) {
  return plain_block_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Whole 32-byte blocks of ASCII text from `p`, each special byte escaped in
// place of a new scan from it; stops at a block holding a non-ASCII byte or
// at the tail shorter than a block, with `run` the start of what is not yet
// copied.
template <class Sink>
[[gnu::target("avx2")]] const char* escape_blocks_avx2(Sink& out, const char* p, const char* end, const char*& run) {
  while (end - p >= 32) {
    if (plain_block_avx2(p)) {
      p += 32;
      continue;
    }
    const BlockMasks m = block_masks_avx2(p);
    if (m.high != 0) return p;
    for (unsigned bits = m.escaped; bits != 0; bits &= bits - 1) {
      const char* at = p + __builtin_ctz(bits);
      const unsigned char c = static_cast<unsigned char>(*at);
      out.put(run, static_cast<std::size_t>(at - run));
      out.put(kEscapes[c].text, kEscapes[c].size);
      run = at + 1;
    }
    p += 32;
  }
  return p;
}

// The escaped size of whole 32-byte blocks of ASCII text from `p`, added to
// `size`; stops as `escape_blocks_avx2` does.
[[gnu::target("avx2")]] const char* quoted_blocks_avx2(const char* p, const char* end, std::size_t& size) {
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i tab = _mm256_set1_epi8('\t');
  const __m256i ret = _mm256_set1_epi8('\r');
  const __m256i backspace = _mm256_set1_epi8('\b');
  const __m256i feed = _mm256_set1_epi8('\f');
  while (end - p >= 32) {
    if (plain_block_avx2(p)) {
      p += 32;
      continue;
    }
    const BlockMasks m = block_masks_avx2(p);
    if (m.high != 0) return p;
    if (m.escaped != 0) {
      // Two bytes for '"', '\\' and the controls with a short escape, six
      // (\u00XX) for the other controls.
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i short_control = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(x, newline), _mm256_cmpeq_epi8(x, tab)),
          _mm256_or_si256(_mm256_cmpeq_epi8(x, ret),
                          _mm256_or_si256(_mm256_cmpeq_epi8(x, backspace), _mm256_cmpeq_epi8(x, feed))));
      const auto short_mask = static_cast<unsigned>(_mm256_movemask_epi8(short_control));
      const auto control = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x)));
      const unsigned long_mask = control & ~short_mask;
      size += static_cast<std::size_t>(__builtin_popcount(m.escaped)) +
              4u * static_cast<std::size_t>(__builtin_popcount(long_mask));
    }
    p += 32;
  }
  return p;
}
#endif

// Writes through `Out`, or straight into room the caller has counted
// (`Counted`).
template <class Sink>
void escape_into(Sink& out, std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* run = begin;
  const char* p = begin;
  // Blocks are tried again after an ASCII escape, not after a non-ASCII
  // sequence: a text of another script would try one at every character.
  bool blocks = true;
  for (;;) {
#if defined(PLATFORM_JSON_SWAR_AVX2)
    if (blocks && end - p >= 64 && swar::kHasAvx2) p = escape_blocks_avx2(out, p, end, run);
#endif
    p = swar::first_special(p, end);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    blocks = c < 0x80;
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(text, static_cast<std::size_t>(p - begin));
      if (len != 0) {
        p += len;
        continue;
      }
      out.put(run, static_cast<std::size_t>(p - run));
      out.put(utf8::kReplacement);
      run = ++p;
      continue;
    }
    out.put(run, static_cast<std::size_t>(p - run));
    out.put(kEscapes[c].text, kEscapes[c].size);
    run = ++p;
  }
  out.put(run, static_cast<std::size_t>(end - run));
}

// A cursor into room already sized for what is written (by `quoted_size`):
// no bounds to check.
struct Counted {
  char* p;
  [[gnu::always_inline]] void put(char c) { *p++ = c; }
  [[gnu::always_inline]] void put(const char* data, std::size_t n) {
    std::memcpy(p, data, n);
    p += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
};

}  // namespace

char* write_quoted(char* at, std::string_view text) {
  Counted out{at};
  out.put('"');
  escape_into(out, text);
  out.put('"');
  return out.p;
}

std::size_t quoted_size(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t size = text.size() + 2;
  const char* p = begin;
  bool blocks = true;  // as in `escape_into`
  for (;;) {
#if defined(PLATFORM_JSON_SWAR_AVX2)
    if (blocks && end - p >= 64 && swar::kHasAvx2) p = quoted_blocks_avx2(p, end, size);
#endif
    p = swar::first_special(p, end);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    blocks = c < 0x80;
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(text, static_cast<std::size_t>(p - begin));
      if (len != 0) {
        p += len;
        continue;
      }
      size += utf8::kReplacement.size() - 1;
      ++p;
      continue;
    }
    size += kEscapes[c].size - 1u;
    ++p;
  }
  return size;
}

namespace {

// A text's length as a JSON string with nothing escaped, quotes included.
std::size_t bare_quoted_size(std::string_view text) { return text.size() + 2; }

// The compact length of `value`, each string and key counted by `quoted`.
template <std::size_t (*quoted)(std::string_view)>
std::size_t sized(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull: return 4;
    case Kind::kBoolean: return value.boolean() ? 4 : 5;
    case Kind::kNumber: return value.number_text().size();
    case Kind::kString: return quoted(value.string());
    case Kind::kArray: {
      const Array& a = value.array();
      std::size_t size = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const Value& element : a) size += sized<quoted>(element);
      return size;
    }
    case Kind::kObject: {
      const Object& o = value.object();
      // Braces, a comma between members and a colon in each.
      std::size_t size = 2 + (o.empty() ? 0 : o.size() - 1) + o.size();
      for (const Member& m : o) size += quoted(m.key()) + sized<quoted>(m.value());
      return size;
    }
  }
  return 0;
}

}  // namespace

std::size_t compact_size(const Value& value) { return sized<quoted_size>(value); }

std::size_t unescaped_size(const Value& value) { return sized<bare_quoted_size>(value); }

void detail::quoted(Out& out, std::string_view text) {
  out.put('"');
  escape_into(out, text);
  out.put('"');
}

namespace {

// A line break and the indentation of `depth`, in one copy for usual depths.
void newline(Out& out, std::size_t depth) {
  static constexpr char kBreak[] =
      "\n                                                                "
      "                                                                ";
  constexpr std::size_t kMaxSpaces = sizeof kBreak - 2;
  const std::size_t spaces = depth * 2;
  if (spaces <= kMaxSpaces) {
    out.put_prefix(kBreak, spaces + 1);
    return;
  }
  out.put('\n');
  for (std::size_t i = 0; i < spaces; ++i) out.put(' ');
}

class Writer {
 public:
  Writer(Out& out, const WriteOptions& options)
      : out_(out), indented_(options.layout == Layout::kIndented),
        sorted_(options.keys == KeyOrder::kByteOrder) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Kind::kNull: out_.put("null", 4); return;
      case Kind::kBoolean:
        if (v.boolean()) out_.put("true", 4);
        else out_.put("false", 5);
        return;
      case Kind::kNumber: out_.put(v.number_text()); return;
      case Kind::kString: quoted(out_, v.string()); return;
      case Kind::kArray: array(v.array(), depth); return;
      case Kind::kObject: object(v.object(), depth); return;
    }
  }

 private:
  void array(const Array& a, std::size_t depth) {
    out_.put('[');
    if (a.empty()) {
      out_.put(']');
      return;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_.put(',');
      if (indented_) newline(out_, depth + 1);
      value(a[i], depth + 1);
    }
    if (indented_) newline(out_, depth);
    out_.put(']');
  }

  void member(const Member& m, bool first, std::size_t depth) {
    if (!first) out_.put(',');
    if (indented_) newline(out_, depth + 1);
    quoted(out_, m.key());
    if (indented_) out_.put(": ", 2);
    else out_.put(':');
    value(m.value(), depth + 1);
  }

  void object(const Object& o, std::size_t depth) {
    out_.put('{');
    if (o.empty()) {
      out_.put('}');
      return;
    }
    if (sorted_) {
      // std::string's ordering compares unsigned bytes, a prefix first.
      const auto less = [](const Member* a, const Member* b) { return a->key() < b->key(); };
      constexpr std::size_t kSmall = 16;
      if (o.size() <= kSmall) {
        // On the stack, by insertion: what std::sort does with so few.
        const Member* members[kSmall];
        std::size_t n = 0;
        for (const Member& m : o) {
          std::size_t j = n++;
          for (; j > 0 && less(&m, members[j - 1]); --j) members[j] = members[j - 1];
          members[j] = &m;
        }
        for (std::size_t i = 0; i < n; ++i) member(*members[i], i == 0, depth);
      } else {
        std::vector<const Member*> members;
        members.reserve(o.size());
        for (const Member& m : o) members.push_back(&m);
        std::sort(members.begin(), members.end(), less);
        for (std::size_t i = 0; i < members.size(); ++i) member(*members[i], i == 0, depth);
      }
    } else {
      bool first = true;
      for (const Member& m : o) {
        member(m, first, depth);
        first = false;
      }
    }
    if (indented_) newline(out_, depth);
    out_.put('}');
  }

  Out& out_;
  bool indented_;
  bool sorted_;
};

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  Out o(out, text.size());
  escape_into(o, text);
}

void append_string(std::string& out, std::string_view text) {
  // Most texts need no escape: they are copied between their quotes without
  // a cursor, whose first step fills room that is then cut back.
  if (is_plain_string_text(text)) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  Out o(out, text.size() + 2);
  quoted(o, text);
}

namespace {

// Escapes the text [begin, src) backwards so that it ends just before `dst`,
// moving both pointers down. Each byte lands at or above where it was read,
// so the bytes still to read are never overwritten. The text is valid UTF-8
// (a string value's): its non-ASCII bytes are kept as they are.
#if defined(PLATFORM_JSON_SWAR_AVX2)
// Moves `n` < 32 bytes from `from` to `to` (the ranges may overlap): every
// load before any store, in at most two overlapping pieces.
inline void move_short(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), tail);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n >= 2) {
    std::uint16_t head, tail;
    std::memcpy(&head, from, 2);
    std::memcpy(&tail, from + n - 2, 2);
    std::memcpy(to, &head, 2);
    std::memcpy(to + n - 2, &tail, 2);
  } else if (n == 1) {
    *to = *from;
  }
}

// For each mask of eight bytes, the byte shuffle that writes them with a
// backslash before each marked one, right-aligned in sixteen bytes: index 8
// picks the backslash, 0-7 the bytes, and the unused low bytes are zero.
struct Expansion {
  alignas(16) std::uint8_t index[16];
};
constexpr auto kExpansions = [] {
  std::array<Expansion, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint8_t order[16] = {};
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((mask >> i) & 1u) order[n++] = 8;
      order[n++] = static_cast<std::uint8_t>(i);
    }
    for (unsigned k = 0; k < 16; ++k) t[mask].index[k] = 0x80;
    for (unsigned k = 0; k < n; ++k) t[mask].index[16 - n + k] = order[k];
  }
  return t;
}();

// The letter after the backslash of each control below 0x10 with a short
// escape, zero for the others.
alignas(16) constexpr char kShortControlLetters[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0};

// Eight bytes (the low half of `bytes`) escaped with their mask, the result
// ending just before `dst`, which moves down by its length. The sixteen
// bytes below `dst` are written, those under the result with leftovers.
[[gnu::target("avx2")]] inline void expand_eight(__m128i bytes, unsigned mask, char*& dst) {
  const __m128i source = _mm_unpacklo_epi64(bytes, _mm_set1_epi8('\\'));
  const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(kExpansions[mask].index));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst - 16), _mm_shuffle_epi8(source, index));
  dst -= 8 + __builtin_popcount(mask);
}

[[gnu::target("avx2")]] void escape_blocks_backward_avx2(const char* begin, const char*& src, char*& dst) {
  const __m256i letters =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kShortControlLetters)));
  while (src - begin >= 32) {
    const char* const p = src - 32;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (plain_block_avx2(x)) {
      dst -= 32;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
      src = p;
      continue;
    }
    const BlockMasks masks = block_masks_avx2(p);
    const unsigned escaped = masks.escaped;
    // Non-ASCII bytes are kept as they are.
    if (escaped == 0) {
      dst -= 32;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
      src = p;
      continue;
    }
    // A block whose escapes are all two bytes long goes eight bytes at a
    // time through a shuffle, each escaped byte replaced by its letter
    // ('"' and '\\' stand for themselves). The leftovers each step writes
    // below its result must land on bytes of this block, already read: the
    // room between `dst` and `src`, less what the three upper steps add,
    // must be eight bytes or more.
    const __m256i letter = _mm256_shuffle_epi8(letters, x);
    const __m256i below_0x10 =
        _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xF0))), _mm256_setzero_si256());
    const __m256i short_control = _mm256_andnot_si256(_mm256_cmpeq_epi8(letter, _mm256_setzero_si256()), below_0x10);
    const auto short_mask = static_cast<unsigned>(_mm256_movemask_epi8(short_control));
    const auto control =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x))) & ~masks.high;
    const auto room = static_cast<std::size_t>(dst - src);
    if ((control & ~short_mask) == 0 && room >= 8 + static_cast<std::size_t>(__builtin_popcount(escaped >> 8))) {
      const __m256i replaced = _mm256_blendv_epi8(x, letter, short_control);
      const __m128i low = _mm256_castsi256_si128(replaced);
      const __m128i high = _mm256_extracti128_si256(replaced, 1);
      expand_eight(_mm_unpackhi_epi64(high, high), escaped >> 24, dst);
      expand_eight(high, (escaped >> 16) & 0xFF, dst);
      expand_eight(_mm_unpackhi_epi64(low, low), (escaped >> 8) & 0xFF, dst);
      expand_eight(low, escaped & 0xFF, dst);
      src = p;
      continue;
    }
    // The runs between escapes, the highest first.
    const char* run_end = src;
    for (unsigned bits = escaped; bits != 0;) {
      const int i = 31 - __builtin_clz(bits);
      bits &= ~(1u << i);
      const char* const at = p + i;
      const auto n = static_cast<std::size_t>(run_end - (at + 1));
      dst -= n;
      move_short(dst, at + 1, n);
      const Escape& e = kEscapes[static_cast<unsigned char>(*at)];
      dst -= e.size;
      if (e.size == 2)
        std::memcpy(dst, e.text, 2);
      else
        std::memcpy(dst, e.text, 6);
      run_end = at;
    }
    const auto n = static_cast<std::size_t>(run_end - p);
    dst -= n;
    move_short(dst, p, n);
    src = p;
  }
}
#endif

void escape_backward(const char* begin, const char* src, char*& dst) {
#if defined(PLATFORM_JSON_SWAR_AVX2)
  if (swar::kHasAvx2) escape_blocks_backward_avx2(begin, src, dst);
#endif
  while (src > begin) {
    const auto c = static_cast<unsigned char>(*--src);
    if (c < 0x80 && kEscapes[c].size != 0) {
      dst -= kEscapes[c].size;
      std::memcpy(dst, kEscapes[c].text, kEscapes[c].size);
    } else {
      *--dst = static_cast<char>(c);
    }
  }
}

}  // namespace

std::string take_quoted(Value& value, std::size_t front, std::size_t back) {
  if (!value.is_string()) {
    std::string out(front, ' ');
    out.reserve(front + 2 + back);
    out += "\"\"";
    return out;
  }
  // A string value holds valid UTF-8 (its constructors put replacement
  // characters for bad bytes, the readers refuse them), which the backward
  // pass keeps as it is: no scan for it here.
  std::string text = std::move(ValueAccess::text(value));
  ValueAccess::text(value).clear();
  const std::size_t size = text.size();
  const std::size_t total = front + quoted_size(text);
  if (text.capacity() < total + back) text.reserve(total + back);
  text.resize(total);
  char* dst = text.data() + total;
  *--dst = '"';
  escape_backward(text.data(), text.data() + size, dst);
  *--dst = '"';
  return text;
}

void detail::write_value_at(std::string& out, const Value& value, const WriteOptions& options,
                            std::size_t depth) {
  Out o(out);
  Writer(o, options).value(value, depth);
}

void detail::write_value_to(Out& out, const Value& value, const WriteOptions& options, std::size_t depth) {
  Writer(out, options).value(value, depth);
}

void append_text(std::string& out, const Value& value, const WriteOptions& options) {
  detail::write_value_at(out, value, options, 0);
}

std::string to_text(const Value& value, const WriteOptions& options) {
  std::string out;
  append_text(out, value, options);
  return out;
}

void append_json_line(std::string& out, const Value& value) {
  {
    Out o(out);
    Writer(o, {}).value(value, 0);
    o.put('\n');
  }
}

}  // namespace platform::json
