/*
 * Pins the exact JSON text of attempts, tool preferences, scopes and captured attempts, along with
 * the messages given for input that cannot be read. Sample builders and golden texts come in pairs
 * that describe the same record, so a change to one needs the same change in the other. Most
 * checks go through both the direct text writer and the Value writer, then read the result back
 * and compare it with the record. Attempts use the try_ writers because a folder path may fail to
 * convert.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "brenvik_message/attempt_record.hpp"
#include <testing_support/record_forms.hpp>

namespace brenvik_message::attempt_record {
namespace {

namespace json = platform::json;

// The text of a default ToolPreferences. Sourcebooks, media and subagents are missing here because
// they are written only when set, unlike mcp, which appears even as an empty list.
constexpr std::string_view kDefaultTools =
    R"({"reads":true,"edits":false,"commands":false,"web_search":false,"code_search":false,"mcp":[]})";

// The record that attempt_text describes when given Queued, null, kDefaultTools and null. Usage,
// error, tools and folder are left at their defaults, which the golden text spells out.
Attempt sample_attempt() {
  Attempt attempt;
  attempt.id = "msg_01arz3ndektsv4rrffq69g5fav";
  attempt.model = "gpt-x";
  attempt.phase = Phase::Queued;
  attempt.binding = {"openai-compatible", "connection_prj_1"};
  return attempt;
}

// Only the phase is quoted here. The error, tools and folder go in as raw JSON, so a caller passes
// null bare and brings its own quotes for a string; this also lets the error cases put a number or
// null where another type belongs.
std::string attempt_text(std::string_view phase, std::string_view error, std::string_view tools,
                         std::string_view folder) {
  return R"({"id":"msg_01arz3ndektsv4rrffq69g5fav","model":"gpt-x","phase":")" + std::string(phase) +
         R"(","binding":{"provider":"openai-compatible","account_ref":"connection_prj_1"},)"
         R"("usage":{"input":0,"output":0},"error":)" +
         std::string(error) + R"(,"tools":)" + std::string(tools) + R"(,"folder":)" + std::string(folder) + "}";
}

// Attempts write through the failing writers; the direct text and the Value
// agree and both read back.
void expect_attempt_forms(const Attempt& attempt, std::string_view golden) {
  // A failed ASSERT leaves only this helper, not the test that called it, but it does keep the
  // dereference below from touching an empty result.
  const auto text = json::try_write_text(attempt);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, golden);
  const auto value = json::try_write_value(attempt);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_text(*value), golden);
  EXPECT_EQ(json::read_text<Attempt>(golden), attempt);
  EXPECT_EQ(json::read_value<Attempt>(*value), attempt);
}

TEST(ToolPreferencesJsonTest, DefaultsAndOmissions) {
  expect_json_forms(ToolPreferences{}, kDefaultTools);
  EXPECT_EQ(json::read_text<ToolPreferences>("{}"), ToolPreferences{});

  // Reads is the only family on by default, so switching it off leaves nothing enabled, with or
  // without a folder.
  const auto off = json::read_text<ToolPreferences>(R"({"reads":false})");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled(true));
  EXPECT_FALSE(off->enabled(false));

  ToolPreferences with_books;
  with_books.sourcebooks = {"b"};
  expect_json_forms(with_books, R"({"reads":true,"edits":false,"commands":false,"web_search":false,)"
                                R"("code_search":false,"mcp":[],"sourcebooks":["b"]})");
  // A sourcebook needs no folder, so it enables tools even when the argument is false.
  EXPECT_TRUE(with_books.enabled(false));

  // Members are given by position, so the order of the fields in ToolPreferences matters here:
  // five flags, the two lists, then media and subagents.
  ToolPreferences everything{true, true, true, true, true, {"m1", "m2"}, {"b"}, true, true};
  expect_json_forms(everything, R"({"reads":true,"edits":true,"commands":true,"web_search":true,)"
                                R"("code_search":true,"mcp":["m1","m2"],"sourcebooks":["b"],"media":true,)"
                                R"("subagents":true})");

  expect_read_error<ToolPreferences>(R"({"reads":null})", "invalid type: null, expected a boolean");
  expect_read_error<ToolPreferences>(R"({"mcp":null})", "invalid type: null, expected a sequence");
  expect_read_error<ToolPreferences>(R"({"media":1})", "invalid type: integer `1`, expected a boolean");
  // A struct can also be read from an array of its members in order. The outer array stands for
  // the struct and the inner one lands on reads, hence the complaint about a boolean and not about
  // the struct.
  expect_read_error<ToolPreferences>("[[]]", "invalid type: sequence, expected a boolean");
  expect_read_error<ToolPreferences>("3", "invalid type: integer `3`, expected struct ToolPreferences");
}

TEST(AttemptJsonTest, AlwaysWritesItsEightMembers) {
  expect_attempt_forms(sample_attempt(), attempt_text("Queued", "null", kDefaultTools, "null"));

  Attempt failed = sample_attempt();
  failed.phase = Phase::AwaitingApproval;
  // The largest unsigned 64-bit value, 2^64 - 1. A double cannot hold it exactly, so a detour
  // through floating point would show up as a changed digit.
  failed.usage = {18446744073709551615ULL, 7};
  failed.error = "Generation was interrupted. Nothing has been retried.";
  failed.folder = std::filesystem::path("/home/u/work");
  std::string golden = attempt_text("AwaitingApproval", R"("Generation was interrupted. Nothing has been retried.")",
                                    kDefaultTools, R"("/home/u/work")");
  // The counts 9 and 10 are the lengths of the searched texts, quotes and colon included, so each
  // replacement swaps the whole member and leaves the comma after it alone.
  golden.replace(golden.find(R"("input":0)"), 9, R"("input":18446744073709551615)");
  golden.replace(golden.find(R"("output":0)"), 10, R"("output":7)");
  expect_attempt_forms(failed, golden);
}

TEST(AttemptJsonTest, ReadsTheLenientForms) {
  // Tools and folder are missing and note is unknown. The first two take their defaults and the
  // last is ignored, so the record equals the sample and writes back with the full set of members,
  // without note.
  const std::string without_tools =
      R"({"id":"msg_01arz3ndektsv4rrffq69g5fav","model":"gpt-x","phase":"Queued",)"
      R"("binding":{"provider":"openai-compatible","account_ref":"connection_prj_1"},"usage":{"input":0,"output":0},)"
      R"("error":null,"note":"gone"})";
  const auto read = json::read_text<Attempt>(without_tools);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, sample_attempt());
  EXPECT_EQ(json::try_write_text(*read).value(), attempt_text("Queued", "null", kDefaultTools, "null"));

  // An empty tools object is as good as a missing one, while a null is refused in the error cases
  // below.
  const auto running = json::read_text<Attempt>(attempt_text("Running", "null", "{}", "null"));
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->phase, Phase::Running);
}

TEST(AttemptJsonTest, ReadErrors) {
  const std::string phases = "`Queued`, `Running`, `AwaitingApproval`, `Stopped`, `Completed`, `Failed`, `Interrupted`";
  // Each row expects one message even where several things are wrong. With id and model both
  // missing, id is the one reported. An integer of 2^64 no longer fits 64 bits and is described as
  // floating point, though its digits are kept in the message. Tools may be left out but not set
  // to null.
  const struct {
    std::string_view name;
    std::string text;
    std::string error;
  } cases[] = {
      {"tools null", attempt_text("Queued", "null", "null", "null"),
       "invalid type: null, expected struct ToolPreferences"},
      {"lower-case phase", attempt_text("running", "null", "{}", "null"),
       "unknown variant `running`, expected one of " + phases},
      {"phase with an underscore", attempt_text("Awaiting_Approval", "null", "{}", "null"),
       "unknown variant `Awaiting_Approval`, expected one of " + phases},
      {"no usage", R"({"id":"a","model":"m","phase":"Queued","binding":{"provider":"p","account_ref":"r"}})",
       "missing field `usage`"},
      {"no id and no model", R"({"phase":"Queued"})", "missing field `id`"},
      {"negative usage", R"({"id":"a","model":"m","phase":"Queued","binding":{"provider":"p","account_ref":"r"},)"
                         R"("usage":{"input":-1,"output":0}})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional usage", R"({"id":"a","model":"m","phase":"Queued","binding":{"provider":"p","account_ref":"r"},)"
                           R"("usage":{"input":1.5,"output":0}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"usage beyond 64 bits", R"({"id":"a","model":"m","phase":"Queued","binding":{"provider":"p","account_ref":"r"},)"
                               R"("usage":{"input":18446744073709551616,"output":0}})",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"binding without its account", R"({"id":"a","model":"m","phase":"Queued","binding":{"provider":"p"}})",
       "missing field `account_ref`"},
      {"binding not an object", R"({"id":"a","model":"m","phase":"Queued","binding":"p"})",
       "invalid type: string \"p\", expected struct Binding"},
      {"usage not an object", R"({"id":"a","model":"m","phase":"Queued","binding":{"provider":"p","account_ref":"r"},)"
                              R"("usage":true})",
       "invalid type: boolean `true`, expected struct Usage"},
      {"folder not a string", attempt_text("Queued", "null", "{}", "7"), "invalid type: integer `7`, expected a string"},
      {"not an object", "null", "invalid type: null, expected struct Attempt"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure, since the assertions inside the helper would otherwise point
    // at the same lines for each case.
    SCOPED_TRACE(c.name);
    expect_read_error<Attempt>(c.text, c.error);
  }
}

TEST(AttemptJsonTest, FolderThatIsNotUtf8IsNotWritten) {
  Attempt attempt = sample_attempt();
  // The bytes FF and FE never occur in UTF-8, so this path has no JSON string form. POSIX paths
  // are plain bytes and can hold them.
  attempt.folder = std::filesystem::path(std::string("/w/\xff\xfe"));
  // Filled beforehand to show that a failed write leaves the caller's text untouched, with no
  // half-written object appended.
  std::string out = "kept";
  const auto written = json::try_write_text(out, attempt);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
  const auto value = json::try_write_value(attempt);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "path contains invalid UTF-8 characters");

  // The failure must also come through when the attempt is nested in a larger record; the default
  // scope plays no part in it.
  CapturedAttempt captured;
  captured.attempt = attempt;
  EXPECT_FALSE(json::try_write_text(captured).has_value());
}

TEST(AttemptJsonTest, IndentedDocumentMatchesTheStoredForm) {
  Attempt attempt = sample_attempt();
  attempt.phase = Phase::Failed;
  attempt.error = "rate limited";
  // Values away from the defaults make the stored document cover a filled error, usage, server
  // list and folder, as well as media, which is left out when false.
  attempt.usage = {12, 3};
  attempt.tools.mcp = {"prj_01"};
  attempt.tools.media = true;
  attempt.folder = std::filesystem::path("/home/u/project");
  // The fixture is compared as a whole text, so its indentation, member order and any final
  // newline must equal the writer's output exactly.
  std::ifstream file(std::string(OV_FIXTURES_DIR) + "/vovi_attempt.json");
  ASSERT_TRUE(file.good());
  std::stringstream golden;
  golden << file.rdbuf();
  const auto text = json::try_write_text(attempt, {.layout = json::Layout::kIndented});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, golden.str());
  EXPECT_EQ(json::read_text<Attempt>(golden.str()), attempt);
}

// Attempts compare folders by path component, so a trailing or doubled separator in the stored
// text does not make two attempts differ.
TEST(AttemptJsonTest, EqualFoldersReadFromDifferentTexts) {
  const auto plain = json::read_text<Attempt>(attempt_text("Queued", "null", "{}", R"("/w/x")"));
  const auto trailing = json::read_text<Attempt>(attempt_text("Queued", "null", "{}", R"("/w/x/")"));
  const auto doubled = json::read_text<Attempt>(attempt_text("Queued", "null", "{}", R"("/w//x")"));
  ASSERT_TRUE(plain && trailing && doubled);
  EXPECT_EQ(*plain, *trailing);
  EXPECT_EQ(*plain, *doubled);
}

AttemptScope sample_scope() {
  AttemptScope scope;
  scope.memory_id = "prj_m";
  scope.conversation_id = "conv_1";
  scope.request_id = "msg_r";
  scope.user_message_id = "msg_u";
  scope.assistant_message_id = "msg_a";
  // The third and fourth members stay empty and do not appear in kScopeText, where input has only
  // its two ids.
  scope.input = {"msg_t", "msg_t", std::nullopt, {}};
  // A prefix and 64 hexadecimal digits, the shape that validate_scope accepts.
  scope.input_fingerprint = "blake3:" + std::string(64, '0');
  scope.heads = {"a", "b"};
  scope.authority = {"openai-compatible", "gpt-x", "route", "api_key", "key-1"};
  return scope;
}

// The compact text of sample_scope(), with members in written order. The tests below edit copies
// of it by searching for exact fragments, so a changed member here must be changed in those
// searches too.
const std::string kScopeText =
    R"({"memory_id":"prj_m","conversation_id":"conv_1","request_id":"msg_r","user_message_id":"msg_u",)"
    R"("assistant_message_id":"msg_a","input":{"input_id":"msg_t","turn_id":"msg_t"},"input_fingerprint":"blake3:)" +
    std::string(64, '0') +
    R"(","heads":["a","b"],"authority":{"provider":"openai-compatible","model":"gpt-x","route":"route",)"
    R"("credential_source":"api_key","credential_identity":"key-1"}})";

TEST(CapturedAttemptJsonTest, WritesAndReadsBothRecords) {
  expect_json_forms(sample_scope(), kScopeText);
  const CapturedAttempt captured{sample_attempt(), sample_scope()};
  const std::string golden =
      R"({"attempt":)" + attempt_text("Queued", "null", kDefaultTools, "null") + R"(,"scope":)" + kScopeText + "}";
  EXPECT_EQ(json::try_write_text(captured).value(), golden);
  EXPECT_EQ(json::to_text(json::try_write_value(captured).value()), golden);
  EXPECT_EQ(json::read_text<CapturedAttempt>(golden), captured);
  // Reading never checks the scope: one that fails the check still reads.
  std::string blank_route = golden;
  // The searched member is 15 characters long. A route of one space is still a string and reads
  // well, but it is blank and fails validation.
  blank_route.replace(blank_route.find(R"("route":"route")"), 15, R"("route":" ")");
  const auto unchecked = json::read_text<CapturedAttempt>(blank_route);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_FALSE(unchecked->validate_scope().has_value());

  std::string noted = kScopeText;
  // Position 1 is just after the opening brace, so the new member with its trailing comma keeps
  // the text valid JSON. Writing the record back shows that the unknown member was not kept.
  noted.insert(1, R"("note":"x",)");
  const auto read = json::read_text<AttemptScope>(noted);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::write_text(*read), kScopeText);
}

TEST(CapturedAttemptJsonTest, ReadErrors) {
  std::string without_heads = kScopeText;
  // The comma after the list is erased with it; otherwise the text would fail as malformed JSON
  // before the missing field could be noticed.
  without_heads.erase(without_heads.find(R"("heads":["a","b"],)"), std::string_view(R"("heads":["a","b"],)").size());
  expect_read_error<AttemptScope>(without_heads, "missing field `heads`");
  // An empty array counts as the positional form with none of its nine members, so the error is
  // about length and not about type.
  expect_read_error<AttemptScope>("[]", "invalid length 0, expected struct AttemptScope with 9 elements");
  expect_read_error<AttemptScope>("\"s\"", "invalid type: string \"s\", expected struct AttemptScope");
  expect_read_error<CapturedAttempt>(R"({"scope":)" + kScopeText + "}", "missing field `attempt`");
  expect_read_error<CapturedAttempt>("1", "invalid type: integer `1`, expected struct CapturedAttempt");
  // This text has three faults: no attempt, a repeated scope and a second scope of the wrong type.
  // The repeat is reported first, before the second value is looked at as a scope.
  expect_text_read_error<CapturedAttempt>(R"({"scope":)" + kScopeText + R"(,"scope":2})", "duplicate field `scope`");
}

}  // namespace
}  // namespace brenvik_message::attempt_record
