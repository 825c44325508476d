#include "memory_retrieval/pyfmt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <memory_domain/text.hpp>
#include <platform/json/number.hpp>

#include "utf8.hpp"

namespace memory_retrieval::pyfmt {

namespace number = platform::json::number;

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  number::append_digits(out, number::shortest(value), number::kPythonLayout);
  return out;
}

double round_to(double value, std::uint16_t decimals) {
  if (!std::isfinite(value)) return value;
  // glibc's printf writes the exact binary value correctly rounded, an exact
  // tie going to the even digit.
  const int size = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value);
  if (size <= 0) return value;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", static_cast<int>(decimals), value);
  text.resize(static_cast<std::size_t>(size));
  const std::optional<double> back = number::to_f64(text);
  return back ? *back : value;
}

std::optional<double> float_value(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string_view text = value.number_text();
  if (text.find_first_of(".eE") == std::string_view::npos) return std::nullopt;
  const std::optional<double> d = number::to_f64(text);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::string number_text(const json::Value& value) {
  if (const std::optional<double> d = float_value(value)) return float_repr(*d);
  return std::string(value.number_text());
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether `text` is a plain decimal ("-12.5", "0.75": digits, one point,
// digits, no exponent) whose digits are already what the Python layout
// writes for its double: at most 15 significant digits (so no shorter text
// reads back as the same double), no trailing zero after the point but a
// lone "0", fewer than 16 digits before the point and no more than three
// zeros after "0." (beyond either the layout switches to an exponent).
bool is_python_float_text(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t int_digits = i - int_start;
  if (int_digits == 0 || int_digits > 15 || (int_digits > 1 && text[int_start] == '0')) return false;
  if (i >= text.size() || text[i] != '.') return false;
  const std::size_t frac_start = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t frac_digits = i - frac_start;
  if (i != text.size() || frac_digits == 0) return false;
  if (frac_digits > 1 && text.back() == '0') return false;
  const bool zero_int = int_digits == 1 && text[int_start] == '0';
  std::size_t leading = 0;  // zeros after "0." that are not significant
  if (zero_int) {
    while (leading < frac_digits && text[frac_start + leading] == '0') ++leading;
    if (leading == frac_digits) return true;  // "0.0", "-0.0"
    if (leading > 3) return false;
  }
  const std::size_t significant = (zero_int ? 0 : int_digits) + frac_digits - leading;
  return significant <= 15;
}

// The number's text in the Python layout: integers and texts already in it
// as they stand, other finite numbers by their shortest digits.
void append_number(std::string& out, const json::Value& value) {
  const std::string_view text = value.number_text();
  if (text.find_first_of(".eE") == std::string_view::npos || is_python_float_text(text)) {
    out += text;
    return;
  }
  const std::optional<double> d = number::to_f64(text);
  if (!d || !std::isfinite(*d)) {
    out += text;
    return;
  }
  number::append_digits(out, number::shortest(*d), number::kPythonLayout);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PYFMT_AVX2 1
// Whether the processor runs AVX2, asked once.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Whole 32-byte blocks of plain bytes from `p`: the first block holding
// another byte, or the start of the tail shorter than a block. Two blocks
// are tested at once while there are two.
[[gnu::target("avx2")]] inline __m256i special_avx2(const char* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Signed compare, as below: bytes >= 0x80 count as less than a space.
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x), _mm256_cmpeq_epi8(x, _mm256_set1_epi8(0x7F))),
      _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
}

[[gnu::target("avx2")]] const char* plain_blocks_avx2(const char* p, const char* end, unsigned& mask) {
  for (; end - p >= 64; p += 64) {
    const __m256i low = special_avx2(p);
    const __m256i high = special_avx2(p + 32);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_set1_epi8(-1))) continue;
    mask = static_cast<unsigned>(_mm256_movemask_epi8(low));
    if (mask != 0) return p;
    mask = static_cast<unsigned>(_mm256_movemask_epi8(high));
    return p + 32;
  }
  if (end - p >= 32) {
    mask = static_cast<unsigned>(_mm256_movemask_epi8(special_avx2(p)));
    if (mask != 0) return p;
    p += 32;
  }
  mask = 0;
  return p;
}

