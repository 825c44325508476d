// Conversations and messages of a memory, the JSON helpers of its chat
// operations, and deleting, archiving and pinning conversations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory_retrieval/navigation.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "memory/inner.hpp"
#include "memory_service/chat.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
using ::testing::ElementsAre;
namespace json = platform::json;
namespace chat = memory::chat;
using md::models::Speaker;
using QueueItem_t = md::memory::QueueItem;

// Bad JSON marks the test as failed but does not end it; the caller then goes on with a default
// value.
json::Value chat_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Ids come from a counter shared by all tests of the process, so no two items collide. An item is
// finished when its cursor has reached its number of turns: 2 of 2 is done, 1 of 3 is not.
QueueItem_t chat_item(std::string conversation, std::uint64_t turns, std::uint64_t cursor) {
  static int next = 0;
  QueueItem_t item;
  item.id = "item" + std::to_string(++next);
  item.title = "t";
  item.source = "chatgpt";
  item.turns = turns;
  item.cursor = cursor;
  item.conversation_id = std::move(conversation);
  return item;
}

struct ChatEvent {
  std::string type;
  std::uint64_t turn;
  json::Value payload;
};

// Reads the event log from disk, one JSON object per line in the order written. Every line must
// have a type, a numeric turn and a payload, since the lookups are dereferenced unchecked.
std::vector<ChatEvent> chat_events(const fs::path& folder) {
  std::vector<ChatEvent> events;
  for (const std::string& line : lines_of(folder / "events.jsonl")) {
    json::Value value = chat_json(line);
    events.push_back({std::string(value.find("type")->string()), *value.find("turn")->as_u64(), *value.find("payload")});
  }
  return events;
}

std::vector<std::string> chat_types(const fs::path& folder) {
  std::vector<std::string> types;
  for (const ChatEvent& event : chat_events(folder)) types.push_back(event.type);
  return types;
}

