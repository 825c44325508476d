// Message parts: the "type" envelope, text and reasoning parts, the carried
// kinds (step, snapshot, patch, subtask, agent, retry, compaction), the
// identity accessors, re-identification through a Value and the listing order.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "brenvik_message/session_record/part.hpp"
#include "session_record_support.hpp"

namespace brenvik_message::session_record {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using session_record_test::Case;
using session_record_test::check_cases;
using session_record_test::From;
using session_record_test::ManualClock;
using session_record_test::written;

// The end of the error for an unknown part type, shared by three rows below. It lists the twelve
// names in index order, from text as 0 to compaction as 11, so a new kind changes this text and
// the index limit together.
constexpr std::string_view kAllKinds =
    "expected one of `text`, `reasoning`, `tool`, `file`, `step-start`, `step-finish`, `snapshot`, `patch`, "
    "`subtask`, `agent`, `retry`, `compaction`";

// Fresh parts take their start time from the clock and have neither an end nor an order. Their
// identifiers are generated, so the expected texts are put together around the actual id instead
// of being fixed.
TEST(MessagePart, FreshTextAndReasoningParts) {
  ManualClock clock(1717000000000ms);
  const TextPart text = TextPart::create("ses_a", "msg_a", "Hello");
  // As with messages, a prefix of four characters is followed by 26 generated ones.
  EXPECT_EQ(text.id.size(), 30u);
  EXPECT_EQ(text.id.substr(0, 4), "prt_");
  EXPECT_EQ(written(MessagePart(text)),
            R"({"type":"text","id":")" + text.id +
                R"(","session_id":"ses_a","message_id":"msg_a","text":"Hello","time":{"start":1717000000000}})");

  const ReasoningPart reasoning = ReasoningPart::create("ses_a", "msg_a", "Checking the file first.");
  EXPECT_EQ(written(MessagePart(reasoning)),
            R"({"type":"reasoning","id":")" + reasoning.id +
                R"(","session_id":"ses_a","message_id":"msg_a","text":"Checking the file first.","time":{"start":1717000000000}})");

  // One millisecond later the same arguments must give a greater identifier. Listing relies on
  // this: parts without an order are sorted by identifier, which puts parts from different
  // milliseconds in the order they were created.
  clock.set(1717000000001ms);
  const TextPart later = TextPart::create("ses_a", "msg_a", "Hello");
  EXPECT_NE(later.id, text.id);
  EXPECT_GT(later.id, text.id) << "a later part's identifier sorts after an earlier one's";
}

// 1999.9 milliseconds are cut to 1999, not rounded up, and the end stays absent until something
// sets it.
TEST(MessagePart, StartedDropsTheSubMillisecondPart) {
  ManualClock clock(1999900us);
  EXPECT_EQ(PartTime::started(), (PartTime{1999, std::nullopt}));
}

