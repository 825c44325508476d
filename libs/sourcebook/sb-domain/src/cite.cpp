/*
 * Builds the citation an answer shows for a passage: a readable label, a short excerpt and a link
 * that opens the source at the right place. `citation` combines the three, and both label and link
 * branch on the kind of the source, reading the locator keys that belong to it: "section" for web
 * pages, "start" and "end" for videos, "page_start" and "page_end" for PDFs. The functions keep no
 * state.
 */
#include "sb_domain/cite.hpp"

#include <cstdio>

#include <platform/json/number.hpp>

#include "numbers.hpp"
#include "sb_domain/text.hpp"
#include "sb_domain/urls.hpp"
#include "utf8_view.hpp"

namespace sb_domain::cite {

namespace json = platform::json;

namespace {

constexpr std::string_view kEnDash = "\xe2\x80\x93";

std::optional<double> start_of(const json::Object& locator, std::string_view key) {
  return detail::number_of(locator.find(key));
}

// An empty section counts as none, since merge_locators writes "" when the block had no section;
// the heading and then the word "page" take its place.
std::string web_label(const model::Chunk& chunk) {
  if (const json::Value* s = chunk.locator.find("section"); s != nullptr && s->is_string() && !s->string().empty())
    return s->string();
  if (!chunk.heading.empty()) return chunk.heading;
  return "page";
}

}  // namespace

// Fractions are dropped, and a missing or negative time counts as 0: 75.9 gives "1:15", 3725 gives
// "1:02:05".
std::string format_seconds(std::optional<double> seconds) {
  std::int64_t s = seconds ? detail::truncate_i64(*seconds) : 0;
  if (s < 0) s = 0;
  char buffer[48];
  if (s < 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  }
  return buffer;
}

// A string is passed on as it stands and a whole number loses its fraction, so 3.0 gives "3"; a
// missing key, null or a boolean gives "?".
std::string num(const json::Object& locator, std::string_view key) {
  const json::Value* v = locator.find(key);
  if (v == nullptr) return "?";
  if (v->is_string()) return v->string();
  if (!v->is_number()) return "?";
  if (auto i = v->as_i64()) return std::to_string(*i);
  auto d = v->as_f64();
  if (!d) return "?";
  if (std::trunc(*d) == *d) return std::to_string(detail::truncate_i64(*d));
  // Shortest digits, always in plain notation (0.00000015, never 1.5e-7).
  static constexpr json::number::Layout kPlain{-100000, 100000, 1, false, false};
  std::string out;
  json::number::append_digits(out, json::number::shortest(*d), kPlain);
  return out;
}

std::string excerpt(std::string_view input, std::size_t max_chars) {
  std::string storage;
  const std::string_view text = detail::valid_utf8(input, storage);
  if (detail::char_count(text) <= max_chars) return std::string(text);
  std::string_view head = platform::text::first_chars(text, max_chars);
  // Cuts at the last space even when the limit falls on a word's end: "one two three" with 7 gives
  // "one…". Without a space the full head stays, so the result can be one character longer than
  // `max_chars`.
  if (const auto space = head.rfind(' '); space != std::string_view::npos) head = head.substr(0, space);
  std::string out(head);
  out += "\xe2\x80\xa6";
  return out;
}

std::string locator_label(const model::Source& source, const model::Chunk& chunk) {
  switch (source.kind) {
    case model::Kind::kPdf: {
      const std::string a = num(chunk.locator, "page_start");
      const json::Value* end = chunk.locator.find("page_end");
      if (end == nullptr || end->is_null()) return "p. " + a;
      const std::string b = num(chunk.locator, "page_end");
      // Compared as printed, so 3 and 3.0 are one page, "p. 3"; 3 and 5 give "pp. 3–5".
      if (a == b) return "p. " + a;
      return "pp. " + a + std::string(kEnDash) + b;
    }
    case model::Kind::kYoutube:
      return format_seconds(start_of(chunk.locator, "start")) + std::string(kEnDash) +
             format_seconds(start_of(chunk.locator, "end"));
    case model::Kind::kWeb:
      break;
  }
  return web_label(chunk);
}

std::string deep_link(const model::Source& source, const model::Chunk& chunk) {
  switch (source.kind) {
    case model::Kind::kWeb: {
      std::string storage;
      const std::string_view body = detail::valid_utf8(chunk.text, storage);
      std::string plain;
      plain.reserve(body.size());
      // Markdown signs in the passage would keep a browser from finding the words on the page: "##
      // **Fast** start" becomes "Fast start", then "Fast%20start" in the link.
      for (char c : body)
        if (std::string_view("#*>[]_`").find(c) == std::string_view::npos) plain.push_back(c);
      std::string words;
      int count = 0;
      detail::for_each_word(plain, [&](std::string_view word) {
        // This return ends only the callback for one word, so each word after the sixth must be
        // turned away here.
        if (count == 6) return;
        if (count > 0) words.push_back(' ');
        words.append(word);
        ++count;
      });
      if (count == 0) return source.origin.str();
      // The origin as it is, even when it has a fragment already.
      return source.origin + "#:~:text=" + text::quote(words);
    }
    case model::Kind::kYoutube:
      return urls::watch_url(source.meta_str("video_id").value_or(""), start_of(chunk.locator, "start"));
    case model::Kind::kPdf:
      break;
  }
  std::int64_t page = 1;
  // A missing page or page 0 leaves the link at page 1, as PDF viewers count from 1.
  if (auto p = start_of(chunk.locator, "page_start"); p && *p != 0) page = detail::truncate_i64(*p);
  return "/api/sources/" + source.id + "/file#page=" + std::to_string(page);
}

// `chunk` must be a passage of `source`: locator and text come from the one, title, kind and
// origin from the other. The book fields stay absent.
model::Citation citation(std::int64_t n, const model::Chunk& chunk, const model::Source& source) {
  model::Citation c;
  c.n = n;
  c.chunk_id = chunk.id;
  c.source_id = source.id;
  c.source_title = source.title;
  c.kind = source.kind;
  c.locator = chunk.locator;
  c.label = locator_label(source, chunk);
  c.excerpt = excerpt(chunk.text, kExcerptChars);
  c.url = deep_link(source, chunk);
  c.origin = source.origin;
  c.seq = chunk.seq;
  return c;
}

}  // namespace sb_domain::cite
