/*
 * Checks how freshly converted message records take over the identities of records already stored
 * or shown. The first tests cover ownership checks and rewriting a part's three ids; the next ones
 * `preserve_identities`, which compares both lists from the front and stops carrying over at the
 * first difference. LiveAssistantTest then continues an answer that is still being shown under its
 * existing id. KeptRecordsTest treats `records_keeping_stored` as a shortcut: its result must
 * equal converting and preserving, and it must give nothing where it cannot promise that. Tests
 * either build records by hand with fixed ids or convert messages through the shared `kContext`,
 * whose ids are new on each conversion.
 */
#include "brenvik_conversation/session/snapshot.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "brenvik_conversation/message_convert.hpp"
#include "records.hpp"

namespace brenvik_conversation::session::snapshot {
namespace {

namespace json = platform::json;
namespace conversation = brenvik_message::conversation;
namespace sr = brenvik_message::session_record;
using conversation::ContentPart;
using conversation::Role;
using namespace conversation_test;
using ::testing::ElementsAre;

// Its session is "ses_1", the same one most hand-built records name, so a part moved to another
// session stands out as foreign.
const message_convert::ConversionContext kContext =
    message_convert::ConversionContext::create("ses_1", "gpt", "openai", "/w", "/w");

// A message of one text and no provenance, the plainest input the conversion gets here; cases that
// need tools, several texts or provenance build or extend their own.
conversation::Message said(Role role, std::string body) {
  return conversation::Message{role, {ContentPart{ContentPart::Text{std::move(body)}}}, std::nullopt};
}

// Keeps list order, so a comparison with ElementsAre checks places as well as identifiers.
std::vector<std::string> ids(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.message.id());
  return out;
}

// The bad owner sits in a different place in each failing case: in the second part, so checking
// only the first would not do; in a part's session; and in a message that has no parts at all.
TEST(SnapshotTest, OwnershipOfEveryMessageAndPart) {
  // An empty list has nothing that could belong elsewhere and is accepted.
  EXPECT_TRUE(validate_ownership("ses_1", {}).has_value());
  const struct {
    std::string_view name;
    Messages messages;
    bool valid;
  } cases[] = {
      {"without parts", {{user("m1", "ses_1", 1), {}}}, true},
      {"sound", {{user("m1", "ses_1", 1), {text("p1", "ses_1", "m1", "a"), text("p2", "ses_1", "m1", "b")}}}, true},
      {"second part of another message",
       {{user("m1", "ses_1", 1), {text("p1", "ses_1", "m1", "a"), text("p2", "ses_1", "m2", "b")}}},
       false},
      {"part of another session", {{user("m1", "ses_1", 1), {text("p1", "ses_2", "m1", "a")}}}, false},
      {"message of another session", {{assistant("m1", "ses_2", "", 1), {}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_ownership("ses_1", c.messages);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      // The three failing cases share one text, so the message does not tell which record was at
      // fault.
      EXPECT_EQ(checked.error().message(), "storage error: Invalid key: Conversation message ownership mismatch");
    }
  }
}

TEST(SnapshotTest, PartIdentityChangesOnlyTheThreeIdentifiersInTheirPlaces) {
  const std::string stored =
      R"({"type":"tool","id":"prt_old","session_id":"ses_old","message_id":"msg_old","call_id":"c1","tool":"sh",)"
      R"("state":{"status":"completed","input":{"cmd":"ls"},"output":"a","title":"sh","metadata":{"exit":0},)"
      R"("time":{"start":1,"end":2}},"lifecycle":{"phase":"completed","tool_name":"sh","input_bytes_received":0,)"
      R"("input_complete":true,"output":"a","output_bytes_received":1,"terminal_status":"success"},)"
      R"("metadata":{"k":"v"},"order":3})";
  auto part = json::read_text<MessagePart>(stored);
  ASSERT_TRUE(part.has_value()) << part.error().message();
  // The arguments go part id, message id, session id, while the JSON has the session before the
  // message. Swapping two of them compiles, and only the comparison below would show it.
  auto rewritten = part_identity(*part, "prt_new", "msg_new", "ses_new");
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();

  // Taken from the part as written, not from `stored`, so that any difference between the stored
  // text and the writer's form does not count against the rewrite.
  std::string expected = json::write_text(*part);
  for (auto [from, to] : {std::pair{"prt_old", "prt_new"}, {"msg_old", "msg_new"}, {"ses_old", "ses_new"}}) {
    // Replaces the first match only, which is enough as each old identifier occurs once. Were one
    // missing from the text, `find` would give npos and `replace` would throw std::out_of_range.
    expected.replace(expected.find(from), std::string_view(from).size(), to);
  }
  EXPECT_EQ(json::write_text(*rewritten), expected);
  EXPECT_EQ(part->id(), "prt_old") << "the given part is left alone";
}

TEST(SnapshotTest, IdentityRewriteOfSomethingThatIsNotAPart) {
  // Two different failures: an array has no members to set identifiers on and is a storage error,
  // while an object of an unknown type fails as a part and is reported with kind Json.
  auto not_object = detail::rewrite_identity(json::Value(json::Array{}), "p", "m", "s");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().message(), "storage error: Invalid key: Message part is not an object");
  auto unreadable = detail::rewrite_identity(*json::parse(R"({"type":"nothing"})"), "p", "m", "s");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), CoreError::Kind::Json);
}