// Text and reasoning parts share most fields, but a reasoning part has no synthetic, ignored or
// metadata. Those keys count as unknown there and vanish, while its order survives.
TEST(MessagePart, ReadingTextAndReasoningParts) {
  // Metadata is carried as it was written: 1.50 keeps its last zero, the 30-digit integer keeps
  // all its digits and b stays ahead of a. Passing it through doubles or sorted keys would break
  // the first row. An order of 0, a false flag and an empty metadata object are real values and
  // are kept; null is what removes a key. Times are signed 64-bit, so -1 reads and
  // 9223372036854775808, which is 2^63, is one too large.
  const Case cases[] = {
      {"a text with every optional",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"Hello","synthetic":false,"ignored":true,"time":{"start":1717000000000,"end":1717000000850},"metadata":{"b":1.50,"a":123456789012345678901234567890},"order":1})",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"Hello","synthetic":false,"ignored":true,"time":{"start":1717000000000,"end":1717000000850},"metadata":{"b":1.50,"a":123456789012345678901234567890},"order":1})"},
      {"order 0 kept", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"","order":0})",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"","order":0})"},
      {"null optionals", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","synthetic":null,"ignored":null,"time":null,"metadata":null,"order":null})",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t"})"},
      {"empty metadata kept", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","metadata":{}})",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","metadata":{}})"},
      {"type last and an unknown key", R"({"extra":{"x":[1]},"id":"p","session_id":"s","message_id":"m","text":"t","type":"text"})",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t"})"},
      {"reasoning drops the keys of a text part",
       R"({"type":"reasoning","id":"p","session_id":"s","message_id":"m","text":"t","synthetic":true,"metadata":{},"order":3})",
       R"({"type":"reasoning","id":"p","session_id":"s","message_id":"m","text":"t","order":3})"},
      {"only the type", R"({"type":"text"})", "error: missing field `id`"},
      {"no text", R"({"type":"text","id":"p","session_id":"s","message_id":"m"})", "error: missing field `text`"},
      {"text twice", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","text":"t"})",
       "error: duplicate field `text`"},
      {"time without start", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","time":{"end":5}})",
       "error: missing field `start`"},
      {"a negative start", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","time":{"start":-1}})",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","time":{"start":-1}})"},
      {"end twice", R"({"type":"reasoning","id":"p","session_id":"s","message_id":"m","text":"t","time":{"start":1,"end":2,"end":2}})",
       "error: duplicate field `end`"},
      {"start beyond i64", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","time":{"start":9223372036854775808}})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"time as a short array", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","time":[1]})",
       "error: invalid length 1, expected struct PartTime with 2 elements"},
      {"order beyond u32", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","order":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"negative order", R"({"type":"reasoning","id":"p","session_id":"s","message_id":"m","text":"t","order":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {"fractional order", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","order":1.0})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {"synthetic as text", R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","synthetic":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"text array form", R"(["text","p","s","m","Hello",null,null,null,null])",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"Hello"})"},
      {"text array form with its order", R"(["text","p","s","m","Hello",null,null,[5,6],{"k":1},2])",
       R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"Hello","time":{"start":5,"end":6},"metadata":{"k":1},"order":2})"},
      {"text array without metadata", R"(["text","p","s","m","Hello",null,null,null])",
       "error: invalid length 7, expected struct TextPart with 9 elements"},
      {"short reasoning array", R"(["reasoning","p","s","m","Hi"])",
       "error: invalid length 4, expected struct ReasoningPart with 6 elements"},
  };
  // In array form the order may be left off the end, but metadata needs its slot. Eight fields
  // after the tag are therefore enough for a text part, and seven give the error of length 7. The
  // time array follows the stricter rule too: [1] fails for lack of an end slot, although the
  // object form reads without an end.
  check_cases<MessagePart>(cases);
}

// Type names must match to the letter: a capital, or an underscore in place of the hyphen, makes
// an unknown variant. The type is settled before the other fields are looked at, so these rows can
// leave them out.
TEST(MessagePart, ReadingTheType) {
  // The shared list is turned into a std::string so that the operator can join it to the beginning
  // of the message, which names the variant that was refused.
  const std::string text_kind = std::string("error: unknown variant `Text`, ") + std::string(kAllKinds);
  const std::string image_kind = std::string("error: unknown variant `image`, ") + std::string(kAllKinds);
  const std::string step_kind = std::string("error: unknown variant `step_finish`, ") + std::string(kAllKinds);
  // The same input with type 1 fails from text and from a value, yet reads as a reasoning part
  // from a buffered object. The three rows belong together and fix that difference. With twelve
  // kinds, index 12 is the first out of range.
  const Case cases[] = {
      {"wrong case", R"({"type":"Text","id":"p"})", text_kind},
      {"an unknown kind", R"({"type":"image"})", image_kind},
      {"an underscore", R"({"type":"step_finish"})", step_kind},
      {"no type", R"({"id":"p","session_id":"s","message_id":"m","text":"t"})", "error: missing field `type`"},
      {"type twice", R"({"type":"text","type":"text"})", "error: duplicate field `type`"},
      {"an index from text", R"({"type":1,"id":"p","session_id":"s","message_id":"m","text":"t"})",
       "error: invalid type: integer `1`, expected variant identifier"},
      {"an index from a value", R"({"type":1,"id":"p","session_id":"s","message_id":"m","text":"t"})",
       "error: invalid type: integer `1`, expected variant identifier", From::kValue},
      {"an index from a buffered object", R"({"type":1,"id":"p","session_id":"s","message_id":"m","text":"t"})",
       R"({"type":"reasoning","id":"p","session_id":"s","message_id":"m","text":"t"})", From::kBuffered},
      {"index 12", R"({"type":12})", "error: invalid value: integer `12`, expected variant index 0 <= i < 12",
       From::kBuffered},
      {"null type", R"({"type":null})", "error: invalid type: null, expected variant identifier"},
      {"empty array", "[]", "error: missing field `type`"},
      {"a string", R"("text")", "error: invalid type: string \"text\", expected internally tagged enum MessagePart"},
  };
  check_cases<MessagePart>(cases);
}

