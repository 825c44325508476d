// The book's conversations and messages.

#include "store_fixture.hpp"

namespace {

using namespace sb_store_test;
using sb_domain::model::NewMessage;

// Checks how conversations and messages are stored, ordered and deleted. The tests add rows
// through the store, then use a raw connection to the same file to overwrite timestamps, so
// expected orders don't hang on the clock. The ordering tests reopen the store before reading, so
// what they see has come from the file. Lookups answer in two layers: the outer result says
// whether the call worked, the inner optional whether the row exists.
class ChatsTest : public StoreTest {
 protected:
  // Returns the new message's id, or "" after recording a non-fatal failure, so the calling test
  // carries on and its later lookups fail too.
  std::string message(const std::string& conv, const std::string& role, const std::string& content,
                      platform::json::Value usage = nullptr) {
    NewMessage m;
    m.role = role;
    m.content = content;
    m.usage = std::move(usage);
    auto r = store->add_message(conv, m);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->id : "";
  }
};

TEST_F(ChatsTest, ConversationsSortByLatestActivityAndKeepTheirBooks) {
  auto first = store->add_conversation("First", std::nullopt);
  auto second = store->add_conversation("Second", std::vector<std::string>{"b1"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->last, first->created_at);
  auto conn = raw(path());
  exec(conn, "UPDATE conversations SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + first->id + "';"
             "UPDATE conversations SET created_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + second->id + "'");
  EXPECT_EQ(one(conn, "SELECT books IS NULL FROM conversations WHERE id = '" + first->id + "'"), "1");
  const std::string m = message(first->id, "user", "hello");
  // Dated after the second conversation's 2 January, this message must lift the older first
  // conversation to the top of the list.
  exec(conn, "UPDATE messages SET created_at = '2026-01-03T00:00:00+00:00' WHERE id = '" + m + "'");
  // An empty book list must come back as a present, empty vector, distinct from the first
  // conversation's NULL, which reads back as no value.
  ASSERT_TRUE(store->set_conversation_books(second->id, {}));
  ASSERT_TRUE(store->rename_conversation(first->id, "Renamed"));
  // Renaming an unknown id succeeds and adds nothing: the list below still holds two entries.
  ASSERT_TRUE(store->rename_conversation("conv_missing", "x"));
  reopen();
  auto list = store->conversations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first->id);
  EXPECT_EQ((*list)[0].title, "Renamed");
  EXPECT_EQ((*list)[0].last, "2026-01-03T00:00:00+00:00");
  EXPECT_FALSE((*list)[0].books);
  EXPECT_EQ((*list)[1].last, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ((*list)[1].books, std::vector<std::string>{});
  auto all = store->all_messages();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first.id, first->id);  // oldest first
  EXPECT_EQ((*all)[0].second.size(), 1u);
  // Here the last activity stays at the creation time, although this conversation has a message
  // from 3 January; conversations() above reports that later date.
  EXPECT_EQ((*all)[0].first.last, (*all)[0].first.created_at);
}

TEST_F(ChatsTest, MessagesKeepInsertionOrderAndFindTheQuestionBefore) {
  auto conv = store->add_conversation("C", std::nullopt);
  ASSERT_TRUE(conv);
  const std::string q1 = message(conv->id, "user", "first question");
  const std::string q2 = message(conv->id, "user", "second question");
  platform::json::Object usage;
  usage.insert_or_assign("tokens", 12);
  const std::string a = message(conv->id, "assistant", "answer", usage);
  auto conn = raw(path());
  // With equal timestamps the order can't come from created_at, so the checks below hold only if
  // insertion order is kept.
  exec(conn, "UPDATE messages SET created_at = '2026-01-01T00:00:00+00:00'");
  EXPECT_EQ(one(conn, "SELECT usage FROM messages WHERE id = '" + q1 + "'"), "{}");
  reopen();
  struct Case {
    std::string id;
    std::string question;
  };
  // The expected question is the nearest earlier user message: none for q1, q1's text for q2, and
  // q2's text, not q1's, for the answer.
  const Case cases[] = {{q1, ""}, {q2, "first question"}, {a, "second question"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = store->message(c.id);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->first.id, c.id);
    EXPECT_EQ((*m)->second, c.question);
  }
  EXPECT_FALSE(*store->message("msg_missing"));
  auto full = store->conversation(conv->id);
  ASSERT_TRUE(full && *full);
  ASSERT_EQ((*full)->messages.size(), 3u);
  EXPECT_EQ((*full)->messages[0].id, q1);
  EXPECT_EQ((*full)->messages[2].id, a);
  EXPECT_EQ((*full)->messages[2].usage, platform::json::Value(usage));
}

TEST_F(ChatsTest, UnknownConversationsFailOrReportNothingDeleted) {
  auto bad = store->add_message("conv_missing", NewMessage{"user", "hi", {}, {}, {}, nullptr});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "database error: FOREIGN KEY constraint failed");
  EXPECT_FALSE(*store->conversation("conv_missing"));
  EXPECT_EQ(*store->delete_conversation("conv_missing"), false);
  auto conv = store->add_conversation("C", std::nullopt);
  message(conv->id, "user", "hello");
  EXPECT_EQ(*store->delete_conversation(conv->id), true);
  auto conn = raw(path());
  // Deleting the conversation must take its message along.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM messages"), "0");
}

}  // namespace
