/*
 * Tests a queue that accepts guidance during a turn and works it into the conversation.
 * apply_with() appends the queued messages to the current turn, answers their acknowledgements
 * with an index into the history and sends an update for each. A watch cancels its token when
 * guidance arrives, including from another thread, unless the queue was finished before.
 */
#include <future>

#include <gtest/gtest.h>

#include "brenvik_agent_loop/steering.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::steering {
namespace {

using brenvik_message::conversation::Message;
namespace oneshot = platform::async::oneshot;

GuidanceEntry entry(std::string id, std::string text,
                    std::optional<oneshot::Sender<std::size_t>> ack = std::nullopt) {
  return GuidanceEntry{std::move(id), Message::user(std::move(text)), std::move(ack)};
}

TEST(SteeringQueue, AppliesQueuedGuidanceToTheCurrentTurn) {
  SteeringQueue queue(true);
  context::LoopContext context;
  auto updates = loop_test::connect(context);
  std::vector<Message> history{Message::user("first").with_provenance("i1", "t1"), Message::assistant("a"),
                               Message::user("open")};  // the latest turn start has no provenance
  std::vector<oneshot::Receiver<std::size_t>> acks;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = oneshot::channel<std::size_t>();
    acks.push_back(std::move(rx));
    queue.enqueue(entry("g" + std::to_string(i), "guide " + std::to_string(i), std::move(tx)));
  }
  ASSERT_TRUE(queue.has_pending());
  auto applied = queue.apply_with(history, context.updates);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 3u);
  EXPECT_FALSE(queue.has_pending());
  ASSERT_EQ(history.size(), 6u);
  ASSERT_TRUE(history[2].provenance);
  // The opening message had no provenance, so applying gives it one id for both input and turn.
  // The guidance joins that turn but keeps its own input ids.
  const std::string turn = history[2].provenance->turn_id;
  EXPECT_FALSE(turn.empty());
  EXPECT_EQ(history[2].provenance->input_id, turn);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(history[3 + i].text(), "guide " + std::to_string(i));
    EXPECT_EQ(history[3 + i].provenance->input_id, "g" + std::to_string(i));
    EXPECT_EQ(history[3 + i].provenance->turn_id, turn);
    auto index = acks[i].recv(platform::async::CancellationToken::none());
    ASSERT_TRUE(index);
    // The acknowledgement carries the position in the history: guide 1 follows three older
    // messages and guide 0, so it gets 3 + 1 = 4.
    EXPECT_EQ(*index, 3 + i);
  }
  auto sent = updates.drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<context::update::GuidanceApplied>(sent[1]).input_id, "g1");
  EXPECT_EQ(queue.applied().size(), 3u);
}

TEST(SteeringQueue, EdgeCases) {
  std::optional<platform::async::mpsc::UnboundedSender<context::LoopUpdate>> none;
  {
    SCOPED_TRACE("empty queue, empty history");
    SteeringQueue queue(false);
    std::vector<Message> history;
    // An empty queue succeeds with 0 applied although this history has no turn; a missing turn
    // matters once there is guidance to place.
    auto applied = queue.apply_with(history, none);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, 0u);
  }
  {
    SCOPED_TRACE("no turn-opening message");
    SteeringQueue queue(false);
    queue.enqueue(entry("g", "x"));
    std::vector<Message> history{Message::assistant("a")};
    auto applied = queue.apply_with(history, none);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Guidance has no active user turn");
    // Guidance that could not be placed stays queued, and the queue refuses to finish while it
    // holds any.
    EXPECT_TRUE(queue.has_pending());
    EXPECT_FALSE(queue.finish_if_empty());
  }
}

TEST(SteeringQueue, WatchFiresOnGuidanceUnlessTheQueueFinished) {
  {
    SCOPED_TRACE("queued before the watch");
    SteeringQueue queue(true);
    queue.enqueue(entry("g", "x"));
    platform::async::CancellationToken token;
    // The result is kept in a variable because a watch ends with its scope, as the dropped case
    // below shows.
    auto watch = queue.watch(token);
    EXPECT_TRUE(token.is_cancelled());
  }
  {
    SCOPED_TRACE("arrives while watched");
    SteeringQueue queue(true);
    platform::async::CancellationToken token;
    auto watch = queue.watch(token);
    EXPECT_FALSE(token.is_cancelled());
    // The guidance may arrive before or during the wait below; either way the token ends up
    // cancelled.
    auto producer = std::async(std::launch::async, [&] { queue.enqueue(entry("g", "x")); });
    EXPECT_TRUE(token.cancelled().has_value());
    producer.get();
  }
  {
    SCOPED_TRACE("dropped watch");
    SteeringQueue queue(true);
    platform::async::CancellationToken token;
    { auto watch = queue.watch(token); }
    queue.enqueue(entry("g", "x"));
    EXPECT_FALSE(token.is_cancelled());
  }
  {
    SCOPED_TRACE("finished and empty never fires");
    SteeringQueue queue(true);
    // Once finished, an empty queue no longer fires a watch for guidance that arrives while it is
    // open.
    EXPECT_TRUE(queue.finish_if_empty());
    platform::async::CancellationToken token;
    auto watch = queue.watch(token);
    queue.enqueue(entry("g", "x"));
    EXPECT_FALSE(token.is_cancelled());
    platform::async::CancellationToken later;
    auto second = queue.watch(later);  // guidance already queued: fires at once
    EXPECT_TRUE(later.is_cancelled());
  }
}

}  // namespace
}  // namespace brenvik_agent_loop::steering