// These kinds use the word snapshot in two ways, as a type and as a key. A step finish may carry
// the key and a snapshot part must, while step start and patch parts drop it as unknown.
TEST(MessagePart, ReadingStepSnapshotAndPatchParts) {
  // Has no snapshot key on purpose: a null snapshot, in an object or in an array slot, must write
  // back as this text. The zero reasoning count is there because the writer puts it in even when
  // the input left it out.
  constexpr std::string_view kFinish =
      R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","cost":0.25,"tokens":{"input":120,"output":45,"reasoning":0,"cache":{"read":64,"write":0}}})";
  // An empty snapshot string is kept, unlike a null one, and an integer cost of 3 comes back as
  // 3.0. When several required fields are missing, the error names the first in field order, so a
  // part with just its type reports id, and one without cost and tokens reports cost.
  const Case cases[] = {
      {"step start", R"({"type":"step-start","id":"a","session_id":"b","message_id":"c"})",
       R"({"type":"step-start","id":"a","session_id":"b","message_id":"c"})"},
      {"step start drops a snapshot key", R"({"type":"step-start","id":"a","session_id":"b","message_id":"c","snapshot":"x"})",
       R"({"type":"step-start","id":"a","session_id":"b","message_id":"c"})"},
      {"step finish", kFinish, kFinish},
      {"step finish with a null snapshot",
       R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","snapshot":null,"cost":0.25,"tokens":{"input":120,"output":45,"cache":{"read":64,"write":0}}})",
       kFinish},
      {"step finish with an empty snapshot and reason",
       R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"","snapshot":"","cost":3,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"","snapshot":"","cost":3.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})"},
      {"cost beyond the finite range",
       R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","cost":1e400,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       "error: JSON number is outside the finite f64 range"},
      {"cost as text",
       R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","cost":"0.5","tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       "error: invalid type: string \"0.5\", expected f64"},
      {"neither cost nor tokens", R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R"})",
       "error: missing field `cost`"},
      {"no tokens", R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","cost":0})",
       "error: missing field `tokens`"},
      {"only the type", R"({"type":"step-finish"})", "error: missing field `id`"},
      {"reason twice", R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","reason":"R"})",
       "error: duplicate field `reason`"},
      {"snapshot part", R"({"type":"snapshot","id":"P","session_id":"S","message_id":"M","snapshot":"N"})",
       R"({"type":"snapshot","id":"P","session_id":"S","message_id":"M","snapshot":"N"})"},
      {"snapshot part without its snapshot", R"({"type":"snapshot","id":"P","session_id":"S","message_id":"M"})",
       "error: missing field `snapshot`"},
      {"patch part drops a snapshot key", R"({"type":"patch","id":"P","session_id":"S","message_id":"M","snapshot":"N","patch":"D"})",
       R"({"type":"patch","id":"P","session_id":"S","message_id":"M","patch":"D"})"},
      {"patch array", R"(["patch","P","S","M","D"])", R"({"type":"patch","id":"P","session_id":"S","message_id":"M","patch":"D"})"},
      {"short patch array", R"(["patch","P","S","M"])", "error: invalid length 3, expected struct PatchPart with 4 elements"},
      {"short snapshot array", R"(["snapshot","P"])", "error: invalid length 1, expected struct SnapshotPart with 4 elements"},
      {"short step start array", R"(["step-start","P","S"])",
       "error: invalid length 2, expected struct StepStartPart with 3 elements"},
      {"step finish array", R"(["step-finish","P","S","M","R",null,0.25,[120,45,0,[64,0]]])", kFinish},
      {"short step finish array", R"(["step-finish","P","S","M","R"])",
       "error: invalid length 4, expected struct StepFinishPart with 7 elements"},
      {"step finish as a string inside a list", R"({"type":"step-finish","id":"P","session_id":"S","message_id":"M","reason":"R","cost":0,"tokens":"t"})",
       "error: invalid type: string \"t\", expected struct TokenUsage"},
  };
  // The tag is left out of the counted length here as well: ["patch","P","S","M"] has three of
  // four fields. A step finish array that stops after its reason fails at length 4, because the
  // optional snapshot still needs its slot.
  check_cases<MessagePart>(cases);
}

