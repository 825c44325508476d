/*
 * Checks how a conversation is created, reopened, refused, locked and saved, down to exact file
 * contents and error texts. Many tests create a conversation and close it, alter its files while
 * it is closed, then open it again and inspect the view. The step-save tests keep a session open,
 * feed whole histories to `Progress::persist` and compare the view with the stored snapshot. A
 * helper process takes part where a second owner or a sudden kill is needed. An open conversation
 * is held exclusively, so a test must release its session before opening the same one again.
 */
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/progress.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_conversation/message_convert.hpp>
#include <brenvik_events/events.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>
#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_vovi::native_session::session_tests {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace nav = navigation_repository;
using brenvik_message::attempt_record::Phase;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The JSON texts further down spell out this same provider and connection, so a change here has to
// be made there too.
const Binding kBinding{"openai", "connection_1"};

std::string text_of(const fs::path& path) { return testing_support::read_file(path).value_or("<missing>"); }

// Creates the missing parent folders and replaces a file that is already there. The stream is a
// temporary, so it is flushed and closed at the end of its statement, before the mode is set.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

// A message of `session` with one text part, as the stored form has it.
brenvik_message::session_record::MessageWithParts user_message(const std::string& session, const std::string& id,
                                                               std::int64_t created, const std::string& body) {
  // The body goes into the JSON unescaped, so it must hold no quotes or backslashes. The part's
  // identifier is made from the message's: msg_1 gets the part prt_msg_1.
  const std::string text = R"({"message":{"role":"user","id":")" + id + R"(","session_id":")" + session +
                           R"(","time":{"created":)" + std::to_string(created) +
                           R"(},"agent":"build","model":{"provider_id":"openai","model_id":"gpt"}},)" +
                           R"("parts":[{"type":"text","id":"prt_)" + id + R"(","session_id":")" + session +
                           R"(","message_id":")" + id + R"(","text":")" + body + R"("}]})";
  return *json::read_text<brenvik_message::session_record::MessageWithParts>(text);
}

// The helpers are public because the spoiling functions in the refusal table receive the fixture
// by reference and call them from outside the class.
class NativeSessionTest : public ::testing::Test {
 public:
  fs::path data() const { return profile_ / "data"; }
  fs::path metadata_file(const std::string& id) const { return data() / "vovi_session" / (id + ".json"); }
  fs::path attempt_file(const std::string& id, const std::string& attempt) const {
    return data() / "vovi_attempt" / id / (attempt + ".json");
  }
  fs::path session_file(const std::string& id) const { return data() / "session" / "vovi" / (id + ".json"); }

  // Without an identifier a new conversation is created; with one, the stored conversation is
  // opened. Both use the test's own profile and runtime.
  tl::expected<std::shared_ptr<NativeSession>, std::string> open(std::optional<std::string> id,
                                                                 const Binding& binding = kBinding) {
    return NativeSession::open(profile_, binding, std::move(id), runtime_.handle());
  }

  // A stored conversation, closed again.
  std::string stored() {
    // This local pointer is the owner of the session, so returning releases the conversation and
    // its files can be altered and opened again. A failed open gives an empty identifier.
    auto session = open(std::nullopt);
    EXPECT_TRUE(session) << session.error();
    return session ? (*session)->view().session : std::string();
  }

  Attempt attempt(std::string id, Phase phase) {
    Attempt a;
    a.id = std::move(id);
    a.model = "gpt";
    a.phase = phase;
    a.binding = kBinding;
    // Set for each phase, even a finished one, so that a test can tell whether opening kept this
    // text or replaced it.
    a.error = "earlier";
    return a;
  }

  // Names `attempt` in the metadata of `session` and saves it.
  void record_attempt(const std::string& id, const Attempt& a) {
    // The attempt's document is saved before the metadata names it, because opening refuses
    // metadata that names an attempt without a document. The session is local and closes on
    // return.
    auto session = open(id);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->save_attempt(a));
    auto metadata = (*session)->metadata().lock(async::CancellationToken::none());
    (*metadata)->attempt = a.id;
    // Written while the lock is still held, so the stored document matches the value just changed
    // in memory.
    ASSERT_TRUE((*session)->storage().write({"vovi_session", id}, **metadata).get());
  }

  // A new conversation whose view shows a running attempt, with the
  // conversion context of its step saves; no session when it cannot open.
  struct Running {
    // Holding this pointer keeps the conversation open, so the struct must live as long as the
    // references the tests take into it.
    std::shared_ptr<NativeSession> session;
    std::string id;
    Attempt attempt;
    brenvik_conversation::message_convert::ConversionContext context;
  };
  Running running_conversation() {
    auto session = open(std::nullopt);
    EXPECT_TRUE(session) << session.error();
    if (!session) return {nullptr, {}, {}, {}};
    const std::string id = (*session)->view().session;
    Attempt running = attempt("msg_01running", Phase::Running);
    // Clears the text that the helper puts in each attempt, since a running one has not failed.
    running.error.reset();
    (*session)->change_view([&](View& v) { v.attempt = running; });
    return {*session, id, running,
            brenvik_conversation::message_convert::ConversionContext::create(id, "gpt", "openai", "/", "/")};
  }

  // Declared first and so destroyed last, after the runtime. Sessions are locals of the tests and
  // are gone before either.
  testing_support::TempDir temp_{"ov-native-session-"};
  fs::path profile_ = fs::canonical(temp_.path()) / "profile";
  async::Runtime runtime_;
};

