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


// The text of one reference's name ("amp", "#39", "#x27"), or false.
bool resolve(std::string_view name, std::string& out) {
  if (name == "amp") return out.push_back('&'), true;
  if (name == "lt") return out.push_back('<'), true;
  if (name == "gt") return out.push_back('>'), true;
  if (name == "quot") return out.push_back('"'), true;
  if (name == "apos") return out.push_back('\''), true;
  if (name.size() < 2 || name[0] != '#') return false;
  int base = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return false;
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
  platform::text::append_utf8(out, static_cast<char32_t>(code));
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

// A start or dur attribute: a decimal number as Rust's float parser reads it;
// a value that does not parse or is not finite counts as 0.
double parse_seconds(std::string_view raw) {
  // Plain decimals ("12.34") of at most 15 digits: the digits as an integer
  // and the power of ten are both exact doubles, so their quotient is the
  // correctly rounded value, as the full parser gives. Digits before the
  // point, then after it, each run read in a tight loop.
  {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = raw.data();
    const char* const end = p + raw.size();
    std::uint64_t digits = 0;  // wraps only past 19 digits, which go to the full parser anyway
    const auto digit_run = [&] {
      const char* const from = p;
      for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p) {
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      return static_cast<std::size_t>(p - from);
    };
    const std::size_t whole = digit_run();
    std::size_t fraction = 0;
    bool plain = whole > 0;
    if (plain && p < end) {
      plain = *p == '.';
      ++p;
      fraction = digit_run();
      plain = plain && fraction > 0 && p == end;
    }
    if (plain && whole + fraction <= 15) return static_cast<double>(digits) / kPowers[fraction];
  }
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

// Raw attribute values of a start tag's attribute text; malformed ones are
// skipped. Only the first of each name is kept.
struct CueTimes {
  std::optional<std::string_view> start;
  std::optional<std::string_view> dur;
};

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
    if (name == "start" && !out.start) out.start = value;
    if (name == "dur" && !out.dur) out.dur = value;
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
    if (is_ascii(run) || platform::text::is_valid_utf8(run)) buffer_.append(run);
    else buffer_.append(detail::lossy_utf8(run));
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
      while (p < end && !is_in(*p, kSpace | kEquals | kTagClose | kQuote | kSlash)) ++p;
      if (p == name || end - p < 2 || *p != '=' || !is_in(p[1], kQuote)) return false;
      const char quote = p[1];
      const char* const value = p + 2;
      const char* const close = static_cast<const char*>(std::memchr(value, quote, static_cast<std::size_t>(end - value)));
      if (close == nullptr) return false;
      const std::string_view attribute(name, static_cast<std::size_t>(p - name));
      const std::string_view text(value, static_cast<std::size_t>(close - value));
      if (attribute == "start" && !times.start) times.start = text;
      if (attribute == "dur" && !times.dur) times.dur = text;
      p = close + 1;
    }
    open_.push_back(doc_.substr(at_ + 1, kName.size()));
    at_ = static_cast<std::size_t>(p - begin) + 1;
    open_cue(times);
    return true;
  }

  void open_cue(const CueTimes& times) {
    start_ = times.start ? parse_seconds(*times.start) : 0;
    duration_ = times.dur ? parse_seconds(*times.dur) : 0;
    buffer_.clear();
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
    // A second unescape over text unescaped once already. The buffer keeps
    // its capacity for the next cue.
    // Runs stop at "&" and "<": only a reference can have put either here.
    if (referenced_) {
      if (buffer_.find('&') != std::string::npos) buffer_ = unescape(buffer_);
      if (buffer_.find('<') != std::string::npos) RE2::GlobalReplace(&buffer_, kTags, "");
    }
    if (buffer_.find('\n') != std::string::npos) std::replace(buffer_.begin(), buffer_.end(), '\n', ' ');
    const std::string_view trimmed = platform::text::trim(buffer_);
    if (trimmed.empty()) {
      buffer_.clear();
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
    json::Object locator = blocks_.empty() ? locator_template() : blocks_.back().locator;
    sb_domain::model::Block& block = blocks_.emplace_back(std::string(trimmed), std::move(locator), std::string());
    buffer_.clear();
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
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp);
    if (semi == std::string_view::npos) return std::string(text);
    if (!resolve(text.substr(amp + 1, semi - amp - 1), out)) return std::string(text);
    i = semi + 1;
  }
  return out;
}

std::vector<sb_domain::model::Block> parse_transcript(std::string_view document) {
  return TranscriptReader(document).run();
}

}  // namespace sb_ingest::youtube
