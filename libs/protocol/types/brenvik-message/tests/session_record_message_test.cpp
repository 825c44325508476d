// Session messages, token usage and assistant errors: construction, the
// written form and every reading rule, as tables of input → outcome.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "brenvik_message/session_record/message.hpp"
#include "session_record_support.hpp"

namespace brenvik_message::session_record {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using session_record_test::Case;
using session_record_test::check_cases;
using session_record_test::From;
using session_record_test::ManualClock;
using session_record_test::outcome;
using session_record_test::written;

// The shortest user message that reads: just the required keys, in the order the writer gives
// them. It serves as input and as expected output, so rows that drop nulls, skip unknown keys or
// shuffle the keys must all come back to exactly this text.
constexpr std::string_view kUser =
    R"({"role":"user","id":"msg_a","session_id":"ses_a","time":{"created":1000},"agent":"default","model":{"provider_id":"p","model_id":"m"}})";
// The assistant counterpart. Absent completed, error, summary and finish leave no key behind,
// while the zero cost is written as 0.0 and the zero reasoning count is still written. A change to
// the key order or number format here breaks both the building test and the reading table.
constexpr std::string_view kAssistant =
    R"({"role":"assistant","id":"msg_c","session_id":"ses_a","time":{"created":1000},"parent_id":"msg_a","model_id":"m","provider_id":"p","agent":"default","path":{"cwd":"/w","root":"/w"},"cost":0.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})";

// The clock has to be in place before create, because the message takes its creation time from it:
// 1000ms becomes created 1000. Fields that create does not receive start out absent.
TEST(SessionMessage, UserMessageAsTheMemoryRuntimeBuildsIt) {
  ManualClock clock(1000ms);
  UserMessage user = UserMessage::create("ses_a", "default", ModelRef{"p", "m"});
  // Thirty characters are the four of the prefix plus 26 generated ones.
  EXPECT_EQ(user.id.size(), 30u);
  EXPECT_EQ(user.id.substr(0, 4), "msg_");
  EXPECT_EQ(user.time.created, 1000);
  EXPECT_FALSE(user.turn_id || user.summary || user.system || user.tools);
  // The generated identifier differs from run to run, so a fixed one replaces it before the text
  // is compared.
  user.id = "msg_a";
  user.turn_id = "msg_b";
  // The turn identifier lands between id and session_id although it was set last: the written
  // order belongs to the type, not to the order of assignment.
  EXPECT_EQ(
      written(Message(user)),
      R"({"role":"user","id":"msg_a","turn_id":"msg_b","session_id":"ses_a","time":{"created":1000},"agent":"default","model":{"provider_id":"p","model_id":"m"}})");
}

// The clock does not move between the two calls, so both messages carry created 1717000000000.
// Their identifiers must still differ, which means that uniqueness cannot rest on the time alone.
TEST(SessionMessage, SameMillisecondGivesEqualTimesAndDifferentIdentifiers) {
  ManualClock clock(1717000000000ms);
  const UserMessage a = UserMessage::create("ses_a", "default", ModelRef{"p", "m"});
  const UserMessage b = UserMessage::create("ses_a", "default", ModelRef{"p", "m"});
  EXPECT_EQ(a.time, b.time);
  EXPECT_NE(a.id, b.id);
  // All other inputs are the same, so this holds because the identifier takes part in equality.
  EXPECT_NE(a, b);
}

// An assistant message starts without a completion time or a finish reason. Calling complete
// stamps the current clock time on the same object and stores the reason, leaving the rest as it
// was.
TEST(SessionMessage, AssistantMessageIsBuiltOpenAndCompletedInPlace) {
  ManualClock clock(1000ms);
  // The provider comes before the model in this call, while the written form puts model_id before
  // provider_id. All parameters here accept plain strings, so swapped arguments would compile and
  // show up only in the comparison with kAssistant.
  AssistantMessage answer = AssistantMessage::create("ses_a", "msg_a", "default", "p", "m", "/w", "/w");
  EXPECT_EQ(answer.id.substr(0, 4), "msg_");
  answer.id = "msg_c";
  EXPECT_EQ(written(Message(answer)), kAssistant);

  clock.set(4200ms);
  answer.complete("end_turn");
  // The completion time joins created inside the time object, and created keeps its 1000 although
  // the clock now says 4200.
  const std::string completed = written(Message(answer));
  EXPECT_NE(completed.find(R"("time":{"created":1000,"completed":4200})"), std::string::npos) << completed;
  // Matching the closing brace as well pins finish as the last key of the message.
  EXPECT_TRUE(completed.ends_with(R"(,"finish":"end_turn"})")) << completed;

  // A second completion overwrites both; an absent reason clears the earlier one.
  clock.set(5000ms);
  answer.complete(std::nullopt);
  EXPECT_EQ(answer.time.completed, 5000);
  EXPECT_FALSE(answer.finish.has_value());
  clock.set(6000ms);
  // Clearing the reason does not lock the message: a third completion moves the time from 5000 to
  // 6000 and sets a reason again.
  answer.complete("stop");
  EXPECT_EQ(answer.time.completed, 6000);
  EXPECT_EQ(answer.finish, "stop");
}

// 1999900 microseconds are 1999.9 milliseconds. The fraction is cut off, giving 1999, where
// rounding would give 2000.
TEST(SessionMessage, NowDropsTheSubMillisecondPart) {
  ManualClock clock(1999900us);
  EXPECT_EQ(MessageTime::now().created, 1999);
}

// JSON has no number for NaN or the infinities. Refusing them when the Cost is made means the
// writer need not deal with them later; the error comes back as a value with a fixed text.
TEST(SessionMessage, CostRefusesValuesWithoutAJsonForm) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto cost = Cost::from(bad);
    // The assertion stops the test before error() is asked of a result that might hold a cost.
    ASSERT_FALSE(cost.has_value());
    EXPECT_EQ(cost.error().message(), "cost must be a finite number");
  }
  ASSERT_TRUE(Cost::from(0.25).has_value());
  // The sign of zero makes no difference to equality, as with plain doubles.
  EXPECT_EQ(*Cost::from(0.0), *Cost::from(-0.0));

  ManualClock clock(1000ms);
  AssistantMessage answer = AssistantMessage::create("ses_a", "msg_a", "default", "p", "m", "/w", "/w");
  answer.id = "msg_c";
  // A large cost is written with an exponent and an explicit plus sign. The comma in the searched
  // text matters: without it, a longer number such as 1e+160 would match too.
  answer.cost = *Cost::from(1e16);
  EXPECT_NE(written(Message(answer)).find(R"("cost":1e+16,)"), std::string::npos);
}