TEST_F(NativeSessionTest, ANewConversation) {
  auto session = open(std::nullopt);
  ASSERT_TRUE(session) << session.error();
  const View view = (*session)->view();
  const std::string id = view.session;
  EXPECT_TRUE(id.starts_with("ses_"));
  EXPECT_EQ(view.title, "New Session");
  EXPECT_EQ(view.provider, "openai");
  EXPECT_EQ(view.account_ref, "connection_1");
  EXPECT_TRUE(view.messages->empty());
  EXPECT_FALSE(view.has_attempt || view.pinned || view.archived || view.deleted);
  EXPECT_EQ(view.attempt, std::nullopt);
  EXPECT_EQ(view.tools, ToolPreferences{});
  // The whole text is compared, which fixes the key order, the indent of two spaces, the missing
  // final newline and the defaults: reading is the one tool switched on. A new metadata field must
  // be added here.
  EXPECT_EQ(text_of(metadata_file(id)),
            "{\n  \"schema\": 1,\n  \"session\": \"" + id +
                "\",\n  \"binding\": {\n    \"provider\": \"openai\",\n    \"account_ref\": \"connection_1\"\n  },\n"
                "  \"attempt\": null,\n  \"pinned\": false,\n  \"folder\": null,\n  \"tools\": {\n"
                "    \"reads\": true,\n    \"edits\": false,\n    \"commands\": false,\n    \"web_search\": false,\n"
                "    \"code_search\": false,\n    \"mcp\": []\n  }\n}");
  EXPECT_TRUE(fs::exists(session_file(id)));
  EXPECT_TRUE(fs::exists(data() / "session_writer" / "vovi" / (id + ".running.lock")));
  // Creating a conversation makes no folder for messages or attempts.
  EXPECT_FALSE(fs::exists(data() / "conversation"));
  EXPECT_FALSE(fs::exists(data() / "vovi_attempt"));
  struct stat info {};
  ASSERT_EQ(::stat(metadata_file(id).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The metadata is written before the session record: a failed write of either
// never leaves a listed conversation that cannot open.
TEST_F(NativeSessionTest, ANewConversationWritesItsMetadataFirst) {
  {
    SCOPED_TRACE("the metadata cannot be written");
    // A plain file where a folder is needed makes each write below it fail.
    put_file(data() / "vovi_session", "not a folder");
    auto session = open(std::nullopt);
    ASSERT_FALSE(session);
    // No trace of the session record shows that creation stopped at the metadata.
    EXPECT_FALSE(fs::exists(data() / "session"));
    // Cleared so that the next block can write its metadata and fail at the record alone.
    fs::remove(data() / "vovi_session");
  }
  {
    SCOPED_TRACE("the session record cannot be written");
    put_file(data() / "session" / "vovi", "not a folder");
    auto session = open(std::nullopt);
    ASSERT_FALSE(session);
    // The one document found proves that the metadata had been written by the time the record
    // failed. It stays behind without a record.
    std::size_t metadata = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data() / "vovi_session")) ++metadata;
    EXPECT_EQ(metadata, 1u);
  }
}

TEST_F(NativeSessionTest, ReopeningGivesTheStoredConversationBack) {
  const std::string id = stored();
  {
    // The inner block closes this session before the second open, which would otherwise be refused
    // as a concurrent modification.
    auto session = open(id);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->manage(nav::Rename{"Plans"}));
    ASSERT_TRUE((*session)->manage(nav::Pin{true}));
    auto written = (*session)->sessions().replace_conversation(
        id, {user_message(id, "msg_1", 1000, "hello"), user_message(id, "msg_2", 2000, "again")}, 0);
    ASSERT_TRUE(written.get());
  }
  auto again = open(id);
  ASSERT_TRUE(again) << again.error();
  const View view = (*again)->view();
  EXPECT_EQ(view.title, "Plans");
  EXPECT_TRUE(view.pinned);
  ASSERT_EQ(view.messages->size(), 2u);
  EXPECT_EQ((*view.messages)[1].message.id(), "msg_2");
  // The list stored above against revision 0 became revision 1, and the reopened session must
  // carry that number on.
  EXPECT_EQ(**(*again)->revision().lock(async::CancellationToken::none()), 1u);
}

