/*
 * Drives the memory step of the standard loop with a scripted model. The fixture wires one context
 * to a history, a memory state and a token machine; a test fills these, queues replies, runs the
 * step, and then reads the same objects, the log, the saved file and the update channel. Replies
 * are used in the order queued, so an observer reply goes before a reflector reply. Further tests
 * cover the token count, the snapshot of the memory state, and a whole turn in which the step runs
 * before the final answer.
 */
#include <gtest/gtest.h>

#include <brenvik_observational_memory/observation.hpp>
#include <brenvik_observational_memory/thresholds.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_agent_loop/observational_memory/instructions.hpp"
#include "brenvik_agent_loop/standard.hpp"
#include "brenvik_agent_loop/standard/observational_memory.hpp"
#include "loop_test_support.hpp"
#include "om_test_support.hpp"

namespace brenvik_agent_loop::standard {
namespace {

namespace om = brenvik_observational_memory;
namespace update = context::update;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using om_test::kRed;
using om_test::ScriptedMemoryModel;

// An observer reply with `count` notes.
std::string observer_reply(std::size_t count) {
  // The date line has to come first, since notes without a date header are not read, and the task
  // has to stand behind the rule. i % 10 keeps the minutes at two digits, from 14:20 to 14:29, for
  // larger counts.
  std::string text = "Date: 2026-03-05\n";
  for (std::size_t i = 0; i < count; ++i) text += "- " + kRed + " 14:2" + std::to_string(i % 10) + " note " + std::to_string(i) + "\n";
  return text + "---\nCurrent Task: testing\n";
}

std::string_view update_name(const context::LoopUpdate& u) { return update::name(u); }

// context_ holds plain pointers to history_, state_ and machine_, so a test can change these
// members directly and the step sees the change.
class MemoryStep : public ::testing::Test {
 protected:
  void SetUp() override { reset(4.0f, 10, 1'000'000); }

  // Starts over with a new model, state, token machine and channel, so old requests, unused
  // replies and updates are gone. The context is rebuilt before connect, which stores the sender
  // in it. project_ is left alone: files written before a reset are still there after it.
  void reset(float chars_per_token, std::uint32_t observer_threshold, std::uint32_t reflector_threshold) {
    model_ = std::make_shared<ScriptedMemoryModel>(chars_per_token);
    history_.clear();
    state_ = om::MemoryState("session-om");
    machine_.emplace(observer_threshold, reflector_threshold);
    context_ = context::LoopContext{};
    context_.session_id = "session-om";
    context_.messages = &history_;
    context_.provider = model_;
    context_.memory_state = &state_;
    context_.token_state_machine = &*machine_;
    context_.observational_memory_enabled = true;
    context_.project_dir = project_.path();
    updates_.emplace(loop_test::connect(context_));
  }

  tl::expected<void, LoopError> step() { return loop_.maybe_observe_and_reflect(context_); }

  // Names updates that were already drained. Draining empties the channel, so a test that also
  // looks inside the updates must drain once and keep the list.
  std::vector<std::string> names(const std::vector<context::LoopUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) out.emplace_back(update_name(u));
    return out;
  }

  // The log lines name the resolved folder, so the path goes through canonical first; where the
  // temp folder lies behind a symbolic link, the texts would differ otherwise.
  std::filesystem::path observations_file() const {
    return std::filesystem::canonical(project_.path()) / ".brenvik" / "memory" / "observations.json";
  }

