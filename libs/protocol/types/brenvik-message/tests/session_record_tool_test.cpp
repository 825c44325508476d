// Tool parts, tool states, lifecycle snapshots and file parts: the written
// forms, the reading rules and the update when a call's result arrives.

#include <gtest/gtest.h>

#include "parsed.hpp"

#include "brenvik_message/session_record/part.hpp"
#include "brenvik_message/session_record/tool.hpp"
#include "session_record_support.hpp"

namespace brenvik_message::session_record {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using brenvik_protocol::update::ToolLifecyclePhase;
using brenvik_protocol::update::ToolTerminalStatus;
using session_record_test::Case;
using session_record_test::check_cases;
using session_record_test::From;
using session_record_test::ManualClock;
using session_record_test::written;

// A complete pending part with `order` last and no `type` key, as a part is written on its own.
// The input appears twice: parsed under `input` and as escaped text under `raw`.
constexpr std::string_view kGolden =
    R"({"id":"prt_01jx3v6k8f2m9q4r7s5t0w1y2z","session_id":"ses_7yd2w4t008q3xcvbsaq9z7x5v4","message_id":"msg_01jx3v6k7r5n2b8c4d6e9f0g1h","call_id":"call_1","tool":"read_file","state":{"status":"pending","input":{"path":"notes.txt"},"raw":"{\"path\":\"notes.txt\"}"},"order":2})";

TEST(ToolPart, FreshPartWrittenAloneAndAsAMessagePart) {
  ToolPart part = ToolPart::create("ses_7yd2w4t008q3xcvbsaq9z7x5v4", "msg_01jx3v6k7r5n2b8c4d6e9f0g1h", "call_1",
                                   "read_file", parsed(R"({"path":"notes.txt"})"), R"({"path":"notes.txt"})");
  EXPECT_EQ(part.id.substr(0, 4), "prt_");
  // Tests presence, not value: an order of 0 would count as set and fail here.
  EXPECT_FALSE(part.lifecycle || part.metadata || part.order);
  // Takes its arguments from the first part, so the generated identifier is the one thing that can
  // differ.
  const ToolPart same = ToolPart::create(part.session_id, part.message_id, part.call_id, part.tool,
                                         part.state.input(), R"({"path":"notes.txt"})");
  EXPECT_NE(same, part) << "two parts from the same arguments differ in their identifiers";

  // Replaces the generated identifier with a fixed one, otherwise the text would change with every
  // run.
  part.id = "prt_01jx3v6k8f2m9q4r7s5t0w1y2z";
  part.order = 2;
  EXPECT_EQ(written(part), kGolden);
  const std::string in_message = written(MessagePart(part));
  // Dropping the golden text's opening brace lets the tag go in front: a part inside a message is
  // the same object with `type` as its first key.
  EXPECT_EQ(in_message, R"({"type":"tool",)" + std::string(kGolden.substr(1)));

  part.order.reset();
  const std::string unordered = written(part);
  // With no order set, the text ends with the raw input, then one brace for the state and one for
  // the part, so no `order` key follows, not even a null one.
  EXPECT_TRUE(unordered.ends_with(R"(,"raw":"{\"path\":\"notes.txt\"}"}})")) << unordered;
}