// The file leaves out the pin, the folder, the tools and the attempt, and adds a key the format
// does not have.
TEST_F(NativeSessionTest, MetadataReadsItsDefaultsAndDropsUnknownKeys) {
  const std::string id = stored();
  put_file(metadata_file(id), R"({"schema":1,"session":")" + id +
                                  R"(","binding":{"provider":"openai","account_ref":"connection_1"},"colour":"red"})");
  auto session = open(id);
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE((*session)->view().pinned);
  EXPECT_EQ((*session)->view().folder, std::nullopt);
  EXPECT_EQ((*session)->view().tools, ToolPreferences{});
  EXPECT_FALSE((*session)->view().has_attempt);
  // No action was taken on the session, so the completed document found here was written by
  // opening alone.
  const std::string rewritten = text_of(metadata_file(id));
  EXPECT_EQ(rewritten.find("colour"), std::string::npos);
  EXPECT_THAT(rewritten, HasSubstr("\"attempt\": null"));
  EXPECT_THAT(rewritten, HasSubstr("\"folder\": null"));
}

TEST_F(NativeSessionTest, AnUnfinishedAttemptIsMarkedInterruptedOnce) {
  // These are the phases of unfinished work. Since a conversation has one owner at a time, an
  // attempt found in one of them at opening has nobody left to finish it.
  const Phase live[] = {Phase::Queued, Phase::Running, Phase::AwaitingApproval};
  for (const Phase phase : live) {
    SCOPED_TRACE(std::string(brenvik_message::attempt_record::text(phase)));
    const std::string id = stored();
    record_attempt(id, attempt("msg_run", phase));
    {
      auto session = open(id);
      ASSERT_TRUE(session) << session.error();
      const View view = (*session)->view();
      ASSERT_TRUE(view.attempt);
      EXPECT_EQ(view.attempt->phase, Phase::Interrupted);
      EXPECT_EQ(view.attempt->error, std::string(kInterruptedText));
      EXPECT_TRUE(view.has_attempt);
    }
    // Read after the block has closed the session. The second opening must find the attempt
    // already interrupted and leave its file unchanged to the byte.
    const std::string first = text_of(attempt_file(id, "msg_run"));
    EXPECT_THAT(first, HasSubstr("\"Interrupted\""));
    auto again = open(id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(text_of(attempt_file(id, "msg_run")), first);
  }
  // A finished attempt is the counterpart: opening must keep both its phase and its earlier error
  // text.
  const std::string id = stored();
  record_attempt(id, attempt("msg_done", Phase::Completed));
  auto session = open(id);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->view().attempt->phase, Phase::Completed);
  EXPECT_EQ((*session)->view().attempt->error, "earlier");
}