  testing_support::TempDir project_;
  StandardLoop loop_ = StandardLoop::with_max_iterations(12);
  std::shared_ptr<ScriptedMemoryModel> model_;
  std::vector<Message> history_;
  om::MemoryState state_;
  std::optional<om::TokenStateMachine> machine_;
  context::LoopContext context_;
  std::optional<loop_test::Updates> updates_;
};

// Each message has 20 characters at 4 per token, so the total is 5 + 5 = 10. Threshold 10 is met
// by equality: the observer runs, the history is emptied and the counter goes back to 0. With 11
// nothing runs and the count of 10 stays.
TEST_F(MemoryStep, ObservesAtTheThresholdAndNotOneBelow) {
  for (const std::uint32_t threshold : {10u, 11u}) {
    SCOPED_TRACE(threshold);
    reset(4.0f, threshold, 1'000'000);
    history_ = {Message::user(std::string(20, 'u')), Message::assistant(std::string(20, 'a'))};  // 5 + 5 tokens
    model_->reply(om_test::reply_of(observer_reply(1)));
    ASSERT_TRUE(step());
    EXPECT_EQ(machine_->message_tokens(), threshold == 10 ? 0u : 10u);
    EXPECT_EQ(model_->requests().size(), threshold == 10 ? 1u : 0u);
    EXPECT_EQ(history_.size(), threshold == 10 ? 0u : 2u);
  }
}

// The 13 tokens are 2 for "be brief", 10 for the user text and 1 for "ok", whose two characters
// still make a whole token. The log counts all 3 messages as removed although the system message
// remains.
TEST_F(MemoryStep, ALeadingSystemMessageIsObservedOnceAndKept) {
  history_ = {Message::system("be brief"), Message::user(std::string(40, 'u')), Message::assistant("ok")};
  model_->reply(om_test::reply_of(observer_reply(2), 7));
  platform::log::Capture capture(platform::log::Level::kDebug);
  ASSERT_TRUE(step());

  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(history_[0].text(), "be brief");
  // The window starts at 1, behind the kept system message, so the next step does not observe that
  // message again.
  EXPECT_EQ(state_.observation_window, (om::ObservationWindow{1, 1}));
  EXPECT_EQ(state_.observations.size(), 2u);
  EXPECT_GT(state_.stats.tokens_observed, 0u);
  EXPECT_EQ(machine_->state(), om::ThresholdState::Idle);
  EXPECT_TRUE(capture.contains("OM: Observer threshold reached (13 tokens)"));
  EXPECT_TRUE(capture.contains("OM: Removed 3 observed messages, 1 messages remain"));
  EXPECT_TRUE(capture.contains("OM: Emitting 3 new messages for persistence before drain"));
  EXPECT_TRUE(capture.contains("OM: Saved 2 observations to " + observations_file().string()));
  EXPECT_TRUE(capture.contains("\xF0\x9F\xA7\xA0 [StandardLoop] Sending OM update after observer: 2 observations"));
  const auto user = model_->requests().at(0).messages.at(1).text();
  EXPECT_NE(user.find("## Message 1 (system)"), std::string::npos);
  const auto input_tokens = (1702 + user.size()) / 4;
  // The finish item reported 7 output tokens, so the logged ratio is the estimated input tokens
  // divided by 7, to one decimal.
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f", static_cast<float>(input_tokens) / 7.0f);
  EXPECT_TRUE(capture.contains("OM: Observer completed: 3 messages \xE2\x86\x92 2 observations (" + std::string(ratio) +
                               "x compression)"));

  auto updates = updates_->drain();
  // The order matters: the unsaved messages are handed over before they leave the history, or a
  // receiver could no longer store them.
  ASSERT_EQ(names(updates), (std::vector<std::string>{"PersistMessages", "ObservationalMemory", "StatusText"}));
  EXPECT_EQ(std::get<update::PersistMessages>(updates[0]).messages.size(), 3u);
  const auto& snapshot = *std::get<update::ObservationalMemory>(updates[1]).snapshot;
  EXPECT_EQ(snapshot.observations.size(), 2u);
  EXPECT_TRUE(snapshot.enabled);
  EXPECT_NE(snapshot.compression_ratio, 1.0f);  // fed by the observed messages' tokens
  EXPECT_EQ(std::get<update::StatusText>(updates[2]).text, "Memory updated: 2 observations");

  // Saved as written, with the observations of the state.
  auto saved = platform::json::parse(*testing_support::read_file(observations_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("observations")->array().size(), 2u);

  // The next observation starts after the kept system message.
  history_.push_back(Message::user(std::string(40, 'v')));
  model_->reply(om_test::reply_of(observer_reply(1)));
  ASSERT_TRUE(step());
  const auto second = model_->requests().at(1).messages.at(1).text();
  EXPECT_EQ(second.find("(system)"), std::string::npos);
  EXPECT_EQ(history_.size(), 1u);
}

// A reply without a date header is a success with zero notes, not a failure. The step notes the
// time and sends its updates but leaves the history, since no note stands in for those messages.
TEST_F(MemoryStep, AResultWithoutObservationsCommitsButRemovesNothing) {
  history_ = {Message::user(std::string(40, 'u')), Message::assistant("fine")};
  state_.observation_window = om::ObservationWindow{0, 2};
  model_->reply(om_test::reply_of("nothing worth keeping"));
  ASSERT_TRUE(step());
  EXPECT_EQ(history_.size(), 2u);
  EXPECT_FALSE(state_.observation_window.has_value());  // the commit closed it, the step set none
  EXPECT_TRUE(state_.last_observed_at.has_value());
  EXPECT_EQ(names(updates_->drain()), (std::vector<std::string>{"PersistMessages", "ObservationalMemory", "StatusText"}));
}

// What is handed over is the part of the history behind the persisted count: with 1 of 2 saved
// that is "new". A count of 9 against 2 messages must give nothing, not wrap round to a huge
// number. With nothing to hand over, the update is left out rather than sent empty.
TEST_F(MemoryStep, HandsOverOnlyUnsavedMessages) {
  const struct {
    std::string_view name;
    std::uint64_t persisted;
    std::optional<std::size_t> handed_over;
  } cases[] = {{"all saved", 2, std::nullopt}, {"past the end", 9, std::nullopt}, {"one unsaved", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(4.0f, 10, 1'000'000);
    history_ = {Message::user(std::string(40, 'u')), Message::assistant("new")};
    context_.persisted_message_count = c.persisted;
    model_->reply(om_test::reply_of(observer_reply(1)));
    ASSERT_TRUE(step());
    auto updates = updates_->drain();
    ASSERT_FALSE(updates.empty());
    if (c.handed_over) {
      ASSERT_EQ(update_name(updates[0]), "PersistMessages");
      const auto& messages = std::get<update::PersistMessages>(updates[0]).messages;
      ASSERT_EQ(messages.size(), *c.handed_over);
      EXPECT_EQ(messages[0].text(), "new");
    } else {
      EXPECT_EQ(update_name(updates[0]), "ObservationalMemory");
    }
  }
}

// A reflector threshold of 0 makes 200 tokens enough, so the number of notes decides. Nine is
// below the reflector's minimum of 10: the step succeeds with no call, no change and no update.
TEST_F(MemoryStep, ReflectsFromTenObservationsAtTheThreshold) {
  for (const std::size_t count : {9u, 10u}) {
    SCOPED_TRACE(count);
    reset(4.0f, 1'000'000, 0);
    for (std::size_t i = 0; i < count; ++i) state_.observations.push_back(om_test::note_at("n" + std::to_string(i), 5));
    state_.observations[0].pinned = true;
    state_.active_tokens = 200;
    machine_->complete_observer(200);  // reflector pending
    model_->reply(om_test::reply_of("Date: 2026-03-05\n- " + kRed + " 10:00 combined\n---\n- Merged: 8\n"));
    platform::log::Capture capture(platform::log::Level::kInfo);
    ASSERT_TRUE(step());
    if (count == 9) {
      EXPECT_TRUE(model_->requests().empty());
      EXPECT_EQ(state_.observations.size(), 9u);
      EXPECT_TRUE(updates_->drain().empty());
      continue;
    }
    ASSERT_EQ(state_.observations.size(), 2u);  // the parsed note and the restored pinned one
    EXPECT_EQ(state_.stats.reflections_run, 1u);
    EXPECT_EQ(state_.stats.observations_merged, 8u);
    EXPECT_EQ(machine_->state(), om::ThresholdState::Idle);
    // The 90% compares the 10 inputs with the 1 note the model wrote; the restored pinned note is
    // not part of it, though it is among the 2 saved.
    EXPECT_TRUE(capture.contains("OM: Reflector completed: 10 \xE2\x86\x92 1 observations (90% reduction)"));
    EXPECT_TRUE(capture.contains("OM: Saved 2 observations to " + observations_file().string() + " (post-reflection)"));
    EXPECT_EQ(names(updates_->drain()), (std::vector<std::string>{"ObservationalMemory"}));
  }
}

// The observer adds 3 notes to the 12, so the first save has 15. That passes the reflector
// threshold of 50 in the same step, and the second save has 1. Both halves send a snapshot, but
// the status text comes from the observer's half alone.
TEST_F(MemoryStep, ObserveThenReflectSavesTwiceWithOneStatusText) {
  reset(4.0f, 10, 50);
  for (int i = 0; i < 12; ++i) state_.observations.push_back(om_test::note_at(std::string(40, 'o'), 5));
  history_ = {Message::user(std::string(40, 'u'))};
  model_->reply(om_test::reply_of(observer_reply(3)));
  model_->reply(om_test::reply_of("Date: 2026-03-05\n- all in one\n"));
  platform::log::Capture capture(platform::log::Level::kInfo);
  ASSERT_TRUE(step());
  EXPECT_EQ(model_->requests().size(), 2u);
  EXPECT_EQ(state_.observations.size(), 1u);
  EXPECT_TRUE(capture.contains("OM: Saved 15 observations to "));
  EXPECT_TRUE(capture.contains("OM: Saved 1 observations to " + observations_file().string() + " (post-reflection)"));
  EXPECT_EQ(names(updates_->drain()), (std::vector<std::string>{"PersistMessages", "ObservationalMemory",
                                                                "StatusText", "ObservationalMemory"}));
}

TEST_F(MemoryStep, AgentAndSaveFailuresAreWarningsOnly) {
  history_ = {Message::user(std::string(40, 'u'))};
  const std::vector<Message> before = history_;
  model_->reply({om_test::error_item("overloaded")});
  {
    platform::log::Capture capture(platform::log::Level::kWarn);
    ASSERT_TRUE(step());
    EXPECT_TRUE(capture.contains("OM: Observer failed: StreamError(\"overloaded\")"));
  }
  // The messages stay in the history and the machine stays in Observing, so a later step can try
  // them again.
  EXPECT_EQ(history_, before);
  EXPECT_TRUE(state_.observations.empty());
  EXPECT_EQ(machine_->state(), om::ThresholdState::Observing);
  EXPECT_TRUE(updates_->drain().empty());

  // A file where the memory folder goes: the save fails, the step goes on.
  reset(4.0f, 10, 1'000'000);
  // A plain file with the folder's name makes the save fail. The notes stay in state_ and the
  // history is still emptied, so the failure costs the copy on disk, not the notes of the session.
  project_.write_file(".brenvik/memory", "not a folder");
  history_ = {Message::user(std::string(40, 'u'))};
  model_->reply(om_test::reply_of(observer_reply(1)));
  platform::log::Capture capture(platform::log::Level::kWarn);
  ASSERT_TRUE(step());
  EXPECT_TRUE(capture.contains("OM: Failed to persist observations after observer: Io("));
  EXPECT_TRUE(history_.empty());
  EXPECT_EQ(state_.observations.size(), 1u);
  EXPECT_EQ(testing_support::read_file(project_ / ".brenvik/memory"), "not a folder");

  // Reflector failure: observations unchanged.
  reset(4.0f, 1'000'000, 0);
  for (int i = 0; i < 10; ++i) state_.observations.push_back(om_test::note_at("n", 5));
  // Setting active_tokens is enough to reach the reflector here, without a call to
  // complete_observer.
  state_.active_tokens = 100;
  const auto kept = state_.observations;
  model_->reply(om_test::reply_of("no log at all"));
  platform::log::Capture reflector(platform::log::Level::kWarn);
  ASSERT_TRUE(step());
  EXPECT_TRUE(reflector.contains("OM: Reflector failed: EmptyOutput"));
  EXPECT_EQ(state_.observations, kept);
}

// With memory switched off or no token machine, the step returns success before it counts
// anything. The message would be 400 / 4 = 100 tokens, ten times the threshold, so a counter of 0
// shows the early return.
TEST_F(MemoryStep, GatesAndSkips) {
  history_ = {Message::user(std::string(400, 'u'))};
  context_.observational_memory_enabled = false;
  ASSERT_TRUE(step());
  context_.observational_memory_enabled = true;
  context_.token_state_machine = nullptr;
  ASSERT_TRUE(step());
  EXPECT_EQ(machine_->message_tokens(), 0u);  // never counted

  // No unobserved message: straight to the reflection check.
  context_.token_state_machine = &*machine_;
  // The window starts at index 1 and the history has one message, so none is left to observe. The
  // count still covers the whole history, hence 100, and with no notes the reflector is not called
  // either.
  state_.observation_window = om::ObservationWindow{1, 1};
  ASSERT_TRUE(step());
  EXPECT_EQ(machine_->message_tokens(), 100u);
  EXPECT_TRUE(model_->requests().empty());

  // No project folder: no save.
  state_.observation_window.reset();
  context_.project_dir.reset();
  model_->reply(om_test::reply_of(observer_reply(1)));
  ASSERT_TRUE(step());
  EXPECT_FALSE(std::filesystem::exists(project_ / ".brenvik"));
}

// An unknown tokenizer (0 characters per token) makes every part count the
// largest u32; the total stops there instead of wrapping below the threshold.
TEST_F(MemoryStep, TokenTotalSaturates) {
  // Two parts of 4,294,967,295 tokens would wrap to 4,294,967,294, one below the threshold, and
  // the observer would not run. A total held at the maximum equals the threshold and starts it.
  reset(0.0f, UINT32_MAX, 1'000'000);
  history_ = {Message::user("a"), Message::assistant("b")};
  model_->reply(om_test::reply_of(observer_reply(1)));
  ASSERT_TRUE(step());
  EXPECT_EQ(model_->requests().size(), 1u);
}

// Characters count, not bytes: the first text has 6 bytes and counts 5. A tool call counts its
// input as compact JSON, without id or name, so the blanks in the source do not matter. Thinking
// and images add nothing. That gives 5 + 12 + 3 = 20, plus 2 for "xy".
TEST(MemoryTokenTotal, PartsCount) {
  const om::TokenCounter counter{1.0f};
  Message mixed;
  mixed.role = brenvik_message::conversation::Role::Assistant;
  mixed.content = {
      ContentPart{ContentPart::Text{"h\xC3\xA9llo"}},                                              // 5
      ContentPart{ContentPart::ToolUse{"c1", "read", *platform::json::parse(R"({ "path" : "a" })")}},  // {"path":"a"} 12
      ContentPart{ContentPart::ToolResult{"c1", "abc", std::nullopt}},                            // 3
      ContentPart{ContentPart::Thinking{"not counted"}},
      ContentPart{ContentPart::Image{{brenvik_message::conversation::ImageSource::Url{"http://x"}}}},
  };
  EXPECT_EQ(memory::message_token_total(std::vector<Message>{mixed, Message::user("xy")}, counter), 22u);
  EXPECT_EQ(memory::message_token_total({}, counter), 0u);
}

TEST(MemorySnapshot, SourcesAndFallbacks) {
  context::LoopContext bare;
  const auto empty = StandardLoop::create_om_snapshot(bare);
  EXPECT_EQ(empty, context::ObservationalMemoryStateSnapshot{});
  EXPECT_EQ(empty.observer_threshold, 10'000u);
  EXPECT_EQ(empty.reflector_threshold, 20'000u);
  EXPECT_EQ(empty.compression_ratio, 1.0f);

  const struct {
    std::string_view name;
    std::uint64_t observed;
    std::uint64_t after;
    float ratio;
  } ratios[] = {{"nothing observed", 0, 50, 1.0f}, {"divide by 1 for 0", 30, 0, 30.0f},
                {"divide by 1 for 1", 30, 1, 30.0f}, {"plain", 300, 40, 7.5f}};
  // The ratio is observed tokens over tokens after compression, with a divisor of at least 1: 300
  // / 40 = 7.5, and 30 / 0 becomes 30 / 1. Nothing observed gives 1, not 0. The context points at
  // a state that ends with each pass, so the pointer has to be set again before the next snapshot.
  for (const auto& c : ratios) {
    SCOPED_TRACE(c.name);
    om::MemoryState state("s");
    state.stats.tokens_observed = c.observed;
    state.stats.tokens_after_compression = c.after;
    bare.memory_state = &state;
    EXPECT_EQ(StandardLoop::create_om_snapshot(bare).compression_ratio, c.ratio);
  }

  om::MemoryState state("s");
  state.show_date_label = true;
  bare.memory_state = &state;
  bare.observational_memory_enabled = true;
  auto labelled = StandardLoop::create_om_snapshot(bare);
  EXPECT_TRUE(labelled.show_date_label);
  EXPECT_FALSE(labelled.date_label.has_value());  // no observations

  // Notes are copied into their parent and into the state, so flags and children have to be set
  // before each copy. The first note gives the label, so March 05 wins over the later date of the
  // second. It is listed although dismissed, and 23:39:30 is shown as 23:39, without rounding up.
  om::Observation first = om_test::note_at("first", 1'772'753'970, om::Priority::Low);  // 2026-03-05 23:39:30
  first.dismissed = true;
  om::Observation child = om_test::note_at("child", 1'772'720'520, om::Priority::Medium);
  child.children.push_back(om_test::note_at("grandchild", 1'772'720'580));
  first.children.push_back(child);
  first.pinned = true;
  state.observations = {first, om_test::note_at("newer", 1'780'000'000)};
  // A total of 7 against two listed notes shows that the snapshot takes this number from the stats
  // and does not count the list.
  state.stats.total_observations = 7;
  state.stats.reflections_run = 2;
  om::TokenStateMachine machine(111, 222);
  machine.update_message_tokens(50);
  machine.complete_reflector(33);
  bare.token_state_machine = &machine;
  const auto full = StandardLoop::create_om_snapshot(bare);
  EXPECT_EQ(full.date_label, "March 05");
  ASSERT_EQ(full.observations.size(), 2u);
  const auto& shown = full.observations[0];
  EXPECT_EQ(shown.id, first.id);
  EXPECT_EQ(shown.priority, "low");
  EXPECT_EQ(shown.time, "23:39");
  EXPECT_TRUE(shown.pinned);
  ASSERT_EQ(shown.children.size(), 1u);
  EXPECT_EQ(shown.children[0].priority, "medium");
  EXPECT_EQ(shown.children[0].time, "14:22");
  ASSERT_EQ(shown.children[0].children.size(), 1u);
  EXPECT_EQ(shown.children[0].children[0].content, "grandchild");
  EXPECT_EQ(shown.children[0].children[0].priority, "high");
  EXPECT_EQ(full.observer_threshold, 111u);
  EXPECT_EQ(full.reflector_threshold, 222u);
  EXPECT_EQ(full.message_tokens, 50u);
  EXPECT_EQ(full.observation_tokens, 33u);
  EXPECT_EQ(full.total_observations, 7u);
  EXPECT_EQ(full.reflections_run, 2u);
  EXPECT_TRUE(full.enabled);
}

// The whole turn with the built-in memory: the observations go into the
// system prompt, and the step runs before the final answer is sent.
TEST_F(MemoryStep, TheTurnInjectsTheBlockAndObservesBeforeTheAnswer) {
  reset(4.0f, 10, 1'000'000);
  state_.observations.push_back(om_test::note_at("User likes tea", 5));
  state_.active_tokens = om::estimate_tokens(state_.observations[0]);
  context_.system_prompt = "SYSTEM";
  // The first reply answers the turn and the second goes to the observer. The question's 40
  // characters alone make 10 tokens and reach the threshold.
  model_->reply(om_test::reply_of("the answer"));
  model_->reply(om_test::reply_of(observer_reply(1)));
  auto result = loop_.run_prompt(std::string(40, 'q'), context_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "the answer");

  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The system prompt may travel in the options or as the first message; either is accepted. By
  // now state_ also holds the observer's new note, so just the first 22 bytes of the block are
  // compared with what was sent.
  const std::string system = requests[0].options.system.value_or(requests[0].messages.at(0).text());
  EXPECT_NE(system.find("SYSTEM\n\n" + state_.format_for_prompt().substr(0, 22)), std::string::npos) << system;
  EXPECT_EQ(requests[1].messages.at(0).text(), brenvik_agent_loop::observational_memory::kObserverInstructions);
  // this-> is needed because the new local variable has the same name and already hides the member
  // function inside its own initialiser.
  const auto names = this->names(updates_->drain());
  const auto memory = std::find(names.begin(), names.end(), "ObservationalMemory");
  const auto final_answer = std::find(names.begin(), names.end(), "FinalResponse");
  ASSERT_NE(memory, names.end());
  ASSERT_NE(final_answer, names.end());
  EXPECT_LT(memory, final_answer);
  // The system prompt lives in the context and not in the history, so no message is kept once
  // question and answer are observed.
  EXPECT_TRUE(history_.empty());
}

}  // namespace
}  // namespace brenvik_agent_loop::standard