// Copies the plain bytes at the start of [text, text + n) to `out` while
// scanning them, two blocks at a time, and returns how many there are (n
// when the text is plain throughout). Needs n >= 32 and room for n bytes at
// `out`: whole blocks are stored before they are tested, so bytes of the
// text past the plain run may be written too, never past out + n; the tail
// is one block ending with the text, its first bytes stored again.
[[gnu::target("avx2")]] std::size_t copy_plain_avx2(const char* text, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), high);
    const __m256i low_special = special_avx2(text + i);
    const __m256i high_special = special_avx2(text + i + 32);
    if (_mm256_testz_si256(_mm256_or_si256(low_special, high_special), _mm256_set1_epi8(-1))) continue;
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(low_special));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    return i + 32 + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(_mm256_movemask_epi8(high_special))));
  }
  if (n - i >= 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), block);
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special_avx2(text + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 32;
  }
  if (i == n) return n;
  // The bytes before `i` are plain: only the tail's bits count.
  const std::size_t last = n - 32;
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + last));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + last), block);
  const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(special_avx2(text + last))) >> (i - last);
  if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  return n;
}
#endif

// The mask of the bytes of an eight-byte word that are < 0x20, >= 0x7F,
// '"' or '\\': the high bit of the lowest such byte is exact (carries reach
// only bytes above it).
inline std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low = (w - kOnes * 0x20) & ~w;
  const std::uint64_t high = (w + kOnes * 0x01) | w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (low | high | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
}

// The length of the run of printable ASCII other than '"' and '\\' at the
// start of [p, end): thirty-two bytes at a time with AVX2 where the
// processor has it, sixteen with SSE2 (always present on x86-64), eight
// elsewhere. A tail shorter than a block is read as one block ending at
// `end` (its first bytes read again) where the text is long enough, so
// short pieces never go byte by byte.
std::size_t plain_run(const char* p, const char* end) {
  const char* const start = p;
#if defined(PYFMT_AVX2)
  if (end - p >= 64 && kHasAvx2) {
    unsigned mask = 0;
    p = plain_blocks_avx2(p, end, mask);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i space = _mm_set1_epi8(0x20);
  const auto block = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed compare: bytes >= 0x80 are negative, so one test finds them and
    // the control characters.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
  };
  for (; end - p >= 16; p += 16) {
    const unsigned mask = block(p);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(mask));
  }
  if (p == end) return static_cast<std::size_t>(p - start);
  if (end - start >= 16) {
    // The bytes before `p` are plain: only the tail's bits count.
    const auto seen = static_cast<unsigned>(16 - (end - p));
    const unsigned mask = block(end - 16) >> seen;
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(mask));
    return static_cast<std::size_t>(end - start);
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t special = special_bytes(w);
    if (special != 0) return static_cast<std::size_t>(p - start) + (std::countr_zero(special) >> 3);
  }
  if (p != end && end - start >= 8) {
    // As above, one word ending at `end`.
    const auto seen = static_cast<unsigned>(8 - (end - p));
    std::uint64_t w;
    std::memcpy(&w, end - 8, sizeof w);
    const std::uint64_t special = special_bytes(w) >> (8 * seen);
    if (special != 0) return static_cast<std::size_t>(p - start) + (std::countr_zero(special) >> 3);
    return static_cast<std::size_t>(end - start);
  }
  if (end - p >= 4) {
    // Four to seven bytes: two overlapping four-byte words in one test.
    std::uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, end - 4, sizeof tail);
    if (special_bytes(head | (static_cast<std::uint64_t>(tail) << 32)) == 0)
      return static_cast<std::size_t>(end - start);
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
  }
  return static_cast<std::size_t>(p - start);
}

// Whether a text shorter than sixteen bytes is plain throughout, tested
// inline as two overlapping words (a key or a short value needs no call).
inline bool plain_short(const char* p, std::size_t n) {
  std::uint64_t w;
  if (n >= 8) {
    std::uint64_t tail;
    std::memcpy(&w, p, sizeof w);
    std::memcpy(&tail, p + n - 8, sizeof tail);
    return (special_bytes(w) | special_bytes(tail)) == 0;
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 4, sizeof tail);
    w = head | (static_cast<std::uint64_t>(tail) << 32);
  } else if (n >= 2) {
    // Blanks stand for the missing bytes.
    std::uint16_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 2, sizeof tail);
    w = head | (static_cast<std::uint64_t>(tail) << 16) | 0x2020202000000000ULL;
  } else if (n == 1) {
    w = static_cast<unsigned char>(*p) | 0x2020202020202000ULL;
  } else {
    return true;
  }
  return special_bytes(w) == 0;
}