// Each row damages a fresh conversation in one way, or passes a bad binding or identifier, and
// expects the exact error text. The texts are therefore part of what is tested, and rewording one
// means changing its row.
TEST_F(NativeSessionTest, RefusedOpenings) {
  struct Case {
    std::string_view name;
    // Spoils a stored conversation; gives the identifier to open.
    std::function<std::string(NativeSessionTest&, const std::string&)> spoil;
    std::string error;
    // Rows that give no binding open with the usual one, so the refusal comes from the stored
    // files or the identifier.
    Binding binding = kBinding;
  };
  auto rewrite_metadata = [](NativeSessionTest& t, const std::string& id, const std::string& body) {
    put_file(t.metadata_file(id), body);
    return id;
  };
  const std::string other_binding = R"({"provider":"openai","account_ref":"connection_2"})";
  const Case cases[] = {
      {"empty provider", [](auto&, const auto& id) { return id; }, "Access reference is missing", {"", "c"}},
      {"empty connection", [](auto&, const auto& id) { return id; }, "Access reference is missing", {"p", ""}},
      {"no session record", [](auto&, const auto&) { return std::string("ses_missing"); },
       "session error: session not found: ses_missing"},
      {"session record of another project",
       [](auto& t, const auto& id) {
         auto text = text_of(t.session_file(id));
         // The name with its quotes is 6 characters long. Matching the quotes as well keeps a
         // longer value that merely contains the name from being changed.
         text.replace(text.find("\"vovi\""), 6, "\"other\"");
         put_file(t.session_file(id), text);
         return id;
       },
       "Session ownership mismatch"},
      {"no metadata",
       [](auto& t, const auto& id) {
         fs::remove(t.metadata_file(id));
         return id;
       },
       "Conversation access metadata is missing"},
      {"schema 2",
       [&](auto& t, const auto& id) {
         // The binding is the right one here, so the schema number is what causes the refusal.
         return rewrite_metadata(t, id, R"({"schema":2,"session":")" + id + R"(","binding":)" +
                                            R"({"provider":"openai","account_ref":"connection_1"}})");
       },
       "Conversation access binding or schema does not match"},
      {"another connection",
       [&](auto& t, const auto& id) {
         return rewrite_metadata(t, id, R"({"schema":1,"session":")" + id + R"(","binding":)" + other_binding + "}");
       },
       "Conversation access binding or schema does not match"},
      {"another session",
       [&](auto& t, const auto& id) {
         return rewrite_metadata(t, id, R"({"schema":1,"session":"ses_other","binding":)" + other_binding + "}");
       },
       "Conversation access binding or schema does not match"},
      {"a value of the wrong type",
       [&](auto& t, const auto& id) {
         // Column 130 is the end of the wrong value: 100 characters of this text plus an
         // identifier of 30. The row without a binding works the same way, 25 and 30 giving 55.
         // Both numbers move if the identifier's length or the text changes.
         return rewrite_metadata(t, id, R"({"schema":1,"session":")" + id +
                                            R"(","binding":{"provider":"openai","account_ref":"connection_1"},"pinned":"yes"})");
       },
       "JSON error: invalid type: string \"yes\", expected a boolean at line 1 column 130"},
      {"no binding",
       [&](auto& t, const auto& id) { return rewrite_metadata(t, id, R"({"schema":1,"session":")" + id + R"("})"); },
       "JSON error: missing field `binding` at line 1 column 55"},
      {"retired snapshot",
       [](auto& t, const auto& id) {
         // An empty list with the retired mark is enough to refuse the opening.
         put_file(t.data() / "conversation" / (id + ".json"), R"({"revision":3,"value":[],"retired":true})");
         return id;
       },
       "Conversation is retired"},
      {"a message of another conversation",
       [](auto& t, const auto& id) {
         // The file carries the right conversation's name, but the message inside names another.
         // The check must therefore look at the messages and not trust the file name.
         auto stranger = user_message("ses_stranger", "msg_x", 1, "hi");
         std::string value;
         (void)json::try_write_text(value, stranger);
         put_file(t.data() / "conversation" / (id + ".json"), R"({"revision":1,"value":[)" + value + "]}");
         return id;
       },
       "storage error: Invalid key: Conversation message ownership mismatch"},
      {"the named attempt is missing",
       [&](auto& t, const auto& id) {
         // The metadata is valid and the binding matches; the attempt it names has no document.
         return rewrite_metadata(t, id, R"({"schema":1,"session":")" + id +
                                            R"(","binding":{"provider":"openai","account_ref":"connection_1"},"attempt":"msg_gone"})");
       },
       "Attempt metadata is missing"},
      {"an attempt of another connection",
       [](auto& t, const auto& id) {
         // The attempt is saved and named in the normal way and differs in its connection alone,
         // so opening has to compare the attempt's own binding with the conversation's.
         auto a = t.attempt("msg_a", Phase::Completed);
         a.binding.account_ref = "connection_2";
         t.record_attempt(id, a);
         return id;
       },
       "Attempt ownership mismatch"},
      {"a slash in the identifier", [](auto&, const auto&) { return std::string("ses_a/b"); },
       "Invalid key: Invalid key component: ses_a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new conversation is stored for each row, even where the row ignores it, so damage from one
    // row cannot reach the next.
    const std::string id = c.spoil(*this, stored());
    auto session = open(id, c.binding);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
  }
  // Not in the table, because the rows share the fixture's absolute profile path.
  auto relative = NativeSession::open("profile", kBinding, std::nullopt, runtime_.handle());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Choose an absolute Vovi profile");
  // Used as a path, the identifier ses_a/b would have made a folder ses_a here. Its absence shows
  // that the identifier was refused before a lock file was created.
  EXPECT_FALSE(fs::exists(data() / "session_writer" / "vovi" / "ses_a"));
}

// Here a message has its own file under the session's folder, and a part its own file under the
// message's folder, with no snapshot of the whole conversation.
TEST_F(NativeSessionTest, TheOlderPerMessageLayout) {
  const std::string id = stored();
  put_file(data() / "message" / id / "msg_u.json",
           R"({"role":"user","id":"msg_u","session_id":")" + id +
               R"(","time":{"created":2000},"agent":"build","model":{"provider_id":"openai","model_id":"gpt"}})");
  put_file(data() / "message" / id / "msg_a.json",
           R"({"role":"assistant","id":"msg_a","session_id":")" + id +
               R"(","time":{"created":3000},"parent_id":"msg_u","model_id":"gpt","provider_id":"openai","agent":"build",)"
               R"("path":{"cwd":"/w","root":"/w"},"cost":0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})");
  put_file(data() / "part" / "msg_a" / "prt_1.json",
           R"({"type":"text","id":"prt_1","session_id":")" + id + R"(","message_id":"msg_a","text":"answer"})");
  auto session = open(id);
  ASSERT_TRUE(session) << session.error();
  const auto& messages = *(*session)->view().messages;
  ASSERT_EQ(messages.size(), 2u);
  // Creation time decides the order: 2000 comes before 3000, although msg_a would come before
  // msg_u by name.
  EXPECT_EQ(messages[0].message.id(), "msg_u");
  EXPECT_EQ(messages[1].message.id(), "msg_a");
  EXPECT_EQ(messages[1].parts.size(), 1u);
  // Reading the separate files counts as revision 0, since no snapshot has been stored yet.
  EXPECT_EQ(**(*session)->revision().lock(async::CancellationToken::none()), 0u);
}

