/*
 * Turns bracketed markers such as [1, 3-5] in a message into the sources they cite, and into
 * buttons in the message's HTML. On one path, resolve builds a table of sources from JSON records
 * and looks up the numbers that cited_numbers finds in the text. On the other, link_citations
 * walks the HTML and swaps a marker outside code for buttons, provided every number in it has a
 * source. Both paths hand the inside of a bracket to group, so a change there affects them
 * together. The functions keep no state between calls.
 */
#include "ostrel_vovi_citations/citations.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include <platform/text/utf8.hpp>

namespace ostrel_vovi_citations {

namespace {

namespace json = platform::json;

bool ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126);
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string text_of(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

std::optional<std::uint64_t> start_of(const json::Value& record) {
  const json::Value* locator = record.find("locator");
  const json::Value* start = locator != nullptr ? locator->find("start") : nullptr;
  if (start == nullptr || !start->is_number()) return std::nullopt;
  const auto seconds = start->as_f64();
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  // Minus zero counts as zero; a value beyond the 64-bit range saturates.
  if (*seconds < 0.0) return std::nullopt;
  // The bound is 2^64, which a double holds exactly. It is tested before the cast because
  // converting a value that does not fit is undefined behaviour. Below it the cast drops the
  // fraction, so 12.9 becomes 12.
  if (*seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*seconds);
}

// An optional "+" and ASCII digits (at least one), without overflow.
std::optional<std::uint32_t> marker_number(std::string_view piece) {
  // from_chars does not take a leading plus, so one is removed here; a second one fails the digit
  // check.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

// Splits at "-" and at the en dash U+2013.
std::vector<std::string_view> range_pieces(std::string_view piece) {
  static constexpr std::string_view kEnDash = "\xE2\x80\x93";
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < piece.size();) {
    if (piece[i] == '-') {
      out.push_back(piece.substr(from, i - from));
      from = ++i;
    } else if (piece.substr(i, kEnDash.size()) == kEnDash) {
      out.push_back(piece.substr(from, i - from));
      i += kEnDash.size();
      from = i;
    } else {
      ++i;
    }
  }
  // The remainder is pushed even when empty, so group may read the first piece without a check.
  // For "-3" the pieces are an empty one and "3".
  out.push_back(piece.substr(from));
  return out;
}

const CitedSource* first_with(const std::vector<CitedSource>& sources, std::uint32_t n) {
  for (const CitedSource& s : sources) {
    if (s.n == n) return &s;
  }
  return nullptr;
}

void append_number(std::string& out, std::uint64_t n) {
  // A 64-bit value has at most 20 digits, so the conversion cannot run out of room and its error
  // code can be dropped.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

// The tip arrives already escaped and kind_class returns one of three fixed words, so the raw kind
// never reaches the class attribute. The data-cite value joins message and source number, as in
// 7-2.
void append_button(std::string& out, std::uint64_t message, const CitedSource& s, bool on) {
  const std::string t = tip(s);
  out += R"(<button type="button" class="cite )";
  out += kind_class(s.kind);
  if (on) out += " on";
  out += R"(" data-cite=")";
  append_number(out, message);
  out += '-';
  append_number(out, s.n);
  out += R"(" title=")";
  out += t;
  out += R"(" aria-label="Source )";
  append_number(out, s.n);
  out += ": ";
  out += t;
  out += "\">";
  append_number(out, s.n);
  out += "</button>";
}

// Copies one text run with its markers replaced.
void link_run(std::string& out, std::string_view run, std::uint64_t message, const std::vector<CitedSource>& sources,
              std::optional<std::uint32_t> active) {
  std::size_t at = 0;
  while (at < run.size()) {
    const std::size_t open = run.find('[', at);
    if (open == std::string_view::npos) break;
    out.append(run.substr(at, open - at));
    const std::size_t close = run.find(']', open + 1);
    std::optional<std::vector<std::uint32_t>> numbers;
    if (close != std::string_view::npos) numbers = group(run.substr(open + 1, close - open - 1));
    bool linked = numbers.has_value();
    // One number without a source leaves the whole marker as text: with no source 9, [2, 9] gets
    // no button for 2 either.
    if (linked) {
      for (std::uint32_t n : *numbers) {
        if (first_with(sources, n) == nullptr) {
          linked = false;
          break;
        }
      }
    }
    if (!linked) {
      // Only the bracket is copied and the search resumes right after it, so in "[x [2]" the inner
      // marker is still found.
      out += '[';
      at = open + 1;
      continue;
    }
    for (std::uint32_t n : *numbers) append_button(out, message, *first_with(sources, n), active == n);
    at = close + 1;
  }
  out.append(run.substr(std::min(at, run.size())));
}

}  // namespace

// The character after a dropped backslash is examined afresh, so two backslashes before a bracket
// both go and only the bracket remains.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && ascii_punctuation(text[i + 1])) continue;
    out += text[i];
  }
  return out;
}

