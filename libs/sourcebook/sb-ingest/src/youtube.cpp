#include "sb_ingest/youtube.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <platform/text/utf8.hpp>

#include "lossy_utf8.hpp"

namespace sb_ingest::youtube {

namespace json = platform::json;

namespace {

const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &root;
  for (std::string_view key : keys) {
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

std::string_view string_at(const json::Value& root, std::initializer_list<std::string_view> keys,
                           std::string_view fallback) {
  const json::Value* v = at_path(root, keys);
  return v != nullptr && v->is_string() ? std::string_view(v->string()) : fallback;
}

void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The character of a numeric reference's digits ("39", "x27"): decimal
// digits, or "x" and hexadecimal digits of either case. 0 when they are
// malformed or name no character (0, a surrogate, beyond U+10FFFF).
char32_t reference_code(std::string_view digits) {
  std::uint32_t base = 10;
  if (!digits.empty() && digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  std::uint32_t code = 0;
  for (const char c : digits) {
    std::uint32_t digit = static_cast<unsigned char>(c - '0');
    if (digit >= 10) {
      const auto lower = static_cast<unsigned char>(c | 0x20);
      if (base != 16 || lower < 'a' || lower > 'f') return 0;
      digit = lower - 'a' + 10u;
    }
    code = code * base + digit;
    if (code > 0x10ffff) return 0;
  }
  if (code >= 0xd800 && code <= 0xdfff) return 0;
  return code;
}

// The character a reference's name ("amp", "#39", "#x27") stands for, or 0
// for an unknown or malformed name.
char32_t reference_char(std::string_view name) {
  if (name.size() >= 2 && name[0] == '#') return reference_code(name.substr(1));
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return 0;
}

// The UTF-8 of `c` (a character, neither a surrogate nor beyond U+10FFFF)
// written at `out`; returns its length.
std::size_t put_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

// Appends the text of one reference's name, or returns false.
bool resolve(std::string_view name, std::string& out) {
  const char32_t c = reference_char(name);
  if (c == 0) return false;
  char bytes[4];
  out.append(bytes, put_utf8(c, bytes));
  return true;
}

// `text` with its references resolved, written over `out`; false, with `out`
// holding anything, when a reference is malformed or unknown. The text never
// grows: every reference is longer than the UTF-8 of its character, so `out`
// is sized once and written through a pointer.
bool unescape_to(std::string_view text, std::string& out) {
  out.resize(text.size());
  char* w = out.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const auto* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
    const char* const stop = amp == nullptr ? end : amp;
    std::memcpy(w, p, static_cast<std::size_t>(stop - p));
    w += stop - p;
    if (amp == nullptr) break;
    const auto* semi = static_cast<const char*>(std::memchr(amp, ';', static_cast<std::size_t>(end - amp)));
    if (semi == nullptr) return false;
    const char32_t c = reference_char(std::string_view(amp + 1, static_cast<std::size_t>(semi - amp - 1)));
    if (c == 0) return false;
    w += put_utf8(c, w);
    p = semi + 1;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

// Any other form of a start or dur attribute, by the full parser. Kept out of
// line, so the plain decimals' path carries none of its stack.
[[gnu::noinline]] double parse_seconds_fully(std::string_view raw) {
  std::string storage;
  std::string_view text = raw;
  if (!platform::text::is_valid_utf8(text)) {
    storage = detail::lossy_utf8(raw);
    text = storage;
  }
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  if (text.empty()) return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// A plain decimal ("12.34", "12") read from `p`: digits, then a point and
// more digits, up to the first other byte (`stop`). Plain when there are digits
// on both sides of a point and at most 15 in all: the digits as an integer and
// the power of ten are then both exact doubles, so their quotient is the
// correctly rounded value, as the full parser gives.
struct Decimal {
  const char* stop;
  double value;
  bool plain;
};

Decimal read_decimal(const char* p, const char* const end) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t digits = 0;  // wraps only past 19 digits, which are not plain anyway
  const char* const begin = p;
  for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p)
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
  const auto whole = static_cast<std::size_t>(p - begin);
  std::size_t fraction = 0;
  bool plain = whole > 0;
  if (p < end && *p == '.') {
    const char* const point = ++p;
    for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p)
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
    fraction = static_cast<std::size_t>(p - point);
    plain = plain && fraction > 0;
  }
  plain = plain && whole + fraction <= 15;
  return {p, plain ? static_cast<double>(digits) / kPowers[fraction] : 0, plain};
}

// A start or dur attribute: a decimal number as Rust's float parser reads it;
// a value that does not parse or is not finite counts as 0.
double parse_seconds(std::string_view raw) {
  const char* const end = raw.data() + raw.size();
  const Decimal decimal = read_decimal(raw.data(), end);
  if (decimal.plain && decimal.stop == end) return decimal.value;
  return parse_seconds_fully(raw);
}

// x × 10 truncated toward zero, over 10; in doubles, so no value overflows.
double tenths(double x) {
  if (!std::isfinite(x)) return 0;
  const double scaled = x * 10;
  if (!std::isfinite(scaled)) return x;  // too large to have a fraction
  return std::trunc(scaled) / 10;
}

// A time in tenths of a second as a JSON number, in the f64 text form
// ("3.9", "6.0", "-0.0").
json::Value seconds_value(double t) { return json::Value(t); }

// Whether every byte of `text` is below 0x80: the OR of its words.
bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint64_t any = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    any |= word;
  }
  for (; p < end; ++p) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

// The bytes the tag scanner stops at, by class: one table look-up in place
// of a chain of comparisons for each byte of a tag.
enum : std::uint8_t { kSpace = 1, kEquals = 2, kTagClose = 4, kQuote = 8, kSlash = 16 };
constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) table[c] = kSpace;
  table['='] = kEquals;
  table['>'] = kTagClose;
  table['"'] = kQuote;
  table['\''] = kQuote;
  table['/'] = kSlash;
  return table;
}();

