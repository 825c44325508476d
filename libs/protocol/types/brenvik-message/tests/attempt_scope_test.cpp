/*
 * Exercises the rules that attempt records keep apart from their JSON form: which texts count as
 * an identity, what makes a captured scope valid, when two folders are the same, when tools are
 * enabled and which phases are live. Most tests walk a table of named rows. The scope test starts
 * each row from one valid record and breaks a single thing, or two things at once to show which
 * check comes first.
 */
#include "brenvik_message/attempt_record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace brenvik_message::attempt_record {
namespace {

TEST(IdentityRuleTest, AcceptsOneTo256BytesWithoutControlOrWhiteSpace) {
  // The limit counts bytes, not characters: 100 euro signs of three bytes each make 300 bytes,
  // over 256, and are refused.
  std::string three_byte_100;
  for (int i = 0; i < 100; ++i) three_byte_100 += "\u20ac";
  // The refused characters come from the control and White_Space classes, including the edges of
  // their ranges. U+200B and U+FEFF look like spacing but belong to neither class, so they are
  // accepted. The U+0000 row passes its length of 3, because building from the literal alone would
  // stop at the zero byte and test just "a".
  const struct {
    std::string_view name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"256 ASCII bytes", std::string(256, 'a'), true},
      {"257 ASCII bytes", std::string(257, 'a'), false},
      {"empty", "", false},
      {"100 three-byte characters", three_byte_100, false},
      {"punctuation and letters", "msg_01:ab/é-日本", true},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"U+00A0", "a\u00a0b", false},
      {"U+2028", "a\u2028", false},
      {"U+3000", "\u3000a", false},
      {"U+1680", "a\u1680", false},
      {"U+205F", "a\u205f", false},
      {"U+007F", "a\x7f", false},
      {"U+0085", "a\u0085", false},
      {"U+009F", "a\u009f", false},
      {"U+0000", std::string("a\0b", 3), false},
      {"U+200B", "a\u200bb", true},
      {"U+FEFF", "\ufeffa", true},
      {"U+00A1 after the controls", "a\u00a1", true},
      {"invalid UTF-8", "a\xff", false},
      {"a truncated sequence", "a\xe2\x82", false},
      {"an encoded surrogate", "a\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity(c.text), c.accepted);
  }
}

// Has to pass validation as it stands, since a row that expects an error proves something only if
// its own change caused it. The user and assistant ids differ, the heads are distinct and the
// authority names the same model as the attempt, all of which validation demands.
CapturedAttempt valid_captured() {
  CapturedAttempt captured;
  captured.attempt.id = "msg_attempt";
  captured.attempt.model = "m";
  captured.attempt.binding = {"openai-compatible", "connection_1"};
  captured.scope.memory_id = "prj_memory";
  captured.scope.conversation_id = "conv_1";
  captured.scope.request_id = "msg_request";
  captured.scope.user_message_id = "msg_user";
  captured.scope.assistant_message_id = "msg_assistant";
  captured.scope.input.input_id = "msg_turn";
  captured.scope.input.turn_id = "msg_turn";
  captured.scope.input_fingerprint = "blake3:" + std::string(64, 'a');
  captured.scope.heads = {"u1", "u2"};
  captured.scope.authority = {"openai-compatible", "m", "route", "source", "identity"};
  return captured;
}

