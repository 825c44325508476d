/*
 * Drives `manage`, the one call behind renaming, pinning, archiving and deleting a conversation,
 * against a real profile folder. The fixture opens a fresh conversation for each test, and the
 * tests compare the places an action may touch: the session record, the metadata document and the
 * view held in memory. A subscription taken just before an action tells whether observers were
 * notified. Refused actions, a failing metadata write and a reader thread running beside the
 * changes are covered too.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_events/events.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>
#include <testing_support/temp_dir.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session::manage_tests {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace json = platform::json;
namespace nav = navigation_repository;
using brenvik_conversation::session::Session;
using brenvik_message::attempt_record::Phase;

const Binding kManagedBinding{"openai", "connection_1"};

// Uses the system clock because the result brackets a stored wall-clock time: a value taken before
// and one taken after an action enclose the time it recorded.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ManageTest : public ::testing::Test {
 protected:
  // Passing no identifier makes `open` create a conversation. A failed assertion here makes
  // GoogleTest skip the test body, so the tests use `session_` without checking it.
  void SetUp() override {
    auto opened = NativeSession::open(profile_, kManagedBinding, std::nullopt, runtime_.handle());
    ASSERT_TRUE(opened) << opened.error();
    session_ = *opened;
    id_ = session_->view().session;
  }

  fs::path data() const { return profile_ / "data"; }
  // Reads through the repository rather than the view, so a test can compare the two. The result
  // is dereferenced unchecked: call it only while the record exists, not after a delete.
  Session record() const { return *session_->sessions().get("vovi", id_).get(); }
  // A missing file comes back as a marker text, so a comparison fails with a readable message.
  std::string metadata_text() const {
    return testing_support::read_file(data() / "vovi_session" / (id_ + ".json")).value_or("<missing>");
  }
  // Identifiers count from 0 and creation times from 1: a count of 2 gives msg_0 created at 1 and
  // msg_1 created at 2. The view gets the same list as the storage, so both agree before the test
  // acts.
  void give_messages(int count) {
    brenvik_conversation::session::Messages messages;
    for (int i = 0; i < count; ++i) {
      const std::string mid = "msg_" + std::to_string(i);
      messages.push_back(*json::read_text<brenvik_message::session_record::MessageWithParts>(
          R"({"message":{"role":"user","id":")" + mid + R"(","session_id":")" + id_ + R"(","time":{"created":)" +
          std::to_string(i + 1) + R"(},"agent":"build","model":{"provider_id":"openai","model_id":"gpt"}},"parts":[]})"));
    }
    ASSERT_TRUE(session_->sessions().replace_conversation(id_, messages, 0).get());
    // The list may be moved from only now, since the store call above still needs it.
    auto shared = std::make_shared<const Messages>(std::move(messages));
    session_->change_view([&](View& v) { v.messages = shared; });
  }

  // Members are destroyed in reverse order: the session goes first, then the runtime it was opened
  // with, and the folder holding its files last.
  testing_support::TempDir temp_{"ov-native-manage-"};
  fs::path profile_ = fs::canonical(temp_.path()) / "profile";
  async::Runtime runtime_;
  std::shared_ptr<NativeSession> session_;
  std::string id_;
};

// The cases share one conversation, so each starts from the title the previous one left, and the
// refused names come last with a real title to preserve.
TEST_F(ManageTest, Rename) {
  struct Case {
    std::string_view name;
    std::string given;
    std::optional<std::string> stored;  // none: refused with "Enter a conversation name"
  };
  const std::string hundred(100, 'a');
  // These 84 characters have no white space at either end, so trimming changes nothing. Cutting at
  // 80 then leaves 79 letters and the space, which shows that the name is not trimmed again after
  // the cut.
  const std::string space_at_80 = std::string(79, 'b') + " " + "tail";
  const Case cases[] = {
      {"framed by white space", " \t\nTrip notes \r\n", "Trip notes"},
      {"100 letters", hundred, std::string(80, 'a')},
      {"a space as the 80th character", space_at_80, std::string(79, 'b') + " "},
      {"accented letters count as one", [] {
         // Each letter takes two bytes in UTF-8. The 85 letters are 170 bytes and 80 of them, 160
         // bytes, must remain, so a limit counted in bytes would fail here.
         std::string s;
         for (int i = 0; i < 85; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"only spaces", "   \t ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session before = record();
    auto changes = session_->subscribe();
    auto renamed = session_->manage(nav::Rename{c.given});
    if (!c.stored) {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), "Enter a conversation name");
      EXPECT_EQ(changes.has_changed(), false);
      EXPECT_EQ(record(), before);
      continue;
    }
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(record().title, *c.stored);
    // Equality is allowed because two renames can fall within the same millisecond.
    EXPECT_GE(record().time.updated, before.time.updated);
    EXPECT_EQ(session_->view().title, *c.stored);
    EXPECT_EQ(changes.has_changed(), true);
  }
}

// Pinning lives in the metadata, so the session record's update time must stay as it was.
TEST_F(ManageTest, PinWritesEvenWhenUnchangedAndRestoresOnFailure) {
  const std::int64_t updated = record().time.updated;
  ASSERT_TRUE(session_->manage(nav::Pin{true}));
  EXPECT_TRUE(session_->view().pinned);
  EXPECT_NE(metadata_text().find("\"pinned\": true"), std::string::npos);
  // Pinned again: the document is written again (here: made again) and the view told.
  fs::remove(data() / "vovi_session" / (id_ + ".json"));
  auto changes = session_->subscribe();
  ASSERT_TRUE(session_->manage(nav::Pin{true}));
  EXPECT_NE(metadata_text().find("\"pinned\": true"), std::string::npos);
  EXPECT_EQ(changes.has_changed(), true);
  EXPECT_EQ(record().time.updated, updated);

  // A write that fails keeps the old value in the metadata and the view.
  const fs::path file = data() / "vovi_session" / (id_ + ".json");
  fs::remove(file);
  // A directory standing where the document belongs makes the write fail.
  fs::create_directory(file);
  auto failed = session_->manage(nav::Pin{false});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(session_->view().pinned);
  EXPECT_TRUE((*session_->metadata().lock(async::CancellationToken::none()))->pinned);
  // The directory has to go first: the check after archiving can then pass only if no metadata
  // file was written.
  fs::remove(file);
  ASSERT_TRUE(session_->manage(nav::Archive{true}));
  EXPECT_FALSE(fs::exists(file));  // archiving leaves the metadata alone
}

TEST_F(ManageTest, ArchiveAndRestore) {
  give_messages(2);
  const std::int64_t before = now_ms();
  ASSERT_TRUE(session_->manage(nav::Archive{true}));
  const std::int64_t after = now_ms();
  const Session archived = record();
  ASSERT_TRUE(archived.time.archived);
  EXPECT_GE(*archived.time.archived, before);
  EXPECT_LE(*archived.time.archived, after);
  EXPECT_GE(archived.time.updated, *archived.time.archived);
  EXPECT_TRUE(session_->view().archived);
  // Still pinned, renamed and restored while archived.
  ASSERT_TRUE(session_->manage(nav::Pin{true}));
  ASSERT_TRUE(session_->manage(nav::Rename{"Old"}));
  ASSERT_TRUE(session_->manage(nav::Archive{false}));
  EXPECT_EQ(record().time.archived, std::nullopt);
  EXPECT_FALSE(session_->view().archived);
  EXPECT_EQ(session_->view().messages->size(), 2u);
  EXPECT_EQ(session_->sessions().messages(id_).get()->size(), 2u);
}

// Two attempts are saved, so the delete must clear more than one attempt document.
TEST_F(ManageTest, DeleteRemovesEveryDocumentOnce) {
  give_messages(3);
  Attempt a;
  a.id = "msg_a1";
  a.binding = kManagedBinding;
  a.phase = Phase::Completed;
  ASSERT_TRUE(session_->save_attempt(a));
  a.id = "msg_a2";
  ASSERT_TRUE(session_->save_attempt(a));
  // Subscribed after the setup, so the count below covers what the delete publishes. The events
  // are taken without waiting, so they must already be there when `manage` returns.
  auto events = session_->bus().subscribe();
  ASSERT_TRUE(session_->manage(nav::Delete{}));
  const View view = session_->view();
  EXPECT_TRUE(view.deleted);
  EXPECT_TRUE(view.messages->empty());
  for (const fs::path& gone : {data() / "session" / "vovi" / (id_ + ".json"), data() / "conversation" / (id_ + ".json"),
                               data() / "vovi_attempt" / id_ / "msg_a1.json",
                               data() / "vovi_attempt" / id_ / "msg_a2.json",
                               data() / "vovi_session" / (id_ + ".json")}) {
    SCOPED_TRACE(gone.string());
    EXPECT_FALSE(fs::exists(gone));
  }
  // The writer's lock file is not one of the conversation's documents and stays after the delete.
  EXPECT_TRUE(fs::exists(data() / "session_writer" / "vovi" / (id_ + ".running.lock")));
  int deleted = 0;
  while (auto event = events.try_recv()) deleted += event->event_type == "session.deleted" ? 1 : 0;
  EXPECT_EQ(deleted, 1);
  for (const nav::ConversationAction& action : {nav::ConversationAction(nav::Rename{"x"}),
                                                nav::ConversationAction(nav::Pin{true}),
                                                nav::ConversationAction(nav::Archive{true}),
                                                nav::ConversationAction(nav::Delete{})}) {
    auto refused = session_->manage(action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Conversation has been deleted");
  }
}

TEST_F(ManageTest, NothingWhileTheConversationIsWorking) {
  // While this permit is held the conversation counts as working, and each of the four actions
  // must be refused without touching the record, the metadata or the view.
  auto permit = session_->try_begin_work();
  ASSERT_TRUE(permit);
  const Session before = record();
  const std::string metadata = metadata_text();
  auto changes = session_->subscribe();
  for (const nav::ConversationAction& action : {nav::ConversationAction(nav::Rename{"x"}),
                                                nav::ConversationAction(nav::Pin{true}),
                                                nav::ConversationAction(nav::Archive{true}),
                                                nav::ConversationAction(nav::Delete{})}) {
    auto refused = session_->manage(action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Wait until this conversation finishes working");
  }
  EXPECT_EQ(record(), before);
  EXPECT_EQ(metadata_text(), metadata);
  EXPECT_EQ(changes.has_changed(), false);
  // Giving the permit back is the one thing that changes before the rename is accepted, so the
  // permit alone caused the refusals.
  permit.reset();
  EXPECT_TRUE(session_->manage(nav::Rename{"x"}));
}

TEST_F(ManageTest, ReadersNeverSeeHalfAChange) {
  // The list must not be empty at the start: the reader tells a live conversation from a deleted
  // one by its messages.
  give_messages(5);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Both values are read from one view object; two separate calls could straddle the delete
      // and report a mismatch that is not there.
      const View v = session_->view();
      // Delete sets the flag and empties the messages in one change.
      if (v.deleted != v.messages->empty()) ++torn;
      ++seen;
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(session_->manage(nav::Rename{"name " + std::to_string(i)}));
    ASSERT_TRUE(session_->manage(nav::Pin{i % 2 == 0}));
  }
  // Delete comes last because later actions would be refused. Waiting for 1000 views then makes
  // sure the reader did real work, even if it started after the changes were over.
  ASSERT_TRUE(session_->manage(nav::Delete{}));
  while (seen.load() < 1000) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(session_->view().deleted);
}

}  // namespace
}  // namespace ostrel_vovi::native_session::manage_tests