TEST(ToolPart, ReadingAlone) {
  // The smallest object that reads as a tool part. Rows whose extra keys are skipped or null
  // expect this text back.
  constexpr std::string_view kMinimal =
      R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""}})";
  // Order is a u32, so 4294967295 is accepted and 4294967296 is refused. Duplicates are reported
  // while reading, before missing fields: the row with `tool` twice also lacks a state, yet the
  // duplicate is what it reports. A null counts as a first occurrence too. When several fields are
  // missing, the first in field order is named. In array form the ninth item may be left out, so
  // eight items read while seven or six do not.
  const Case cases[] = {
      {"no lifecycle, metadata or order", kMinimal, kMinimal},
      {"a type key and an unknown key are skipped",
       R"({"type":"tool","progress":[1,2],"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""}})",
       kMinimal},
      {"null optionals", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"lifecycle":null,"metadata":null,"order":null})",
       kMinimal},
      {"order 0 and metadata kept in their order",
       R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"metadata":{"source_identity":"msg_x","parent_call":"c0"},"order":0})",
       R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"metadata":{"source_identity":"msg_x","parent_call":"c0"},"order":0})"},
      {"largest order", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"order":4294967295})",
       R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"order":4294967295})"},
      {"no state", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t"})", "error: missing field `state`"},
      {"neither call_id nor tool", R"({"id":"p","session_id":"s","message_id":"m","state":{"status":"pending","input":{},"raw":""}})",
       "error: missing field `call_id`"},
      {"order beyond u32", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"order":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"negative order", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"order":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {"fractional order", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"order":1.5})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {"order twice, the first null", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","order":null,"state":{"status":"pending","input":{},"raw":""},"order":1})",
       "error: duplicate field `order`"},
      {"tool twice", R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","tool":"t"})",
       "error: duplicate field `tool`"},
      {"a state index is no tag outside a message part",
       R"({"id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":0,"input":{},"raw":""}})",
       "error: invalid type: integer `0`, expected variant identifier"},
      {"array of eight", R"(["p","s","m","c","t",{"status":"pending","input":{},"raw":""},null,null])", kMinimal},
      {"array of six", R"(["p","s","m","c","t",{"status":"pending","input":{},"raw":""}])",
       "error: invalid length 6, expected struct ToolPart with 9 elements"},
      {"array of seven", R"(["p","s","m","c","t",{"status":"pending","input":{},"raw":""},null])",
       "error: invalid length 7, expected struct ToolPart with 9 elements"},
      {"a string", R"("tool")", "error: invalid type: string \"tool\", expected struct ToolPart"},
  };
  // A row that reads successfully is also checked through the Value form and read back from its
  // own text, so an accepted row covers more than the expected string.
  check_cases<ToolPart>(cases);
}

// The rows are read from text, but as message parts. There an index may stand for a state's
// status, which the same text read as a lone ToolPart refuses.
TEST(ToolPart, ReadingInsideAMessagePart) {
  // Status 1 selects `running`, the second of the four, and 4 is the first index out of range. The
  // lifecycle's phase and terminal status take no index in either setting, only a string or a
  // one-member map. An attachment may carry a `type` key, here a number, but it is not written
  // back.
  const Case cases[] = {
      {"a state index selects the status",
       R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":1,"input":{},"time":{"start":100}}})",
       R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"running","input":{},"time":{"start":100}}})"},
      {"state index 4", R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":4}})",
       "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"a phase index is refused even here",
       R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"lifecycle":{"phase":3}})",
       "error: invalid type: integer `3`, expected string or map"},
      {"a terminal status index is refused even here",
       R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"pending","input":{},"raw":""},"lifecycle":{"phase":"completed","terminal_status":0}})",
       "error: invalid type: integer `0`, expected string or map"},
      {"an attachment tag index", R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"completed","input":{},"output":"","title":"","metadata":null,"time":{"start":1},"attachments":[{"type":3,"id":"f","session_id":"s","message_id":"m","path":"","mime":"m"}]}})",
       R"({"type":"tool","id":"p","session_id":"s","message_id":"m","call_id":"c","tool":"t","state":{"status":"completed","input":{},"output":"","title":"","metadata":null,"time":{"start":1},"attachments":[{"id":"f","session_id":"s","message_id":"m","path":"","mime":"m"}]}})"},
  };
  check_cases<MessagePart>(cases);
}

TEST(ToolPart, NullMetadataIsAbsentSoThePartEqualsItsStoredCopy) {
  ToolPart part = ToolPart::create("s", "m", "c", "t", json::Value(json::Object{}), "{}");
  // Assigning a null Value leaves the field absent, which an ordinary optional would not do.
  // Reading a null `metadata` also gives an absent one, so a null kept in memory would not equal
  // its stored copy.
  part.metadata = json::Value();
  EXPECT_FALSE(part.metadata.has_value());
  const std::string text = written(part);  // checks that the stored copy reads back equal
  EXPECT_EQ(text.find("metadata"), std::string::npos) << text;

  // Both the first and third values are null Values, but they end differently: `input` is required
  // and is written as null, while `metadata` is optional and disappears from the text.
  ToolState::Running running{json::Value(), std::nullopt, json::Value(), ToolTime{1, std::nullopt, std::nullopt}};
  EXPECT_FALSE(running.metadata.has_value());
  EXPECT_EQ(written(ToolState(running)), R"({"status":"running","input":null,"time":{"start":1}})");
}