// Only a usable n is required; other fields that are missing or of the wrong type stay empty.
// Title and label lose their backslash escapes, while the excerpt is kept as written.
std::optional<CitedSource> from_value(const json::Value& record) {
  const json::Value* n = record.find("n");
  if (n == nullptr || !n->is_number()) return std::nullopt;
  const auto number = n->as_u64();
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  CitedSource s;
  s.n = static_cast<std::uint32_t>(*number);
  s.start = start_of(record);
  s.title = unescape(text_of(record, "source_title"));
  s.kind = text_of(record, "kind");
  s.label = unescape(text_of(record, "label"));
  s.excerpt = text_of(record, "excerpt");
  s.url = text_of(record, "url");
  s.book = text_of(record, "book_name");
  return s;
}

// Parses the inside of a marker: "1, 3-5" gives 1, 3, 4, 5. A single bad piece rejects the whole
// marker, and repeated numbers are kept.
std::optional<std::vector<std::uint32_t>> group(std::string_view marker) {
  if (platform::text::is_blank(marker)) return std::nullopt;
  std::vector<std::uint32_t> numbers;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = marker.find(',', from);
    const std::string_view piece = marker.substr(from, comma == std::string_view::npos ? marker.npos : comma - from);
    std::vector<std::string_view> parts = range_pieces(piece);
    if (parts.size() > 2) return std::nullopt;
    std::optional<std::uint32_t> a = marker_number(platform::text::trim(parts[0]));
    if (!a) return std::nullopt;
    if (parts.size() == 1) {
      numbers.push_back(*a);
    } else {
      std::optional<std::uint32_t> b = marker_number(platform::text::trim(parts[1]));
      if (!b || *b < *a) return std::nullopt;
      // A range yields at most 21 numbers, so 1-100 stops at 21. The comparison subtracts from the
      // maximum because *a + 20 would wrap near the top.
      const std::uint32_t cap = *a > std::numeric_limits<std::uint32_t>::max() - 20
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : *a + 20;
      const std::uint32_t last = std::min(*b, cap);
      // The end test follows the push because last may be the largest 32-bit value, where a k <=
      // last condition would hold forever.
      for (std::uint32_t k = *a;; ++k) {
        numbers.push_back(k);
        if (k == last) break;
      }
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // Zeros go after the ranges are expanded, so "0-2" gives 1 and 2, and "0" alone is no marker.
  std::erase(numbers, 0U);
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

std::vector<std::uint32_t> cited_numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    // Moving on before the checks below lets continue skip a Markdown link such as [3](u) without
    // finding it again.
    at = close + 1;
    if (at < text.size() && text[at] == '(') continue;
    if (auto numbers = group(text.substr(open + 1, close - open - 1))) {
      for (std::uint32_t n : *numbers) {
        if (seen.insert(n).second) out.push_back(n);
      }
    }
  }
  return out;
}

