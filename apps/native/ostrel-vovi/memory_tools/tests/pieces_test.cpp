// The memory tools' fixed pieces: the metadata kept with a completed call,
// the text of a failed call, and the subagent tool's spec, arguments and
// prompt.
#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "ostrel_vovi_memory_tools/memory_tools.hpp"
#include "ostrel_vovi_memory_tools/subagent.hpp"

namespace ostrel_vovi_memory_tools {
namespace {

namespace json = platform::json;
using brenvik_tools_core::ToolError;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Citations whose compact JSON text is exactly `bytes` long: ["xxx…"].
json::Value citations_of(std::size_t bytes) {
  // The four bytes taken off are the two brackets and two quotes: for 10 bytes the string holds
  // six x, none of which needs escaping. bytes must be at least 4, or the unsigned subtraction
  // wraps round.
  return json::Value(json::Array{json::Value(std::string(bytes - 4, 'x'))});
}

// Compares the written JSON, so the order of the keys is tested as well as their values: the flag
// comes first, then the citations.
TEST(KeptMetadata, KeepsTheFlagThenCitationsWithinTheirBudget) {
  // The images key stands for metadata that must not survive; it comes before the citations here
  // to show that its place does not matter.
  json::Object with_images;
  with_images.insert_or_assign("images", json::Value(json::Array{json::Value("ref")}));
  with_images.insert_or_assign("citations", parsed(R"([{"n":1}])"));
  json::Object at_budget;
  at_budget.insert_or_assign("citations", citations_of(kCitationsBudget));
  // One byte more than at_budget, so the two cases sit on either side of the limit and would show
  // a change from <= to <.
  json::Object over_budget;
  over_budget.insert_or_assign("citations", citations_of(kCitationsBudget + 1));
  const struct {
    std::string_view name;
    json::Value metadata;
    bool truncated;
    std::string expected;
  } cases[] = {
      {"null", json::Value(), false, R"({"output_truncated":false})"},
      {"not an object", parsed("[1]"), true, R"({"output_truncated":true})"},
      {"citations not an array", parsed(R"({"citations":{"n":1}})"), false, R"({"output_truncated":false})"},
      {"only citations survive", json::Value(with_images), false,
       R"({"output_truncated":false,"citations":[{"n":1}]})"},
      {"over the budget", json::Value(over_budget), false, R"({"output_truncated":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(kept_metadata(c.metadata, c.truncated)), c.expected);
  }
  // Kept out of the table because a size comparison says enough here, without spelling out an
  // expected text as long as the budget.
  const json::Value kept = kept_metadata(json::Value(at_budget), false);
  ASSERT_NE(kept.find("citations"), nullptr);
  EXPECT_EQ(json::to_text(*kept.find("citations")).size(), kCitationsBudget);
}

TEST(Failure, FixedTextsThenTheDisplayTextCutAtALineBreak) {
  // The line break is byte 501 of 801. After the 18-byte prefix it ends at 519, within 600, while
  // the b's run on to 819, so the cut falls back to the break. The case with 700 c's has no break
  // to fall back to and keeps 600 - 18 = 582 of them.
  std::string long_text = std::string(500, 'a') + "\n" + std::string(300, 'b');
  const struct {
    std::string_view name;
    ToolError error;
    std::string expected;
  } cases[] = {
      {"denied", ToolError::permission_denied("no"), "Tool permission denied"},
      {"timed out", ToolError::timeout(std::chrono::seconds{300}), "Tool timed out"},
      {"cancelled", ToolError::cancelled(), "Tool cancelled"},
      {"short", ToolError::execution_failed("boom"), "Execution failed: boom"},
      // "Validation error: " (18 bytes) + 500 bytes + the line break fit in 600.
      {"cut after the line break", ToolError::validation(long_text), "Validation error: " + std::string(500, 'a') + "\n"},
      {"cut at a character", ToolError::validation(std::string(700, 'c')), "Validation error: " + std::string(582, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the class, so the texts can be tested without building a toolbox.
    EXPECT_EQ(MemoryTools::failure(c.error), c.expected);
  }
}

// Pins the exact wording the model is given, so that a change to the schema or the prompt has to
// be made here as well.
TEST(SubagentTool, SpecAndPrompt) {
  const auto spec = subagent::spec();
  EXPECT_EQ(spec.name, "subagent");
  // Key order is part of the comparison and follows the order of insertion in spec().
  EXPECT_EQ(json::to_text(spec.parameters),
            R"({"type":"object","properties":{"task":{"type":"string","description":"The task, with all the context the subagent needs."},"instructions":{"type":"string","description":"Optional: how to work or what to return."}},"required":["task"],"additionalProperties":false})");
  // Checks the length in place of a second copy of the prompt; a rewording of equal length would
  // pass.
  EXPECT_EQ(subagent::kSystemPrompt.size(), 321u);
  EXPECT_EQ(subagent::system_prompt(std::nullopt), std::string(subagent::kSystemPrompt));
  EXPECT_EQ(subagent::system_prompt("Be short."),
            std::string(subagent::kSystemPrompt) + "\n\nInstructions from the assistant:\nBe short.");
}

TEST(SubagentTool, Arguments) {
  // Built from the constant, so that the cases at the limit and one byte over it follow when
  // kMaxArgumentBytes changes.
  const std::string at_limit(subagent::kMaxArgumentBytes, 't');
  const std::string over_limit(subagent::kMaxArgumentBytes + 1, 't');
  const std::string kEmpty = "The subagent needs a non-empty task.";
  const std::string kLong = "The subagent's task is too long. Shorten it and try again.";
  // Leaves out a key whose argument is none, which differs from a key with a null value. The extra
  // key "other" goes into every object built here, so the accepted cases also show that unknown
  // keys are passed over.
  const auto object = [](std::optional<json::Value> task, std::optional<json::Value> instructions) {
    json::Object o;
    if (task) o.insert_or_assign("task", *task);
    if (instructions) o.insert_or_assign("instructions", *instructions);
    o.insert_or_assign("other", 1);
    return json::Value(std::move(o));
  };
  // The white space cases use U+2003 and U+00A0 beside plain spaces, so trimming has to know
  // Unicode spaces too. The task at the limit is padded by two spaces and must still pass, which
  // shows that the size is taken after trimming.
  const struct {
    std::string_view name;
    json::Value arguments;
    std::optional<std::string> task;  // none: refused with `refusal`
    std::optional<std::string> instructions;
    std::string refusal;
  } cases[] = {
      {"missing", object(std::nullopt, std::nullopt), std::nullopt, std::nullopt, kEmpty},
      {"not a string", object(json::Value(3), std::nullopt), std::nullopt, std::nullopt, kEmpty},
      {"white space only", object(json::Value(" \n\u2003 "), std::nullopt), std::nullopt, std::nullopt, kEmpty},
      {"not an object", json::Value("task"), std::nullopt, std::nullopt, kEmpty},
      {"trimmed", object(json::Value("  find it\n"), json::Value("\u00a0brief ")), "find it", "brief", ""},
      {"blank instructions are none", object(json::Value("t"), json::Value("  ")), "t", std::nullopt, ""},
      {"instructions not a string", object(json::Value("t"), json::Value(false)), "t", std::nullopt, ""},
      {"task at the limit", object(json::Value(" " + at_limit + " "), std::nullopt), at_limit, std::nullopt, ""},
      {"task over the limit", object(json::Value(over_limit), std::nullopt), std::nullopt, std::nullopt, kLong},
      {"instructions over the limit", object(json::Value("t"), json::Value(over_limit)), std::nullopt, std::nullopt,
       kLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = subagent::arguments(c.arguments);
    // A refused case has no value to read, so it ends after its message is compared. A failed
    // ASSERT leaves the whole test, and the cases after it do not run.
    if (!c.task) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->task, *c.task);
    // Compares the optionals themselves, so blank instructions must come back as none and not as
    // an empty string.
    EXPECT_EQ(read->instructions, c.instructions);
  }
}

}  // namespace
}  // namespace ostrel_vovi_memory_tools