TEST(SnapshotTest, PreservesStoredIdentitiesUpToTheFirstDifference) {
  // Positions 0 and 1 agree on both sides. At position 2 a stored user message meets a fresh
  // answer, so carrying over ends there and the last three fresh records keep their own
  // identifiers.
  const Messages stored = message_convert::canonical_records(
      {said(Role::User, "q1"), said(Role::Assistant, "a1"), said(Role::User, "something else")}, kContext);
  Messages fresh = message_convert::canonical_records(
      {said(Role::User, "q1"), said(Role::Assistant, "a1"), said(Role::Assistant, "a1, continued"),
       said(Role::User, "q2"), said(Role::Assistant, "a2")},
      kContext);
  // Noted before the call, as these are the identifiers the later records must still have
  // afterwards.
  const std::vector<std::string> fresh_ids = ids(fresh);

  auto preserved = preserve_identities(fresh, stored);
  ASSERT_TRUE(preserved.has_value()) << preserved.error().message();
  ASSERT_EQ(preserved->size(), 5u);
  EXPECT_EQ((*preserved)[0].message, stored[0].message) << "the whole stored record, times included";
  EXPECT_EQ((*preserved)[1].message, stored[1].message);
  EXPECT_EQ((*preserved)[0].parts[0].id(), stored[0].parts[0].id());
  EXPECT_EQ((*preserved)[1].parts[0].id(), stored[1].parts[0].id());
  // The part must follow its message: a stored part id under the fresh message id would break the
  // ownership that `validate_ownership` checks.
  EXPECT_EQ((*preserved)[1].parts[0].message_id(), stored[1].message.id());
  const std::vector<std::string> now = ids(*preserved);
  EXPECT_THAT(std::vector<std::string>(now.begin() + 2, now.end()),
              ElementsAre(fresh_ids[2], fresh_ids[3], fresh_ids[4]));
  // The continuation answered the new identifier of message 2, now the stored one.
  EXPECT_EQ((*preserved)[2].message.assistant()->parent_id, stored[1].message.id());
  // Message 3 was not carried over, so its identifier was never renamed and the answer to it keeps
  // the parent it had.
  EXPECT_EQ((*preserved)[4].message.assistant()->parent_id, fresh_ids[3]);
}

// Two carried-over records that came with one new identifier: a later answer
// to it answers the second, as the rename met last says.
TEST(SnapshotTest, AnIdentifierCarriedOverTwiceNamesTheLaterRecord) {
  // Position 0 renames msg_dup to msg_s1 and position 1 renames it to msg_s2. The answer msg_f3,
  // whose parent is msg_dup, therefore ends up under msg_s2.
  const Messages stored = {{user("msg_s1", "ses_1", 1), {text("prt_s1", "ses_1", "msg_s1", "q")}},
                           {assistant("msg_s2", "ses_1", "msg_s1", 1), {text("prt_s2", "ses_1", "msg_s2", "a")}}};
  const Messages fresh = {{user("msg_dup", "ses_1", 2), {text("prt_f1", "ses_1", "msg_dup", "q")}},
                          {assistant("msg_dup", "ses_1", "", 2), {text("prt_f2", "ses_1", "msg_dup", "a")}},
                          {assistant("msg_f3", "ses_1", "msg_dup", 2), {text("prt_f3", "ses_1", "msg_f3", "b")}},
                          {assistant("msg_f4", "ses_1", "msg_other", 2), {text("prt_f4", "ses_1", "msg_f4", "c")}}};
  auto preserved = preserve_identities(fresh, stored);
  ASSERT_TRUE(preserved.has_value()) << preserved.error().message();
  EXPECT_THAT(ids(*preserved), ElementsAre("msg_s1", "msg_s2", "msg_f3", "msg_f4"));
  // The fresh record had an empty parent. The stored one replaces it whole, and its parent is not
  // put through the renames.
  EXPECT_EQ((*preserved)[1].message.assistant()->parent_id, "msg_s1") << "the stored record as it was";
  EXPECT_EQ((*preserved)[2].message.assistant()->parent_id, "msg_s2");
  // msg_other was never renamed, so a parent unknown to the list passes through unchanged.
  EXPECT_EQ((*preserved)[3].message.assistant()->parent_id, "msg_other");
}