// Reads each input as a Message and compares the outcome: the message written out again on
// success, or the text after "error: " on failure. Because the result is written afresh, a row
// also shows which keys are dropped, which defaults are filled in and how keys are reordered.
TEST(SessionMessage, ReadingUserMessages) {
  // A row holds a name, the input and the expected outcome, with an optional fourth value that
  // picks another source than text. Null counts as absent for optional fields, but not for diffs:
  // a summary without diffs gets an empty list, while null diffs fail. A repeated struct key fails
  // even with the same value, whereas a repeated tool name is legal: z true, a true, z false gives
  // z false, a true.
  const Case cases[] = {
      {"only the required keys", kUser, kUser},
      {"role last",
       R"({"id":"msg_a","session_id":"ses_a","time":{"created":1000},"agent":"default","model":{"provider_id":"p","model_id":"m"},"role":"user"})",
       kUser},
      {"null optionals are absent",
       R"({"role":"user","id":"msg_a","turn_id":null,"session_id":"ses_a","time":{"created":1000},"summary":null,"agent":"default","model":{"provider_id":"p","model_id":"m"},"system":null,"tools":null})",
       kUser},
      {"unknown keys skipped, nested ones included",
       R"({"role":"user","foo":[1,{"a":[2]}],"id":"msg_a","session_id":"ses_a","time":{"created":1000,"zone":"x"},"agent":"default","model":{"provider_id":"p","model_id":"m","v":2}})",
       kUser},
      {"every optional present",
       R"({"role":"user","id":"msg_a","turn_id":"","session_id":"ses_a","time":{"created":-5},"summary":{"title":"T","body":"","diffs":[{"file":"a.txt","before":"x","after":"y","additions":4294967295,"deletions":0}]},"agent":"default","model":{"provider_id":"p","model_id":"m"},"system":"be brief","tools":{"write":false,"read":true}})",
       R"({"role":"user","id":"msg_a","turn_id":"","session_id":"ses_a","time":{"created":-5},"summary":{"title":"T","body":"","diffs":[{"file":"a.txt","before":"x","after":"y","additions":4294967295,"deletions":0}]},"agent":"default","model":{"provider_id":"p","model_id":"m"},"system":"be brief","tools":{"write":false,"read":true}})"},
      {"summary without diffs",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"title":"T"},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"title":"T","diffs":[]},"agent":"a","model":{"provider_id":"p","model_id":"m"}})"},
      {"summary with null diffs",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"diffs":null},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: invalid type: null, expected a sequence"},
      {"summary as an array stopping after body",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":["T",null],"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"title":"T","diffs":[]},"agent":"a","model":{"provider_id":"p","model_id":"m"}})"},
      {"summary as a one-element array",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":["T"],"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: invalid length 1, expected struct UserSummary with 3 elements"},
      {"empty tools kept",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"},"tools":{}})",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"},"tools":{}})"},
      {"a repeated tool keeps its first place and its last value",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"},"tools":{"z":true,"a":true,"z":false}})",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"},"tools":{"z":false,"a":true}})"},
      {"a tool switch that is not a boolean",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"},"tools":{"read":1}})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"tools that are not a map",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"},"tools":[]})",
       "error: invalid type: sequence, expected a map"},
      {"additions beyond u32",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"diffs":[{"file":"f","before":"","after":"","additions":4294967296,"deletions":0}]},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"negative deletions",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"diffs":[{"file":"f","before":"","after":"","additions":0,"deletions":-1}]},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: invalid value: integer `-1`, expected u32"},
      {"diff without deletions",
       R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"summary":{"diffs":[{"file":"f","before":"","after":"","additions":0}]},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: missing field `deletions`"},
      {"no required key", R"({"role":"user"})", "error: missing field `id`"},
      {"missing model", R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a"})",
       "error: missing field `model`"},
      {"created missing", R"({"role":"user","id":"i","session_id":"s","time":{},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: missing field `created`"},
      {"model_id missing", R"({"role":"user","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p"}})",
       "error: missing field `model_id`"},
      {"time as a string", R"({"role":"user","id":"i","session_id":"s","time":"now","agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: invalid type: string \"now\", expected struct MessageTime"},
      {"time as an empty array", R"({"role":"user","id":"i","session_id":"s","time":[],"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: invalid length 0, expected struct MessageTime with 1 element"},
      {"duplicate key with the same value",
       R"({"role":"user","id":"i","id":"i","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"m"}})",
       "error: duplicate field `id`"},
      {"array form", R"(["user","msg_a",null,"ses_a",[1000],null,"default",["p","m"],null,null])", kUser},
      {"array form with the identifier only", R"(["user","msg_a"])",
       "error: invalid length 2, expected struct UserMessage with 9 elements"},
  };
  // In array form the role comes first and the fields follow by position, nulls filling the empty
  // slots. The reported length is the position of the first field that may not be left out. For
  // ["user","msg_a"] one field follows the role, turn_id may be missing, and session_id at
  // position 2 fails, hence length 2. In the same way ["T",null] is a full summary, since diffs
  // may be left off, but ["T"] is not.
  check_cases<Message>(cases);
}

