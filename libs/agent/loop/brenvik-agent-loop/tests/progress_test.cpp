/*
 * Tests how the standard loop saves conversation progress and reports it as updates. The fixture
 * holds a loop, a history, pending messages and a connected update channel; a recording sink is
 * attached only where a test calls `use`. The pattern checked throughout is save first, send
 * second: a refused save must leave its updates unsent. Further tests cover the snapshot built
 * from observed tool calls, the defaults of a sink that only persists, and sending when nobody
 * receives.
 */
#include <gtest/gtest.h>

#include "brenvik_agent_loop/standard.hpp"
#include "brenvik_agent_loop/standard/progress.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::standard {
namespace {

namespace update = context::update;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using brenvik_protocol::update::ToolLifecyclePhase;
using loop_test::RecordingSink;
using Names = std::vector<std::string>;

// Turns messages into strings so that two lists can be compared whole and a mismatch prints
// readable text.
std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(loop_test::text(m));
  return out;
}

// Builds plain user text, not image content. The tests need only a message they can recognise in
// the pending list and later in the history.
Message image_message(std::string_view id) {
  Message m = Message::user(std::string("[image of ") + std::string(id) + "]");
  return m;
}

// Each test starts with one user message in the history, nothing pending and no sink, so history
// sizes below count from 1.
class Progress : public ::testing::Test {
 protected:
  // The fixture keeps a second reference to the sink, so a test can read the saves after the loop
  // has taken its own. `with_progress` is called on the moved loop, and its result must be
  // assigned back.
  void use(std::shared_ptr<RecordingSink> sink) {
    sink_ = sink;
    loop_ = std::move(loop_).with_progress(std::move(sink));
  }
  // Keeps the order of the lifecycle updates and skips every other kind.
  std::vector<ToolLifecyclePhase> lifecycle_phases(const std::vector<context::LoopUpdate>& updates) {
    std::vector<ToolLifecyclePhase> out;
    for (const auto& u : updates) {
      if (const auto* l = std::get_if<update::ToolLifecycle>(&u)) out.push_back(l->lifecycle.snapshot.phase);
    }
    return out;
  }

  StandardLoop loop_ = StandardLoop::with_max_iterations(12);
  std::shared_ptr<RecordingSink> sink_;
  context::LoopContext context_;
  // Must stay declared after `context_`: members are initialised in declaration order, and this
  // initialiser uses the context.
  loop_test::Updates updates_ = loop_test::connect(context_);
  std::vector<Message> history_{Message::user("read a")};
  std::vector<Message> pending_;
};

// Saving is optional: with no sink, the save step counts as successful and the updates and history
// changes happen as usual.
TEST_F(Progress, WithoutASinkEveryOperationSucceedsAndUpdatesStillGo) {
  EXPECT_TRUE(loop_.persist_progress(history_, nullptr).has_value());
  ASSERT_TRUE(loop_.start_tool_progress(context_, "c1", "read", "{}", history_, pending_).has_value());
  EXPECT_EQ(updates_.names(), (Names{"ToolCallStarted", "ToolLifecycle"}));
  ASSERT_TRUE(loop_.short_circuit_tool_progress(context_, "c2", "read", "{}", "cached", true, history_, pending_));
  // `names()` takes the updates out of the channel, so this list belongs to call c2 alone. A short
  // circuit reports the start and the end of a call in one go.
  EXPECT_EQ(updates_.names(),
            (Names{"ToolCallStarted", "ToolLifecycle", "ToolLifecycle", "ToolLifecycle", "ToolResult"}));
  // Starting c1 added nothing; the short circuit of c2 added its tool result, so 1 + 1 = 2.
  EXPECT_EQ(history_.size(), 2u);
  EXPECT_TRUE(loop_.persist_observed_progress({}, "text", {}, history_, nullptr).has_value());
  EXPECT_EQ(history_.size(), 2u);
}

// Starting a tool makes one save, labelled with the first update, and that save covers both
// updates sent afterwards.
TEST_F(Progress, StartingAToolSavesBeforeItReports) {
  use(std::make_shared<RecordingSink>());
  ASSERT_TRUE(loop_.start_tool_progress(context_, "c1", "read", R"({"filePath":"/a"})", history_, pending_));
  ASSERT_EQ(sink_->saves().size(), 1u);
  EXPECT_EQ(sink_->saves()[0].update, "ToolCallStarted");
  EXPECT_EQ(sink_->saves()[0].messages.size(), 1u);  // nothing appended
  const auto updates = updates_.drain();
  ASSERT_EQ(updates.size(), 2u);
  const auto& started = std::get<update::ToolCallStarted>(updates[0]);
  EXPECT_EQ(started.call_id, "c1");
  EXPECT_EQ(started.input, R"({"filePath":"/a"})");
  const auto& lifecycle = std::get<update::ToolLifecycle>(updates[1]).lifecycle;
  EXPECT_EQ(lifecycle.snapshot.phase, ToolLifecyclePhase::Executing);
  EXPECT_TRUE(lifecycle.snapshot.input_complete);
  EXPECT_FALSE(lifecycle.snapshot.output.has_value());
}