// On a shared key the second object wins but the key keeps its place from the first, and new keys
// follow in their own order, unsorted. If either side is not an object, the first side comes back
// untouched.
TEST(ChatHelpers, MergedAndStepEvent) {
  struct Case {
    std::string_view a, b, merged;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {R"({"a":1})", R"([1])", R"({"a":1})"},
      {R"([1])", R"({"a":1})", R"([1])"},
      {R"({})", R"({"z":1,"y":2})", R"({"z":1,"y":2})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::to_text(chat::merged(chat_json(c.a), chat_json(c.b))), c.merged) << c.a << " + " << c.b;

  // The note is left unset here and still has to appear in the event as an empty string, so
  // readers find the same fields in each step.
  memory_retrieval::navigation::NavStep step;
  step.step = 2;
  step.tool = "read_page";
  step.args = chat_json(R"({"slug":"people/ada"})");
  step.chars = 10;
  step.total_chars = 30;
  step.ok = true;
  step.slugs = {"people/ada"};
  EXPECT_EQ(json::to_text(json::Value(chat::step_event("responder", true, step))),
            R"({"stage":"responder","probe":true,"step":2,"tool":"read_page","args":{"slug":"people/ada"},)"
            R"("chars":10,"total_chars":30,"ok":true,"note":"","slugs":["people/ada"]})");

  // A stored result of the wrong shape counts as an internal error, not as a bad request, because
  // the caller did not supply it.
  auto wrong = chat::parsed<md::models::Conversation>(chat_json("[1]"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), error::ServiceError::Kind::kInternal);
  // Only the start is fixed; what follows depends on the parser's own message.
  EXPECT_THAT(wrong.error().message(), ::testing::StartsWith("unexpected fold result: "));
}

// A missing or blank title becomes "Chat N", where N counts the live conversations including the
// new one. Each start also ends the conversation that was active before.
TEST(Conversations, StartTitlesAndEndsTheActiveOne) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  Memory memory = new_memory(folder);
  // Imported conversations do not count towards the number.
  ASSERT_TRUE(memory.commit(payload::ConversationStarted{"Imported", "chatgpt", std::nullopt, std::nullopt}));

  struct Case {
    std::optional<std::string> title;
    std::string expected;
  };
  // The third conversation has its own title but still uses up a number, so the empty title after
  // it gives "Chat 4" and not "Chat 3". A title that is not blank is stored with its outer spaces,
  // unlike a rename, which trims.
  const Case cases[] = {
      {std::nullopt, "Chat 1"},
      {std::string("   "), "Chat 2"},
      {std::string("  Trip plans \t"), "  Trip plans \t"},
      {std::string(""), "Chat 4"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto started = memory.start_conversation(c.title);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(started->title, c.expected);
    EXPECT_EQ(started->source, "live");
    ids.push_back(started->id);
  }
  // An archived and an ended live conversation still count.
  ASSERT_TRUE(memory.archive_conversation(ids[0], true));
  // Four live conversations exist by now, one of them archived and the others no longer active
  // apart from the last, so this is number 5.
  auto fifth = memory.start_conversation(std::nullopt);
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(fifth->title, "Chat 5");

  // Six conversations have been started in all, the imported one included, and only the newest may
  // remain active.
  std::size_t active = 0;
  for (const auto& conversation : memory.state().snapshot().conversations)
    if (conversation.status == md::models::ConversationStatus::kActive) ++active;
  EXPECT_EQ(active, 1u);

  // The imported conversation ends before the first start announces itself.
  const auto types = chat_types(folder);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "conversation.ended");
  EXPECT_EQ(types[1], "conversation.started");
  // The imported conversation was committed straight to the ledger and left no started event, so
  // index 1 belongs to the first live start.
  const auto events = chat_events(folder);
  EXPECT_EQ(*events[1].payload.find("title"), json::Value("Chat 1"));
  EXPECT_EQ(*events[1].payload.find("id"), json::Value(ids[0]));
}

// The last argument decides whether a message opens a new turn. The third message comes from the
// user and still stays on the first turn, so the flag counts and not the speaker.
TEST(Conversations, MessagesSetTheTurnOfTheirEvents) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  Memory memory = new_memory(folder);
  auto conversation = memory.start_conversation(std::nullopt);
  ASSERT_TRUE(conversation.has_value());

  auto first = memory.add_message(conversation->id, Speaker::kUser, "hi", std::nullopt, true);
  ASSERT_TRUE(first.has_value());
  auto second = memory.add_message(conversation->id, Speaker::kAssistant, "hello", std::nullopt, false);
  auto third = memory.add_message(conversation->id, Speaker::kUser, "and?", std::nullopt, false);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->turn, first->turn);
  EXPECT_EQ(third->turn, first->turn);

  // The turn is written twice, on the event itself and in its payload, and both have to agree with
  // the message that was returned.
  std::vector<std::uint64_t> turns;
  for (const ChatEvent& event : chat_events(folder))
    if (event.type == "message.added") {
      turns.push_back(event.turn);
      EXPECT_EQ(event.payload.find("turn")->as_u64(), first->turn);
    }
  EXPECT_THAT(turns, ElementsAre(first->turn, first->turn, first->turn));

  // A ledger refusal comes back as it is, with no event and no new turn.
  const std::size_t before = chat_events(folder).size();
  // Closing the ledger makes the next commit fail.
  memory.ledger()->close("m1");
  // This message asks for a new turn, so the check on the current turn below shows that a message
  // that was not saved does not advance it.
  auto refused = memory.add_message(conversation->id, Speaker::kUser, "lost", std::nullopt, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::ServiceError::Kind::kInternal);
  EXPECT_EQ(chat_events(folder).size(), before);
  EXPECT_EQ(memory.events()->current_turn(), first->turn);
}