TEST(ToolPart, EqualityAndCopies) {
  ToolPart a = ToolPart::create("s", "m", "c", "t", json::Value(json::Object{}), "{}");
  // Copied, not created a second time, because a second create would give another identifier and
  // the parts would never be equal.
  ToolPart b = a;
  a.metadata = parsed(R"({"x":1,"y":[1,2]})");
  b.metadata = parsed(R"({"y":[1,2],"x":1})");
  EXPECT_EQ(a, b) << "metadata objects compare whatever their member order";
  b.metadata = parsed(R"({"y":[2,1],"x":1})");
  EXPECT_NE(a, b) << "arrays compare in order";
  // Both texts are the number one, but a number keeps the form it was written in, so `1` and `1.0`
  // are unequal.
  a.metadata = parsed("1");
  b.metadata = parsed("1.0");
  EXPECT_NE(a, b) << "numbers compare by their text";
  // Makes the metadata equal again so that the order alone decides the next comparison.
  b.metadata = parsed("1");
  b.order = 0;
  EXPECT_NE(a, b) << "an absent order differs from 0";

  // A const source, whose three changed fields are checked after the copy has been overwritten. An
  // absent lifecycle and a pending state there mean the copy shares no storage with it.
  const ToolPart source = a;
  ToolPart copy = source;
  // The values are input, error text, metadata and time; the empty braces for metadata leave it
  // absent.
  copy.state = ToolState::Error{json::Value(), "failed", {}, ToolTime{}};
  copy.lifecycle = ToolLifecycleSnapshot{};
  copy.metadata = json::Value("changed");
  EXPECT_TRUE(std::holds_alternative<ToolState::Pending>(source.state.kind));
  EXPECT_FALSE(source.lifecycle.has_value());
  EXPECT_EQ(*source.metadata, parsed("1"));
}

