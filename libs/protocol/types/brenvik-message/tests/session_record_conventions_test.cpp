// The conventions every session record shares: the float text form, string
// escaping, and JSON values kept exactly as read.

#include <gtest/gtest.h>

#include "brenvik_message/session_record/part.hpp"
#include "session_record_support.hpp"

namespace brenvik_message::session_record {
namespace {

namespace json = platform::json;
using session_record_test::written;

// Cost::from has to accept the value, since its result is dereferenced directly.
StepFinishPart finish_costing(double cost) {
  return StepFinishPart{"p", "s", "m", "", std::nullopt, *Cost::from(cost), {}};
}

// In these rows 1e15 and 0.00001 are still written out in full, while 1e16 and 0.0000015 take an
// exponent, with a plus sign when it is positive. Whole numbers in full form keep ".0".
TEST(SessionRecordJson, FloatTextForm) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {0.0, "0.0"},           {-0.0, "-0.0"},         {100.0, "100.0"},  {0.25, "0.25"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {0.0000015, "1.5e-6"},  {1e-7, "1e-7"},         {1.5e-7, "1.5e-7"}, {-2.5, "-2.5"},
      {0.1, "0.1"},           {123456.789, "123456.789"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = written(MessagePart(finish_costing(c.value)));
    // The comma after the number keeps a longer one from matching, as 0.25 would within 0.251.
    EXPECT_NE(text.find(R"("cost":)" + std::string(c.text) + ","), std::string::npos) << text;
  }
}

TEST(SessionRecordJson, StringsAreEscapedOnce) {
  TextPart part{"p", "s", "m", "q\" b\\ \b\f\n\r\t \x01\x1f \x7f / \xC3\xA9 \xE2\x98\x83", std::nullopt, std::nullopt,
                std::nullopt, {}, std::nullopt};
  EXPECT_EQ(written(MessagePart(part)),
            "{\"type\":\"text\",\"id\":\"p\",\"session_id\":\"s\",\"message_id\":\"m\",\"text\":"
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f / \xC3\xA9 \xE2\x98\x83\"}");
}

TEST(SessionRecordJson, JsonValuesKeepTheirOrderAndDigits) {
  const std::string_view stored =
      R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"","metadata":{"z":1.50,"a":[1E+2,-0,123456789012345678901234567890],"m":{"y":true,"b":null}}})";
  auto part = json::read_text<MessagePart>(stored);
  ASSERT_TRUE(part.has_value()) << part.error().message();
  // Passes only if numbers keep their source text: a double would lose digits of the 30-digit
  // integer and the form of 1.50.
  EXPECT_EQ(written(*part), stored);
}

}  // namespace
}  // namespace brenvik_message::session_record