// A snapshot's parts are put in their listing order when the conversation
// opens: ordered parts first by their order, then the others by id, ties in
// their stored sequence.
TEST_F(NativeSessionTest, OpeningListsEachMessagesPartsInTheirOrder) {
  const std::string id = stored();
  // Builds one part of msg_1. Without an order the key is left out altogether, and the text is
  // added for text parts alone.
  const auto part = [&](std::string_view part_id, std::string_view type, std::optional<int> order) {
    std::string text = R"({"type":")" + std::string(type) + R"(","id":")" + std::string(part_id) +
                       R"(","session_id":")" + id + R"(","message_id":"msg_1")";
    if (type == "text") text += R"(,"text":"t")";
    if (order) text += R"(,"order":)" + std::to_string(*order);
    return text + "}";
  };
  const std::string message = R"({"message":{"role":"user","id":"msg_1","session_id":")" + id +
                              R"(","time":{"created":1000},"agent":"build","model":{"provider_id":"openai","model_id":"gpt"}},)"
                              R"("parts":[)" +
                              part("prt_a1", "text", 1) + "," + part("prt_b", "text", std::nullopt) + "," +
                              part("prt_c0", "text", 0) + "," + part("prt_a", "text", std::nullopt) + "," +
                              part("prt_0", "step-start", std::nullopt) + "," + part("prt_c1", "text", 1) + "]}";
  put_file(data() / "conversation" / (id + ".json"), R"({"revision":1,"value":[)" + message + "]}");
  auto session = open(id);
  ASSERT_TRUE(session) << session.error();
  const auto& messages = *(*session)->view().messages;
  ASSERT_EQ(messages.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& p : messages[0].parts) ids.push_back(p.id());
  // Order 0 puts prt_c0 first, order 1 keeps prt_a1 before prt_c1 as stored, and the parts without
  // an order follow by identifier: prt_0, prt_a, prt_b. The step-start part is sorted like the
  // text parts.
  EXPECT_EQ(ids, (std::vector<std::string>{"prt_c0", "prt_a1", "prt_c1", "prt_0", "prt_a", "prt_b"}));
}

TEST_F(NativeSessionTest, OneLiveObjectPerConversation) {
  const std::string id = stored();
  auto first = open(id);
  ASSERT_TRUE(first) << first.error();
  // Refused even within the same process, so two objects cannot write the same conversation.
  auto second = open(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Concurrent modification detected");
  // The arrow reaches the shared pointer inside the result, so this drops the session itself and
  // frees the conversation for the third open.
  first->reset();
  auto third = open(id);
  ASSERT_TRUE(third) << third.error();
}

TEST_F(NativeSessionTest, AnotherProcessHoldingTheConversation) {
  const std::string id = stored();
  platform::process::Command command{OSTREL_VOVI_SESSION_HELPER, {"hold", profile_.string(), id}};
  auto holder = platform::process::Child::spawn(command);
  ASSERT_TRUE(holder.has_value());
  auto out = holder->take_stdout();
  // The helper prints its line once it has the conversation open. Waiting for it keeps the next
  // open from running ahead of the helper, and the deadline of 30 seconds keeps a stuck helper
  // from hanging the test.
  auto line = out->read_line(256, async::CancellationToken::none(), async::Deadline::after(std::chrono::seconds{30}));
  ASSERT_EQ(line.value_or("<none>"), "open");
  auto refused = open(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Concurrent modification detected");
  // The helper gets no chance to close anything, so the conversation must become free through the
  // end of the process. The wait comes before the next open for that reason.
  holder->kill_group();
  (void)holder->wait(async::CancellationToken::none());
  auto opened = open(id);
  EXPECT_TRUE(opened) << opened.error();
}

TEST_F(NativeSessionTest, ConversationsCreatedByAKilledProcessAllReopen) {
  // A fixed seed repeats the same counts and delays on each run, though the exact point of the
  // kill still depends on timing.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    platform::process::Command command{OSTREL_VOVI_SESSION_HELPER, {"create", profile_.string()}};
    auto creator = platform::process::Child::spawn(command);
    ASSERT_TRUE(creator.has_value());
    auto out = creator->take_stdout();
    // Reading between 1 and 4 identifiers first means that each round leaves at least one finished
    // conversation behind and that the kill lands at varying depths.
    const int wanted = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < wanted; ++i) {
      auto line = out->read_line(256, async::CancellationToken::none(), async::Deadline::after(std::chrono::seconds{30}));
      ASSERT_TRUE(line.has_value());
      ASSERT_THAT(*line, StartsWith("ses_"));
    }
    // Somewhere inside the next creation.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    creator->kill_group();
    (void)creator->wait(async::CancellationToken::none());
  }
  // A repository built straight on the data folder lists the records without opening a
  // conversation.
  brenvik_conversation::session::SessionRepository sessions(
      brenvik_storage::json::JsonStorage(data(), brenvik_storage::json::StoreKind::Private, runtime_.handle()),
      brenvik_events::Bus::create());
  auto listed = sessions.list("vovi").get();
  ASSERT_TRUE(listed) << listed.error().message();
  // Twenty rounds with at least one reported conversation each give the lower bound. The one being
  // created at the kill may or may not be listed, so no exact count is possible.
  EXPECT_GE(listed->size(), 20u);
  for (const auto& record : *listed) {
    SCOPED_TRACE(record.id);
    // What is listed must open, including a conversation whose creation was cut short. The session
    // is released at the end of each turn.
    auto session = open(record.id);
    EXPECT_TRUE(session) << session.error();
  }
}