// The sink refuses its first save. This is what proves the order: if updates were sent before
// saving, the channel would not be empty here.
TEST_F(Progress, AFailedSaveSendsNothing) {
  use(std::make_shared<RecordingSink>(1, "disk full"));
  const auto started = loop_.start_tool_progress(context_, "c1", "read", "{}", history_, pending_);
  ASSERT_FALSE(started.has_value());
  // The sink's own text is kept at the end, behind a fixed prefix.
  EXPECT_EQ(started.error().message(), "Session progress could not be saved: disk full");
  EXPECT_TRUE(updates_.names().empty());
}

// A short circuit answers a call with ready-made output. With success false the result must be
// marked as an error in the history, in the last lifecycle snapshot and in the `ToolResult` update
// alike.
TEST_F(Progress, AShortCircuitedFailureAddsAToolErrorAndReportsThePhasesInOrder) {
  use(std::make_shared<RecordingSink>());
  pending_.push_back(image_message("c1"));
  ASSERT_TRUE(loop_.short_circuit_tool_progress(context_, "c1", "read", "{}", "Repeated call", false, history_,
                                                pending_));
  // The user message, the tool result and the image message that was pending for it.
  ASSERT_EQ(history_.size(), 3u);
  EXPECT_EQ(loop_test::text(history_[1]),
            R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"Repeated call","is_error":true}]})");
  EXPECT_EQ(history_[2], image_message("c1"));  // the image message right after its result
  EXPECT_TRUE(pending_.empty());

  const auto saves = sink_->saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[1].update, "ToolResult");
  // The second save already holds all three messages, so the result and the pending message are
  // appended before saving.
  EXPECT_EQ(texts(saves[1].messages), texts(history_));

  const auto updates = updates_.drain();
  EXPECT_EQ(lifecycle_phases(updates), (std::vector<ToolLifecyclePhase>{ToolLifecyclePhase::Executing,
                                                                          ToolLifecyclePhase::StreamingOutput,
                                                                          ToolLifecyclePhase::Failed}));
  // The start, three lifecycle updates and the result. Index 3 is therefore the final lifecycle
  // state and index 4 the result.
  ASSERT_EQ(updates.size(), 5u);
  const auto& failed = std::get<update::ToolLifecycle>(updates[3]).lifecycle.snapshot;
  EXPECT_EQ(failed.terminal_status, brenvik_protocol::update::ToolTerminalStatus::Error);
  EXPECT_EQ(failed.output, "Repeated call");
  const auto& result = std::get<update::ToolResult>(updates[4]);
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.metadata.has_value());
  EXPECT_EQ(result.output, "Repeated call");
}

// The short circuit saves twice, once for the start and once for the result. Updates from the
// first half cannot be taken back when the second save fails, so a receiver may see a call start
// and get no result for it.
TEST_F(Progress, AShortCircuitWhoseSecondSaveFailsHasSentOnlyTheStart) {
  use(std::make_shared<RecordingSink>(2, "gone"));
  const auto done = loop_.short_circuit_tool_progress(context_, "c1", "read", "{}", "out", true, history_, pending_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), LoopError::Kind::kPersistence);
  EXPECT_EQ(updates_.names(), (Names{"ToolCallStarted", "ToolLifecycle"}));
  // The result was appended before the save and stays in the history; the
  // history holds what the last good save held plus that result.
  ASSERT_EQ(history_.size(), 2u);
  // The last recorded save is the one made at the start, holding just the user message; the
  // refused save is not in the list.
  EXPECT_EQ(texts(sink_->saves().back().messages), texts({history_[0]}));
}

// The kind of update decides what happens to the history. A text delta saves it as it stands and
// leaves the image pending; a tool result appends itself, then the pending messages, and saves.
TEST_F(Progress, ToolProgressAppendsOnlyForAResult) {
  use(std::make_shared<RecordingSink>());
  pending_.push_back(image_message("c1"));
  ASSERT_TRUE(loop_.persist_tool_progress(history_, pending_, update::TextDelta{"x"}));
  EXPECT_EQ(history_.size(), 1u);
  EXPECT_EQ(pending_.size(), 1u);
  ASSERT_TRUE(loop_.persist_tool_progress(history_, pending_,
                                          update::ToolResult{"c1", "read", "file text", std::nullopt, true}));
  ASSERT_EQ(history_.size(), 3u);
  // A successful result leaves out `is_error` here, unlike the snapshot tests below, where it is
  // written as false.
  EXPECT_EQ(loop_test::text(history_[1]),
            R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1","content":"file text"}]})");
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(sink_->saves().size(), 2u);
}