bool is_in(char c, std::uint8_t classes) { return (kByteClass[static_cast<unsigned char>(c)] & classes) != 0; }

bool is_xml_space(char c) { return is_in(c, kSpace); }

bool is_name_end(char c) { return is_in(c, kSpace | kTagClose | kSlash); }

// The start and dur attributes of a cue's start tag, read as seconds. Only the
// first of each name is kept.
struct CueTimes {
  std::optional<double> start;
  std::optional<double> dur;
};

// The times in a start tag's attribute text; malformed attributes are skipped.
CueTimes cue_times(std::string_view attrs) {
  CueTimes out;
  std::size_t i = 0;
  const std::size_t n = attrs.size();
  while (i < n) {
    while (i < n && is_xml_space(attrs[i])) ++i;
    if (i >= n) break;
    const std::size_t name_start = i;
    while (i < n && !is_in(attrs[i], kSpace | kEquals)) ++i;
    const std::string_view name = attrs.substr(name_start, i - name_start);
    std::size_t j = i;
    while (j < n && is_xml_space(attrs[j])) ++j;
    if (j >= n || attrs[j] != '=' || name.empty()) {
      // Malformed: skip to the next whitespace and go on.
      while (i < n && !is_xml_space(attrs[i])) ++i;
      continue;
    }
    ++j;
    while (j < n && is_xml_space(attrs[j])) ++j;
    if (j >= n || (attrs[j] != '"' && attrs[j] != '\'')) {
      i = j;
      while (i < n && !is_xml_space(attrs[i])) ++i;
      continue;
    }
    const char q = attrs[j];
    const std::size_t close = attrs.find(q, j + 1);
    if (close == std::string_view::npos) break;
    const std::string_view value = attrs.substr(j + 1, close - j - 1);
    if (name == "start" && !out.start) out.start = parse_seconds(value);
    if (name == "dur" && !out.dur) out.dur = parse_seconds(value);
    i = close + 1;
  }
  return out;
}

// The pull reader's state for one document.
class TranscriptReader {
 public:
  explicit TranscriptReader(std::string_view doc) : doc_(doc) {}

  std::vector<sb_domain::model::Block> run() {
    blocks_.reserve(doc_.size() / 64);
    while (at_ < doc_.size()) {
      if (doc_[at_] == '<') {
        if (!markup()) break;
      } else if (!character_data()) {
        break;
      }
    }
    return std::move(blocks_);
  }