std::vector<CitedSource> resolve(const std::vector<json::Value>& values, std::string_view text) {
  std::map<std::uint32_t, CitedSource> by_number;
  for (const json::Value& v : values) {
    const json::Value* list = v.find("citations");
    const json::Array* records = list != nullptr ? list->if_array() : nullptr;
    if (records == nullptr) continue;
    for (const json::Value& record : *records) {
      // A later record replaces an earlier one with the same number.
      if (auto s = from_value(record)) by_number.insert_or_assign(s->n, std::move(*s));
    }
  }
  std::vector<CitedSource> out;
  if (by_number.empty()) return out;
  for (std::uint32_t n : cited_numbers(text)) {
    auto it = by_number.find(n);
    if (it != by_number.end()) out.push_back(it->second);
  }
  return out;
}

std::string_view kind_class(std::string_view kind) {
  if (kind == "pdf") return "pdf";
  if (kind == "youtube") return "youtube";
  return "web";
}

// Escapes for HTML text and double-quoted attributes; a single quote passes through unchanged.
std::string tip(const CitedSource& source) {
  std::string raw = source.title + " \xC2\xB7 " + source.label;
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string link_citations(std::string_view html, std::uint64_t message, const std::vector<CitedSource>& sources,
                           std::optional<std::uint32_t> active) {
  if (sources.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size() + 160 * sources.size());
  std::size_t depth = 0;
  std::size_t at = 0;
  while (at < html.size()) {
    // Tags are copied whole, so brackets inside attributes stay as they are; an unclosed tag takes
    // the rest of the input.
    if (html[at] == '<') {
      const std::size_t close = html.find('>', at);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 1;
      const std::string_view tag = html.substr(at, end - at);
      out.append(tag);
      // The prefix test also matches tags with attributes, but it is case-sensitive, so an
      // upper-case CODE tag does not count.
      if (tag.starts_with("<code") || tag.starts_with("<pre")) {
        ++depth;
      } else if ((tag.starts_with("</code") || tag.starts_with("</pre")) && depth > 0) {
        --depth;
      }
      at = end;
      continue;
    }
    const std::size_t next = html.find('<', at);
    const std::size_t end = next == std::string_view::npos ? html.size() : next;
    const std::string_view run = html.substr(at, end - at);
    if (depth > 0) {
      out.append(run);
    } else {
      link_run(out, run, message, sources, active);
    }
    at = end;
  }
  return out;
}

std::optional<std::string> video_embed(const CitedSource& source, std::string_view embed_prefix) {
  if (source.kind != "youtube") return std::nullopt;
  std::string_view url = source.url;
  std::optional<std::string_view> v;
  std::size_t from = 0;
  while (from <= url.size()) {
    const std::size_t cut = url.find_first_of("?&", from);
    const std::string_view piece = url.substr(from, cut == std::string_view::npos ? url.npos : cut - from);
    // The first v= piece decides, even when its value is unusable. The part before the query is
    // tested too.
    if (piece.starts_with("v=")) {
      v = piece.substr(2);
      break;
    }
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  if (!v) return std::nullopt;
  std::size_t len = 0;
  while (len < v->size()) {
    const char c = (*v)[len];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) break;
    ++len;
  }
  // The leading run of allowed characters must be exactly 11 long: a # after it ends the run,
  // while a twelfth letter makes it fail.
  if (len != 11) return std::nullopt;
  std::string out(embed_prefix);
  out.append(v->substr(0, 11));
  out += "?start=";
  append_number(out, source.start.value_or(0));
  out += "&rel=0";
  return out;
}

// Something must follow the prefix, and that rest may not contain another "://".
bool stays_in_app(std::string_view url, std::string_view embed_prefix) {
  if (url.size() <= embed_prefix.size() || url.substr(0, embed_prefix.size()) != embed_prefix) return false;
  return url.substr(embed_prefix.size()).find("://") == std::string_view::npos;
}

}  // namespace ostrel_vovi_citations