TEST(Conversations, ChangeAndRename) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  Memory memory = new_memory(folder);
  auto conversation = memory.start_conversation(std::string("Old"));
  ASSERT_TRUE(conversation.has_value());
  // The baseline for the refused renames, which must not commit anything.
  const std::size_t nodes = stored_nodes(folder).size();

  struct Case {
    std::string_view name;
    std::string id;
    std::string title;
    std::string error;  // empty: renamed
  };
  // The blank title holds a no-break space and the good one starts with an em space, so trimming
  // has to know Unicode spaces and not just the ASCII ones.
  const Case cases[] = {
      {"blank title", conversation->id, " \t\u00a0", "a conversation needs a title"},
      {"unknown id", "conv-nope", "New", "conversation conv-nope not found"},
      {"trimmed", conversation->id, "\u2003 New name  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto renamed = memory.rename_conversation(c.id, c.title);
    if (!c.error.empty()) {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error().message(), c.error);
      EXPECT_EQ(stored_nodes(folder).size(), nodes);
      continue;
    }
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(renamed->title, "New name");
  }
  // The event carries the title before and after the change, and the new one is already trimmed.
  const auto events = chat_events(folder);
  ASSERT_EQ(events.back().type, "conversation.renamed");
  EXPECT_EQ(json::to_text(events.back().payload),
            R"({"id":")" + conversation->id + R"(","before":"Old","after":"New name"})");
  // Saved: a fresh load of the state file sees the new title.
  auto state = md::state::read_text(read_file(folder / "state.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->conversation(conversation->id)->title, "New name");

  // A change with nothing in it still commits a node naming the conversation.
  auto unchanged = memory.change_conversation(conversation->id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(unchanged.has_value());
  // Read back from the stored ledger, to look at the payload that was really written: the id with
  // all four optional fields unset.
  const auto all_nodes = stored_nodes(folder);
  const auto* last = std::get_if<payload::ConversationChanged>(&all_nodes.back().payload);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, (payload::ConversationChanged{conversation->id, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// Deleting removes the messages and the queue items of a conversation, reports what was removed
// and takes a labelled snapshot. The forget flag appears in the answer, the event and the label;
// with no observations or claims in this memory the counts are the same both ways.
TEST(Conversations, DeleteArchiveAndPin) {
  struct Case {
    std::string_view name;
    bool forget;
    std::string label;
  };
  const Case cases[] = {{"kept knowledge", false, "deleted Trip"}, {"forgotten", true, "deleted Trip (forgotten)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "m";
    Memory memory = new_memory(folder);
    auto trip = memory.start_conversation(std::string("Trip"));
    ASSERT_TRUE(trip.has_value());
    ASSERT_TRUE(memory.add_message(trip->id, Speaker::kUser, "to Rome", std::nullopt, true));
    ASSERT_TRUE(memory.add_message(trip->id, Speaker::kAssistant, "nice", std::nullopt, false));
    // Two queue items of the conversation, one finished, and one of another.
    memory.inner().queue = {chat_item(trip->id, 2, 2), chat_item(trip->id, 3, 1), chat_item("conv-other", 1, 0)};

    auto deleted = memory.delete_conversation(trip->id, c.forget);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    const std::string removed = R"({"messages":2,"observations":0,"reflections":0,"claims":0})";
    EXPECT_EQ(json::to_text(*deleted), R"({"deleted":")" + trip->id + R"(","forget":)" +
                                           (c.forget ? "true" : "false") + R"(,"removed":)" + removed + "}");
    // The order is fixed: the deletion is announced first and the snapshot taken after it comes
    // last.
    const auto events = chat_events(folder);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].type, "conversation.deleted");
    EXPECT_EQ(json::to_text(events[events.size() - 2].payload),
              R"({"id":")" + trip->id + R"(","title":"Trip","forget":)" + (c.forget ? "true" : "false") +
                  R"(,"removed":)" + removed + "}");
    EXPECT_EQ(events.back().type, "turn.snapshot");
    ASSERT_EQ(memory.snapshots().size(), 1u);
    EXPECT_EQ(memory.snapshots()[0].label, c.label);
    // A newly opened store reads the queue from disk, so this checks what was saved. Both items of
    // the deleted conversation are gone, the unfinished one too, and the item of the other
    // conversation stays.
    auto saved = open_store(folder)->load_queue();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().conversation_id, "conv-other");
    EXPECT_EQ(memory.state().snapshot().conversation(trip->id), nullptr);

    // Unknown: not found, nothing recorded, the pipeline lock free again.
    const std::size_t nodes = stored_nodes(folder).size();
    // The same id a second time is now an unknown conversation.
    auto missing = memory.delete_conversation(trip->id, c.forget);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), error::ServiceError::Kind::kNotFound);
    EXPECT_EQ(missing.error().message(), "conversation " + trip->id + " not found");
    EXPECT_EQ(stored_nodes(folder).size(), nodes);
    // The refusal returns early, and a lock kept on that path would block all later pipeline work.
    EXPECT_TRUE(memory.inner().pipeline_lock.try_lock().has_value());
  }

  TempDir dir;
  const fs::path folder = dir.path() / "m";
  Memory memory = new_memory(folder);
  auto chat_record = memory.start_conversation(std::string("Notes"));
  ASSERT_TRUE(chat_record.has_value());
  // The conversation was not archived before, yet setting it to false still writes an event.
  auto archived = memory.archive_conversation(chat_record->id, false);
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ(json::to_text(chat_events(folder).back().payload),
            R"({"id":")" + chat_record->id + R"(","title":"Notes","archived":false})");
  // Pinning is silent, unlike archiving: the count must stay the same, while the saved state below
  // shows the pin.
  const std::size_t count = chat_events(folder).size();
  auto pinned = memory.pin_conversation(chat_record->id, true);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->pinned);
  EXPECT_EQ(chat_events(folder).size(), count);
  auto state = md::state::read_text(read_file(folder / "state.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->conversation(chat_record->id)->pinned);
  // Both calls refuse an unknown conversation with the same text and write no event.
  for (bool archive : {true, false}) {
    auto refused = archive ? memory.archive_conversation("conv-nope", true) : memory.pin_conversation("conv-nope", true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "conversation conv-nope not found");
  }
  EXPECT_EQ(chat_events(folder).size(), count);
}

// An unfinished queue item does not block a deletion by itself; the running replay task does. Once
// the task has ended, the same call succeeds and takes the item out of the queue.
TEST(Conversations, AHalfReplayedConversationIsNotDeletedWhileTheReplayRuns) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  // Declared before the memory so that it is destroyed after it, as the memory holds a task of
  // this runtime.
  platform::async::Runtime runtime;
  Memory memory = new_memory(folder);
  auto imported = memory.begin_conversation("Old chat", "chatgpt", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(imported.has_value());
  memory.inner().queue = {chat_item(imported->id, 4, 2)};
  platform::async::CancellationToken stop;
  // The task does nothing but wait for the token, so the replay counts as running for exactly as
  // long as the test wants.
  memory.inner().replay_task = runtime.spawn("replay", [stop] { (void)stop.cancelled(); });

  auto refused = memory.delete_conversation(imported->id, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::ServiceError::Kind::kBadRequest);
  EXPECT_EQ(refused.error().message(), "this conversation is being replayed; pause the replay first");

  // Cancelling only asks the task to end; the join that follows makes sure it has ended before the
  // deletion is tried again.
  stop.cancel();
  (void)memory.inner().replay_task->join(platform::async::CancellationToken::none());
  ASSERT_TRUE(memory.delete_conversation(imported->id, false).has_value());
  auto saved = open_store(folder)->load_queue();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->empty());
}

}  // namespace
}  // namespace memory_service::fixture