// Subtask, agent and retry parts add a single required string to the three identifiers. Compaction
// parts are the lenient case, where just the identifiers are required and everything else has a
// default.
TEST(MessagePart, ReadingSubtaskAgentRetryAndCompactionParts) {
  // What a compaction part becomes when it has nothing but its identifiers: empty strings and
  // zeros, all of them written out. The summary is the exception, since it is optional and leaves
  // no key when absent.
  constexpr std::string_view kDefaults =
      R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","original_message_id":"","compaction_type":"","messages_before":0,"messages_after":0,"tokens_before":0,"tokens_after":0})";
  // Defaults stand in for missing keys, not for null, which is still the wrong type. Message
  // counts are unsigned 64-bit and token counts unsigned 32-bit, so 18446744073709551615 is fine
  // for messages_before while 4294967296 is too large for tokens_before. A number written with a
  // fraction or an exponent is refused as a count even if it is whole, like 1e2.
  const Case cases[] = {
      {"subtask", R"({"type":"subtask","id":"P","session_id":"S","message_id":"M","subtask_session_id":"ses_b"})",
       R"({"type":"subtask","id":"P","session_id":"S","message_id":"M","subtask_session_id":"ses_b"})"},
      {"subtask without its session", R"({"type":"subtask","id":"P","session_id":"S","message_id":"M"})",
       "error: missing field `subtask_session_id`"},
      {"agent with an extra key", R"({"type":"agent","id":"P","session_id":"S","message_id":"M","agent":"default","model":"m"})",
       R"({"type":"agent","id":"P","session_id":"S","message_id":"M","agent":"default"})"},
      {"agent as a number", R"({"type":"agent","id":"P","session_id":"S","message_id":"M","agent":5})",
       "error: invalid type: integer `5`, expected a string"},
      {"retry", R"({"type":"retry","id":"P","session_id":"S","message_id":"M","reason":"timeout"})",
       R"({"type":"retry","id":"P","session_id":"S","message_id":"M","reason":"timeout"})"},
      {"retry without id and reason", R"({"type":"retry","session_id":"S","message_id":"M"})", "error: missing field `id`"},
      {"compaction with its defaults", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","summary":null})",
       kDefaults},
      {"compaction in full",
       R"({"summary":"","type":"compaction","tokens_after":97,"tokens_before":4294967295,"messages_after":6,"messages_before":18446744073709551615,"compaction_type":"never seen","original_message_id":"msg_o","message_id":"M","session_id":"S","id":"P"})",
       R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","original_message_id":"msg_o","compaction_type":"never seen","messages_before":18446744073709551615,"messages_after":6,"tokens_before":4294967295,"tokens_after":97,"summary":""})"},
      {"a null default", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","original_message_id":null})",
       "error: invalid type: null, expected a string"},
      {"tokens beyond u32", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","tokens_before":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"negative messages", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","messages_before":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"negative tokens", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","tokens_after":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {"fractional count", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","messages_after":2.0})",
       "error: invalid type: floating point `2.0`, expected u64"},
      {"an exponent count", R"({"type":"compaction","id":"P","session_id":"S","message_id":"M","tokens_after":1e2})",
       "error: invalid type: floating point `1e2`, expected u32"},
      {"subtask array short", R"(["subtask","P","S","M"])",
       "error: invalid length 3, expected struct SubtaskPart with 4 elements"},
      {"agent array short", R"(["agent","P"])", "error: invalid length 1, expected struct AgentPart with 4 elements"},
      {"retry array", R"(["retry","P","S","M","R"])", R"({"type":"retry","id":"P","session_id":"S","message_id":"M","reason":"R"})"},
      {"compaction array of two", R"(["compaction","P","S"])",
       "error: invalid length 2, expected struct CompactionPart with 10 elements"},
      {"compaction array of three", R"(["compaction","P","S","M"])",
       "error: invalid length 9, expected struct CompactionPart with 10 elements"},
      {"compaction array of nine", R"(["compaction","P","S","M","o","t",1,2,3,4])",
       "error: invalid length 9, expected struct CompactionPart with 10 elements"},
      {"compaction array of ten", R"(["compaction","P","S","M","","",0,0,0,0,null])", kDefaults},
  };
  // With two identifiers the array fails at length 2, since message_id is required. With all
  // three, the six fields that have defaults are filled in, and the error comes from the summary
  // slot at position 9. That is why arrays with three and with nine fields report the same length.
  check_cases<MessagePart>(cases);
}