TEST(SnapshotTest, FirstPositionDifferingCarriesNothingOver) {
  // The answers at position 1 are equal, yet that must not count once position 0 differs: an
  // answer is only the same one if all that came before it is the same. The result then equals the
  // fresh list in full, parents included.
  const Messages stored =
      message_convert::canonical_records({said(Role::User, "q0"), said(Role::Assistant, "same")}, kContext);
  const Messages fresh =
      message_convert::canonical_records({said(Role::User, "q1"), said(Role::Assistant, "same")}, kContext);
  auto preserved = preserve_identities(fresh, stored);
  ASSERT_TRUE(preserved.has_value());
  EXPECT_EQ(*preserved, fresh);
}

TEST(SnapshotTest, UserWithoutTurnMatchesOnItsContent) {
  // Only the stored side has a turn. A fresh user message without one cannot be compared by
  // provenance, so equal text is enough to match.
  const Messages stored = {{user("msg_stored", "ses_1", 1, "msg_turn"), {text("prt_s", "ses_1", "msg_stored", "hi")}}};
  const Messages fresh = {{user("msg_fresh", "ses_1", 2), {text("prt_f", "ses_1", "msg_fresh", "hi")}}};
  auto preserved = preserve_identities(fresh, stored);
  ASSERT_TRUE(preserved.has_value());
  EXPECT_EQ((*preserved)[0].message.id(), "msg_stored");
  EXPECT_EQ((*preserved)[0].parts[0].id(), "prt_s");

  // With a turn on the new side the provenances count, and differ.
  const Messages with_turn = {{user("msg_fresh", "ses_1", 2, "msg_turn"), {text("prt_f", "ses_1", "msg_fresh", "hi")}}};
  // The turn is msg_turn on both sides here, so an equal turn alone does not make the two messages
  // the same.
  EXPECT_EQ((*preserve_identities(with_turn, stored))[0].message.id(), "msg_fresh");
}

TEST(SnapshotTest, PartsMatchByPositionAndKind) {
  // The stored answer has a step start before its text and the fresh one has the text alone. The
  // messages still match, because a step start adds nothing to the provider message.
  const Messages stored = {{assistant("msg_s", "ses_1", "", 1),
                            {sr::StepStartPart{"prt_step", "ses_1", "msg_s"}, text("prt_s", "ses_1", "msg_s", "x")}}};
  const Messages fresh = {{assistant("msg_f", "ses_1", "", 2), {text("prt_f", "ses_1", "msg_f", "x")}}};
  auto preserved = preserve_identities(fresh, stored);
  ASSERT_TRUE(preserved.has_value());
  EXPECT_EQ((*preserved)[0].message.id(), "msg_s");
  EXPECT_EQ((*preserved)[0].parts[0].id(), "prt_f") << "part 0 is a text, the stored part 0 a step start";
  // The message id is updated even on a part that found no stored counterpart and keeps its own
  // id.
  EXPECT_EQ((*preserved)[0].parts[0].message_id(), "msg_s");
}