// Applies the same scheme to assistant messages, whose nested path, tokens and error each bring
// their own reading rules. Several rows use another spelling of kAssistant and must return to that
// exact text.
TEST(SessionMessage, ReadingAssistantMessages) {
  // A cost may be an integer, and 1 is written back as 1.0. The value 1e-400 is too small for a
  // double and becomes 0.0, but 1e400 is an error instead of infinity, in keeping with what
  // Cost::from accepts. A summary of false is kept, since only null means absent there.
  const Case cases[] = {
      {"as built", kAssistant, kAssistant},
      {"role last and keys shuffled",
       R"({"tokens":{"cache":{"write":0,"read":0},"output":0,"input":0},"cost":0,"path":{"root":"/w","cwd":"/w"},"agent":"default","provider_id":"p","model_id":"m","parent_id":"msg_a","time":{"created":1000},"session_id":"ses_a","id":"msg_c","role":"assistant"})",
       kAssistant},
      {"summary false kept and error, finish present",
       R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1,"completed":2},"error":{"status":502,"message":"x","type":"api"},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"summary":false,"cost":0.5,"tokens":{"input":1,"output":2,"reasoning":3,"cache":{"read":4,"write":5}},"finish":"stop"})",
       R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1,"completed":2},"error":{"type":"api","status":502,"message":"x"},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"summary":false,"cost":0.5,"tokens":{"input":1,"output":2,"reasoning":3,"cache":{"read":4,"write":5}},"finish":"stop"})"},
      {"null error, summary, finish and completed",
       R"({"role":"assistant","id":"msg_c","session_id":"ses_a","time":{"created":1000,"completed":null},"error":null,"parent_id":"msg_a","model_id":"m","provider_id":"p","agent":"default","path":{"cwd":"/w","root":"/w"},"summary":null,"cost":0.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}},"finish":null})",
       kAssistant},
      {"an error tag given as an index inside the message",
       R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"error":{"type":3},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":0,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"error":{"type":"aborted"},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":0.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})"},
      {"integer cost", R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":1,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":1.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})"},
      {"underflowing cost reads as 0", R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":1e-400,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":0.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})"},
      {"cost beyond the finite range", R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":1e400,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       "error: JSON number is outside the finite f64 range"},
      {"null cost", R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""},"cost":null,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       "error: invalid type: null, expected f64"},
      {"neither cost nor tokens", R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":"","root":""}})",
       "error: missing field `cost`"},
      {"path without root", R"({"role":"assistant","id":"c","session_id":"s","time":{"created":1},"parent_id":"","model_id":"m","provider_id":"p","agent":"a","path":{"cwd":""},"cost":0,"tokens":{"input":0,"output":0,"cache":{"read":0,"write":0}}})",
       "error: missing field `root`"},
      {"array form",
       R"(["assistant","msg_c","ses_a",[1000,null],null,"msg_a","m","p","default",["/w","/w"],null,0,[0,0,0,[0,0]],null])",
       kAssistant},
      {"array form short of finish", R"(["assistant","msg_c","ses_a",[1000,null],null,"msg_a","m","p","default",["/w","/w"],null,0,[0,0,0,[0,0]]])",
       "error: invalid length 12, expected struct AssistantMessage with 13 elements"},
  };
  // An error tag given as the index 3 reads as aborted here although the message comes from text;
  // a standalone error read from text refuses the same tag. The nested error thus follows the rule
  // of the From::kBuffered rows. In the short array twelve fields follow the role and finish is
  // missing: its slot must be present, even if just as null.
  check_cases<Message>(cases);
}