// One part of each kind, every optional field present where the kind has one.
std::vector<MessagePart> one_of_each_kind() {
  // The tool part is filled by field name, while the other kinds are built by position and so
  // depend on the order in which their fields are declared.
  ToolPart tool;
  tool.id = "prt_tool";
  tool.session_id = "ses_a";
  tool.message_id = "msg_a";
  tool.call_id = "call_1";
  tool.tool = "read_file";
  tool.state = ToolState::Pending{json::Value(json::Object{}), "{}"};
  tool.order = 2;
  // The positions matter: other tests take the file part from index 3 and the step finish part
  // from index 5, so a new entry belongs at the end. The orders run 0, 1, 2, 3 over the text,
  // reasoning, tool and file parts, the kinds here that carry one.
  return {
      TextPart{"prt_text", "ses_a", "msg_a", "Hello", true, false, PartTime{1, 2}, json::Value("meta"), 0},
      ReasoningPart{"prt_reasoning", "ses_a", "msg_a", "Thinking", PartTime{3, std::nullopt}, 1},
      tool,
      FilePart{3, "prt_file", "ses_a", "msg_a", "", "image/png", "data:image/png;base64,AA=="},
      StepStartPart{"prt_start", "ses_a", "msg_a"},
      StepFinishPart{"prt_finish", "ses_a", "msg_a", "stop", "snap", *Cost::from(0.1), TokenUsage{1, 2, 3, {4, 5}}},
      SnapshotPart{"prt_snapshot", "ses_a", "msg_a", "snap"},
      PatchPart{"prt_patch", "ses_a", "msg_a", "diff"},
      SubtaskPart{"prt_subtask", "ses_a", "msg_a", "ses_b"},
      AgentPart{"prt_agent", "ses_a", "msg_a", "default"},
      RetryPart{"prt_retry", "ses_a", "msg_a", "timeout"},
      CompactionPart{"prt_compaction", "ses_a", "msg_a", "msg_o", "auto", 48, 6, 812, 97, "short"},
  };
}