constexpr char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Copies n < 64 bytes with fixed-size moves, two overlapping ones of the
// largest size that fits, instead of a call for each key and short value.
inline void copy_short(char* dst, const char* src, std::size_t n) {
  const auto pair = [&]<std::size_t kSize>() {
    char head[kSize];
    char tail[kSize];
    std::memcpy(head, src, kSize);
    std::memcpy(tail, src + n - kSize, kSize);
    std::memcpy(dst, head, kSize);
    std::memcpy(dst + n - kSize, tail, kSize);
  };
  if (n >= 32) return pair.template operator()<32>();
  if (n >= 16) return pair.template operator()<16>();
  if (n >= 8) return pair.template operator()<8>();
  if (n >= 4) return pair.template operator()<4>();
  if (n >= 2) return pair.template operator()<2>();
  if (n == 1) *dst = *src;
}

// Appends through a cursor: the string is grown in steps as large as what
// the cursor has written so far (each step's bytes are set while they are
// still in the cache, short texts stay cheap and long ones amortised), and
// cut back to what was written when the cursor goes.
class DumpCursor {
 public:
  explicit DumpCursor(std::string& s) : s_(s), start_(s.size()), at_(s.data() + s.size()), end_(at_) {}
  ~DumpCursor() { s_.resize(static_cast<std::size_t>(at_ - s_.data())); }
  DumpCursor(const DumpCursor&) = delete;
  DumpCursor& operator=(const DumpCursor&) = delete;

  void put(char c) {
    if (at_ == end_) grow(1);
    *at_++ = c;
  }
  void put(const char* data, std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    std::memcpy(at_, data, n);
    at_ += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

  void u_escape(unsigned unit) {
    if (end_ - at_ < 6) grow(6);
    at_[0] = '\\';
    at_[1] = 'u';
    at_[2] = kHex[(unit >> 12) & 0xF];
    at_[3] = kHex[(unit >> 8) & 0xF];
    at_[4] = kHex[(unit >> 4) & 0xF];
    at_[5] = kHex[unit & 0xF];
    at_ += 6;
  }

  // A line feed and `blanks` blanks. A usual indent is stored as one block
  // of sixteen blanks (those past it are written over next), not by a call.
  void newline(std::size_t blanks) {
    if (static_cast<std::size_t>(end_ - at_) < blanks + 1) grow(blanks + 1);
    *at_++ = '\n';
    if (blanks <= sizeof kBlanks && static_cast<std::size_t>(end_ - at_) >= sizeof kBlanks)
      std::memcpy(at_, kBlanks, sizeof kBlanks);
    else
      std::memset(at_, ' ', blanks);
    at_ += blanks;
  }

  void string(std::string_view text) {
    const std::size_t n = text.size();
#if defined(PYFMT_AVX2)
    if (n >= 64 && kHasAvx2) {
      // A long text is copied as it is scanned, so it is read once: the
      // plain run that starts it lands in place, and what was stored past
      // it is written over by the escapes and the rest.
      if (static_cast<std::size_t>(end_ - at_) < n + 2) grow(n + 2);
      *at_++ = '"';
      const std::size_t run = copy_plain_avx2(text.data(), n, at_);
      at_ += run;
      if (run == n) {
        *at_++ = '"';
        return;
      }
      escape_rest(text, run);
      return;
    }
#endif
    std::size_t run = n < 16 && plain_short(text.data(), n) ? n : plain_run(text.data(), text.data() + n);
    if (run == n) {
      // The usual text, plain throughout: the quotes and the bytes in one step.
      if (static_cast<std::size_t>(end_ - at_) < n + 2) grow(n + 2);
      at_[0] = '"';
      if (n < 64)
        copy_short(at_ + 1, text.data(), n);
      else
        std::memcpy(at_ + 1, text.data(), n);
      at_[n + 1] = '"';
      at_ += n + 2;
      return;
    }
    put('"');
    put(text.data(), run);
    escape_rest(text, run);
  }

  // The text from `i` (an escape there) to its end, and the closing quote.
  void escape_rest(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (;;) {
      // Runs of plain printable ASCII go in one copy.
      put(text.data() + i, run);
      i += run;
      if (i >= n) break;
      const char32_t cp = detail::next_code_point(text, i);
      switch (cp) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\f': put("\\f", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '\t': put("\\t", 2); break;
        default:
          if (cp >= 0x10000) {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            u_escape(0xD800 + (v >> 10));
            u_escape(0xDC00 + (v & 0x3FF));
          } else {
            u_escape(static_cast<unsigned>(cp));
          }
      }
      if (i >= n) break;
      run = plain_run(text.data() + i, text.data() + n);
    }
    put('"');
  }