// The role decides which message type reads the remaining keys, so an absent or unknown role is
// reported even when the body lacks required fields too. Names must match exactly, including case.
TEST(SessionMessage, ReadingTheRole) {
  // A number in place of the role name is refused from text and from a value, but accepted from a
  // buffered object, where it counts the variants from 0. Index 1 therefore gives the assistant
  // message, and 2 is the first index out of range.
  const Case cases[] = {
      {"wrong case", R"({"role":"User"})", "error: unknown variant `User`, expected `user` or `assistant`"},
      {"system", R"({"role":"system","id":"i"})", "error: unknown variant `system`, expected `user` or `assistant`"},
      {"missing", R"({"id":"i"})", "error: missing field `role`"},
      {"twice", R"({"role":"user","role":"user"})", "error: duplicate field `role`"},
      {"an index from text", R"({"role":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {"an index from a value", R"({"role":1})", "error: invalid type: integer `1`, expected variant identifier",
       From::kValue},
      {"index 1 from a buffered object", std::string_view(R"({"role":1,"id":"msg_c","session_id":"ses_a","time":{"created":1000},"parent_id":"msg_a","model_id":"m","provider_id":"p","agent":"default","path":{"cwd":"/w","root":"/w"},"cost":0.0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})"),
       kAssistant, From::kBuffered},
      {"index 2 from a buffered object", R"({"role":2})",
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2", From::kBuffered},
      {"a string message", R"("user")", "error: invalid type: string \"user\", expected internally tagged enum Message"},
      {"null", "null", "error: invalid type: null, expected internally tagged enum Message"},
      {"empty array", "[]", "error: missing field `role`"},
  };
  // An empty array has no first element to serve as the role, so it gets the error of a missing
  // role rather than one about length.
  check_cases<Message>(cases);
}

// Checks the counters as a type of their own, without a message around them. Each count is an
// unsigned 32-bit number: 4294967295 is the last that fits, and 4294967296 and -1 are refused,
// also inside the nested cache object.
TEST(SessionMessage, ReadingTokenUsage) {
  // Reasoning is the one count that may be missing, and it then reads as 0; an explicit null is
  // still an error. A number with a fraction part is refused even when it is whole, as with 12.0.
  // The value 18446744073709551616 is 2^64, past the unsigned 64-bit range, so it is reported as a
  // floating point number of the wrong type and not as an integer out of range.
  const Case cases[] = {
      {"all zeros", R"({"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}})",
       R"({"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}})"},
      {"largest counts", R"({"input":4294967295,"output":4294967295,"reasoning":4294967295,"cache":{"read":4294967295,"write":4294967295}})",
       R"({"input":4294967295,"output":4294967295,"reasoning":4294967295,"cache":{"read":4294967295,"write":4294967295}})"},
      {"reasoning missing", R"({"input":5,"output":7,"cache":{"read":0,"write":0}})",
       R"({"input":5,"output":7,"reasoning":0,"cache":{"read":0,"write":0}})"},
      {"extra keys skipped", R"({"input":1,"output":2,"total":3,"cache":{"read":0,"write":0,"total":0}})",
       R"({"input":1,"output":2,"reasoning":0,"cache":{"read":0,"write":0}})"},
      {"2^32", R"({"input":4294967296,"output":0,"cache":{"read":0,"write":0}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"2^32 in the cache", R"({"input":0,"output":0,"cache":{"read":0,"write":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"-1", R"({"input":0,"output":-1,"cache":{"read":0,"write":0}})", "error: invalid value: integer `-1`, expected u32"},
      {"12.0", R"({"input":12.0,"output":0,"cache":{"read":0,"write":0}})",
       "error: invalid type: floating point `12.0`, expected u32"},
      {"beyond 64 bits", R"({"input":18446744073709551616,"output":0,"cache":{"read":0,"write":0}})",
       "error: invalid type: floating point `18446744073709551616`, expected u32"},
      {"a string count", R"({"input":"1","output":0,"cache":{"read":0,"write":0}})",
       "error: invalid type: string \"1\", expected u32"},
      {"null reasoning", R"({"input":0,"output":0,"reasoning":null,"cache":{"read":0,"write":0}})",
       "error: invalid type: null, expected u32"},
      {"no cache", R"({"input":0,"output":0})", "error: missing field `cache`"},
      {"empty cache", R"({"input":0,"output":0,"cache":{}})", "error: missing field `read`"},
      {"null cache", R"({"input":0,"output":0,"cache":null})", "error: invalid type: null, expected struct CacheUsage"},
      {"input and output missing", R"({"cache":{"read":0,"write":0}})", "error: missing field `input`"},
      {"empty array", "[]", "error: invalid length 0, expected struct TokenUsage with 4 elements"},
      {"one element", "[1]", "error: invalid length 1, expected struct TokenUsage with 4 elements"},
      {"two elements", "[1,2]", "error: invalid length 3, expected struct TokenUsage with 4 elements"},
      {"three elements", "[1,2,3]", "error: invalid length 3, expected struct TokenUsage with 4 elements"},
      {"four elements", "[1,2,3,[4,5]]", R"({"input":1,"output":2,"reasoning":3,"cache":{"read":4,"write":5}})"},
      {"short cache array", "[1,2,3,[4]]", "error: invalid length 1, expected struct CacheUsage with 2 elements"},
      {"a string", R"("many")", "error: invalid type: string \"many\", expected struct TokenUsage"},
  };
  // The default for reasoning also shapes the array errors. With [1] the output count at position
  // 1 is missing, so the length is 1. With [1,2] reasoning is filled in and cache at position 3 is
  // the first gap, so the length is 3, the same as for [1,2,3].
  check_cases<TokenUsage>(cases);
}

// The type key selects the variant, and each variant reads just its own fields. That is why
// aborted drops a message that auth keeps, and why api is the variant that asks for a status.
TEST(SessionMessage, ReadingAssistantErrors) {
  // A status is an unsigned 16-bit number, so 65536 is the first value too large. When both api
  // fields are missing, the error names status, the earlier one. Variant indexes follow the order
  // listed in the unknown variant error: auth is 0, aborted 3 and api 4, which makes 5 the first
  // invalid index.
  const Case cases[] = {
      {"auth", R"({"type":"auth","message":"denied"})", R"({"type":"auth","message":"denied"})"},
      {"unknown", R"({"message":"?","type":"unknown"})", R"({"type":"unknown","message":"?"})"},
      {"output length", R"({"type":"output_length","message":"too long"})", R"({"type":"output_length","message":"too long"})"},
      {"aborted drops its other keys", R"({"type":"aborted","message":"stopped"})", R"({"type":"aborted"})"},
      {"api", R"({"type":"api","status":503,"message":"unavailable","total":1})",
       R"({"type":"api","status":503,"message":"unavailable"})"},
      {"api without status", R"({"type":"api","message":"m"})", "error: missing field `status`"},
      {"api without either", R"({"type":"api"})", "error: missing field `status`"},
      {"api without message", R"({"type":"api","status":500})", "error: missing field `message`"},
      {"status beyond u16", R"({"type":"api","status":70000,"message":"m"})",
       "error: invalid value: integer `70000`, expected u16"},
      {"status 65536", R"({"type":"api","status":65536,"message":"m"})", "error: invalid value: integer `65536`, expected u16"},
      {"message twice", R"({"type":"auth","message":"a","message":"a"})", "error: duplicate field `message`"},
      {"no type", R"({"message":"m"})", "error: missing field `type`"},
      {"wrong case", R"({"type":"Auth","message":"m"})",
       "error: unknown variant `Auth`, expected one of `auth`, `unknown`, `output_length`, `aborted`, `api`"},
      {"an index from text", R"({"type":3})", "error: invalid type: integer `3`, expected variant identifier"},
      {"an index from a buffered object", R"({"type":3})", R"({"type":"aborted"})", From::kBuffered},
      {"index 5", R"({"type":5})", "error: invalid value: integer `5`, expected variant index 0 <= i < 5",
       From::kBuffered},
      {"a boolean tag", R"({"type":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {"array auth", R"(["auth","m"])", R"({"type":"auth","message":"m"})"},
      {"short array auth", R"(["auth"])", "error: invalid length 0, expected struct variant MessageError::Auth with 1 element"},
      {"short array api", R"(["api",500])", "error: invalid length 1, expected struct variant MessageError::Api with 2 elements"},
      {"array aborted", R"(["aborted"])", R"({"type":"aborted"})"},
      {"a number", "5", "error: invalid type: integer `5`, expected internally tagged enum MessageError"},
  };
  // The tag is not counted in the reported length: ["auth"] has length 0 of 1 and ["api",500] has
  // length 1 of 2. An aborted error has no fields, so the tag by itself is a complete array.
  check_cases<MessageError>(cases);
}

TEST(SessionMessage, AbortedArrayHoldsOnlyItsTag) {
  // Kept apart from the table because it checks just the start of the outcome and leaves the
  // wording of the error open. It also marks a difference between the two forms: an aborted object
  // may carry extra keys, but an aborted array may not carry extra elements.
  EXPECT_TRUE(outcome<MessageError>(R"(["aborted","x"])").starts_with("error: ")) << "a longer array must fail";
}

// Covers what equality ignores, which is the order of the tools, and what it must notice: a
// changed value, another kind, or a difference deep inside a nested struct.
TEST(SessionMessage, Equality) {
  ManualClock clock(1000ms);
  UserMessage a = UserMessage::create("s", "default", ModelRef{"p", "m"});
  // Copying instead of calling create again gives both messages the same identifier and time, so
  // the tools are the one thing that can set them apart.
  UserMessage b = a;
  // The optional needs a map before anything can be inserted through the arrow, since using an
  // empty optional that way is undefined.
  a.tools = ToolSwitches{};
  a.tools->insert_or_assign("read", true);
  a.tools->insert_or_assign("write", false);
  b.tools = ToolSwitches{};
  b.tools->insert_or_assign("write", false);
  b.tools->insert_or_assign("read", true);
  EXPECT_EQ(a, b) << "tools maps are equal whatever their order";
  // The name is already there, so this changes its value from true to false without adding an
  // entry.
  b.tools->insert_or_assign("read", false);
  EXPECT_NE(a, b);

  AssistantMessage answer = AssistantMessage::create("s", "", "default", "p", "m", "", "");
  // Sharing the identifier makes sure that the messages do not differ merely by it.
  answer.id = a.id;
  EXPECT_NE(Message(a), Message(answer)) << "a user and an assistant message are never equal";

  AssistantMessage three = answer;
  three.cost = *Cost::from(3);
  // Swaps the written cost 0.0 for the integer 3. The count of 10 is the length of "cost":0.0,
  // quotes and colon included, and has to change with the searched text. The message is written
  // twice, which works because the same message gives the same text and so the same offset.
  auto read = json::read_text<Message>(written(Message(answer)).replace(
      written(Message(answer)).find(R"("cost":0.0)"), 10, R"("cost":3)"));
  // Guards the dereference below; a failed read ends the test here and shows its message.
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, Message(three)) << "cost 3 reads as the float 3";

  EXPECT_NE(MessageError(MessageError::Api{500, "m"}), MessageError(MessageError::Api{503, "m"}));
  // Both variants carry the same message text, so the kind itself has to count in the comparison.
  EXPECT_NE(MessageError(MessageError::Auth{"m"}), MessageError(MessageError::Unknown{"m"}));
  EXPECT_EQ(MessageError(MessageError::Aborted{}), MessageError(MessageError::Aborted{}));
  // The inner parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces. The two values differ in the last cache count alone, 5 against 6.
  EXPECT_NE((TokenUsage{1, 2, 3, {4, 5}}), (TokenUsage{1, 2, 3, {4, 6}}));
}

}  // namespace
}  // namespace brenvik_message::session_record