// Each status has its own required fields, and keys belonging to another status are skipped, so a
// pending state drops a `time` or `title` found in its input.
TEST(ToolState, ReadingEachStatus) {
  // Null metadata is treated by status: `completed` requires the key and writes null back, while
  // `running` and `error` drop it. Attachments keep an empty list but drop a null. Times are
  // signed 64-bit, so -5 is accepted and 9223372036854775808, one above the largest value, is
  // refused. In array form the status comes first and isn't counted in lengths: `["pending",{}]`
  // has length 1. Optional items still need a null in their place, as in the time array, where
  // `[1,2]` is refused and `[1,null,null]` is read.
  const Case cases[] = {
      {"pending", R"({"status":"pending","input":{},"raw":"{}"})", R"({"status":"pending","input":{},"raw":"{}"})"},
      {"pending with an empty raw", R"({"raw":"","input":null,"status":"pending"})", R"({"status":"pending","input":null,"raw":""})"},
      {"running", R"({"status":"running","input":{},"time":{"start":100}})", R"({"status":"running","input":{},"time":{"start":100}})"},
      {"completed", R"({"status":"completed","input":{},"output":"done","title":"list","metadata":null,"time":{"start":100,"end":350}})",
       R"({"status":"completed","input":{},"output":"done","title":"list","metadata":null,"time":{"start":100,"end":350}})"},
      {"error", R"({"status":"error","input":{},"error":"failed","time":{"start":100,"end":350}})",
       R"({"status":"error","input":{},"error":"failed","time":{"start":100,"end":350}})"},
      {"running with an empty title and metadata", R"({"status":"running","input":{"a":1},"title":"","metadata":{"k":[]},"time":{"start":1}})",
       R"({"status":"running","input":{"a":1},"title":"","metadata":{"k":[]},"time":{"start":1}})"},
      {"running with null metadata", R"({"status":"running","input":{},"metadata":null,"time":{"start":1}})",
       R"({"status":"running","input":{},"time":{"start":1}})"},
      {"error with null metadata", R"({"status":"error","input":{},"error":"e","metadata":null,"time":{"start":1}})",
       R"({"status":"error","input":{},"error":"e","time":{"start":1}})"},
      {"completed without metadata", R"({"status":"completed","input":{},"output":"","title":"","time":{"start":1}})",
       "error: missing field `metadata`"},
      {"completed with empty attachments", R"({"status":"completed","input":{},"output":"","title":"","metadata":null,"time":{"start":1},"attachments":[]})",
       R"({"status":"completed","input":{},"output":"","title":"","metadata":null,"time":{"start":1},"attachments":[]})"},
      {"completed with null attachments", R"({"status":"completed","input":{},"output":"","title":"","metadata":null,"time":{"start":1},"attachments":null})",
       R"({"status":"completed","input":{},"output":"","title":"","metadata":null,"time":{"start":1}})"},
      {"an attachment with a type key", R"({"status":"completed","input":{},"output":"","title":"","metadata":{},"time":{"start":1},"attachments":[{"type":"file","id":"f","session_id":"s","message_id":"m","path":"","mime":"image/png"}]})",
       R"({"status":"completed","input":{},"output":"","title":"","metadata":{},"time":{"start":1},"attachments":[{"id":"f","session_id":"s","message_id":"m","path":"","mime":"image/png"}]})"},
      {"a bad attachment fails the state", R"({"status":"completed","input":{},"output":"","title":"","metadata":{},"time":{"start":1},"attachments":[{"id":"f","session_id":"s","message_id":"m","mime":"image/png"}]})",
       "error: missing field `path`"},
      {"pending drops time and title", R"({"status":"pending","input":{},"raw":"","time":{"start":1},"title":"x","extra":1})",
       R"({"status":"pending","input":{},"raw":""})"},
      {"completed without title", R"({"status":"completed","input":{},"output":"","metadata":null,"time":{"start":1}})",
       "error: missing field `title`"},
      {"completed without output and title", R"({"status":"completed","input":{},"metadata":null,"time":{"start":1}})",
       "error: missing field `output`"},
      {"running without input and time", R"({"status":"running"})", "error: missing field `input`"},
      {"error without time", R"({"status":"error","input":{},"error":""})", "error: missing field `time`"},
      {"a null end and a compacted moment", R"({"status":"running","input":{},"time":{"start":-5,"end":null,"compacted":7}})",
       R"({"status":"running","input":{},"time":{"start":-5,"compacted":7}})"},
      {"start of 2^63", R"({"status":"running","input":{},"time":{"start":9223372036854775808}})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"fractional start", R"({"status":"running","input":{},"time":{"start":1.5}})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {"fractional end", R"({"status":"running","input":{},"time":{"start":1,"end":1.5}})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {"wrong case", R"({"status":"Completed"})",
       "error: unknown variant `Completed`, expected one of `pending`, `running`, `completed`, `error`"},
      {"no status", R"({"input":{},"raw":""})", "error: missing field `status`"},
      {"an index from text", R"({"status":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {"an index from a buffered object", R"({"status":3,"input":1,"error":"e","time":{"start":1}})",
       R"({"status":"error","input":1,"error":"e","time":{"start":1}})", From::kBuffered},
      {"short pending array", R"(["pending",{}])", "error: invalid length 1, expected struct variant ToolState::Pending with 2 elements"},
      {"short running array", R"(["running",{}])", "error: invalid length 1, expected struct variant ToolState::Running with 4 elements"},
      {"short completed array", R"(["completed",{},"o","t",null])",
       "error: invalid length 4, expected struct variant ToolState::Completed with 6 elements"},
      {"short error array", R"(["error",{},"e"])", "error: invalid length 2, expected struct variant ToolState::Error with 4 elements"},
      {"time as a short array", R"(["running",{},null,null,[1,2]])", "error: invalid length 2, expected struct ToolTime with 3 elements"},
      {"running array", R"(["running",{},null,null,[1,null,null]])", R"({"status":"running","input":{},"time":{"start":1}})"},
      {"a string", R"("pending")", "error: invalid type: string \"pending\", expected internally tagged enum ToolState"},
  };
  // Most rows read from text, where a numeric status is refused; the row marked as buffered shows
  // index 3 selecting `error`.
  check_cases<ToolState>(cases);
}

TEST(ToolState, StartedDropsTheSubMillisecondPart) {
  // This is 1999.9 milliseconds, so rounding to the nearest would give 2000 where cutting off
  // gives 1999. The clock serves the calling thread only while it lives, so it must be declared
  // before the time is taken.
  ManualClock clock(1999900us);
  EXPECT_EQ(ToolTime::started(), (ToolTime{1999, std::nullopt, std::nullopt}));
}

TEST(ToolState, Equality) {
  // The fields are start, end and compacted, in that order.
  const ToolTime time{1, 2, std::nullopt};
  // Input, metadata and time are the same on both sides, so the states are told apart by their
  // status and the text that belongs to it.
  EXPECT_NE(ToolState(ToolState::Running{json::Value(1), std::nullopt, {}, time}),
            ToolState(ToolState::Error{json::Value(1), "", {}, time}));
  EXPECT_NE(time, (ToolTime{1, std::nullopt, std::nullopt}));
  // The values are input, output, title, metadata, time and attachments. The list is present but
  // empty.
  ToolState::Completed with{json::Value(), "", "", json::Value(), time, std::vector<FilePart>{}};
  ToolState::Completed without = with;
  // Removes the list itself, which is a different state from emptying it: one writes no
  // `attachments` key, the other writes `[]`.
  without.attachments.reset();
  EXPECT_NE(with, without) << "an empty attachment list is not an absent one";
}

TEST(ToolLifecycleSnapshot, Reading) {
  // What a snapshot holding nothing but a phase is written as. The two byte counts and the
  // completeness flag are written even when they are zero or false; the optional texts are not.
  constexpr std::string_view kDetected =
      R"({"phase":"detected","input_bytes_received":0,"input_complete":false,"output_bytes_received":0})";
  // The output `done` is four bytes long, matching its count. Key order is the written order,
  // which the array form follows as well.
  constexpr std::string_view kFinished =
      R"({"phase":"completed","tool_name":"read","input_bytes_received":0,"input_complete":true,"output":"done","output_bytes_received":4,"terminal_status":"success"})";
  // The input is a fragment of JSON text, not yet parseable, so it is held as a string. Its
  // unescaped form, a brace, the quoted key and a colon, is 8 bytes.
  constexpr std::string_view kReceiving =
      R"({"phase":"receiving_input","tool_name":"write","description":"notes","input":"{\"path\":","input_bytes_received":8,"input_complete":false,"output_bytes_received":0})";
  // Counts and the flag may be missing, giving 0 or false, but not null. Counts are unsigned
  // 64-bit and taken as given: 99 input bytes beside an empty input is accepted. Short arrays fail
  // at the first position that can't be filled in. With four items, positions 4 and 5 (input count
  // and flag) take their defaults and position 6, the output, fails, so the error says length 6.
  // With seven, position 7 defaults and position 8 fails.
  const Case cases[] = {
      {"only a phase", R"({"phase":"detected"})", kDetected},
      {"a finished call", kFinished, kFinished},
      {"input arriving", kReceiving, kReceiving},
      {"every field, keys shuffled",
       R"({"metadata":{"b":1,"a":2},"terminal_status":"cancelled","output_bytes_received":18446744073709551615,"output":"","input_complete":true,"input_bytes_received":99,"input":"","description":"","tool_name":"","phase":"cancelled"})",
       R"({"phase":"cancelled","tool_name":"","description":"","input":"","input_bytes_received":99,"input_complete":true,"output":"","output_bytes_received":18446744073709551615,"terminal_status":"cancelled","metadata":{"b":1,"a":2}})"},
      {"phase as a one-member map", R"({"phase":{"identity_known":null}})",
       R"({"phase":"identity_known","input_bytes_received":0,"input_complete":false,"output_bytes_received":0})"},
      {"null optionals", R"({"phase":"detected","tool_name":null,"description":null,"input":null,"output":null,"terminal_status":null,"metadata":null})",
       kDetected},
      {"empty metadata kept", R"({"phase":"detected","metadata":{}})",
       R"({"phase":"detected","input_bytes_received":0,"input_complete":false,"output_bytes_received":0,"metadata":{}})"},
      {"no phase", R"({"tool_name":"t","input_bytes_received":0,"input_complete":true,"output_bytes_received":0,"terminal_status":"error"})",
       "error: missing field `phase`"},
      {"phase in a different case", R"({"phase":"Detected"})",
       "error: unknown variant `Detected`, expected one of `detected`, `identity_known`, `receiving_input`, `ready_to_execute`, `executing`, `streaming_output`, `completed`, `failed`, `interrupted`, `cancelled`"},
      {"an unknown phase", R"({"phase":"done"})",
       "error: unknown variant `done`, expected one of `detected`, `identity_known`, `receiving_input`, `ready_to_execute`, `executing`, `streaming_output`, `completed`, `failed`, `interrupted`, `cancelled`"},
      {"null phase", R"({"phase":null})", "error: invalid type: null, expected string or map"},
      {"numeric phase", R"({"phase":3})", "error: invalid type: integer `3`, expected string or map"},
      {"numeric phase from a buffered object", R"({"phase":3})", "error: invalid type: integer `3`, expected string or map",
       From::kBuffered},
      {"boolean phase", R"({"phase":true})", "error: invalid type: boolean `true`, expected string or map"},
      {"array phase", R"({"phase":["detected"]})", "error: invalid type: sequence, expected string or map"},
      {"empty map phase", R"({"phase":{}})", "error: invalid value: map, expected map with a single key"},
      {"two-key map phase", R"({"phase":{"detected":null,"failed":null}})",
       "error: invalid value: map, expected map with a single key"},
      {"an unknown terminal status", R"({"phase":"completed","terminal_status":"ok"})",
       "error: unknown variant `ok`, expected one of `success`, `error`, `interrupted`, `cancelled`"},
      {"null input_complete", R"({"phase":"detected","input_complete":null})", "error: invalid type: null, expected a boolean"},
      {"null byte count", R"({"phase":"detected","output_bytes_received":null})", "error: invalid type: null, expected u64"},
      {"negative byte count", R"({"phase":"detected","input_bytes_received":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"fractional byte count", R"({"phase":"detected","input_bytes_received":0.5})",
       "error: invalid type: floating point `0.5`, expected u64"},
      {"a number as the tool name", R"({"phase":"detected","tool_name":1})", "error: invalid type: integer `1`, expected a string"},
      {"phase twice", R"({"phase":"detected","phase":"detected"})", "error: duplicate field `phase`"},
      {"array of ten", R"(["completed","read",null,null,0,true,"done",4,"success",null])", kFinished},
      {"array of four", R"(["detected",null,null,null])",
       "error: invalid length 6, expected struct ToolLifecycleSnapshot with 10 elements"},
      {"array of seven", R"(["detected",null,null,null,0,false,null])",
       "error: invalid length 8, expected struct ToolLifecycleSnapshot with 10 elements"},
      {"array of nine", R"(["detected",null,null,null,0,false,null,0,null])",
       "error: invalid length 9, expected struct ToolLifecycleSnapshot with 10 elements"},
      {"a string", R"("detected")", "error: invalid type: string \"detected\", expected struct ToolLifecycleSnapshot"},
  };
  // A phase is refused as a number from text and from a buffered object alike, unlike a tool
  // state's status.
  check_cases<ToolLifecycleSnapshot>(cases);
}

