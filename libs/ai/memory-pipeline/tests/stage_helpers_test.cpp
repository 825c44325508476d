// The stage helpers that need no model: schema builders, the 0-to-1 check
// and its number text, event payloads, the error texts, the summariser's
// readers, the turn texts and the step descriptions.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <memory_domain/models.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "memory_pipeline/error.hpp"
#include "memory_pipeline/observer.hpp"
#include "memory_pipeline/reflector.hpp"
#include "memory_pipeline/stage.hpp"
#include "memory_pipeline/summariser.hpp"

namespace memory_pipeline {
namespace {

namespace json = platform::json;

// A parse failure is recorded without ending the test, and a default Value is returned so the
// caller still has something to compare. The bad text is printed with the failure.
json::Value helper_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Comparing written text rather than values makes key order and number spelling part of the checks
// below.
std::string compact(const json::Value& v) { return json::to_text(v); }

// strict_object treats its input as the properties and lists their keys in "required" in the order
// they came, so "b" stays before "a". nullable turns "type": T into [T, "null"]. With no "type" it
// appends [null, "null"] as the last key, and it hands back a value that is not an object
// unchanged.
TEST(StageHelpers, StrictObjectAndNullableKeepKeyOrder) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view strict;
    std::string_view nullable;
  } cases[] = {
      {"empty object", "{}", R"({"type":"object","additionalProperties":false,"required":[],"properties":{}})",
       R"({"type":[null,"null"]})"},
      {"two properties", R"({"b":{"type":"string"},"a":{"type":"integer"}})",
       R"({"type":"object","additionalProperties":false,"required":["b","a"],"properties":{"b":{"type":"string"},"a":{"type":"integer"}}})",
       R"({"b":{"type":"string"},"a":{"type":"integer"},"type":[null,"null"]})"},
      {"not an object", "[1]", R"({"type":"object","additionalProperties":false,"required":[],"properties":[1]})",
       "[1]"},
      {"typed", R"({"type":"boolean","x":1})",
       R"({"type":"object","additionalProperties":false,"required":["type","x"],"properties":{"type":"boolean","x":1}})",
       R"({"type":["boolean","null"],"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(stage::strict_object(helper_json(c.in))), c.strict);
    EXPECT_EQ(compact(stage::nullable(helper_json(c.in))), c.nullable);
  }
}