 private:
  // Text up to the next "<": plain runs and references, in order.
  bool character_data() {
    const std::size_t lt = doc_.find('<', at_);
    const std::size_t end = lt == std::string_view::npos ? doc_.size() : lt;
    while (at_ < end) {
      const void* amp = std::memchr(doc_.data() + at_, '&', end - at_);
      const std::size_t stop = amp == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(amp) - doc_.data());
      if (stop > at_ && cue_open_) append_run(doc_.substr(at_, stop - at_));
      at_ = stop;
      if (at_ == end) break;
      const std::size_t semi = doc_.find(';', at_);
      if (semi == std::string_view::npos || semi >= end) return false;  // a bare "&"
      if (cue_open_) {
        const std::string_view ref = doc_.substr(at_, semi + 1 - at_);
        // An unknown reference stays as written (its bytes decoded as text is).
        copy_run();
        if (!resolve(ref.substr(1, ref.size() - 2), buffer_)) append_run(ref);
        referenced_ = true;
      }
      at_ = semi + 1;
    }
    return true;
  }

  void append_run(std::string_view run) {
    // A run holds no reference, so unescaping it changes nothing. Caption
    // runs are short and mostly ASCII, which a few words' OR tells here
    // without the call to the full check.
    if (is_ascii(run) || platform::text::is_valid_utf8(run)) {
      // Most cues are one run: it is kept as a view of the document and
      // copied once, into the block.
      if (run_.empty() && buffer_.empty()) {
        run_ = run;
        return;
      }
      copy_run();
      buffer_.append(run);
      return;
    }
    copy_run();
    buffer_.append(detail::lossy_utf8(run));
  }

  // Moves the viewed run into the buffer, before anything is added after it.
  void copy_run() {
    if (run_.empty()) return;
    buffer_.append(run_);
    run_ = {};
  }

  // Skips past `close`; false when the document ends first.
  bool skip_past(std::string_view close) {
    const std::size_t end = doc_.find(close, at_);
    if (end == std::string_view::npos) return false;
    at_ = end + close.size();
    return true;
  }

  bool markup() {
    const std::string_view rest = doc_.substr(at_);
    if (rest.starts_with("<!--")) {
      at_ += 4;
      return skip_past("-->");
    }
    if (rest.starts_with("<![CDATA[")) {
      at_ += 9;
      return skip_past("]]>");
    }
    if (rest.starts_with("<?")) {
      at_ += 2;
      return skip_past("?>");
    }
    if (rest.starts_with("<!")) return declaration();
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  // "<!DOCTYPE …>", with an internal subset in brackets.
  bool declaration() {
    int depth = 0;
    for (std::size_t i = at_ + 2; i < doc_.size(); ++i) {
      const char c = doc_[i];
      if (c == '[') ++depth;
      else if (c == ']') --depth;
      else if (c == '>' && depth <= 0) {
        at_ = i + 1;
        return true;
      }
    }
    return false;
  }

  bool end_tag() {
    const std::size_t gt = doc_.find('>', at_);
    if (gt == std::string_view::npos) return false;
    std::string_view name = doc_.substr(at_ + 2, gt - at_ - 2);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    at_ = gt + 1;
    if (open_.empty() || open_.back() != name) return false;  // mismatched end tag
    open_.pop_back();
    if (name == "text" && cue_open_) close_cue();
    return true;
  }

  bool start_tag() {
    if (plain_cue_tag()) return true;
    // The tag ends at the first ">" outside quotes: the next ">", unless a
    // quote opens before it, in which case the search goes on past its close.
    const std::size_t i = tag_end(at_ + 1);
    if (i == std::string_view::npos) return false;
    std::string_view inside = doc_.substr(at_ + 1, i - at_ - 1);
    at_ = i + 1;
    const bool empty_element = inside.ends_with('/');
    if (empty_element) inside.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < inside.size() && !is_name_end(inside[name_end])) ++name_end;
    const std::string_view name = inside.substr(0, name_end);
    if (name.empty()) return false;
    if (empty_element) return true;  // an empty element is no cue
    open_.push_back(name);
    if (name == "text") open_cue(cue_times(inside.substr(name_end)));
    return true;
  }

  // A cue's start tag in the form captions use, `<text a="v" b='w'>`: the
  // element name, then attributes each after white space, with "=" and a
  // quoted value right after the name, then ">" (white space before it
  // allowed). It is read in one pass; the general path would find the same
  // end (no ">" or quote outside the values) and the same attributes. Any
  // other form, nothing is changed and false is returned.
  bool plain_cue_tag() {
    constexpr std::string_view kName = "text";
    const char* const begin = doc_.data();
    const char* const end = begin + doc_.size();
    const char* p = begin + at_ + 1;
    if (static_cast<std::size_t>(end - p) <= kName.size() || std::string_view(p, kName.size()) != kName) return false;
    p += kName.size();
    CueTimes times;
    for (;;) {
      if (p == end || !is_in(*p, kSpace | kTagClose)) return false;
      while (p < end && is_xml_space(*p)) ++p;
      if (p == end) return false;
      if (*p == '>') break;
      const char* const name = p;
      // The two names cues carry are matched whole; any other is scanned.
      std::optional<double>* time = nullptr;
      if (end - p > 6 && std::memcmp(p, "start=", 6) == 0) {
        p += 5;
        time = &times.start;
      } else if (end - p > 4 && std::memcmp(p, "dur=", 4) == 0) {
        p += 3;
        time = &times.dur;
      } else {
        while (p < end && !is_in(*p, kSpace | kEquals | kTagClose | kQuote | kSlash)) ++p;
        const std::string_view attribute(name, static_cast<std::size_t>(p - name));
        if (attribute == "start") time = &times.start;
        if (attribute == "dur") time = &times.dur;
      }
      if (p == name || end - p < 2 || *p != '=' || !is_in(p[1], kQuote)) return false;
      const char quote = p[1];
      const char* const value = p + 2;
      if (time != nullptr && time->has_value()) time = nullptr;  // the first of each name counts
      // A time's digits are read on the way to its closing quote; a value of
      // any other form is parsed whole once its end is found.
      const char* close = value;
      Decimal decimal{value, 0, false};
      if (time != nullptr) {
        decimal = read_decimal(value, end);
        close = decimal.stop;
      }
      if (close == end || *close != quote)
        close = static_cast<const char*>(std::memchr(close, quote, static_cast<std::size_t>(end - close)));
      if (close == nullptr) return false;
      if (time != nullptr) {
        *time = decimal.plain && decimal.stop == close
                    ? decimal.value
                    : parse_seconds_fully(std::string_view(value, static_cast<std::size_t>(close - value)));
      }
      p = close + 1;
    }
    const std::string_view element = doc_.substr(at_ + 1, kName.size());
    at_ = static_cast<std::size_t>(p - begin) + 1;
    open_cue(times);
    if (!plain_cue_body()) open_.push_back(element);
    return true;
  }

  // A cue's body in the form captions use: text without references right up
  // to "</text>". It is read and the cue closed here, as the general path
  // would do with the element pushed and popped again; any other body, nothing
  // is read and false is returned.
  bool plain_cue_body() {
    constexpr std::string_view kEndTag = "</text>";
    const char* const from = doc_.data() + at_;
    const char* const end = doc_.data() + doc_.size();
    const auto* lt = static_cast<const char*>(std::memchr(from, '<', static_cast<std::size_t>(end - from)));
    if (lt == nullptr || static_cast<std::size_t>(end - lt) < kEndTag.size() ||
        std::memcmp(lt, kEndTag.data(), kEndTag.size()) != 0)
      return false;
    const auto run = static_cast<std::size_t>(lt - from);
    if (std::memchr(from, '&', run) != nullptr) return false;
    if (run > 0) append_run(std::string_view(from, run));
    at_ = static_cast<std::size_t>(lt - doc_.data()) + kEndTag.size();
    close_cue();
    return true;
  }

  void open_cue(const CueTimes& times) {
    start_ = times.start.value_or(0);
    duration_ = times.dur.value_or(0);
    buffer_.clear();
    run_ = {};
    referenced_ = false;
    cue_open_ = true;
  }

  // The position of the ">" that ends a tag whose text starts at `from`, or
  // npos. One pass over the tag's few bytes; a quoted value is skipped whole.
  std::size_t tag_end(std::size_t from) const {
    const char* const begin = doc_.data();
    const char* const end = begin + doc_.size();
    for (const char* p = begin + from; p < end; ++p) {
      const char c = *p;
      if (!is_in(c, kTagClose | kQuote)) continue;
      if (c == '>') return static_cast<std::size_t>(p - begin);
      p = static_cast<const char*>(std::memchr(p + 1, c, static_cast<std::size_t>(end - p - 1)));
      if (p == nullptr) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  void close_cue() {
    static const RE2 kTags("<[^>]*>");
    cue_open_ = false;
    // A second unescape over text unescaped once already, into a new string:
    // a spare buffer reused for it saved an allocation per such cue, but let
    // glibc hand the freed blocks' pages back after each document (a second
    // 10 MB document then took some 9,500 page faults more).
    // Runs stop at "&" and "<": only a reference can have put either here.
    if (referenced_) {
      copy_run();
      if (buffer_.find('&') != std::string::npos) buffer_ = unescape(buffer_);
      if (buffer_.find('<') != std::string::npos) RE2::GlobalReplace(&buffer_, kTags, "");
    }
    std::string_view text = run_.empty() ? std::string_view(buffer_) : run_;
    if (text.find('\n') != std::string_view::npos) {
      copy_run();
      std::replace(buffer_.begin(), buffer_.end(), '\n', ' ');
      text = buffer_;
    }
    // Text that begins and ends with a visible ASCII character has nothing to trim.
    const auto visible_ascii = [](char c) { return static_cast<unsigned char>(c - 0x21) < 0x5e; };
    const std::string_view trimmed =
        !text.empty() && visible_ascii(text.front()) && visible_ascii(text.back()) ? text : platform::text::trim(text);
    if (trimmed.empty()) {
      buffer_.clear();
      run_ = {};
      return;
    }
    // Its locator is a copy of the last block's (of the template for the
    // first), with the two values replaced. Cues mostly start where the one
    // before ended: then the copied end moves over to the start rather than
    // being written again (compared bit for bit, so -0.0 and 0.0 keep their
    // own texts).
    double end = start_ + duration_;
    if (!std::isfinite(end)) end = 0;
    const double start = tenths(start_);
    const bool follows =
        !blocks_.empty() && std::bit_cast<std::uint64_t>(start) == std::bit_cast<std::uint64_t>(last_end_);
    // The locator is copied straight into the new block (the vector copes
    // with an argument that is one of its own elements when it grows).
    const json::Object& locator = blocks_.empty() ? locator_template() : blocks_.back().locator;
    sb_domain::model::Block& block = blocks_.emplace_back(std::string(trimmed), locator);
    buffer_.clear();
    run_ = {};
    json::Value& start_value = block.locator[0].value();
    json::Value& end_value = block.locator[1].value();
    if (follows) start_value = std::move(end_value);
    else start_value = seconds_value(start);
    last_end_ = tenths(end);
    end_value = seconds_value(last_end_);
  }

  // {"start": 0.0, "end": 0.0}: the first cue's locator is a copy with its
  // two values replaced, which skips the key checks and look-ups of adding
  // the members one by one.
  static const json::Object& locator_template() {
    static const json::Object locator = [] {
      json::Object out;
      out.reserve(2);
      out.insert_or_assign("start", seconds_value(0));
      out.insert_or_assign("end", seconds_value(0));
      return out;
    }();
    return locator;
  }

  std::string_view doc_;
  std::size_t at_ = 0;
  std::vector<std::string_view> open_;
  bool cue_open_ = false;
  bool referenced_ = false;  // a reference was read into the open cue's text
  double start_ = 0;
  double duration_ = 0;
  double last_end_ = 0;  // the last block's end, as its locator holds it
  // The open cue's text so far: `run_` while it is one run of the document
  // (a view, copied only into the block), else `buffer_`; never both.
  std::string_view run_;
  std::string buffer_;
  std::vector<sb_domain::model::Block> blocks_;
};

}  // namespace

