/*
 * Runs the session repository on real files in a temporary folder and checks what it reads,
 * stores, refuses and announces on the event bus. A test first asks the fixture for a repository,
 * with or without a copied set of stored documents, then adds files by hand or goes through the
 * repository's own calls. Conversations are read from two layouts: a single document with a
 * revision under conversation, or separate documents under message and part. Pooled calls are
 * waited on with get, and their blocking counterparts are held to the same results. The folder,
 * runtime and bus are shared within one test only.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/json/write.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_conversation/session.hpp"
#include "brenvik_conversation/writer.hpp"
#include "records.hpp"

namespace brenvik_conversation::session {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using brenvik_storage::StorageError;
using brenvik_storage::json::JsonStorage;
using brenvik_storage::json::StoreKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> ids(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.message.id());
  return out;
}

std::vector<std::string> part_ids(const std::vector<MessagePart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.id());
  return out;
}

// An ASSERT returns from the function it stands in, so this one has to return void. If the file
// can't be opened, the test is marked as failed but the caller carries on.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A profile's data folder made from a fixture (copied: tests never write to the sources).
class RepositoryTest : public ::testing::Test {
 protected:
  // Without a fixture name the folder stays empty and the repository starts with nothing stored.
  // The copy doesn't overwrite, and fails on a file that already exists, so files written by hand
  // belong after this call.
  SessionRepository repository(std::string_view fixture = {}, StoreKind kind = StoreKind::Private) {
    if (!fixture.empty()) fs::copy(fs::path(OV_FIXTURES_DIR) / fixture, root_, fs::copy_options::recursive);
    return SessionRepository(JsonStorage(root_, kind, runtime_.handle()), bus_);
  }

  // Declared first and so destroyed last: the runtime and the bus are gone before the folder they
  // were used with.
  testing_support::TempDir temp_{"brenvik-conversation-"};
  // Computed from temp_, so it has to be declared after it. The path is resolved, with no symbolic
  // links left in it.
  fs::path root_ = fs::canonical(temp_.path());
  async::Runtime runtime_;
  brenvik_events::Bus bus_ = brenvik_events::Bus::create();
};

// `get` and its read on the calling thread give the same answers.
TEST_F(RepositoryTest, GetReadsTheSessionOrNamesTheMissingOne) {
  auto repo = repository("snapshot");
  // Valid JSON, but without time.updated. The document is found and then fails to decode, which
  // must not look like a session that is missing.
  write_file(root_ / "session/prj_1/ses_bad.json", R"({"time":{"created":1}})");
  const struct {
    std::string_view name;
    bool blocking;
  } ways[] = {{"on the pool", false}, {"on the calling thread", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Waits for the pooled result, so both ways yield the same type and the checks below serve for
    // either.
    const auto get = [&](const std::string& id) {
      return way.blocking ? repo.get_blocking("prj_1", id) : repo.get("prj_1", id).get();
    };
    auto found = get("ses_five");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->title, "Five");

    auto missing = get("ses_none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "session error: session not found: ses_none");

    auto bad = get("ses_bad");
    ASSERT_FALSE(bad.has_value());
    // A session that isn't there is reported by name, while one that can't be decoded carries a
    // storage error, here of kind Json.
    ASSERT_NE(bad.error().storage_error(), nullptr);
    EXPECT_EQ(bad.error().storage_error()->kind(), StorageError::Kind::Json);
    EXPECT_THAT(bad.error().message(), HasSubstr("storage error: JSON error: missing field `updated`"));
  }
}

TEST_F(RepositoryTest, SnapshotMessagesComeAsStoredUpToTheLimit) {
  auto repo = repository("snapshot");
  auto all = repo.messages("ses_five").get();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Not re-sorted, although the first answer was created before its question.
  EXPECT_THAT(ids(*all), ElementsAre("msg_5u1", "msg_5a1", "msg_5u2", "msg_5a2", "msg_5a3"));
  // The limit keeps messages from the front of the stored order, not the latest ones: 2 of 5 gives
  // the first question and answer, 0 gives an empty list, and 9 gives all five.
  EXPECT_THAT(ids(*repo.messages("ses_five", 2).get()), ElementsAre("msg_5u1", "msg_5a1"));
  EXPECT_TRUE(repo.messages("ses_five", 0).get()->empty());
  EXPECT_EQ(repo.messages("ses_five", 9).get()->size(), 5u);

  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a conversation is stored. For ses_none the read succeeds and holds nothing.
  auto snapshot = repo.conversation_snapshot("ses_five").get();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_TRUE(snapshot->has_value());
  EXPECT_EQ((*snapshot)->revision, 3u);
  EXPECT_FALSE((*snapshot)->retired);
  EXPECT_EQ(*repo.conversation_snapshot("ses_none").get(), std::nullopt);
}

TEST_F(RepositoryTest, NothingStoredIsAnEmptyConversation) {
  auto repo = repository();
  // Unlike get, which reports a missing session as an error, messages gives an empty list when
  // nothing is stored under the identifier.
  auto messages = repo.messages("ses_nothing").get();
  ASSERT_TRUE(messages.has_value());
  EXPECT_TRUE(messages->empty());
}

TEST_F(RepositoryTest, OlderLayoutSortsMessagesAndPartsAndSkipsVanishedDocuments) {
  auto repo = repository("older", StoreKind::Plain);
  // A listed document that is gone by the time it is read.
  fs::create_symlink(root_ / "nowhere.json", root_ / "message/ses_old/msg_gone.json");
  // The links point at nothing, so the folder lists them while reading them finds no file. Both
  // the message and the part have to be skipped without failing the call.
  fs::create_symlink(root_ / "nowhere.json", root_ / "part/msg_u/prt_gone.json");

  auto messages = repo.messages("ses_old").get();
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  EXPECT_THAT(ids(*messages), ElementsAre("msg_u", "msg_a"));
  // Numbered parts first by number, then the others by identifier.
  EXPECT_THAT(part_ids((*messages)[0].parts), ElementsAre("prt_00", "prt_02", "prt_aa", "prt_zz"));
  EXPECT_THAT(part_ids((*messages)[1].parts), ElementsAre("prt_1"));
  EXPECT_THAT(part_ids(*repo.parts("msg_u").get()), ElementsAre("prt_00", "prt_02", "prt_aa", "prt_zz"));
  // Keys beyond the limit are not read: with a limit of one, only the first
  // key the folder lists is read, which is the vanished one on a file system
  // that lists the newest entry first.
  auto listed = JsonStorage(root_, StoreKind::Plain, runtime_.handle()).list({"message", "ses_old"}).get();
  ASSERT_TRUE(listed.has_value());
  ASSERT_FALSE(listed->empty());
  // A key is a list of path pieces, and its last piece is the document's name without the
  // extension. The expected size follows the order in which this file system lists the folder,
  // because a vanished document still uses up the limit.
  EXPECT_EQ(repo.messages("ses_old", 1).get()->size(), listed->front().back() == "msg_gone" ? 0u : 1u);
}

// A document that is gone is skipped, but one that is there and can't be decoded is not: a single
// bad part makes messages return an error and no messages at all.
TEST_F(RepositoryTest, OneCorruptPartFailsTheWholeCall) {
  auto repo = repository("corrupt-part");
  auto messages = repo.messages("ses_bad").get();
  ASSERT_FALSE(messages.has_value());
  ASSERT_NE(messages.error().storage_error(), nullptr);
  EXPECT_EQ(messages.error().storage_error()->kind(), StorageError::Kind::Json);
}

TEST_F(RepositoryTest, MessagesOfOneMillisecondOrderWithoutACycle) {
  // msg_c asks, msg_a answers it, msg_b answers something else: pairwise, "a
  // question before its answer" and the identifier order go round in a circle.
  auto repo = repository("cycle");
  auto messages = repo.messages("ses_cycle").get();
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  // By identifier the order would be msg_a, msg_b, msg_c, but msg_c has to come before its answer
  // msg_a. Questions therefore go first within the millisecond, and the answers follow by
  // identifier, which leaves no circle.
  EXPECT_THAT(ids(*messages), ElementsAre("msg_c", "msg_a", "msg_b"));
}

// A comparison that goes round in a circle would let the result depend on the input order. All 6!
// = 720 orders of the six messages are therefore sorted and must agree.
TEST(SortMessagesTest, EveryInputOrderGivesTheSameOrder) {
  using namespace conversation_test;
  Messages messages = {
      {user("msg_z", "s", 5), {}},                      // asks, same millisecond as its answer
      {assistant("msg_a", "s", "msg_z", 5), {}},
      {assistant("msg_m", "s", "msg_other", 5), {}},
      {user("msg_b", "s", 4), {}},                      // earlier
      {assistant("msg_y", "s", "msg_z", 5), {}},        // a second answer
      {assistant("msg_c", "s", "msg_b", 6), {}},        // later
  };
  // Positions are permuted instead of the messages, as next_permutation needs values it can
  // compare. Starting from the ascending order matters: it returns false after the last
  // permutation, so a later start would leave some out.
  std::vector<std::size_t> order(messages.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::optional<std::vector<std::string>> expected;
  int permutations = 0;
  do {
    Messages shuffled;
    for (std::size_t i : order) shuffled.push_back(messages[i]);
    sort_messages(shuffled);
    // The first result is the standard that the other 719 are compared with.
    if (!expected) expected = ids(shuffled);
    ASSERT_EQ(ids(shuffled), *expected);
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 720);
  // The times 4 and 6 put msg_b first and msg_c last. Of the four at time 5, the question msg_z
  // leads although its identifier is the greatest, and the answers follow by identifier, whichever
  // question they belong to.
  EXPECT_THAT(*expected, ElementsAre("msg_b", "msg_z", "msg_a", "msg_m", "msg_y", "msg_c"));
}

TEST_F(RepositoryTest, RolesAreExactlyUserOrAssistant) {
  // The match is exact: a capital letter or a leading space is enough to be refused, and a number
  // fails by its type before any name is compared.
  const struct {
    std::string_view name;
    std::string_view role;  // the JSON text after "role":
    std::string_view error;
  } cases[] = {
      {"system", R"("system")", "unknown variant `system`, expected `user` or `assistant`"},
      {"tool", R"("tool")", "unknown variant `tool`, expected `user` or `assistant`"},
      {"capital", R"("User")", "unknown variant `User`, expected `user` or `assistant`"},
      {"space", R"(" user")", "unknown variant ` user`, expected `user` or `assistant`"},
      {"number", "5", "invalid type"},
  };
  auto repo = repository();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = R"({"role":)" + std::string(c.role) +
                                R"(,"id":"m","session_id":"s","time":{"created":1},"agent":"a","model":{"provider_id":"p","model_id":"x"}})";
    const std::string session = "ses_" + std::string(c.name);
    // Written and read before the conversation document exists, so the first error can only come
    // from the older layout.
    write_file(root_ / "message" / session / "m.json", message);
    auto older = repo.messages(session).get();
    ASSERT_FALSE(older.has_value());
    ASSERT_NE(older.error().storage_error(), nullptr);
    EXPECT_EQ(older.error().storage_error()->kind(), StorageError::Kind::Json);
    EXPECT_THAT(older.error().message(), HasSubstr(std::string(c.error)));

    // The same message text wrapped in a conversation document; the role must be refused with the
    // same words in this layout.
    write_file(root_ / "conversation" / (session + ".json"),
               R"({"revision":1,"value":[{"message":)" + message + R"(,"parts":[]}]})");
    auto snapshot = repo.messages(session).get();
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_THAT(snapshot.error().message(), HasSubstr(std::string(c.error)));
  }
  // Both documents lack other fields as well, such as time, yet the error has to name role.
  const struct {
    std::string_view name;
    std::string_view message;
    std::string_view error;
  } shapes[] = {
      {"missing", R"({"id":"m","session_id":"s"})", "missing field `role`"},
      {"twice", R"({"role":"user","role":"user","id":"m"})", "duplicate field `role`"},
  };
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.name);
    const std::string session = "ses_" + std::string(c.name);
    write_file(root_ / "message" / session / "m.json", c.message);
    auto older = repo.messages(session).get();
    ASSERT_FALSE(older.has_value());
    EXPECT_THAT(older.error().message(), HasSubstr(std::string(c.error)));
  }
}

TEST_F(RepositoryTest, CreateUpdateListAndDeletePublishTheirEvents) {
  auto repo = repository("older");
  // Subscribed before the first change, on the bus that the repository was given, so the events of
  // all the calls below are queued for the check at the end.
  auto events = bus_.subscribe();
  Session first = Session::create("prj_1", "/w");
  first.id = "ses_b";
  Session second = Session::create("prj_1", "/w");
  second.id = "ses_a";
  ASSERT_TRUE(repo.create(first).get().has_value());
  ASSERT_TRUE(repo.create(second).get().has_value());
  EXPECT_TRUE(fs::exists(root_ / "session/prj_1/ses_b.json"));

  auto listed = repo.list("prj_1").get();
  ASSERT_TRUE(listed.has_value());
  // ses_b was created first and is listed second, so the list doesn't follow the order of
  // creation.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "ses_a");
  EXPECT_EQ((*listed)[1].id, "ses_b");

  auto updated = repo.update("prj_1", "ses_b", [](Session& s) { s.title = "Renamed"; }).get();
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(repo.get("prj_1", "ses_b").get()->title, "Renamed");
  // An update of a missing session fails with the same error as get. It also publishes nothing:
  // the events at the end hold a single session.updated.
  auto missing = repo.update("prj_1", "ses_none", [](Session&) {}).get();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "session error: session not found: ses_none");

  // Gives ses_old a conversation document beside its older message and part documents, so the
  // deletion has both layouts to remove. This call publishes no event, as the list at the end
  // shows.
  ASSERT_TRUE(repo.replace_conversation("ses_old", {}, 0).get().has_value());
  Session old = Session::create("prj_1", "/w");
  old.id = "ses_old";
  ASSERT_TRUE(repo.create(old).get().has_value());
  ASSERT_TRUE(repo.delete_session("prj_1", "ses_old").get().has_value());
  // Parts are stored under the message's identifier, not the session's, so the deletion has to go
  // through the session's messages to reach them.
  EXPECT_FALSE(fs::exists(root_ / "message/ses_old/msg_u.json"));
  EXPECT_FALSE(fs::exists(root_ / "part/msg_u/prt_00.json"));
  EXPECT_FALSE(fs::exists(root_ / "session/prj_1/ses_old.json"));
  EXPECT_FALSE(fs::exists(root_ / "conversation/ses_old.json"));

  // Drained only now: the events must appear in the order of the calls, and the loop ends when the
  // queue has nothing more to give.
  std::vector<std::string> seen;
  while (auto event = events.try_recv()) seen.push_back(event->event_type + " " + platform::json::to_text(event->payload));
  EXPECT_THAT(seen, ElementsAre(
                        R"(session.created {"session_id":"ses_b","project_id":"prj_1","title":"New Session"})",
                        R"(session.created {"session_id":"ses_a","project_id":"prj_1","title":"New Session"})",
                        R"(session.updated {"session_id":"ses_b"})",
                        R"(session.created {"session_id":"ses_old","project_id":"prj_1","title":"New Session"})",
                        R"(session.deleted {"session_id":"ses_old"})"));
}

// The blocking replacement stores what replace_conversation stores, from the
// revision it names only, and reads back as the messages.
TEST_F(RepositoryTest, ABlockingReplacementIsAReplacement) {
  using namespace conversation_test;
  auto repo = repository();
  Messages one = {{user("msg_1", "ses_1", 1), {text("prt_1", "ses_1", "msg_1", "hi")}}};
  Messages two = one;
  two.push_back({user("msg_2", "ses_1", 2), {text("prt_2", "ses_1", "msg_2", "again")}});
  // The replacement has two steps: the start names the session and the revision expected, with 0
  // for a conversation not stored yet, and finish takes the messages and returns the new revision.
  auto first = repo.start_blocking_conversation_replacement("ses_1", 0).finish(one);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 1u);
  // Read now, because the next replacement changes this file; the bytes are needed for the
  // comparison with ses_2 at the end.
  const std::string stored = [&] {
    std::ifstream in(root_ / "conversation/ses_1.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto second = repo.replace_conversation("ses_1", two, 1).get();
  ASSERT_TRUE(second.has_value()) << second.error().message();

  // The replacement just before has moved the conversation on from revision 1. This one is
  // refused, and its empty list must not displace the two messages.
  auto stale = repo.start_blocking_conversation_replacement("ses_1", 1).finish({});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "storage error: Concurrent modification detected");
  EXPECT_EQ(*repo.messages("ses_1").get(), two);

  // The same messages make the same bytes either way.
  auto again = repo.replace_conversation("ses_2", one, 0).get();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  std::ifstream in(root_ / "conversation/ses_2.json", std::ios::binary);
  // Both files hold revision 1 and the same messages, which name ses_1 in either of them, so the
  // bytes agree although the second is stored under ses_2.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
}

TEST_F(RepositoryTest, ConversationIsReplacedOnlyFromTheRevisionItWasReadAt) {
  using namespace conversation_test;
  auto repo = repository();
  Messages one = {{user("msg_1", "ses_1", 1), {text("prt_1", "ses_1", "msg_1", "hi")}}};
  auto first = repo.replace_conversation("ses_1", one, 0).get();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 1u);
  // The first write raised the revision from 0 to 1, so naming 0 again is refused and the stored
  // message stays.
  auto stale = repo.replace_conversation("ses_1", {}, 0).get();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "storage error: Concurrent modification detected");
  EXPECT_EQ(*repo.messages("ses_1").get(), one);

  ASSERT_TRUE(repo.delete_conversation_snapshot("ses_1").get().has_value());
  // After the deletion the read succeeds with no conversation, which differs from a stored
  // conversation that is empty.
  EXPECT_EQ(*repo.conversation_snapshot("ses_1").get(), std::nullopt);

  write_file(root_ / "conversation/ses_r.json", R"({"revision":4,"value":[],"retired":true})");
  // A retired conversation still reads as a stored one, with its mark set, and not as a missing
  // one.
  auto retired = repo.conversation_snapshot("ses_r").get();
  ASSERT_TRUE(retired.has_value() && retired->has_value());
  EXPECT_TRUE((*retired)->retired);
}

// The reads on the calling thread give what the pooled reads give, whatever
// the stored document is.
TEST_F(RepositoryTest, ReadsOnTheCallingThreadGiveWhatThePooledReadsGive) {
  auto repo = repository("snapshot");
  write_file(root_ / "session/prj_1/ses_bad.json", R"({"time":{"created":1}})");
  write_file(root_ / "conversation/ses_r.json", R"({"revision":4,"value":[],"retired":true})");
  write_file(root_ / "conversation/ses_torn.json", R"({"revision":4,"value":[)");
  // Turns an outcome into one line of text, so that successes and failures can be compared in the
  // same way and a mismatch prints something readable.
  const auto session_outcome = [](const tl::expected<Session, CoreError>& got) -> std::string {
    if (!got) return "failed: " + got.error().message();
    return got->id + "/" + got->title;
  };
  // Adds a line for a conversation that isn't stored. A stored one gives its revision, the mark if
  // it has one, and the messages as JSON: ses_r comes out as 4 retired [].
  const auto snapshot_outcome = [](const tl::expected<std::optional<Snapshot>, CoreError>& got) -> std::string {
    if (!got) return "failed: " + got.error().message();
    if (!*got) return "none";
    std::string text;
    if (!platform::json::try_write_text(text, (*got)->value, {})) return "unwritable";
    return std::to_string((*got)->revision) + ((*got)->retired ? " retired " : " ") + text;
  };
  // The identifiers are tried both as a session and as a conversation, so a document written for
  // only one of the two also exercises the other read. The torn document is JSON that breaks off,
  // and the last identifier is no valid key.
  const struct {
    std::string_view name;
    std::string id;
  } cases[] = {{"stored", "ses_five"}, {"missing", "ses_none"},    {"wrong shape", "ses_bad"},
               {"retired", "ses_r"},   {"torn", "ses_torn"},       {"invalid key", ".."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_outcome(repo.get_blocking("prj_1", c.id)), session_outcome(repo.get("prj_1", c.id).get()));
    EXPECT_EQ(snapshot_outcome(repo.conversation_snapshot_blocking(c.id)),
              snapshot_outcome(repo.conversation_snapshot(c.id).get()));
  }
  // The comparisons above would also hold if both ways failed alike, so the stored session and
  // conversation are checked for their real content too.
  EXPECT_EQ(session_outcome(repo.get_blocking("prj_1", "ses_five")), "ses_five/Five");
  // Revision 3 without the retired mark, followed by a list with at least one message.
  EXPECT_THAT(snapshot_outcome(repo.conversation_snapshot_blocking("ses_five")), ::testing::StartsWith("3 [{"));
}

// A writer lease taken on the calling thread excludes one taken on the pool,
// and the other way round.
TEST_F(RepositoryTest, WriterLeasesExcludeEachOtherWhereverTaken) {
  const JsonStorage store(root_, StoreKind::Private, runtime_.handle());
  // The lease lasts as long as the object that holds it. The lock file has the project and the
  // session in its path, so leases on different sessions don't get in each other's way, as ses_2
  // shows below.
  auto first = writer::WriterLease::acquire_blocking(store, "prj_1", "ses_1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(fs::exists(root_ / "session_writer" / "prj_1" / "ses_1.running.lock"));
  auto pooled = writer::WriterLease::acquire(store, "prj_1", "ses_1");
  // The second taker gets an error instead of waiting for the first to finish.
  ASSERT_FALSE(pooled.has_value());
  EXPECT_EQ(pooled.error().message(), "Concurrent modification detected");
  EXPECT_TRUE(writer::WriterLease::acquire_blocking(store, "prj_1", "ses_2").has_value());
  { auto released = std::move(*first); }
  // The block above moved the lease into a local that ended at once. That releases it, although
  // first itself is still in scope, and the session can be leased again.
  pooled = writer::WriterLease::acquire(store, "prj_1", "ses_1");
  ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
  // Now the lease taken through acquire is the one held, and the blocking call must be refused in
  // the same way.
  auto again = writer::WriterLease::acquire_blocking(store, "prj_1", "ses_1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Concurrent modification detected");
}

}  // namespace
}  // namespace brenvik_conversation::session
