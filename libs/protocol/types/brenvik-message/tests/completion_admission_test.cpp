/*
 * Runs validate_tool_identities over short lists of final tool calls and compares the outcome with
 * acceptance or one exact error text. The rows cover blank, empty and overlong identifiers and
 * names, and repeated identifiers. Where a list holds two faults, the one met first in call order
 * decides the error.
 */
#include "brenvik_message/completion_admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace brenvik_message::completion_admission {
namespace {

TEST(ValidateToolIdentitiesTest, ReportsTheFirstFault) {
  // The limit is inclusive and counts bytes: 256 pass and 257 fail, for the identifier and the
  // name alike.
  const std::string id_256(256, 'i');
  const std::string id_257(257, 'i');
  const struct {
    std::string_view name;
    std::vector<FinalToolCall> calls;
    std::optional<std::string> error;
  } cases[] = {
      {"no calls", {}, std::nullopt},
      {"distinct calls", {{"a", "read", "{}"}, {"b", "read", "{}"}}, std::nullopt},
      {"same identifier twice", {{"a", "read", "{}"}, {"a", "write", "{}"}}, "duplicate final tool identity"},
      {"untrimmed identifiers differ", {{"a", "read", "{}"}, {" a", "read", "{}"}}, std::nullopt},
      {"identifier of spaces", {{"   ", "read", "{}"}}, "invalid final tool identity"},
      {"identifier of mixed blanks", {{" \t\r\n", "read", "{}"}}, "invalid final tool identity"},
      {"empty identifier", {{"", "read", "{}"}}, "invalid final tool identity"},
      {"empty name", {{"a", "", "{}"}}, "invalid final tool identity"},
      {"256-byte identifier and name", {{id_256, id_256, "{}"}}, std::nullopt},
      {"257-byte identifier", {{id_257, "read", "{}"}}, "invalid final tool identity"},
      {"257-byte name", {{"a", id_257, "{}"}}, "invalid final tool identity"},
      {"invalid call before a duplicate", {{"a", "read", "{}"}, {"b", "", "{}"}, {"a", "read", "{}"}},
       "invalid final tool identity"},
      {"duplicate before an invalid call", {{"a", "read", "{}"}, {"a", "read", "{}"}, {"b", "", "{}"}},
       "duplicate final tool identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_tool_identities(c.calls);
    // No error text means the list must be accepted. Otherwise the ASSERT ends the test before
    // error() is read from a result that holds a value.
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    }
  }
}

}  // namespace
}  // namespace brenvik_message::completion_admission