// Both ends of the range are accepted. NaN compares false with everything, so a test for "below 0
// or above 1" would let it through; its row keeps it refused. The number text uses no exponent, as
// 1e21 shows with its 21 zeros.
TEST(StageHelpers, CheckUnitWritesTheShortestPlainNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::string_view text;  // empty: accepted
  } cases[] = {
      {0.0, ""},       {1.0, ""},           {0.5, ""},       {2.0, "2"},         {1.5, "1.5"},
      {-0.25, "-0.25"}, {-0.0000001, "-0.0000001"}, {1.0000001, "1.0000001"}, {-0.01, "-0.01"},
      {1e21, "1000000000000000000000"}, {std::nan(""), "NaN"}, {inf, "inf"}, {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = stage::check_unit("observer", "certainty", c.value);
    if (c.text.empty()) {
      EXPECT_TRUE(checked);
      // An accepted value has no error to read, so the row ends here.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), error::PipelineError::Kind::kInvalid);
    EXPECT_EQ(checked.error().message(),
              "observer returned invalid output: certainty must be between 0 and 1, got " + std::string(c.text));
  }
  // The same text is reachable without a failed check; a default stream would print this value as
  // 1e-07.
  EXPECT_EQ(stage::unit_text(0.0000001), "0.0000001");
}

TEST(StageHelpers, PayloadsAndErrorTexts) {
  // A value that is not an object is wrapped under "value", since event payloads are objects. An
  // object passes through with its keys in place, "z" before "a".
  EXPECT_EQ(compact(stage::to_payload("x")), R"({"value":"x"})");
  EXPECT_EQ(compact(stage::to_payload(3)), R"({"value":3})");
  EXPECT_EQ(compact(stage::to_payload(helper_json(R"({"z":1,"a":2})"))), R"({"z":1,"a":2})");

  // The fields are filled by position: step 2, the tool, its arguments, 10 characters out of 30,
  // ok, an empty note and the slugs. The payload puts the stage name in front and keeps this
  // order.
  memory_retrieval::navigation::NavStep step{2, "read_page", helper_json(R"({"slug":"a"})"), 10, 30, true, "", {"a"}};
  EXPECT_EQ(compact(stage::step_payload("reflector", step)),
            R"({"stage":"reflector","step":2,"tool":"read_page","args":{"slug":"a"},"chars":10,"total_chars":30,"ok":true,"note":"","slugs":["a"]})");

  using error::PipelineError;
  // A ledger error reads with the prefix "invalid memory change: ", while the model's message and
  // a plain invalid text come out word for word. Callers show these texts as they are, so a change
  // here changes what they see.
  EXPECT_EQ(PipelineError::no_prompt("gardener").message(), "no prompt for stage 'gardener'");
  EXPECT_EQ(PipelineError::ledger(memory_domain::dag::ledger::DagError::invalid("bad")).message(),
            "invalid memory change: bad");
  EXPECT_EQ(PipelineError::llm(memory_llm::LlmError::unavailable("down")).message(), "down");
  EXPECT_EQ(PipelineError::invalid("as is").message(), "as is");

  // Size and line count pin the note without repeating it. Four line breaks and none at the end
  // make five lines; any edit to the note has to update these numbers.
  EXPECT_EQ(stage::progressive_note().size(), 435u);
  EXPECT_EQ(std::count(stage::progressive_note().begin(), stage::progressive_note().end(), '\n'), 4);
  EXPECT_FALSE(stage::progressive_note().ends_with("\n"));
  EXPECT_EQ(compact(json::write_value(stage::StageOutcome{"observer", true, "s"})),
            R"({"stage":"observer","ran":true,"summary":"s"})");
}

// The full text is compared because the order of properties matters too: a reply in array form is
// read by position, in this same order. "certainty" and "confidence" are plain numbers with no
// bounds in the schema, so the 0-to-1 rule is enforced only after a reply has been read.
TEST(StageHelpers, SchemasOfTheStages) {
  EXPECT_EQ(compact(observer::schema()),
            R"({"type":"object","additionalProperties":false,"required":["observations"],"properties":{"observations":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["text","kind","speaker","certainty","source_message_ids"],"properties":{"text":{"type":"string"},"kind":{"type":"string","enum":["fact","preference","decision","event","task","correction","deletion","confirmation"]},"speaker":{"type":"string","enum":["user","assistant","tool"]},"certainty":{"type":"number"},"source_message_ids":{"type":"array","items":{"type":"string"}}}}}}})");
  EXPECT_EQ(compact(reflector::schema()),
            R"({"type":"object","additionalProperties":false,"required":["reflections","discard_observation_ids"],"properties":{"reflections":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["text","kind","observation_ids","confidence","promote","reason"],"properties":{"text":{"type":"string"},"kind":{"type":"string","enum":["fact","preference","decision","event","task","correction","deletion","confirmation"]},"observation_ids":{"type":"array","items":{"type":"string"}},"confidence":{"type":"number"},"promote":{"type":"boolean"},"reason":{"type":"string"}}}},"discard_observation_ids":{"type":"array","items":{"type":"string"}}}})");
  EXPECT_EQ(compact(summariser::summariser_schema()),
            R"({"type":"object","additionalProperties":false,"required":["summaries"],"properties":{"summaries":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["turn","summary"],"properties":{"turn":{"type":"integer"},"summary":{"type":"string"}}}}}})");
}

// The two functions must change together, since the size has to equal the length of the text that
// is sent. The empty prompt and the navigation flag cover the joins, where a separator is easily
// counted wrongly.
TEST(StageHelpers, SystemTextSizeIsTheLengthOfTheText) {
  for (std::string_view prompt : {std::string_view(), std::string_view("p"), std::string_view("a longer prompt\n")}) {
    for (bool navigation : {false, true}) {
      SCOPED_TRACE(std::string(prompt) + (navigation ? " with navigation" : ""));
      EXPECT_EQ(stage::system_text_size(prompt, navigation), stage::system_text(prompt, navigation).size());
    }
  }
}

// Objects are read by name and arrays by position: in [[[3,"s"]]] the outer array is the output,
// the next the list of summaries and the inner one a draft with turn 3. Unknown keys are skipped,
// but a repeated key, a missing field or a negative turn fails the whole read.
TEST(StageHelpers, SummariserReadersTakeObjectsAndArrays) {
  const struct {
    std::string_view name;
    std::string_view text;
    bool ok;
  } cases[] = {
      {"object", R"({"summaries":[{"turn":3,"summary":"s","extra":1}]})", true},
      {"array forms", R"([[[3,"s"]]])", true},
      {"missing summary", R"({"summaries":[{"turn":3}]})", false},
      {"duplicate", R"({"summaries":[],"summaries":[]})", false},
      {"negative turn", R"({"summaries":[{"turn":-1,"summary":"s"}]})", false},
      {"a string", R"("x")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_text<summariser::SummariserOutput>(c.text);
    EXPECT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->summaries, (std::vector<summariser::TurnSummaryDraft>{{3, "s"}}));
    }
  }
  // A number is neither of the accepted shapes, and the message names the type that was expected.
  auto shape = json::read_text<summariser::SummariserOutput>("3");
  ASSERT_FALSE(shape);
  EXPECT_NE(shape.error().message().find("struct SummariserOutput"), std::string::npos);
}