// Identities are carried over exactly when the records' first provider
// messages, as `session_to_provider` builds them, are equal (the provenance
// left out for a user message without a turn).
TEST(SnapshotTest, RecordsMatchAsTheirProviderMessagesCompare) {
  // The input goes in twice, parsed and as raw text, so it has to be valid JSON: the parse result
  // is dereferenced unchecked.
  const auto tool = [](std::string id, std::string message, std::string call, std::string input) {
    auto part = sr::ToolPart::create("ses_1", std::move(message), std::move(call), "sh", *json::parse(input), input);
    part.id = std::move(id);
    return sr::MessagePart(std::move(part));
  };
  const auto image = [](std::string id, std::string message, std::string url) {
    sr::FilePart part;
    part.id = std::move(id);
    part.session_id = "ses_1";
    part.message_id = std::move(message);
    part.mime = "image/png";
    part.url = std::move(url);
    return sr::MessagePart(std::move(part));
  };
  // Works on text parts only, as the result of `get_if` is used without a check. The value is
  // pasted into the JSON as it is and must need no escaping.
  const auto with_metadata = [](sr::MessagePart part, std::string value) {
    part.get_if<sr::TextPart>()->metadata = *json::parse(R"({"k":")" + value + R"("})");
    return part;
  };
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // Fresh answers are msg_f made at 2 and kept ones msg_k made at 1, so ids and times differ in
  // each pair of answers and only the content can make them match.
  const auto answer = [](std::vector<sr::MessagePart> parts) {
    return MessageWithParts{assistant("msg_f", "ses_1", "", 2), std::move(parts)};
  };
  const auto kept_answer = [](std::vector<sr::MessagePart> parts) {
    return MessageWithParts{assistant("msg_k", "ses_1", "", 1), std::move(parts)};
  };
  // The table holds no expected results. Each is worked out in the loop from the provider
  // messages, so a new case needs only its two records.
  const struct {
    std::string_view name;
    MessageWithParts fresh;
    MessageWithParts kept;
  } cases[] = {
      {"same text", answer({text("f", "ses_1", "msg_f", "a")}), kept_answer({text("k", "ses_1", "msg_k", "a")})},
      {"other text", answer({text("f", "ses_1", "msg_f", "a")}), kept_answer({text("k", "ses_1", "msg_k", "b")})},
      {"text against reasoning", answer({text("f", "ses_1", "msg_f", "a")}),
       kept_answer({reasoning("k", "ses_1", "msg_k", "a")})},
      {"a step start gives nothing", answer({text("f", "ses_1", "msg_f", "a")}),
       kept_answer({sr::StepStartPart{"s", "ses_1", "msg_k"}, text("k", "ses_1", "msg_k", "a")})},
      {"one text more", answer({text("f", "ses_1", "msg_f", "a")}),
       kept_answer({text("k", "ses_1", "msg_k", "a"), text("k2", "ses_1", "msg_k", "")})},
      {"same call", answer({tool("f", "msg_f", "c1", R"({"cmd":"ls"})")}),
       kept_answer({tool("k", "msg_k", "c1", R"({"cmd":"ls"})")})},
      {"other input", answer({tool("f", "msg_f", "c1", R"({"cmd":"ls"})")}),
       kept_answer({tool("k", "msg_k", "c1", R"({"cmd":"pwd"})")})},
      {"other call", answer({tool("f", "msg_f", "c1", "{}")}), kept_answer({tool("k", "msg_k", "c2", "{}")})},
      {"same image", answer({image("f", "msg_f", png)}), kept_answer({image("k", "msg_k", png)})},
      {"an image only kept", answer({text("f", "ses_1", "msg_f", "a")}),
       kept_answer({text("k", "ses_1", "msg_k", "a"), image("k2", "msg_k", png)})},
      {"an image by address gives nothing", answer({text("f", "ses_1", "msg_f", "a")}),
       kept_answer({text("k", "ses_1", "msg_k", "a"), image("k2", "msg_k", "https://example.com/a.png")})},
      {"user against answer",
       {user("msg_f", "ses_1", 2), {text("f", "ses_1", "msg_f", "a")}},
       kept_answer({text("k", "ses_1", "msg_k", "a")})},
      {"a user's reasoning gives nothing",
       {user("msg_f", "ses_1", 2), {text("f", "ses_1", "msg_f", "a"), reasoning("f2", "ses_1", "msg_f", "x")}},
       {user("msg_k", "ses_1", 1), {text("k", "ses_1", "msg_k", "a")}}},
      {"other metadata, no turn",
       {user("msg_f", "ses_1", 2), {with_metadata(text("f", "ses_1", "msg_f", "a"), "x")}},
       {user("msg_k", "ses_1", 1), {with_metadata(text("k", "ses_1", "msg_k", "a"), "y")}}},
      {"same turn",
       {user("msg_k", "ses_1", 2, "msg_t"), {text("f", "ses_1", "msg_k", "a")}},
       {user("msg_k", "ses_1", 1, "msg_t"), {text("k", "ses_1", "msg_k", "a")}}},
      {"other turn",
       {user("msg_k", "ses_1", 2, "msg_t"), {text("f", "ses_1", "msg_k", "a")}},
       {user("msg_k", "ses_1", 1, "msg_u"), {text("k", "ses_1", "msg_k", "a")}}},
  };
  std::size_t matched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first provider message counts, and `front` needs one to exist: a case whose record
    // converts to nothing would be undefined behaviour here.
    auto fresh_first = message_convert::session_to_provider(c.fresh.message, c.fresh.parts).front();
    auto kept_first = message_convert::session_to_provider(c.kept.message, c.kept.parts).front();
    // The fresh side alone decides. Without a turn there, provenance is dropped on both sides, or
    // a stored provenance would make equal texts differ.
    if (const auto* u = c.fresh.message.user(); u != nullptr && !u->turn_id) {
      fresh_first.provenance.reset();
      kept_first.provenance.reset();
    }
    const bool same = fresh_first == kept_first;
    matched += same ? 1 : 0;
    auto preserved = preserve_identities({c.fresh}, {c.kept});
    ASSERT_TRUE(preserved.has_value()) << preserved.error().message();
    // Fresh and kept messages are built with 2 and 1 as their times, even where the turn cases
    // share the id msg_k, so they can only be equal here if the kept record was carried over.
    EXPECT_EQ((*preserved)[0].message == c.kept.message, same);
  }
  // Guards the table itself: of its 16 cases at least 4 must match and, with the bound of 13
  // below, at least 4 must not. Otherwise a comparison that gave one answer throughout could pass.
  EXPECT_GT(matched, 3u);
  EXPECT_LT(matched, std::size(cases) - 3);
}