TEST(ToolLifecycleSnapshot, Equality) {
  // Starts from a default snapshot, so metadata is the one field that varies in this test.
  ToolLifecycleSnapshot a;
  a.metadata = parsed(R"({"x":1,"y":2})");
  ToolLifecycleSnapshot b = a;
  b.metadata = parsed(R"({"y":2,"x":1})");
  EXPECT_EQ(a, b);
  // The same rule as for a part's own metadata: member order is ignored, but the text of a number
  // counts.
  a.metadata = parsed("1");
  b.metadata = parsed("1.0");
  EXPECT_NE(a, b);
}

TEST(ToolResult, SuccessOnAPartWithoutASnapshot) {
  // A fixed clock makes the time stamped on the result predictable; it must be installed before
  // the result is applied.
  ManualClock clock(5000ms);
  ToolPart part = ToolPart::create("s", "m", "call_1", "read", parsed(R"({"path":"a"})"), R"({"path":"a"})");
  // The two escapes are the UTF-8 bytes of one accented letter. The escape ends properly because
  // the `l` after it is not a hexadecimal digit. No metadata is passed with the result.
  apply_tool_result(part, "h\xC3\xA9llo", ToolOutcome::kSuccess, std::nullopt);

  // Points into the part's own state, so it is valid only until that state is replaced.
  const auto* completed = std::get_if<ToolState::Completed>(&part.state.kind);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->input, parsed(R"({"path":"a"})"));
  EXPECT_EQ(completed->output, "h\xC3\xA9llo");
  // A result brings no title, so the tool's name is used.
  EXPECT_EQ(completed->title, "read");
  // A completed state must have metadata, so a result without any stores null here instead of
  // leaving the field out.
  EXPECT_TRUE(completed->metadata.is_null());
  // The pending state had no start time, so the moment the result arrives serves as both start and
  // end.
  EXPECT_EQ(completed->time, (ToolTime{5000, 5000, std::nullopt}));
  EXPECT_FALSE(completed->attachments.has_value());

  // The part had no snapshot, so applying the result made one. It takes its name from the part and
  // marks the input complete, but leaves the input text absent and its byte count at 0.
  ASSERT_TRUE(part.lifecycle.has_value());
  // The output's length counts bytes: the two-byte character counts 2.
  EXPECT_EQ(written(*part.lifecycle),
            "{\"phase\":\"completed\",\"tool_name\":\"read\",\"input_bytes_received\":0,\"input_complete\":true,"
            "\"output\":\"h\xC3\xA9llo\",\"output_bytes_received\":6,\"terminal_status\":\"success\"}");
  // The snapshot's text above has no `metadata` key and none was set on the part, so the null
  // found here can come only from the completed state.
  EXPECT_NE(written(MessagePart(part)).find(R"("metadata":null)"), std::string::npos);
}