// The flag picks the side: true takes the user's messages, false takes the assistant's and the
// tools'. The chosen texts are joined with a line break in their original order.
TEST(StageHelpers, JoinedCutsEachSideAndKeepsTools) {
  using memory_domain::models::Message;
  using memory_domain::models::Speaker;
  auto message_of = [](Speaker role, std::string content) {
    Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
  };
  // "é" is two bytes: the cut counts characters.
  std::string long_user;
  for (int i = 0; i < 2000; ++i) long_user += "\xC3\xA9";
  const std::vector<Message> turn = {message_of(Speaker::kUser, long_user), message_of(Speaker::kAssistant, "a1"),
                                     message_of(Speaker::kTool, "t1"), message_of(Speaker::kUser, "again")};
  // The long message has 2,000 characters in 4,000 bytes and keeps 1,500 characters, or 3,000
  // bytes. The limit applies per message: cutting the joined text instead would have lost "again".
  std::string cut;
  for (int i = 0; i < 1500; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(summariser::joined(turn, true), cut + "\nagain");
  EXPECT_EQ(summariser::joined(turn, false), "a1\nt1");
  EXPECT_EQ(summariser::joined(std::vector<Message>{}, true), "");
}

// Search tools show only the quoted query, and get_turns shows its range with "summary" as the
// default detail. Ends that compare equal collapse to one, so 2 and 2.0 give "2", and two missing
// ends give a single None. Other tools list their argument values, written as Python would and
// separated by blanks.
TEST(StageHelpers, DescribeStep) {
  const struct {
    std::string_view name;
    std::string_view tool;
    std::string_view args;
    std::string_view text;
  } cases[] = {
      {"search", "search", R"({"query":"budget"})", R"(search "budget")"},
      {"search turns ignores the rest", "search_turns", R"({"query":"x y","limit":5})", R"(search_turns "x y")"},
      {"search without query", "search", "{}", R"(search "")"},
      {"range", "get_turns", R"({"from":3,"to":5,"detail":"full"})", "get_turns 3\u20135 (full)"},
      {"equal ends", "get_turns", R"({"from":4,"to":4})", "get_turns 4 (summary)"},
      {"python equality", "get_turns", R"({"from":2,"to":2.0})", "get_turns 2 (summary)"},
      {"missing end", "get_turns", R"({"from":7})", "get_turns 7\u2013None (summary)"},
      {"both missing", "get_turns", "{}", "get_turns None (summary)"},
      {"other tool", "read_page", R"({"slug":"people/ann"})", "read_page people/ann"},
      {"trailing blank trimmed", "list_folder", R"({"path":""})", "list_folder"},
      {"python values", "recent", R"({"a":true,"b":null,"c":[1,"x"]})", "recent True None [1, 'x']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summariser::describe_step(c.tool, helper_json(c.args)), c.text);
  }
}

}  // namespace
}  // namespace memory_pipeline