// A text or reasoning part's identity is set without the JSON rewrite; the
// result must be the rewrite's, whatever the part holds.
TEST(SnapshotTest, PartIdentityEqualsTheJsonRewrite) {
  // `flagged` fills synthetic, time and order, and `with_metadata` adds metadata on top, so a
  // field that the direct way lost or altered would show against the JSON rewrite.
  sr::TextPart flagged = *text("p", "ses_old", "m", "hello").get_if<sr::TextPart>();
  flagged.synthetic = false;
  flagged.time = sr::PartTime{5, 7};
  flagged.order = 2;
  sr::TextPart with_metadata = flagged;
  with_metadata.metadata = *json::parse(R"({"brenvik":1})");
  // The bytes \xff and a lone \xc3 are not valid UTF-8. Whatever a trip through JSON makes of
  // them, the direct way has to give the same. The step start is neither text nor reasoning and
  // covers the remaining way through `part_identity`.
  const sr::MessagePart parts[] = {
      text("p", "ses_old", "m", "hello"),
      flagged,
      with_metadata,
      text("p", "ses_old", "m", "broken \xff bytes"),
      reasoning("p", "ses_old", "m", "thinking"),
      reasoning("p", "ses_old", "m", "\xc3"),
      sr::StepStartPart{"p", "ses_old", "m"},
  };
  for (const auto& part : parts) {
    SCOPED_TRACE(json::write_text(part));
    // The new id is tried with a broken byte too, since it passes through the same JSON as the
    // text.
    for (const std::string_view id : {std::string_view("prt_new"), std::string_view("prt_\xff")}) {
      auto direct = part_identity(part, id, "msg_new", "ses_new");
      auto rewritten = detail::rewrite_identity(json::write_value(part), id, "msg_new", "ses_new");
      ASSERT_TRUE(direct.has_value() && rewritten.has_value());
      EXPECT_EQ(*direct, *rewritten);
    }
  }
}

// Both sides start with the same question, so what the tests vary is the answer: msg_live is on
// the screen, and `progress` supplies answers under new ids that are to continue it.
class LiveAssistantTest : public ::testing::Test {
 protected:
  // What the screen shows: a question and the live answer.
  Messages shown_ = {
      {user("msg_q", "ses_1", 1, "msg_q"), {text("prt_q", "ses_1", "msg_q", "question")}},
      {assistant("msg_live", "ses_1", "msg_q", 2), {text("prt_live", "ses_1", "msg_live", "partial")}},
  };

  // The loop's progress: the same question, the answer so far and possibly more.
  Messages progress(std::size_t answers) const {
    // The list has one message more than `answers`: progress(0) is the question alone, and
    // progress(2) is msg_q, msg_new0, msg_new1.
    Messages fresh = {{user("msg_q", "ses_1", 1, "msg_q"), {text("prt_q", "ses_1", "msg_q", "question")}}};
    // Each answer has the one before as its parent: msg_new0 answers msg_q and msg_new1 answers
    // msg_new0. This chain is what has to be relinked once msg_new0 takes the live id.
    std::string parent = "msg_q";
    for (std::size_t i = 0; i < answers; ++i) {
      const std::string id = "msg_new" + std::to_string(i);
      // Times start at 10, well apart from the 2 of the live answer, so a created time of 2 can
      // only come from the shown record. The text extends "partial", so the two answers are not
      // equal and plain preserving would not match them.
      fresh.push_back({assistant(id, "ses_1", parent, 10 + static_cast<std::int64_t>(i)),
                       {text("prt_new" + std::to_string(i), "ses_1", id, "partial, more")}});
      parent = id;
    }
    return fresh;
  }
};

TEST_F(LiveAssistantTest, KeepsTheLiveIdentityAndLinksTheFollowingAnswerToIt) {
  auto same_length = continue_live_assistant_sequence(progress(1), shown_, "msg_live");
  ASSERT_TRUE(same_length.has_value()) << same_length.error().message();
  EXPECT_THAT(ids(*same_length), ElementsAre("msg_q", "msg_live"));
  // The live record's own time, not the 10 of the progress.
  EXPECT_EQ((*same_length)[1].message.assistant()->time.created, 2);
  EXPECT_EQ((*same_length)[1].parts[0].id(), "prt_live");

  auto one_more = continue_live_assistant_sequence(progress(2), shown_, "msg_live");
  ASSERT_TRUE(one_more.has_value()) << one_more.error().message();
  EXPECT_THAT(ids(*one_more), ElementsAre("msg_q", "msg_live", "msg_new1"));
  // msg_new0 became msg_live, so the answer after it must name the live id; its old parent is no
  // longer in the list.
  EXPECT_EQ((*one_more)[2].message.assistant()->parent_id, "msg_live");
}