// A running attempt's step saves keep what is stored: the earlier messages
// keep their identities, the answer being written keeps its own while it
// grows, and the answer after it names it as its parent.
TEST_F(NativeSessionTest, StepSavesKeepTheStoredIdentities) {
  using brenvik_message::conversation::Message;
  const Running run = running_conversation();
  ASSERT_TRUE(run.session);
  const std::shared_ptr<NativeSession>& session = run.session;
  const std::string& id = run.id;
  // The sink is given the whole history at each save, not just what is new, and has to match it
  // against what is already stored.
  Progress sink(run.attempt.id, run.context, session);
  // The provenance fixes the question's identifier, so the test can name it below. The answers
  // have none and receive theirs at their first save.
  const Message question = Message::user("What is it?").with_provenance("msg_01question", "msg_01question");
  const struct {
    std::string_view name;
    std::vector<Message> messages;
  } steps[] = {
      {"the answer begins", {question, Message::assistant("It is")}},
      {"the answer grows", {question, Message::assistant("It is a test.")}},
      {"a second answer follows", {question, Message::assistant("It is a test."), Message::assistant("Anything else?")}},
  };
  std::vector<std::string> first_ids;  // message and part identifiers after the first save
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(sink.persist(step.messages, nullptr));
    const auto shown = session->view().messages;
    ASSERT_EQ(shown->size(), step.messages.size());
    std::vector<std::string> ids;
    // The first two messages are present in all three steps. Their identifiers are collected as
    // question, its part, answer, its part, so `ids[2]` is the first answer's message.
    for (std::size_t i = 0; i < 2; ++i) {
      ids.push_back((*shown)[i].message.id());
      ASSERT_EQ((*shown)[i].parts.size(), 1u);
      ids.push_back((*shown)[i].parts[0].id());
    }
    // The first step sets the expectation, and the later ones must repeat it although the answer's
    // text has grown.
    if (first_ids.empty()) first_ids = ids;
    EXPECT_EQ(ids, first_ids);
    EXPECT_EQ(ids[0], "msg_01question");
    EXPECT_EQ((*shown)[1].message.assistant()->parent_id, "msg_01question");
    if (shown->size() == 3) {
      EXPECT_EQ((*shown)[2].message.assistant()->parent_id, ids[2]);
    }
    // What is shown is what is stored.
    auto snapshot = session->sessions().conversation_snapshot(id).get();
    ASSERT_TRUE(snapshot && *snapshot);
    // Comparing the written text covers all fields that are stored, not just the identifiers
    // checked above.
    EXPECT_EQ(json::write_text((*snapshot)->value), json::write_text(*shown));
  }
}