TEST(ToolResult, ErrorOnAPendingPart) {
  ManualClock clock(7000ms);
  // A created part starts as pending and therefore has no start time to carry over.
  ToolPart part = ToolPart::create("s", "m", "call_1", "write", parsed("{}"), "{}");
  apply_tool_result(part, "denied", ToolOutcome::kError, std::nullopt);

  const auto* error = std::get_if<ToolState::Error>(&part.state.kind);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error, "denied");
  // Unlike a completed state, an error state leaves missing metadata absent, and the written form
  // below has no such key.
  EXPECT_FALSE(error->metadata.has_value());
  EXPECT_EQ(error->time, (ToolTime{7000, 7000, std::nullopt}));
  // The input of the pending state is carried over, but its raw text is not.
  EXPECT_EQ(written(part.state), R"({"status":"error","input":{},"error":"denied","time":{"start":7000,"end":7000}})");

  ASSERT_TRUE(part.lifecycle.has_value());
  // The outcome sets two fields of the snapshot together, the phase and the terminal status, and
  // both must say the call failed.
  EXPECT_EQ(part.lifecycle->phase, ToolLifecyclePhase::Failed);
  EXPECT_EQ(part.lifecycle->terminal_status, ToolTerminalStatus::Error);
  // Set although the call failed: once a result has arrived, no more input is expected.
  EXPECT_TRUE(part.lifecycle->input_complete);
  EXPECT_EQ(part.lifecycle->output_bytes_received, 6u);
}