tl::expected<std::vector<Track>, IngestError> tracks(const json::Value& player) {
  const std::string_view status = string_at(player, {"playabilityStatus", "status"}, "OK");
  const std::string_view reason = string_at(player, {"playabilityStatus", "reason"}, "");
  if (status == "ERROR" || status == "UNPLAYABLE") return tl::unexpected(IngestError::unavailable());
  if (status == "LOGIN_REQUIRED")
    return tl::unexpected(reason.find("bot") != std::string_view::npos ? IngestError::blocked()
                                                                        : IngestError::unavailable());
  std::vector<Track> out;
  const json::Value* list = at_path(player, {"captions", "playerCaptionsTracklistRenderer", "captionTracks"});
  if (list != nullptr && list->is_array()) {
    for (const json::Value& element : list->array()) {
      const json::Value* base = element.find("baseUrl");
      if (base == nullptr || !base->is_string()) continue;
      Track track;
      track.url = base->string();
      erase_all(track.url, "&fmt=srv3");
      track.language = string_at(element, {"languageCode"}, "");
      const json::Value* kind = element.find("kind");
      track.automatic = kind != nullptr && kind->is_string() && kind->string() == "asr";
      out.push_back(std::move(track));
    }
  }
  if (out.empty()) return tl::unexpected(IngestError::no_captions());
  return out;
}

std::optional<Track> choose(const std::vector<Track>& all) {
  std::vector<const Track*> candidates;
  for (const Track& t : all)
    if (!t.automatic) candidates.push_back(&t);
  if (candidates.empty())
    for (const Track& t : all) candidates.push_back(&t);
  if (candidates.empty()) return std::nullopt;
  for (std::string_view language : {"en", "da", "en-US", "en-GB"})
    for (const Track* t : candidates)
      if (t->language == language) return *t;
  return *candidates.front();
}

std::string unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  if (!unescape_to(text, out)) return std::string(text);
  return out;
}

std::vector<sb_domain::model::Block> parse_transcript(std::string_view document) {
  return TranscriptReader(document).run();
}

}  // namespace sb_ingest::youtube