TEST_F(LiveAssistantTest, RefusesWhatDoesNotContinueTheLiveAnswer) {
  auto mismatch = [](tl::expected<Messages, CoreError> r) {
    return !r.has_value() && r.error().is_refusal(error::SnapshotRefusal::kLiveSequenceMismatch);
  };
  // With two shown messages the progress may have two or three. progress(3) has four, which leaves
  // two answers after the live one.
  EXPECT_TRUE(mismatch(continue_live_assistant_sequence(progress(3), shown_, "msg_live"))) << "k + 2 messages";
  // The live id must be that of the last shown message.
  EXPECT_TRUE(mismatch(continue_live_assistant_sequence(progress(1), shown_, "msg_other")));
  Messages ends_with_user = shown_;
  // A question now follows the live answer on the screen, so the last shown message is not the one
  // to continue.
  ends_with_user.push_back({user("msg_q2", "ses_1", 3), {}});
  EXPECT_TRUE(mismatch(continue_live_assistant_sequence(progress(1), ends_with_user, "msg_live")));
  Messages other_model = progress(2);
  // Index 2 is the answer after the live one. It has to come from the same model, even though its
  // place and parent are right.
  other_model[2].message.assistant()->model_id = "other";
  EXPECT_TRUE(mismatch(continue_live_assistant_sequence(other_model, shown_, "msg_live")));

  Messages other_parent = progress(1);
  // The lengths and the live id fit, so the sequence check passes and the refusal comes from
  // comparing the two answers. That is why a different error is expected from the ones above.
  other_parent[1].message.assistant()->parent_id = "msg_elsewhere";
  auto identity = continue_live_assistant_sequence(other_parent, shown_, "msg_live");
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().message(), "storage error: Invalid key: Live assistant identity mismatch");
}

TEST_F(LiveAssistantTest, ContinueInPlaceChecksTheLastMessagesOnBothSides) {
  // Not const: this variant changes the given list and returns only success or an error, so the
  // new identity is read from `fresh` itself.
  Messages fresh = progress(1);
  ASSERT_TRUE(continue_live_assistant(fresh, shown_, "msg_live").has_value());
  EXPECT_EQ(fresh[1].message.id(), "msg_live");
  EXPECT_EQ(fresh[1].parts[0].message_id(), "msg_live");

  // An empty list has no last message to compare and must be refused rather than read.
  Messages empty;
  EXPECT_FALSE(continue_live_assistant(empty, shown_, "msg_live").has_value());
  // progress(0) ends with the question. A user message cannot continue the live answer and gives
  // the identity refusal, not the sequence one.
  Messages user_last = progress(0);
  auto refused = continue_live_assistant(user_last, shown_, "msg_live");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_refusal(error::SnapshotRefusal::kLiveIdentityMismatch));
}

// Keeping the stored records must give what converting and preserving gives.
// Fresh identifiers and start times differ between two conversions: the kept
// records are compared with their start times cleared, the later ones as the
// provider messages they stand for and the place of the record they answer.
class KeptRecordsTest : public ::testing::Test {
 protected:
  // `stored` is how many records at the front were kept. Both lists are taken by value because the
  // start times are cleared in them before comparing.
  static void expect_same(Messages ours, Messages expected, std::size_t stored) {
    // A fatal check leaves only this helper, not the calling test; here it keeps the loop from
    // reading past the end of the shorter list.
    ASSERT_EQ(ours.size(), expected.size());
    // Turns an id into its position, as ids of later records differ between two conversions. An id
    // that is not in the list gives -1, so a parent missing on one side only still shows.
    const auto place = [](const Messages& list, const std::string& id) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].message.id() == id) return static_cast<std::ptrdiff_t>(i);
      }
      return std::ptrdiff_t{-1};
    };
    const auto provider = [](const MessageWithParts& record) {
      auto messages = message_convert::session_to_provider(record.message, record.parts);
      // A provenance names input and turn ids, which are new on each conversion and would make
      // equal messages differ.
      for (auto& m : messages) m.provenance.reset();
      return messages;
    };
    for (std::size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(i);
      if (i < stored) {
        // Clearing the time on both sides leaves the rest of a kept record, ids included, to be
        // compared exactly.
        for (auto* list : {&ours, &expected}) {
          for (auto& part : (*list)[i].parts) {
            if (auto* t = part.get_if<sr::TextPart>()) t->time.reset();
          }
        }
        EXPECT_EQ(ours[i], expected[i]);
        continue;
      }
      EXPECT_EQ(provider(ours[i]), provider(expected[i]));
      const auto* a = ours[i].message.assistant();
      const auto* b = expected[i].message.assistant();
      // Fatal, since `b` is used below on the strength of `a` not being null.
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a != nullptr) {
        EXPECT_EQ(place(ours, a->parent_id), place(expected, b->parent_id));
      }
    }
  }

  // The records of `before` as a save stored them, with start times of 1.
  static Messages stored_of(const std::vector<conversation::Message>& before) {
    // A start of 1 lies far before any real clock reading, so the tests can tell a start time set
    // anew from one left over from the store.
    Messages stored = message_convert::canonical_records(before, kContext);
    for (auto& record : stored) {
      for (auto& part : record.parts) {
        if (auto* t = part.get_if<sr::TextPart>()) t->time = sr::PartTime{1, std::nullopt};
      }
    }
    return stored;
  }
};