// Calls the common accessors on each kind, which have to reach the identifiers inside whichever
// part is held, and checks that the type key opens the written object.
TEST(MessagePart, EveryKindRoundTripsAndKeepsItsIdentity) {
  for (const MessagePart& part : one_of_each_kind()) {
    // Adds the identifier to any failure message inside the loop, showing which kind went wrong.
    SCOPED_TRACE(part.id());
    const std::string text = written(part);
    EXPECT_EQ(part.session_id(), "ses_a");
    EXPECT_EQ(part.message_id(), "msg_a");
    EXPECT_TRUE(text.starts_with(R"({"type":")")) << text;
  }
  // Without an order and a url both keys disappear, but the empty path is a required string and is
  // still written.
  FilePart unordered{std::nullopt, "prt_file", "ses_a", "msg_a", "", "image/*", std::nullopt};
  const MessagePart file(unordered);
  EXPECT_EQ(file.id(), "prt_file");
  EXPECT_EQ(written(file), R"({"type":"file","id":"prt_file","session_id":"ses_a","message_id":"msg_a","path":"","mime":"image/*"})");
  // A file part writes its order straight after the type and before the id, whereas text and
  // reasoning parts write it last.
  EXPECT_EQ(written(one_of_each_kind()[3]),
            R"({"type":"file","order":3,"id":"prt_file","session_id":"ses_a","message_id":"msg_a","path":"","mime":"image/png","url":"data:image/png;base64,AA=="})");
}

// Shows how a part can get new identifiers without the caller knowing its kind: write it to a
// Value, replace three keys and read it back. This works because each kind keeps these keys at the
// top level under the same names.
TEST(MessagePart, ReidentifyingThroughAValueKeepsEveryOtherField) {
  for (const MessagePart& part : one_of_each_kind()) {
    SCOPED_TRACE(part.id());
    json::Value value = json::write_value(part);
    // The key is already present, so its value is replaced. A second id key is not added.
    value.object().insert_or_assign("id", "prt_new");
    value.object().insert_or_assign("session_id", "ses_new");
    value.object().insert_or_assign("message_id", "msg_new");
    auto back = json::read_value<MessagePart>(value);
    // Stops the whole test at the first kind that fails to read, before the result is dereferenced
    // below.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->id(), "prt_new");
    EXPECT_EQ(back->session_id(), "ses_new");
    EXPECT_EQ(back->message_id(), "msg_new");
    // Giving the original identities back must restore the original exactly.
    std::visit(
        [&](auto& p) {
          p.id = part.id();
          p.session_id = part.session_id();
          p.message_id = part.message_id();
        },
        back->kind);
    // With the identifiers restored, a single comparison covers all remaining fields, nested
    // state, times, tokens and metadata included.
    EXPECT_EQ(*back, part);
  }
  // Checks the cost by itself, since 0.1 has no exact binary form. The comparison is exact, so the
  // trip through a Value may not lose even the last bit.
  const auto back = json::read_value<MessagePart>(json::write_value(one_of_each_kind()[5]));
  ASSERT_TRUE(back.has_value());
  const auto* finish = back->get_if<StepFinishPart>();
  // Asking for a kind that is not held would give a null pointer, so this check has to come before
  // the cost is read.
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(finish->cost.value(), 0.1);
}

// Equality goes by kind first and then by field, and an absent optional differs from one holding a
// zero, false or empty value. Merging the two would hide differences that the written form shows.
TEST(MessagePart, Equality) {
  // The fields are given by position, with every optional one left empty, so that each check below
  // can change a single field.
  const TextPart text{"p", "s", "m", "same", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt};
  const ReasoningPart reasoning{"p", "s", "m", "same", std::nullopt, std::nullopt};
  EXPECT_NE(MessagePart(text), MessagePart(reasoning)) << "parts of different kinds are never equal";
  // The identifiers agree and the snapshot is empty, so the parts differ in nothing but their
  // kind.
  EXPECT_NE(MessagePart(StepStartPart{"p", "s", "m"}), MessagePart(SnapshotPart{"p", "s", "m", ""}));

  TextPart ordered = text;
  ordered.order = 0;
  EXPECT_NE(ordered, text) << "an order of 0 is not an absent order";
  TextPart synthetic = text;
  // False is a stated answer and not the same as no answer; the reading table keeps the two apart
  // as well.
  synthetic.synthetic = false;
  EXPECT_NE(synthetic, text);

  MessagePart original(text);
  MessagePart copy = original;
  EXPECT_EQ(copy, original);
  // Editing the copy through get_if must leave the original alone, which shows that the two parts
  // do not share their content.
  copy.get_if<TextPart>()->text = "changed";
  EXPECT_EQ(original.get_if<TextPart>()->text, "same");

  CompactionPart absent{"p", "s", "m", "", "", 0, 0, 0, 0, std::nullopt};
  CompactionPart empty = absent;
  // An empty summary is still a summary: it is written as a key, while an absent one is not.
  empty.summary = "";
  EXPECT_NE(absent, empty);

  StepFinishPart a{"p", "s", "m", "", std::nullopt, *Cost::from(0.5), {}};
  StepFinishPart b = a;
  b.cost = *Cost::from(0.25);
  EXPECT_NE(a, b);
}

// Null metadata is treated as absent as soon as it is assigned. The reader drops a null metadata
// key, so a part that held null as a value would not come back equal after being written and read.
TEST(MessagePart, NullMetadataIsAbsent) {
  TextPart part{"p", "s", "m", "t", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt};
  part.metadata = json::Value();
  EXPECT_FALSE(part.metadata.has_value());
  EXPECT_EQ(written(MessagePart(part)), R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t"})");
  // False is an ordinary value, so it is stored and written. The test for absence must therefore
  // look for null and not for anything that merely counts as false.
  part.metadata = json::Value(false);
  EXPECT_EQ(written(MessagePart(part)),
            R"({"type":"text","id":"p","session_id":"s","message_id":"m","text":"t","metadata":false})");
}

// Builds a text part in which only the identifier and the order vary, the two things that the
// listing looks at. The result converts to a MessagePart on return.
MessagePart ordered(std::string id, std::optional<std::uint32_t> order) {
  return TextPart{std::move(id), "s", "m", "", std::nullopt, std::nullopt, std::nullopt, {}, order};
}

// Reduces a list to its identifiers so that a failed comparison prints a readable sequence.
std::vector<std::string> ids(const std::vector<MessagePart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.id());
  return out;
}

TEST(MessagePart, ListingOrder) {
  // Parts with an order come first, lowest first: C with 0, then A with 1. The others follow by
  // identifier: 0, a, b. A step start has no order field at all and is placed among the parts
  // whose order is absent.
  std::vector<MessagePart> parts = {ordered("A", 1), ordered("b", std::nullopt), ordered("C", 0),
                                    ordered("a", std::nullopt), StepStartPart{"0", "s", "m"}};
  sort_parts(parts);
  EXPECT_EQ(ids(parts), (std::vector<std::string>{"C", "A", "0", "a", "b"}));

  // Equal orders keep their stored sequence, whatever their identifiers.
  std::vector<MessagePart> ties = {ordered("z", 1), ordered("y", 0), ordered("x", 1),
                                   FilePart{1, "w", "s", "m", "", "", std::nullopt}};
  // The part with order 0 moves to the front, and z, x and w, all with order 1, stay as they were
  // stored. The sort must be stable for this, and identifiers may not break the tie. The file part
  // shows that orders compare across kinds.
  sort_parts(ties);
  EXPECT_EQ(ids(ties), (std::vector<std::string>{"y", "z", "x", "w"}));

  // Identifiers compare as unsigned bytes, a prefix first.
  std::vector<MessagePart> bytes = {StepStartPart{"\xC3\xA9", "s", "m"}, StepStartPart{"ab", "s", "m"},
                                    StepStartPart{"a", "s", "m"}, StepStartPart{"z", "s", "m"}};
  // The first byte of the last identifier is 0xC3, or 195 unsigned, which puts it after z at 122.
  // Compared as signed characters it would be negative and come first.
  sort_parts(bytes);
  EXPECT_EQ(ids(bytes), (std::vector<std::string>{"a", "ab", "z", "\xC3\xA9"}));
}

// Sorting with a comparison that is not a strict weak order is undefined, so the rules are tested
// on all 1000 triples of ten parts. The risk lies in mixing two rules, by order and by identifier,
// in one comparison.
TEST(MessagePart, ListingOrderIsAStrictWeakOrder) {
  // The sample aims at the seams: equal orders with different identifiers, equal identifiers
  // without an order, a step start beside a text part with the same identifier, and empty
  // identifiers. The largest order, 4294967295, must not be confused with an absent one.
  const std::vector<MessagePart> sample = {
      ordered("a", 0),           ordered("b", 0),           ordered("a", 1),           ordered("a", std::nullopt),
      ordered("b", std::nullopt), ordered("a", std::nullopt), StepStartPart{"a", "s", "m"},
      StepStartPart{"", "s", "m"}, ordered("", 4294967295u), FilePart{0, "z", "s", "m", "", "", std::nullopt}};
  auto less = [](const MessagePart& x, const MessagePart& y) { return part_listed_before(x, y); };
  // Two parts are equivalent when neither is listed before the other, which is how a sort sees a
  // tie. They need not be equal: a and b with order 0 tie although their identifiers differ.
  auto equivalent = [&](const MessagePart& x, const MessagePart& y) { return !less(x, y) && !less(y, x); };
  for (const auto& x : sample) {
    EXPECT_FALSE(less(x, x)) << "irreflexive: " << x.id();
    for (const auto& y : sample) {
      if (less(x, y)) {
        EXPECT_FALSE(less(y, x)) << "asymmetric";
      }
      for (const auto& z : sample) {
        // Breaks if, for example, identifiers were compared when just one of the two parts has an
        // order, since the result could then run in a circle.
        if (less(x, y) && less(y, z)) {
          EXPECT_TRUE(less(x, z)) << "transitive";
        }
        // Ties have to carry over as well, otherwise the place of a part would depend on which
        // neighbours the sort happened to compare it with.
        if (equivalent(x, y) && equivalent(y, z)) {
          EXPECT_TRUE(equivalent(x, z)) << "transitive equivalence";
        }
      }
    }
  }
}

}  // namespace
}  // namespace brenvik_message::session_record
