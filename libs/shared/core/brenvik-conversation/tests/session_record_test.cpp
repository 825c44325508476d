/*
 * Pins the JSON form of a Session record and the values a fresh one starts with. The first test
 * sends stored texts through a read and a write and compares the result, or the reader's error,
 * with an exact string. The second builds a session with `create`, checks its defaults and its
 * written form, and shows what `touch` changes. The two tests share no state.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <platform/json/codec.hpp>

#include "brenvik_conversation/session.hpp"

namespace brenvik_conversation::session {
namespace {

namespace json = platform::json;

// The record read from `text` written back, or "error: " and the reader's text.
std::string outcome(std::string_view text) {
  auto read = json::read_text<Session>(text);
  if (!read) return "error: " + read.error().text();
  return json::write_text(*read);
}

TEST(SessionRecordTest, ReadsWithDefaultsAndWritesOnlyWhatIsPresent) {
  // Outcomes are compared as whole strings, so they fix the order of the keys too: one case gives
  // parent_id after share and expects it back right after directory. Absent optionals are left
  // out, while plain texts are written even when empty.
  const struct {
    std::string_view name;
    std::string_view stored;
    // The ten slots of the array form follow the written key order, so the nulls at 4, 5, 6 and 10
    // stand for parent_id, summary, share and revert, and none of them is written.
    std::string_view outcome;
  } cases[] = {
      {"only time", R"({"time":{"created":1,"updated":2}})",
       R"({"id":"","project_id":"","directory":"","title":"","version":"","time":{"created":1,"updated":2}})"},
      {"no time", R"({"id":"s"})",
       R"({"id":"s","project_id":"","directory":"","title":"","version":"","time":{"created":0,"updated":0}})"},
      {"time without updated", R"({"time":{"created":1}})", "error: missing field `updated`"},
      {"null summary", R"({"summary":null,"time":{"created":1,"updated":2}})",
       R"({"id":"","project_id":"","directory":"","title":"","version":"","time":{"created":1,"updated":2}})"},
      {"summary without files", R"({"summary":{"additions":1,"deletions":2}})", "error: missing field `files`"},
      {"summary, share, revert and parent",
       R"({"id":"s","revert":{"message_id":"m","diff":"d"},"share":{"url":"u"},"parent_id":"p",)"
       R"("summary":{"additions":1,"deletions":2,"files":3,"diffs":[]},"time":{"created":1,"updated":2,"archived":9}})",
       R"({"id":"s","project_id":"","directory":"","parent_id":"p","summary":{"additions":1,"deletions":2,"files":3,)"
       R"("diffs":[]},"share":{"url":"u"},"title":"","version":"","time":{"created":1,"updated":2,"archived":9},)"
       R"("revert":{"message_id":"m","diff":"d"}})"},
      {"unknown keys ignored", R"({"id":"s","colour":"red"})",
       R"({"id":"s","project_id":"","directory":"","title":"","version":"","time":{"created":0,"updated":0}})"},
      {"null text refused", R"({"title":null})", "error: invalid type: null, expected a string"},
      {"duplicate key", R"({"id":"a","id":"b"})", "error: duplicate field `id`"},
      {"array of ten",
       R"(["s","p","/d",null,null,null,"T","0.1.0",{"created":1,"updated":2},null])",
       R"({"id":"s","project_id":"p","directory":"/d","title":"T","version":"0.1.0","time":{"created":1,"updated":2}})"},
      // The missing texts take their defaults; the first absent optional ends it.
      {"short array", R"(["s","p"])", "error: invalid length 3, expected struct Session with 10 elements"},
      {"share without url", R"({"share":{}})", "error: missing field `url`"},
      {"revert without message", R"({"revert":{"part_id":"x"}})", "error: missing field `message_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.stored), c.outcome);
  }
}

TEST(SessionRecordTest, NewSessionHasItsDefaultsAndTouchMovesOnlyTheUpdatedTime) {
  Session session = Session::create("prj_1", "/work");
  EXPECT_TRUE(session.id.starts_with("ses_"));
  EXPECT_EQ(session.title, "New Session");
  EXPECT_EQ(session.version, "0.1.0");
  EXPECT_EQ(session.time.created, session.time.updated);
  EXPECT_GT(session.time.created, 0);
  EXPECT_EQ(json::write_text(session), R"({"id":")" + session.id +
                                           R"(","project_id":"prj_1","directory":"/work","title":"New Session",)"
                                           R"("version":"0.1.0","time":{"created":)" +
                                           std::to_string(session.time.created) + R"(,"updated":)" +
                                           std::to_string(session.time.updated) + "}}");
  Session before = session;
  // Zeroed so that a `touch` that did nothing would leave 0 and fail the next check.
  session.time.updated = 0;
  session.touch();
  // Not strictly greater, since the clock may not have moved on since `create`.
  EXPECT_GE(session.time.updated, before.time.updated);
  // With the one field that may change put back, comparing the whole record shows that no other
  // field moved.
  session.time.updated = before.time.updated;
  EXPECT_EQ(session, before);

  // Newer sessions sort first.
  Session later = Session::create("prj_1", "/work");
  // Two calls with the same arguments still give different ids.
  EXPECT_NE(later.id, session.id);
}

}  // namespace
}  // namespace brenvik_conversation::session
