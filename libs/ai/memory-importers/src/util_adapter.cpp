/*
 * Turns loosely formed input, such as JSON values, chat text and the first lines of files, into
 * plain strings, times and lines. Several helpers follow Python's rules for printing values,
 * taking stems and splitting lines. parse_stamp works through parse_float_text and
 * stamp_of_seconds, py_repr through the recursive append_repr, and path_stem through py_stem.
 * Input that cannot be used gives an empty or default result; only head_lines returns an error.
 */
#include "memory_importers/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include <memory_domain/text.hpp>
#include <platform/json/number.hpp>
#include <platform/text/utf8.hpp>

#include "files.hpp"

namespace memory_importers::util {
namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

// Appends `text` as whitespace-separated words joined by single spaces.
std::string join_words(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  // The space is held back until another word arrives, so neither end of the result gets one: " a
  // b " gives "a b".
  bool pending_space = false;
  while (at < text.size()) {
    const auto d = platform::text::decode_at(text, at);
    if (d.valid && platform::text::is_whitespace(d.code_point)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

// Recurses through arrays and objects. Numbers are copied as text without passing through a
// double, and [1, true, null] gives [1, True, None].
void append_repr(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull: out += "None"; return;
    case json::Kind::kBoolean: out += value.boolean() ? "True" : "False"; return;
    case json::Kind::kNumber: out += value.number_text(); return;
    case json::Kind::kString: memory_domain::text::push_python_repr(out, value.string()); return;
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& element : value.array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, element);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const json::Member& member : value.object()) {
        if (!first) out += ", ";
        first = false;
        memory_domain::text::push_python_repr(out, member.key());
        out += ": ";
        append_repr(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

// Rust's `str::parse::<f64>` of trimmed text: an optional sign, digits with
// an optional point and exponent (or inf/nan, which are not finite anyway).
std::optional<double> parse_float_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars accepts a minus sign itself, so without this check "+-5" would pass as a number.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                         std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // An underflow reads as zero; an overflow is infinite.
    const std::size_t e = body.find_first_of("eE");
    // from_chars reports both cases with the same error, so the exponent's sign decides: 1e-400
    // gives 0.0, 1e400 gives no value.
    if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<Time> stamp_of_seconds(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // Larger values are taken as milliseconds: 1'700'000'000'000 becomes 1'700'000'000 seconds,
  // while 20'000'000'000 itself stays as seconds.
  if (std::fabs(x) > 20'000'000'000.0) x /= 1000.0;
  const double micros = std::round(x * 1'000'000.0);  // halves away from zero
  // Keeps the cast below in range, since a signed 64-bit integer ends near 9.22e18.
  if (!std::isfinite(micros) || std::fabs(micros) > 9e18) return std::nullopt;
  return Time::from_unix_micros(static_cast<std::int64_t>(micros));
}

}  // namespace

// Cuts out each closed reminder block and then trims the ends only, so "a
// <system-reminder>x</system-reminder> b" keeps both inner spaces. The first closing tag after an
// opening one ends the block, as nesting is not tracked.
std::string clean_text(std::string_view text) {
  if (text.find(kReminderOpen) == std::string_view::npos) return std::string(platform::text::trim(text));
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find(kReminderOpen, at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(kReminderClose, open + kReminderOpen.size());
    if (close == std::string_view::npos) break;  // an unclosed block stays with the rest
    out.append(text.substr(at, open - at));
    at = close + kReminderClose.size();
  }
  out.append(text.substr(at));
  return std::string(platform::text::trim(out));
}

std::string clean_text(std::string&& text) {
  if (text.find(kReminderOpen) != std::string::npos) return clean_text(std::string_view(text));
  const std::string_view kept = platform::text::trim(text);
  if (kept.size() != text.size()) {
    // `kept` points into `text`, so its offset and size are taken before erase moves the bytes.
    const std::size_t front = static_cast<std::size_t>(kept.data() - text.data());
    const std::size_t size = kept.size();
    text.erase(0, front);
    text.resize(size);
  }
  return std::move(text);
}

// The ellipsis counts towards the limit: "hello world" with limit 5 gives "hell" and the ellipsis.
// Text that fits once its whitespace is collapsed comes back without one.
std::string preview(std::string_view text, std::size_t limit) {
  std::string words = join_words(text);
  if (platform::text::first_chars(words, limit).size() == words.size()) return words;
  // limit - 1 would wrap round for zero, hence the separate case; non-empty text then gives the
  // ellipsis alone.
  std::string out(limit == 0 ? std::string_view() : platform::text::first_chars(words, limit - 1));
  out += "\u2026";
  return out;
}

bool truthy(const json::Value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case json::Kind::kNull: return false;
    case json::Kind::kBoolean: return value->boolean();
    case json::Kind::kNumber: {
      const auto d = json::number::to_f64(value->number_text());
      return d && std::isfinite(*d) && *d != 0.0;
    }
    case json::Kind::kString: return !value->string().empty();
    case json::Kind::kArray: return !value->array().empty();
    case json::Kind::kObject: return !value->object().empty();
  }
  return false;
}

// The result is a view into the JSON value and must not outlive it. A missing key and a value of
// another type both look like an empty string.
std::string_view str_or_empty(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? std::string_view(v->string()) : std::string_view();
}

std::string_view str_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? std::string_view(v->string()) : std::string_view();
}

std::string py_repr(const json::Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::optional<Time> parse_stamp(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    if (auto t = memory_domain::ids::parse_time(value->string())) return t;
    const auto x = parse_float_text(platform::text::trim(value->string()));
    if (!x) return std::nullopt;
    return stamp_of_seconds(*x);
  }
  if (value->is_number()) {
    const auto x = json::number::to_f64(value->number_text());
    if (!x) return std::nullopt;
    return stamp_of_seconds(*x);
  }
  return std::nullopt;
}

Time mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Time();
  return Time::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)).value_or(Time());
}

// Works on the text alone. "a/b.tar.gz" gives "b.tar"; a name whose last dot is its first or last
// character, such as ".env" or "name.", is returned whole.
std::string py_stem(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string path_stem(const std::filesystem::path& path) {
  auto name = files::file_name(path);
  return name ? py_stem(*name) : std::string();
}

// Line ends are stripped, but empty lines are kept as empty strings. One line with invalid UTF-8
// fails the whole call, even when earlier lines were good.
tl::expected<std::vector<std::string>, IoError> head_lines(const std::filesystem::path& path,
                                                           std::uint64_t count) {
  auto head = files::read_head(path, count, kMaxHeadLine);
  if (!head) return tl::unexpected(std::move(head.error()));
  std::vector<std::string> lines;
  std::string_view rest = *head;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (!platform::text::is_valid_utf8(line)) return tl::unexpected(not_utf8());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

// Returns views into `text`, which must stay alive. Two breaks in a row give an empty line, but a
// break at the end adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> py_splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t width = 0;  // bytes of the break at `at`, 0 for none
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      width = 1;
    } else if (c == '\r') {
      // "\r\n" is one break; counted as two it would add an empty line.
      width = at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    } else if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
      // This is U+0085 in UTF-8. The byte 0xC2 begins a character and never continues one, so
      // valid text cannot match halfway through a character.
      width = 2;
    } else if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++at;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += width;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace memory_importers::util
