/*
 * Checks how line_payload sorts the lines of a streamed chat answer into payloads and lines to
 * skip. A row expects std::nullopt for blank lines, comments, fields other than data, empty data
 * and the [DONE] marker. A line that does not read as a field is its own payload, so JSON sent
 * without a data prefix still comes through.
 */
#include <gtest/gtest.h>

#include "brenvik_provider/chat_completion_wire.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

TEST(LinePayload, ClassifiesLinesInOrder) {
  const struct {
    std::string_view name;
    std::string_view line;
    // Compared by content, so it spells out the trimmed text: two blanks on either side of {"a":1}
    // must vanish and leave seven bytes. An empty view would not equal std::nullopt.
    std::optional<std::string_view> payload;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"only whitespace", " \t\xc2\xa0", std::nullopt},
      {"comment", ": keep-alive", std::nullopt},
      {"comment after whitespace", "  :x", std::nullopt},
      {"bare id", "id", std::nullopt},
      {"bare data", "data", std::nullopt},
      {"bare event", "event", std::nullopt},
      {"bare retry", "retry", std::nullopt},
      {"id with a number", "id: 42", std::nullopt},
      {"retry with a value", "retry: 3000", std::nullopt},
      {"event name", "event: message", std::nullopt},
      {"unknown field with dash and digits", "x-trace_1: abc", std::nullopt},
      {"empty data", "data:", std::nullopt},
      {"data of whitespace", "data:   \t", std::nullopt},
      {"done", "data: [DONE]", std::nullopt},
      {"bare done", "[DONE]", std::nullopt},
      {"data payload trimmed", "data:  {\"a\":1}  ", "{\"a\":1}"},
      {"data without space", "data:{}", "{}"},
      {"surrounding unicode whitespace", "\xe3\x80\x80" "data: {}\r", "{}"},
      {"bare json line", "{\"choices\":[]}", "{\"choices\":[]}"},
      {"bare text with a space before the colon", "not json: here", "not json: here"},
      {"bare text without colon", "hello", "hello"},
      {"colon first after a letter field", "Data: {}", std::nullopt},  // a field named Data
      {"done with spaces inside is data", "data: [ DONE ]", "[ DONE ]"},
      {"identifier-like word is a bare line", "ids", "ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_payload(c.line), c.payload);
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