  void number(const json::Value& value) {
    const std::string_view text = value.number_text();
    if (text.find_first_of(".eE") == std::string_view::npos || is_python_float_text(text)) {
      put(text);
      return;
    }
    std::string digits;
    append_number(digits, value);
    put(digits);
  }

  void value(const json::Value& value, std::optional<std::size_t> indent, std::size_t depth) {
    switch (value.kind()) {
      case json::Kind::kNull: put("null", 4); return;
      case json::Kind::kBoolean: value.boolean() ? put("true", 4) : put("false", 5); return;
      case json::Kind::kNumber: number(value); return;
      case json::Kind::kString: string(value.string()); return;
      case json::Kind::kArray: {
        const json::Array& items = value.array();
        if (items.empty()) {
          put("[]", 2);
          return;
        }
        put('[');
        bool first = true;
        for (const json::Value& item : items) {
          if (!first) indent ? put(',') : put(", ", 2);
          first = false;
          if (indent) newline(*indent * (depth + 1));
          this->value(item, indent, depth + 1);
        }
        if (indent) newline(*indent * depth);
        put(']');
        return;
      }
      case json::Kind::kObject: {
        const json::Object& members = value.object();
        if (members.empty()) {
          put("{}", 2);
          return;
        }
        put('{');
        bool first = true;
        for (const json::Member& m : members) {
          if (!first) indent ? put(',') : put(", ", 2);
          first = false;
          if (indent) newline(*indent * (depth + 1));
          string(m.key());
          put(": ", 2);
          this->value(m.value(), indent, depth + 1);
        }
        if (indent) newline(*indent * depth);
        put('}');
        return;
      }
    }
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    // Steps double with what was written, from 256 bytes up to 64 KiB: a
    // short text zero-fills little, and a long one never more than 64 KiB
    // past its end (resize fills what it adds, and fresh pages fault in).
    static constexpr std::size_t kFirstStep = 256;
    static constexpr std::size_t kLastStep = 64 * 1024;
    const std::size_t length = static_cast<std::size_t>(at_ - s_.data());
    s_.resize(length + std::max(n, std::clamp(length - start_, kFirstStep, kLastStep)));
    at_ = s_.data() + length;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  std::size_t start_;  // the string's length before the cursor
  char* at_;
  char* end_;
};

}  // namespace

void push_json_string(std::string& out, std::string_view text) {
  DumpCursor cursor(out);
  cursor.string(text);
}

void write_json(std::string& out, const json::Value& value, std::optional<std::size_t> indent,
                std::size_t depth) {
  DumpCursor cursor(out);
  cursor.value(value, indent, depth);
}

std::string json_dumps(const json::Value& value, std::optional<std::size_t> indent) {
  std::string out;
  write_json(out, value, indent, 0);
  return out;
}

void write_repr(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull: out += "None"; return;
    case json::Kind::kBoolean: out += value.boolean() ? "True" : "False"; return;
    case json::Kind::kNumber: append_number(out, value); return;
    case json::Kind::kString: memory_domain::text::push_python_repr(out, value.string()); return;
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& item : value.array()) {
        if (!first) out += ", ";
        first = false;
        write_repr(out, item);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const json::Member& m : value.object()) {
        if (!first) out += ", ";
        first = false;
        memory_domain::text::push_python_repr(out, m.key());
        out += ": ";
        write_repr(out, m.value());
      }
      out += '}';
      return;
    }
  }
}

std::string py_str(const json::Value& value) {
  if (value.is_string()) return value.string();
  std::string out;
  write_repr(out, value);
  return out;
}

std::string py_str_opt(const json::Value* value) { return value ? py_str(*value) : std::string("None"); }

bool py_eq(const json::Value* a, const json::Value* b) {
  if (!a || !b) return !a && !b;
  if (a->is_number() && b->is_number()) {
    const std::optional<double> fa = float_value(*a);
    const std::optional<double> fb = float_value(*b);
    if (fa || fb) {
      // The other side must read as a finite float as well.
      const std::optional<double> da = fa ? fa : number::to_f64(a->number_text());
      const std::optional<double> db = fb ? fb : number::to_f64(b->number_text());
      return da && db && std::isfinite(*da) && std::isfinite(*db) && *da == *db;
    }
    return a->number_text() == b->number_text();
  }
  return *a == *b;
}

}  // namespace memory_retrieval::pyfmt