TEST_F(KeptRecordsTest, GivesWhatConvertingAndPreservingGives) {
  // Each round repeats these three messages unchanged and adds its own after them, so the first
  // three records should be kept and only the rest converted.
  const std::vector<conversation::Message> before = {said(Role::User, "q1"), said(Role::Assistant, "a1"),
                                                     said(Role::User, "q2")};
  conversation::Message two_texts{
      Role::Assistant, {ContentPart{ContentPart::Text{"a2"}}, ContentPart{ContentPart::Text{"more"}}}, std::nullopt};
  conversation::Message tool_call{
      Role::Assistant,
      {ContentPart{ContentPart::Text{"checking"}},
       ContentPart{ContentPart::ToolUse{"call_1", "read_file", json::Value(json::Object{})}}},
      std::nullopt};
  conversation::Message tool_result{
      Role::Tool, {ContentPart{ContentPart::ToolResult{"call_1", "contents", std::nullopt}}}, std::nullopt};
  const struct {
    std::string_view name;
    std::vector<conversation::Message> later;
  } cases[] = {
      {"nothing new", {}},
      {"one answer more", {said(Role::Assistant, "a2")}},
      {"an answer of two texts", {two_texts}},
      {"a tool call and its result", {tool_call, tool_result, said(Role::Assistant, "done")}},
      {"a system message and a new turn", {said(Role::System, "note"), said(Role::User, "q3")}},
  };
  const Messages stored = stored_of(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<conversation::Message> messages = before;
    messages.insert(messages.end(), c.later.begin(), c.later.end());
    // The short way, against the long way of a full conversion followed by preserving. The two may
    // differ only in what `expect_same` leaves out.
    auto kept = records_keeping_stored(messages, kContext, stored);
    ASSERT_TRUE(kept.has_value());
    auto expected = preserve_identities(message_convert::canonical_records(messages, kContext), stored);
    ASSERT_TRUE(expected.has_value()) << expected.error().message();
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // The message is the stored one, times included, while its text part gets a new start time.
      // Preserving behaves the same way, so the shortcut must not simply return the stored parts.
      EXPECT_EQ((*kept)[i].message, stored[i].message);
      EXPECT_GT((*kept)[i].parts[0].get_if<sr::TextPart>()->time->start, 1) << "started again, as converted";
    }
    if (kept->size() > stored.size()) {
      const auto* answer = (*kept)[stored.size()].message.assistant();
      // Null when the first new record is not an answer; then there is no parent to check.
      // Otherwise it must answer the stored q2, by its stored id.
      if (answer != nullptr) {
        EXPECT_EQ(answer->parent_id, stored.back().message.id());
      }
    }
    expect_same(std::move(*kept), std::move(*expected), stored.size());
  }
}