// Step saves of a history that keeps its stored records make them over a list
// an earlier save published once no one holds it; a list someone still holds
// (an old view) keeps what it showed, and every save shows what it stored.
TEST_F(NativeSessionTest, StepSavesLeaveTheListsOthersHoldAsTheyWere) {
  using brenvik_message::conversation::Message;
  const Running run = running_conversation();
  ASSERT_TRUE(run.session);
  const std::shared_ptr<NativeSession>& session = run.session;
  const std::string& id = run.id;
  Progress sink(run.attempt.id, run.context, session);
  const Message question = Message::user("First question");
  const std::vector<Message> asked = {question};
  // The later answer has another letter and twice the length, so writing it over a list still held
  // elsewhere would show in that list's text.
  const std::vector<Message> begun = {question, Message::assistant(std::string(300, 'a'))};
  const std::vector<Message> grown = {question, Message::assistant(std::string(600, 'b'))};
  std::vector<Message> followed = grown;
  followed.push_back(Message::assistant("Short"));
  const struct {
    std::string_view name;
    const std::vector<Message>& messages;
    bool hold;  // keep the view's list of this save
  } steps[] = {
      {"a question", asked, false},        {"its answer begins", begun, true},  {"the same again", begun, false},
      {"the answer grows", grown, false},  {"the same again", grown, false},    {"and again", grown, false},
      {"a second answer", followed, true}, {"the same again", followed, false}, {"and again", followed, false},
  };
  std::vector<std::pair<std::shared_ptr<const Messages>, std::string>> held;  // a list and its text when shown
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(sink.persist(step.messages, nullptr));
    // Released at the end of each turn, so a list that is not added to `held` is free to be reused
    // by a later save.
    auto shown = session->view().messages;
    ASSERT_EQ(shown->size(), step.messages.size());
    for (std::size_t i = 0; i < shown->size(); ++i) {
      // Catches a record made over an old one that kept a part belonging to another message.
      EXPECT_EQ((*shown)[i].message.id(), (*shown)[i].parts.at(0).message_id());
    }
    auto snapshot = session->sessions().conversation_snapshot(id).get();
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(json::write_text((*snapshot)->value), json::write_text(*shown));
    // The text is taken at once, while the list is known to show this save. Comparing it later
    // reveals a change made through the shared pointer.
    if (step.hold) held.emplace_back(shown, json::write_text(*shown));
  }
  // Checked after the last save, so each held list has been exposed to all the saves that followed
  // it.
  for (const auto& [list, text] : held) EXPECT_EQ(json::write_text(*list), text);
}

// A save knows the strings of the records it kept valid only for the list it
// published itself: a list someone else put in the view since (here an equal
// copy) is checked again, and either way the save keeps the stored
// identities and shows what it stored.
TEST_F(NativeSessionTest, StepSavesAfterAnotherListWasShownKeepTheStoredIdentities) {
  using brenvik_message::conversation::Message;
  const Running run = running_conversation();
  ASSERT_TRUE(run.session);
  const std::shared_ptr<NativeSession>& session = run.session;
  const std::string& id = run.id;
  Progress sink(run.attempt.id, run.context, session);
  // The accented letters need more than one byte in UTF-8, so the kept strings are not plain
  // ASCII.
  const std::vector<Message> begun = {Message::user("Question \u00e9"), Message::assistant("Answer \u00e9")};
  std::vector<Message> grown = begun;
  grown.push_back(Message::assistant("More"));
  ASSERT_TRUE(sink.persist(begun, nullptr));
  // Kept for the whole test as the reference: the identifiers of its two messages must survive the
  // three saves below.
  const auto first = session->view().messages;
  const struct {
    std::string_view name;
    bool swap;  // put an equal copy of the shown list in the view first
  } steps[] = {{"after a copy was shown", true}, {"after its own list", false}, {"and again", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.swap) {
      // The copy has equal contents but is another object, so the sink cannot recognise it as the
      // list it published.
      auto copy = std::make_shared<const Messages>(*session->view().messages);
      session->change_view([&](View& v) { v.messages = copy; });
    }
    // The same history is saved three times. The first save adds the third message, and the later
    // two have nothing new to store.
    ASSERT_TRUE(sink.persist(grown, nullptr));
    const auto shown = session->view().messages;
    ASSERT_EQ(shown->size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*shown)[i].message.id(), (*first)[i].message.id());
      EXPECT_EQ((*shown)[i].parts.at(0).id(), (*first)[i].parts.at(0).id());
    }
    auto snapshot = session->sessions().conversation_snapshot(id).get();
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(json::write_text((*snapshot)->value), json::write_text(*shown));
  }
}