// Observed results are saved as a temporary snapshot and do not enter the history while saving
// works. When the save fails, the snapshot takes the history's place, so what was seen so far is
// not lost to the caller.
TEST_F(Progress, AFailedObservedSaveReplacesTheHistoryWithTheSnapshot) {
  const std::vector<ContentPart> parts{ContentPart{ContentPart::ToolUse{"o1", "web_search", loop_test::json("{}")}}};
  const progress::ObservedResults results{{"o1", {true, "found"}}};
  use(std::make_shared<RecordingSink>(2));
  const context::LoopUpdate delta = update::TextDelta{"Looking"};
  ASSERT_TRUE(loop_.persist_observed_progress(parts, "Looking", results, history_, &delta));
  EXPECT_EQ(history_.size(), 1u);  // a good save leaves the history alone
  // The saved snapshot has the user message, an assistant message with the tool use and text, and
  // one tool result, while the history still has 1 message.
  EXPECT_EQ(sink_->saves()[0].messages.size(), 3u);
  EXPECT_EQ(sink_->saves()[0].update, "TextDelta");

  const auto failed = loop_.persist_observed_progress(parts, "Looking", results, history_, &delta);
  ASSERT_FALSE(failed.has_value());
  // Rebuilt by hand, because the failed call has already overwritten `history_`.
  const std::vector<Message> before{Message::user("read a")};
  EXPECT_EQ(texts(history_), texts(progress::observed_snapshot(before, parts, "Looking", results)));
}

TEST(ObservedSnapshot, Shapes) {
  const std::vector<Message> history{Message::user("q")};
  const ContentPart use1{ContentPart::ToolUse{"o1", "search", loop_test::json(R"({"q":1})")}};
  const ContentPart use2{ContentPart::ToolUse{"o2", "fetch", loop_test::json("{}")}};
  const ContentPart thinking{ContentPart::Thinking{"hmm"}};

  // With no parts, text or results nothing is added, not even an empty assistant message.
  EXPECT_EQ(texts(progress::observed_snapshot(history, {}, "", {})), texts(history));

  const std::vector<ContentPart> parts{use1, thinking, use2};
  // o9 matches no tool use in the parts, so its result is dropped. The size is 1 history message +
  // 1 assistant message + 2 results = 4.
  const progress::ObservedResults results{{"o1", {true, "ok"}}, {"o2", {false, "bad"}}, {"o9", {true, "stray"}}};
  const auto snapshot = progress::observed_snapshot(history, parts, "", results);
  ASSERT_EQ(snapshot.size(), 4u);
  // The parts keep their order, with the text added last, even when it is empty.
  EXPECT_EQ(loop_test::text(snapshot[1]),
            R"({"role":"assistant","content":[{"type":"tool_use","id":"o1","name":"search","input":{"q":1}},)"
            R"({"type":"thinking","text":"hmm"},{"type":"tool_use","id":"o2","name":"fetch","input":{}},)"
            R"({"type":"text","text":""}]})");
  EXPECT_EQ(loop_test::text(snapshot[2]),
            R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"o1","content":"ok","is_error":false}]})");
  EXPECT_EQ(loop_test::text(snapshot[3]),
            R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"o2","content":"bad","is_error":true}]})");

  // A tool use without a result gets none; text alone makes the assistant message.
  const auto text_only = progress::observed_snapshot(history, {}, "partial", {});
  ASSERT_EQ(text_only.size(), 2u);
  EXPECT_EQ(text_only[1].text(), "partial");
  EXPECT_EQ(progress::observed_snapshot(history, std::vector<ContentPart>{use1}, "t", {}).size(), 2u);
}

// The two defaults differ: loading succeeds with a null pointer, meaning nothing to recover, while
// storing returns an error, so a caller cannot believe a checkpoint was kept.
TEST(ConversationProgress, DefaultsOfASinkThatOnlyPersists) {
  RecordingSink sink;
  const auto loaded = sink.load_recovery();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, nullptr);
  const auto stored = sink.persist_recovery({}, nullptr);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "Resumable provider recovery persistence is unavailable");
}

TEST(LoopContext, SendingToAClosedChannelIsANoOpAndOrderIsKept) {
  context::LoopContext context;
  context.send_update(update::TextDelta{"nobody listens"});  // no channel at all
  {
    auto updates = loop_test::connect(context);
    // All sends happen before anything is read, so the channel has to hold 1000 updates without
    // blocking or dropping one. The count also shows that the update sent before connecting was
    // not kept for later.
    for (int i = 0; i < 1000; ++i) context.send_update(update::TextDelta{std::to_string(i)});
    const auto got = updates.drain();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(std::get<update::TextDelta>(got[i]).text, std::to_string(i));
  }
  // The receiver is gone: sends are dropped and the progress operations still succeed.
  context.send_update(update::TextDelta{"dropped"});
  // This loop has no sink either, so the call succeeds with neither a place to save nor a
  // receiver.
  auto loop = StandardLoop::with_max_iterations(1);
  std::vector<Message> history, pending;
  EXPECT_TRUE(loop.short_circuit_tool_progress(context, "c", "t", "{}", "o", true, history, pending).has_value());
}

}  // namespace
}  // namespace brenvik_agent_loop::standard