TEST(ToolResult, AnExistingSnapshotKeepsWhatTheResultDoesNotSay) {
  ManualClock clock(7000ms);
  ToolPart part = ToolPart::create("s", "m", "call_1", "write", parsed("{}"), "{}");
  // A snapshot filled in halfway through a call. Its name differs from the part's tool, `write`,
  // so the test can tell whether the name is kept or overwritten. The flag for complete input is
  // left at its default.
  ToolLifecycleSnapshot seen;
  seen.phase = ToolLifecyclePhase::Executing;
  seen.tool_name = "write_file";
  seen.description = "notes";
  seen.input = R"({"path":"n"})";
  // Matches the length of the input text above: two braces, a quoted key of six, a colon and a
  // quoted value of three make 12.
  seen.input_bytes_received = 12;
  seen.output = "partial";
  seen.output_bytes_received = 7;
  seen.metadata = parsed(R"({"k":1})");
  part.lifecycle = seen;
  // The call had started at 6000, a second before the clock's 7000.
  part.state = ToolState::Running{parsed("{}"), std::nullopt, {}, ToolTime{6000, std::nullopt, std::nullopt}};

  apply_tool_result(part, "failed", ToolOutcome::kError, std::nullopt);
  // Begins as the earlier snapshot and changes only what a result determines. Name, description,
  // input and input count must therefore come through untouched, and so must the metadata, since
  // none is passed.
  ToolLifecycleSnapshot expected = seen;
  expected.phase = ToolLifecyclePhase::Failed;
  // The result's text replaces the partial output instead of being appended to it, and the count
  // follows: 6 bytes for `failed`, not 7 plus 6.
  expected.output = "failed";
  expected.output_bytes_received = 6;
  expected.input_complete = true;
  expected.terminal_status = ToolTerminalStatus::Error;
  EXPECT_EQ(part.lifecycle, expected) << "no new metadata leaves the earlier one";

  // A second result on a part that already ended in an error is applied as well, turning it into a
  // completed one. The expected snapshot builds on the previous one, so only the fields set below
  // may change.
  apply_tool_result(part, "ok", ToolOutcome::kSuccess, parsed(R"({"k":2})"));
  expected.phase = ToolLifecyclePhase::Completed;
  expected.output = "ok";
  expected.output_bytes_received = 2;
  expected.terminal_status = ToolTerminalStatus::Success;
  // Metadata passed with a result takes the place of the earlier value, both in the snapshot and
  // in the completed state checked last.
  expected.metadata = parsed(R"({"k":2})");
  EXPECT_EQ(part.lifecycle, expected);
  // Looked up after the second result, because applying it replaces the state held by the part.
  const auto* completed = std::get_if<ToolState::Completed>(&part.state.kind);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->metadata, parsed(R"({"k":2})"));
}