// A step's save writes the kept records from the text the previous save
// wrote for them, with their new start times: the file is still exactly the
// codec's document of what is shown, whatever the history did, and a list
// someone else put in the view is written from its own records.
TEST_F(NativeSessionTest, StepSavesWriteTheCodecsDocumentOfWhatIsShown) {
  using brenvik_message::conversation::ContentPart;
  using brenvik_message::conversation::Message;
  const Running run = running_conversation();
  ASSERT_TRUE(run.session);
  const std::shared_ptr<NativeSession>& session = run.session;
  const std::string& id = run.id;
  const auto& context = run.context;
  // Optional, so that a step can replace the sink halfway through while the conversation and its
  // view carry on.
  std::optional<Progress> sink;
  // A text that holds what a start time looks like in the file.
  const Message question = Message::user(R"(Is "time":{"start":1} a start time? \ é)");
  Message parted_answer = Message::assistant("First part");
  parted_answer.content.push_back(ContentPart{ContentPart::Text{"second part"}});
  parted_answer.content.push_back(ContentPart{ContentPart::Text{"third part"}});
  Message reasoned = Message::assistant("Answer after thinking");
  // The thinking goes in front of the text, as the first part of the answer.
  reasoned.content.insert(reasoned.content.begin(), ContentPart{ContentPart::Thinking{"Thinking"}});
  using History = std::vector<Message>;
  // The histories build on one another, so a step usually makes one kind of change: longer text, a
  // new message, several parts or an altered early message.
  const History begun = {question, Message::assistant("It is")};
  const History grown = {question, Message::assistant("It is a start time.")};
  History followed = grown;
  followed.push_back(Message::assistant("Anything else?"));
  History parted = followed;
  parted.push_back(parted_answer);
  History asked = parted;
  asked.push_back(Message::user("Next"));
  History edited = asked;
  edited[0] = Message::user("A changed first question");
  // Starts from the edited history and gives the first message a provenance. The next history
  // starts from the edited one again, so that step changes the first message back as well as
  // adding an answer.
  History slowed = edited;
  slowed[0] = Message::user("With provenance").with_provenance("msg_01slow", "msg_01slow");
  History thought = edited;
  thought.push_back(reasoned);
  History after_thought = thought;
  after_thought.push_back(Message::assistant("Plain after it"));
  History longer = edited;
  longer.push_back(Message::user("Longer"));
  // A long answer, so that the saves also handle a record far larger than the others.
  longer.push_back(Message::assistant(std::string(5000, 'x')));
  History other_text = longer;
  // Must be the same text that the loop writes into the copied list, so that the history and the
  // list put in the view agree.
  other_text[1] = Message::assistant("Shown by someone else");
  enum class Before { kNothing, kNewSink, kOtherList };
  const struct {
    std::string_view name;
    const History& messages;
    Before before;  // kOtherList: a list this sink did not publish is shown, its second text changed
  } steps[] = {
      {"the first save", begun, Before::kNewSink},
      {"the same again", begun, Before::kNothing},
      {"the live answer grows", grown, Before::kNothing},
      {"a second answer", followed, Before::kNothing},
      {"an answer of several parts", parted, Before::kNothing},
      {"and again", parted, Before::kNothing},
      {"a user message, by a new sink", asked, Before::kNewSink},
      {"kept with no live answer", asked, Before::kNothing},
      {"an earlier message changed", edited, Before::kNothing},
      {"kept again", edited, Before::kNothing},
      {"a message converted the slow way", slowed, Before::kNothing},
      {"and again", slowed, Before::kNothing},
      {"an answer with reasoning", thought, Before::kNothing},
      {"and again", thought, Before::kNothing},
      {"an answer after it", after_thought, Before::kNothing},
      {"more messages, by a new sink", longer, Before::kNewSink},
      {"kept again", longer, Before::kNothing},
      {"and again", longer, Before::kNothing},
      {"after another list was shown", other_text, Before::kOtherList},
      {"kept again", other_text, Before::kNothing},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The new sink has published no list of its own yet, so it starts from a view list that
    // another sink made.
    if (step.before == Before::kNewSink) sink.emplace(run.attempt.id, context, session);
    if (step.before == Before::kOtherList) {
      // The copy is left changeable because its second message gets another text before the view
      // receives it. A save that reused the text it had written earlier for that message would
      // store the old words.
      auto copy = std::make_shared<Messages>(*session->view().messages);
      (*copy)[1].parts.at(0).get_if<brenvik_message::session_record::TextPart>()->text = "Shown by someone else";
      session->change_view([&](View& v) { v.messages = copy; });
    }
    auto saved = sink->persist(step.messages, nullptr);
    ASSERT_TRUE(saved) << saved.error();
    const auto shown = session->view().messages;
    ASSERT_EQ(shown->size(), step.messages.size());
    auto snapshot = session->sessions().conversation_snapshot(id).get();
    ASSERT_TRUE(snapshot && *snapshot);
    // The raw file is compared, not a parsed form, so spacing, key order and escaping must be
    // exactly the codec's. The revision is read from the snapshot, and the rest of the expected
    // text comes from the list in the view.
    EXPECT_EQ(text_of(data() / "conversation" / (id + ".json")),
              R"({"revision":)" + std::to_string((*snapshot)->revision) + R"(,"value":)" + json::write_text(*shown) +
                  R"(,"retired":false})");
  }
}

TEST_F(NativeSessionTest, SavingAnAttemptTwiceKeepsTheSecond) {
  auto session = open(std::nullopt);
  ASSERT_TRUE(session) << session.error();
  auto a = attempt("msg_1", Phase::Running);
  ASSERT_TRUE((*session)->save_attempt(a));
  // The same identifier is saved again with a new phase and usage, so the second save must replace
  // the first.
  a.phase = Phase::Completed;
  a.usage = {10, 20};
  ASSERT_TRUE((*session)->save_attempt(a));
  const std::string id = (*session)->view().session;
  // Read from the file and not through the session, so a value kept in memory cannot hide a
  // missing write.
  auto stored_attempt = json::read_text<Attempt>(text_of(attempt_file(id, "msg_1")));
  ASSERT_TRUE(stored_attempt);
  EXPECT_EQ(*stored_attempt, a);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data() / "vovi_attempt" / id)) ++files;
  // One file shows that the second save went over the first and left no extra file beside it.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace ostrel_vovi::native_session::session_tests
