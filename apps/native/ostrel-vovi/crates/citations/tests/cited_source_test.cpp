/*
 * Checks the JSON form of CitedSource: the exact text written, a round trip, and what the reader
 * accepts or refuses.
 */
#include "ostrel_vovi_citations/cited_source.hpp"

#include <gtest/gtest.h>

#include <string>

#include <platform/json/codec.hpp>

namespace ostrel_vovi_citations {
namespace {

namespace json = platform::json;

TEST(CitedSource, WritesEveryKeyInOrderWithNullStart) {
  // The full text is compared, so key order counts, as do an empty book written as "" and an
  // absent start written as null.
  CitedSource s{3, "Guide", "pdf", "p. 4", "Some text", "https://a.example/g.pdf#page=4", "", std::nullopt};
  EXPECT_EQ(json::write_text(s),
            R"({"n":3,"title":"Guide","kind":"pdf","label":"p. 4","excerpt":"Some text",)"
            R"("url":"https://a.example/g.pdf#page=4","book":"","start":null})");
  // Equality with start set shows that the optional number survives writing and reading.
  s.start = 12;
  auto back = json::read_text<CitedSource>(json::write_text(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(CitedSource, Reads) {
  // The short array form ends after url, leaving book empty and start unset. A missing required
  // key, a repeated key or an n of 2^32 makes the read fail.
  const struct {
    std::string_view name;
    std::string_view text;
    bool ok;
    std::string_view book;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"six required keys", R"({"n":1,"title":"t","kind":"web","label":"l","excerpt":"e","url":"u"})", true, "",
       std::nullopt},
      {"unknown keys ignored", R"({"x":1,"n":1,"title":"t","kind":"web","label":"l","excerpt":"e","url":"u","book":"B","start":5})",
       true, "B", 5},
      {"null start", R"({"n":1,"title":"t","kind":"web","label":"l","excerpt":"e","url":"u","start":null})", true,
       "", std::nullopt},
      {"array form, short", R"([1,"t","web","l","e","u"])", true, "", std::nullopt},
      {"array form, full", R"([1,"t","web","l","e","u","B",9])", true, "B", 9},
      {"missing url", R"({"n":1,"title":"t","kind":"web","label":"l","excerpt":"e"})", false, "", std::nullopt},
      {"repeated key", R"({"n":1,"n":1,"title":"t","kind":"web","label":"l","excerpt":"e","url":"u"})", false, "",
       std::nullopt},
      {"n too large", R"({"n":4294967296,"title":"t","kind":"web","label":"l","excerpt":"e","url":"u"})", false, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = json::read_text<CitedSource>(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused text has no value to dereference, so book and start in those rows are filler.
    if (!c.ok) continue;
    EXPECT_EQ(got->book, c.book);
    EXPECT_EQ(got->start, c.start);
  }
}

}  // namespace
}  // namespace ostrel_vovi_citations