TEST(FilePart, Reading) {
  // Read as a message part, so it carries the `type` tag that a file part on its own is written
  // without.
  constexpr std::string_view kPlain = R"({"type":"file","id":"f","session_id":"s","message_id":"m","path":"","mime":"image/*"})";
  // In the written form a file part's order comes directly after the tag, whereas a tool part's
  // comes last. An empty path or url is a value and is kept, while a null url or order becomes
  // absent and a null path is refused. The array rows count items after the tag: tag plus seven is
  // read, tag plus six is not, even though the missing url could have been null.
  const Case cases[] = {
      {"order and url absent", kPlain, kPlain},
      {"order 0 and an empty url", R"({"type":"file","url":"","mime":"image/*","path":"","message_id":"m","session_id":"s","id":"f","order":0})",
       R"({"type":"file","order":0,"id":"f","session_id":"s","message_id":"m","path":"","mime":"image/*","url":""})"},
      {"null order and url", R"({"type":"file","order":null,"id":"f","session_id":"s","message_id":"m","path":"","mime":"image/*","url":null})",
       kPlain},
      {"negative order", R"({"type":"file","order":-1,"id":"f","session_id":"s","message_id":"m","path":"","mime":"x"})",
       "error: invalid value: integer `-1`, expected u32"},
      {"order beyond u32", R"({"type":"file","order":4294967296,"id":"f","session_id":"s","message_id":"m","path":"","mime":"x"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"fractional order", R"({"type":"file","order":1.5,"id":"f","session_id":"s","message_id":"m","path":"","mime":"x"})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {"null path", R"({"type":"file","id":"f","session_id":"s","message_id":"m","path":null,"mime":"x"})",
       "error: invalid type: null, expected a string"},
      {"neither path nor mime", R"({"type":"file","id":"f","session_id":"s","message_id":"m"})", "error: missing field `path`"},
      {"order twice", R"({"type":"file","order":1,"order":1})", "error: duplicate field `order`"},
      {"array of seven", R"(["file",null,"f","s","m","","image/*",null])", kPlain},
      {"array of six", R"(["file",null,"f","s","m","","image/*"])",
       "error: invalid length 6, expected struct FilePart with 7 elements"},
  };
  check_cases<MessagePart>(cases);

  // Read outside a message, as attachments are: the tag isn't needed, and one that is present is
  // skipped and left out of the written form.
  const Case alone[] = {
      {"an attachment with a type key", R"({"type":"file","id":"f","session_id":"s","message_id":"m","path":"p","mime":"x"})",
       R"({"id":"f","session_id":"s","message_id":"m","path":"p","mime":"x"})"},
      {"a number", "1", "error: invalid type: integer `1`, expected struct FilePart"},
  };
  check_cases<FilePart>(alone);

  // The values are order, id, session, message, path, mime and url, with the first and last
  // absent.
  FilePart a{std::nullopt, "f", "s", "m", "", "x", std::nullopt};
  FilePart b = a;
  // Order 0 is a real position and must stay distinct from having none.
  b.order = 0;
  EXPECT_NE(a, b);
  // Restores equality first, so that the empty url is the one difference in the last check.
  b = a;
  b.url = "";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brenvik_message::session_record