TEST(ValidateScopeTest, ChecksInOrderAndReportsTheFirstGroup) {
  // The three messages in the order the groups are checked: identities, then the input revision,
  // then authority. Only the first failing group is reported.
  const std::string identities = "Captured attempt has invalid identities";
  const std::string revision = "Captured attempt has invalid input revision references";
  const std::string authority = "Captured attempt has incomplete or conflicting authority";
  // 128 heads is the most allowed. The names are numbered because repeated heads are refused as
  // well, which would hide the effect of the count.
  std::vector<std::string> heads_128;
  for (int i = 0; i < 128; ++i) heads_128.push_back("u" + std::to_string(i));
  std::vector<std::string> heads_129 = heads_128;
  heads_129.push_back("u128");

  // A row without an error expects validation to succeed. The last row does so on purpose: the
  // authority's provider may differ from the binding's, whereas its model must equal the attempt's
  // exactly, so "m " against "m" is a conflict.
  const struct {
    std::string_view name;
    std::function<void(CapturedAttempt&)> change;
    std::optional<std::string> error;
  } cases[] = {
      {"valid", [](CapturedAttempt&) {}, std::nullopt},
      {"empty attempt id", [](CapturedAttempt& c) { c.attempt.id.clear(); }, identities},
      {"memory id with a space", [](CapturedAttempt& c) { c.scope.memory_id = "a b"; }, identities},
      {"empty turn id", [](CapturedAttempt& c) { c.scope.input.turn_id.clear(); }, identities},
      {"user and assistant ids equal",
       [](CapturedAttempt& c) { c.scope.assistant_message_id = c.scope.user_message_id; }, identities},
      {"identities and heads both wrong",
       [](CapturedAttempt& c) {
         // Breaks the identity and revision groups together; the identity message must win.
         c.scope.request_id.clear();
         c.scope.heads.clear();
       },
       identities},
      {"fingerprint with an upper-case digit",
       [](CapturedAttempt& c) { c.scope.input_fingerprint = "blake3:A" + std::string(63, 'a'); }, revision},
      {"fingerprint of 63 digits", [](CapturedAttempt& c) { c.scope.input_fingerprint.pop_back(); }, revision},
      {"fingerprint of 65 digits", [](CapturedAttempt& c) { c.scope.input_fingerprint += "a"; }, revision},
      {"upper-case prefix",
       [](CapturedAttempt& c) { c.scope.input_fingerprint = "BLAKE3:" + std::string(64, 'a'); }, revision},
      {"sha256 prefix", [](CapturedAttempt& c) { c.scope.input_fingerprint = "sha256:" + std::string(64, 'a'); },
       revision},
      {"fingerprint with a trailing space",
       [](CapturedAttempt& c) { c.scope.input_fingerprint = "blake3:" + std::string(63, 'a') + " "; }, revision},
      {"every hexadecimal digit",
       [](CapturedAttempt& c) {
         // The sixteen digits repeated four times give the required 64, so each lower-case digit
         // is shown to be accepted.
         c.scope.input_fingerprint = "blake3:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
       },
       std::nullopt},
      {"zero heads", [](CapturedAttempt& c) { c.scope.heads.clear(); }, revision},
      {"128 heads", [heads_128](CapturedAttempt& c) { c.scope.heads = heads_128; }, std::nullopt},
      {"129 heads", [heads_129](CapturedAttempt& c) { c.scope.heads = heads_129; }, revision},
      {"two equal heads", [](CapturedAttempt& c) { c.scope.heads = {"u1", "u1"}; }, revision},
      {"head with a space", [](CapturedAttempt& c) { c.scope.heads = {"u 1"}; }, revision},
      {"revision and authority both wrong",
       [](CapturedAttempt& c) {
         // Breaks the revision and authority groups together; the revision message must win.
         c.scope.heads.clear();
         c.scope.authority.route.reset();
       },
       revision},
      {"blank attempt model",
       [](CapturedAttempt& c) {
         // Both models are blanked alike so that they still match, which leaves blankness as the
         // only reason to refuse.
         c.attempt.model = " ";
         c.scope.authority.model = " ";
       },
       authority},
      {"authority model with a trailing space", [](CapturedAttempt& c) { c.scope.authority.model = "m "; },
       authority},
      {"blank binding provider", [](CapturedAttempt& c) { c.attempt.binding.provider = "\u3000"; }, authority},
      {"blank account reference", [](CapturedAttempt& c) { c.attempt.binding.account_ref = "  "; }, authority},
      {"blank authority provider", [](CapturedAttempt& c) { c.scope.authority.provider.clear(); }, authority},
      {"no route", [](CapturedAttempt& c) { c.scope.authority.route.reset(); }, authority},
      {"no credential source", [](CapturedAttempt& c) { c.scope.authority.credential_source.reset(); }, authority},
      {"credential identity of spaces", [](CapturedAttempt& c) { c.scope.authority.credential_identity = "   "; },
       authority},
      {"authority provider differs from the binding",
       [](CapturedAttempt& c) { c.scope.authority.provider = "elsewhere"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row keeps one row's change from leaking into the next.
    CapturedAttempt captured = valid_captured();
    c.change(captured);
    const auto result = captured.validate_scope();
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    }
  }
}

TEST(AttemptTest, FoldersCompareComponentByComponent) {
  // Repeated and trailing separators are ignored, but nothing is normalised: the dot in "/w/./x"
  // is a component of its own, and a relative path never equals an absolute one. The equality of
  // std::filesystem::path is stricter, as it sees an extra empty component at the end of "/w/x/",
  // so it cannot stand in for same_folder.
  const struct {
    std::string_view a;
    std::string_view b;
    bool same;
  } cases[] = {
      {"/w/x", "/w/x/", true},  {"/w/x", "/w//x", true}, {"/w/x/", "/w//x", true}, {"/w/x", "/w/y", false},
      {"/w/x", "w/x", false},   {"/w/./x", "/w/x", false}, {"/", "//", true},      {"/w/x", "/w/x/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(same_folder(std::filesystem::path(c.a), std::filesystem::path(c.b)), c.same);
    Attempt left;
    left.folder = std::filesystem::path(c.a);
    Attempt right;
    right.folder = std::filesystem::path(c.b);
    // Equality of whole attempts has to give the same answer as same_folder, so both are checked
    // on each pair.
    EXPECT_EQ(left == right, c.same);
  }
  // A missing folder is not equal to a present one.
  Attempt with_folder;
  with_folder.folder = "/w";
  EXPECT_NE(with_folder, Attempt{});
}

TEST(ToolPreferencesTest, EnabledFollowsTheFamilies) {
  // Reads is on by default and would enable tools whenever there is a folder, so it is cleared
  // before the one family under test is set.
  const auto only = [](auto set) {
    ToolPreferences tools;
    tools.reads = false;
    set(tools);
    return tools;
  };
  // Reads, edits and commands count only when there is a folder to work in; search, servers,
  // sourcebooks and media count either way. Subagents alone enable nothing, even with a folder.
  const struct {
    std::string_view name;
    ToolPreferences tools;
    bool with_folder;
    bool without_folder;
  } cases[] = {
      {"default (reads)", ToolPreferences{}, true, false},
      {"nothing", only([](ToolPreferences&) {}), false, false},
      {"edits", only([](ToolPreferences& t) { t.edits = true; }), true, false},
      {"commands", only([](ToolPreferences& t) { t.commands = true; }), true, false},
      {"web search", only([](ToolPreferences& t) { t.web_search = true; }), true, true},
      {"code search", only([](ToolPreferences& t) { t.code_search = true; }), true, true},
      {"an MCP server", only([](ToolPreferences& t) { t.mcp = {"prj_1"}; }), true, true},
      {"a sourcebook", only([](ToolPreferences& t) { t.sourcebooks = {"b"}; }), true, true},
      {"media", only([](ToolPreferences& t) { t.media = true; }), true, true},
      {"subagents", only([](ToolPreferences& t) { t.subagents = true; }), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tools.enabled(true), c.with_folder);
    EXPECT_EQ(c.tools.enabled(false), c.without_folder);
  }
}

// Covers each of the seven phases that the JSON reader accepts, so moving one between live and
// ended fails here.
TEST(PhaseTest, FirstThreePhasesAreLive) {
  EXPECT_TRUE(is_live(Phase::Queued));
  EXPECT_TRUE(is_live(Phase::Running));
  EXPECT_TRUE(is_live(Phase::AwaitingApproval));
  EXPECT_FALSE(is_live(Phase::Stopped));
  EXPECT_FALSE(is_live(Phase::Completed));
  EXPECT_FALSE(is_live(Phase::Failed));
  EXPECT_FALSE(is_live(Phase::Interrupted));
}

}  // namespace
}  // namespace brenvik_message::attempt_record