// Where keeping could give another list than converting and preserving, the
// caller is sent the long way.
TEST_F(KeptRecordsTest, DeclinesWhatAConversionWouldMakeDifferently) {
  const std::vector<conversation::Message> before = {said(Role::User, "q1"), said(Role::Assistant, "a1")};
  conversation::UserInputProvenance provenance;
  // The text stays "q1", equal to the stored one, so the provenance alone has to make the shortcut
  // decline.
  provenance.input_id = "msg_input";
  provenance.turn_id = "msg_input";
  conversation::Message with_provenance = said(Role::User, "q1");
  with_provenance.provenance = provenance;
  conversation::Message tool_call{
      Role::Assistant,
      {ContentPart{ContentPart::ToolUse{"call_1", "read_file", json::Value(json::Object{})}}},
      std::nullopt};
  const Messages stored = stored_of(before);
  Messages with_metadata = stored;
  // Even an empty metadata object is enough, as a converted text would carry none.
  with_metadata[0].parts[0].get_if<sr::TextPart>()->metadata = json::Value(json::Object{});
  Messages other_session = stored;
  // Only the part is moved; its message stays in ses_1. Checking the session of messages alone
  // would miss this.
  other_session[1].parts[0].get_if<sr::TextPart>()->session_id = "ses_2";
  // \xC3 opens a two-byte UTF-8 sequence and nothing follows it. The stored lists below are made
  // from the same bytes, so it is not a changed text that is being declined.
  const std::string invalid = "caf\xC3";
  const Messages invalid_stored = stored_of({said(Role::User, invalid)});
  const std::vector<conversation::Message> invalid_later = {said(Role::User, "q1"), said(Role::Assistant, invalid)};
  const Messages invalid_after_valid = stored_of(invalid_later);

  const struct {
    std::string_view name;
    std::vector<conversation::Message> messages;
    // A reference, so the lists are not copied. The temporary in "nothing stored" lives as long as
    // the table because it is bound through brace initialization; a constructor taking it would
    // leave the reference dangling.
    const Messages& stored;
    // How many records at the front the caller vouches for as valid UTF-8. The last case vouches
    // for one, the sound q1, so the broken text at position 1 must still be looked at.
    std::size_t known_valid = 0;
  } cases[] = {
      {"an edited answer", {said(Role::User, "q1"), said(Role::Assistant, "a1 edited")}, stored},
      {"a user message with provenance", {with_provenance, said(Role::Assistant, "a1")}, stored},
      {"a tool call at a stored place", {said(Role::User, "q1"), tool_call}, stored},
      {"fewer messages than stored", {said(Role::User, "q1")}, stored},
      {"roles swapped", {said(Role::Assistant, "q1"), said(Role::User, "a1")}, stored},
      {"nothing stored", before, Messages{}},
      {"a stored part with metadata", before, with_metadata},
      {"a stored part of another session", before, other_session},
      {"text that is not UTF-8", {said(Role::User, invalid)}, invalid_stored},
      {"text that is not UTF-8 after records known valid", invalid_later, invalid_after_valid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty braces are the room the list is made in, tested on its own below.
    EXPECT_FALSE(records_keeping_stored(c.messages, kContext, c.stored, {}, c.known_valid).has_value());
  }
}

// The list a kept list is made in shows nowhere in it, whatever it held:
// more records or fewer, other kinds of parts, longer texts.
TEST_F(KeptRecordsTest, TheRoomItIsMadeInLeavesNoTrace) {
  const std::vector<conversation::Message> before = {said(Role::User, "q1"), said(Role::Assistant, "a1"),
                                                     said(Role::User, "q2")};
  std::vector<conversation::Message> messages = before;
  messages.push_back(said(Role::Assistant, "a2"));
  const Messages stored = stored_of(before);
  conversation::Message tool_call{
      Role::Assistant,
      {ContentPart{ContentPart::Text{"checking"}},
       ContentPart{ContentPart::ToolUse{"call_1", "read_file", json::Value(json::Object{})}}},
      std::nullopt};
  // Six records against the four being made, from another session and model, with a tool call at
  // position 1 and 500 characters where "q1" goes. Anything not overwritten or cut off would show.
  const Messages other = message_convert::canonical_records(
      {said(Role::User, std::string(500, 'x')), tool_call, said(Role::User, "z"), said(Role::Assistant, "w"),
       said(Role::User, "v"), said(Role::Assistant, "u")},
      message_convert::ConversionContext::create("ses_other", "m2", "p2", "/elsewhere", "/elsewhere"));
  const struct {
    std::string_view name;
    Messages room;
  } cases[] = {
      {"an empty room", {}},
      {"the stored records themselves", stored},
      {"fewer records", Messages(other.begin(), other.begin() + 1)},
      {"more records of other kinds and sessions", other},
  };
  // Made without a room of its own, this is what each round has to reproduce.
  auto expected = records_keeping_stored(messages, kContext, stored);
  ASSERT_TRUE(expected.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records known valid are kept as the ones checked are.
    auto kept = records_keeping_stored(messages, kContext, stored, c.room, c.room.empty() ? 0 : stored.size());
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), expected->size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Matters most where the room held the stored records: their start of 1 must not survive in
      // the reused parts.
      EXPECT_GT((*kept)[i].parts[0].get_if<sr::TextPart>()->time->start, 1) << "started again, as converted";
    }
    // `expected` is copied, not moved, because later rounds compare with it again.
    expect_same(std::move(*kept), *expected, stored.size());
  }
}

TEST_F(KeptRecordsTest, ContinuesTheLiveAnswerAsAfterPreserving) {
  // Ends with an answer, unlike the list in the tests above, since the live message has to be the
  // last one shown.
  const std::vector<conversation::Message> before = {said(Role::User, "q1"), said(Role::Assistant, "partial")};
  const Messages shown = stored_of(before);
  const std::string live = shown.back().message.id();
  // One round with as many messages as are shown and one with a single answer more, the two
  // lengths a continuation accepts.
  for (const auto& later : {std::vector<conversation::Message>{}, {said(Role::Assistant, "next step")}}) {
    std::vector<conversation::Message> messages = before;
    messages.insert(messages.end(), later.begin(), later.end());
    auto kept = records_keeping_stored(messages, kContext, shown);
    ASSERT_TRUE(kept.has_value());
    // The kept list already has the stored identities, so this entry skips preserving. The one
    // below starts from a plain conversion and does both steps.
    auto ours = continue_preserved_live_sequence(std::move(*kept), shown, live);
    auto expected =
        continue_live_assistant_sequence(message_convert::canonical_records(messages, kContext), shown, live);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    ASSERT_TRUE(expected.has_value()) << expected.error().message();
    expect_same(std::move(*ours), std::move(*expected), shown.size());
  }
  // The checks of the continuation still hold for a kept list.
  auto kept = records_keeping_stored(before, kContext, shown);
  ASSERT_TRUE(kept.has_value());
  auto refused = continue_preserved_live_sequence(std::move(*kept), shown, "msg_other");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_refusal(error::SnapshotRefusal::kLiveSequenceMismatch));
}

}  // namespace
}  // namespace brenvik_conversation::session::snapshot
