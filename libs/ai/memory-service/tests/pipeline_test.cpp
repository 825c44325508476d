// Ending the active conversations and shutting a memory down, with stages
// of the test's own that hold until told or cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <memory_pipeline/runner.hpp>
#include <memory_storage/catalog.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/wait.hpp>

#include "memory/inner.hpp"
#include "memory_service/service.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace stage = memory_pipeline::stage;
namespace json = platform::json;

// A stage that always wants to run, counts its runs and, while `hold` is
// set, waits for `release` or for its context's token.
struct HeldStage final : stage::Stage {
  // Shared by the test and the stage. The flags are atomic because the stage may run on a
  // background thread while the test changes or reads them.
  struct Control {
    // Counted on entry, before any hold, so a held run is already included.
    std::atomic<int> runs{0};
    std::atomic<bool> hold{false};
    // Set by the first run and not reset, so waiting on it tells that the first run is inside the
    // stage and says nothing about later ones.
    testing_support::Event entered;
    // Stays set once the test sets it, so later runs pass straight through even while hold is
    // still true.
    testing_support::Event release;
    // Handed on as the second field of the outcome. Tests that set it to false expect no
    // "pipeline" or "consolidation" snapshot from the run, which keeps lists of labels and events
    // short.
    std::atomic<bool> reports_ran{true};
    // Makes a run emit an "llm.call" event, which pass_charged later uses to find the message that
    // triggered the run.
    std::atomic<bool> charges{false};
  };
  explicit HeldStage(std::shared_ptr<Control> control) : control(std::move(control)) {}
  // The same name is the key under which the charge appears in a message's usage, so it has to
  // match the one in pass_charged.
  std::string_view name() const override { return "observer"; }
  bool should_run_in(const md::state::MemoryState&, const md::config::MemoryConfig&, bool,
                     std::optional<std::string_view>) const override {
    return true;
  }
  tl::expected<stage::StageOutcome, stage::PipelineError> run(const stage::StageContext& context) const override {
    control->runs.fetch_add(1);
    if (control->charges.load()) {
      // Charged by the memory to the run's trigger message.
      json::Object usage;
      usage.insert_or_assign("input_tokens", 3);
      usage.insert_or_assign("output_tokens", 2);
      json::Object call;
      call.insert_or_assign("stage", "observer");
      call.insert_or_assign("usage", std::move(usage));
      context.emit("llm.call", json::Value(std::move(call)));
    }
    // Signalled before the wait below, so a test can act while the pass is known to be held.
    control->entered.set();
    if (control->hold.load()) {
      // Waiting on the token for up to 20 ms serves as the sleep between two looks at release. The
      // result is dropped because the loop condition asks the token again.
      while (!control->release.is_set() && !context.token.is_cancelled()) (void)context.token.cancelled(
          platform::async::Deadline::after(std::chrono::milliseconds(20)));
    }
    // A cancelled run returns the same ordinary outcome as a released one, so the stage itself
    // never reports an error.
    return stage::StageOutcome{"observer", control->reports_ran.load(), "observed"};
  }
  std::shared_ptr<Control> control;
};

// The runner has this one stage, so the control's run count equals the number of passes that got
// as far as their stages.
std::shared_ptr<const memory_pipeline::runner::PipelineRunner> held_runner(std::shared_ptr<HeldStage::Control> control) {
  std::vector<std::unique_ptr<stage::Stage>> stages;
  stages.push_back(std::make_unique<HeldStage>(std::move(control)));
  return std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages));
}

// The assembly carries the runner and, optionally, a runtime handle; background passes need the
// handle, inline ones do not. The default config may run stages, while tests of refusals pass the
// unconfigured one. The id is always m1, which the expected error texts contain.
Memory pass_memory(const fs::path& folder, memory::Assembly assembly, md::config::MemoryConfig config = {}) {
  auto meta = md::memory::MemoryMeta::create("m1", "Notes", std::move(config));
  auto created = Memory::create(new_store(folder, meta), silent(), meta, std::move(assembly));
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
  return std::move(*created);
}

// Commits the node directly instead of calling start_conversation, so no event reaches the log.
// The tests that compare event lists count on that. The new id is read from the value the commit
// returns.
std::string pass_start(const Memory& memory, std::string title) {
  auto started = memory.commit(payload::ConversationStarted{std::move(title), "live", std::nullopt, std::nullopt});
  EXPECT_TRUE(started.has_value());
  return std::string(started->value.find("id")->string());
}

struct PassEvent {
  std::string type;
  platform::json::Value payload;
};

// Keeps type and payload in file order and leaves out the other fields, so the tests do not depend
// on sequence numbers or times.
std::vector<PassEvent> pass_events(const fs::path& folder) {
  std::vector<PassEvent> events;
  for (const std::string& line : lines_of(folder / "events.jsonl")) {
    auto value = platform::json::parse(line);
    EXPECT_TRUE(value.has_value());
    events.push_back({std::string(value->find("type")->string()), *value->find("payload")});
  }
  return events;
}

std::vector<std::string> pass_types(const std::vector<PassEvent>& events) {
  std::vector<std::string> types;
  for (const PassEvent& event : events) types.push_back(event.type);
  return types;
}

// Statuses come in state order, which is the order in which the conversations were started.
std::vector<md::models::ConversationStatus> pass_statuses(const Memory& memory) {
  std::vector<md::models::ConversationStatus> found;
  for (const auto& conversation : memory.state().snapshot().conversations) found.push_back(conversation.status);
  return found;
}

constexpr auto kActive = md::models::ConversationStatus::kActive;
constexpr auto kEnded = md::models::ConversationStatus::kEnded;

// Each case ends the active conversations with an inline consolidation, then compares three views
// of the same call: the statuses in the state, the nodes added to the store and the events
// written.
TEST(EndActive, EndsInStateOrderThenAnnouncesThenConsolidatesOnce) {
  struct Case {
    std::string_view name;
    int conversations;
    std::optional<int> keep;  // index of the conversation kept, or -1 for an unknown id
    bool consolidate;
    std::vector<md::models::ConversationStatus> after;
    std::vector<std::string> titles_ended;
    int runs;  // stage runs of the inline consolidation
  };
  // The consolidation runs only if something was ended and the config asks for it. No
  // conversations, or a single one that is kept, give zero runs, while three endings still give
  // one. An unknown id to keep protects nothing, so both conversations end.
  const Case cases[] = {
      {"none", 0, std::nullopt, true, {}, {}, 0},
      {"three, none kept", 3, std::nullopt, true, {kEnded, kEnded, kEnded}, {"A", "B", "C"}, 1},
      {"the middle one kept", 3, 1, true, {kEnded, kActive, kEnded}, {"A", "C"}, 1},
      {"the only one kept", 1, 0, true, {kActive}, {}, 0},
      {"an unknown id kept", 2, -1, true, {kEnded, kEnded}, {"A", "B"}, 1},
      {"no consolidation configured", 2, std::nullopt, false, {kEnded, kEnded}, {"A", "B"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto control = std::make_shared<HeldStage::Control>();
    md::config::MemoryConfig config;
    config.thresholds.consolidate_on_conversation_end = c.consolidate;
    // There is no runtime here, so the consolidation runs inside end_active and the checks below
    // need no waiting.
    Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), std::nullopt}, config);
    std::vector<std::string> ids;
    const std::string titles[] = {"A", "B", "C"};
    for (int i = 0; i < c.conversations; ++i) ids.push_back(pass_start(memory, titles[i]));
    std::optional<std::string> keep;
    // Turns the table's index into an id: 1 selects B of A, B and C, while -1 becomes an id that
    // no conversation has.
    if (c.keep) keep = *c.keep < 0 ? std::string("conv-unknown") : ids[*c.keep];
    // Remembers where the nodes of end_active will begin, so those from starting the conversations
    // are left out below.
    const std::size_t nodes_before = stored_nodes((dir.path() / "m")).size();

    ASSERT_TRUE(memory.end_active(keep, true).has_value());

    EXPECT_EQ(pass_statuses(memory), c.after);
    const auto nodes = stored_nodes((dir.path() / "m"));
    std::vector<std::string> ended_nodes;
    for (std::size_t i = nodes_before; i < nodes.size(); ++i) {
      if (const auto* changed = std::get_if<payload::ConversationChanged>(&nodes[i].payload)) {
        EXPECT_EQ(changed->status, kEnded);
        // An ending sets the status and no other field of the conversation.
        EXPECT_FALSE(changed->title || changed->archived || changed->pinned);
        ended_nodes.push_back(changed->conversation_id);
      }
    }
    std::vector<std::string> expected_ids;
    std::vector<std::string> titles_seen;
    std::vector<std::string> kinds;
    for (const PassEvent& event : pass_events((dir.path() / "m"))) {
      // Gathers the types of the other events. Once one has been seen, a later ending fails the
      // check below, which is how the order is proved.
      if (event.type != "conversation.ended") {
        kinds.push_back(event.type);
        continue;
      }
      EXPECT_TRUE(kinds.empty()) << "an ending is announced before the consolidation";
      titles_seen.emplace_back(event.payload.find("title")->string());
      expected_ids.emplace_back(event.payload.find("id")->string());
    }
    EXPECT_EQ(titles_seen, c.titles_ended);
    // The ids of the stored nodes and of the announcements must agree in content and in order.
    EXPECT_EQ(ended_nodes, expected_ids);
    EXPECT_EQ(control->runs.load(), c.runs);
    if (c.runs > 0) {
      const auto snapshots = memory.snapshots();
      ASSERT_EQ(snapshots.size(), 1u);
      EXPECT_EQ(snapshots[0].label, "consolidation");
    }
  }
}

TEST(EndActive, AFailedCommitStopsBeforeAnyEventOrRun) {
  TempDir dir;
  auto control = std::make_shared<HeldStage::Control>();
  Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), std::nullopt});
  pass_start(memory, "A");
  pass_start(memory, "B");
  // Closing the ledger makes later commits fail, so the first ending is refused. It has to follow
  // the two starts, which are commits as well.
  memory.ledger()->close("m1");

  auto ended = memory.end_active(std::nullopt, true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "memory m1 is shut down");
  EXPECT_THAT(pass_types(pass_events((dir.path() / "m"))), ElementsAre());
  EXPECT_EQ(control->runs.load(), 0);
}

TEST(EndActive, AnInlineRunRefusedByTheConfigurationComesBackAfterTheEvents) {
  TempDir dir;
  // The unconfigured config allows commits but no stages, so the ending succeeds and only the
  // inline run is refused. The event check below shows that the ending is kept although the call
  // returns an error.
  Memory memory = pass_memory((dir.path() / "m"), {}, md::config::MemoryConfig::unconfigured());
  pass_start(memory, "A");
  auto ended = memory.end_active(std::nullopt, true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), error::ServiceError::Kind::kBadRequest);
  EXPECT_EQ(ended.error().message(), "Connect model access before processing this memory");
  EXPECT_THAT(pass_types(pass_events((dir.path() / "m"))), ElementsAre("conversation.ended"));
  // Only requested: a configuration that cannot run stages drops the request.
  pass_start(memory, "B");
  EXPECT_TRUE(memory.end_active(std::nullopt, false).has_value());
}

TEST(EndActive, RequestedConsolidationIsOneForcedBackgroundRun) {
  TempDir dir;
  // Declared before the memory and therefore destroyed after it, so the runtime outlives the
  // memory that holds its handle.
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), runtime.handle()});
  pass_start(memory, "A");
  pass_start(memory, "B");
  // The second argument false asks for the consolidation in the background instead of running it
  // inline. Two conversations end here, yet a single request results.
  ASSERT_TRUE(memory.end_active(std::nullopt, false).has_value());
  // The snapshot is written by the background task, so the test has to wait for it. Its label
  // "consolidation" tells a forced run from a plain "pipeline" one.
  ASSERT_TRUE(testing_support::wait_until([&] { return memory.snapshots().size() == 1; }));
  EXPECT_EQ(memory.snapshots()[0].label, "consolidation");
  EXPECT_EQ(control->runs.load(), 1);
}

// The messages whose usage carries a charge of the test stage: the triggers
// of the runs so far.
std::vector<std::string> pass_charged(const Memory& memory) {
  // Ids come in message order, not in the order of the runs.
  std::vector<std::string> ids;
  for (const auto& message : memory.state().snapshot().messages)
    if (message.usage && message.usage->contains("observer")) ids.push_back(message.id);
  return ids;
}

std::vector<std::string> pass_labels(const Memory& memory) {
  std::vector<std::string> labels;
  for (const auto& record : memory.snapshots()) labels.push_back(record.label);
  return labels;
}

// Reads the flag under the mutex that guards the background state. The waits below use it to find
// the end of the whole task, which comes later than the end of the stage.
bool pass_idle(const Memory& memory) {
  const std::lock_guard lock(memory.inner().background_mutex);
  return !memory.inner().background.running;
}

TEST(SchedulePipeline, RequestsDuringARunCoalesceIntoOneMore) {
  struct Case {
    std::string_view name;
    std::vector<bool> flushes;  // the requests made during the first run
    std::size_t trigger;        // which of them gives the second run's trigger
    std::string label;          // the second run's snapshot
  };
  // Of ten plain requests the last gives the trigger, index 9. A flush wins over plain ones on
  // either side: followed by a plain request it keeps its own trigger, index 0, and after a plain
  // one it replaces that trigger, index 1. The merged run is then a consolidation.
  const Case cases[] = {
      {"ten plain", std::vector<bool>(10, false), 9, "pipeline"},
      {"flush then plain", {true, false}, 0, "consolidation"},
      {"plain then flush", {false, true}, 1, "consolidation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::async::Runtime runtime;
    auto control = std::make_shared<HeldStage::Control>();
    control->hold = true;
    control->charges = true;
    Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), runtime.handle()});
    const std::string first = add_message(memory, "first");
    memory.schedule_pipeline(false);
    // The requests below have to arrive while the first run is in progress, or they would not be
    // merged into one follow-up run.
    ASSERT_TRUE(control->entered.wait());
    std::vector<std::string> sent;
    for (bool flush : c.flushes) {
      // A fresh message before each request gives that request a trigger of its own, so the charge
      // shows which request the second run kept.
      sent.push_back(add_message(memory, "more"));
      memory.schedule_pipeline(flush);
    }
    control->release.set();
    ASSERT_TRUE(testing_support::wait_until([&] { return pass_idle(memory); }));
    EXPECT_EQ(control->runs.load(), 2);
    // The first run is charged to the first message and the second to the chosen trigger. The
    // messages in between carry no charge because their requests were merged away.
    EXPECT_THAT(pass_charged(memory), ElementsAre(first, sent[c.trigger]));
    EXPECT_THAT(pass_labels(memory), ElementsAre("pipeline", c.label));
  }
}

TEST(SchedulePipeline, RefusedRequestsAndRunsAreReported) {
  // Without model access nothing is recorded or spawned.
  {
    TempDir dir;
    platform::async::Runtime runtime;
    auto control = std::make_shared<HeldStage::Control>();
    Memory memory =
        pass_memory((dir.path() / "m"), {held_runner(control), runtime.handle()}, md::config::MemoryConfig::unconfigured());
    // Even a forced request is dropped when the config cannot run stages: it leaves no task, no
    // pending mark and no event.
    memory.schedule_pipeline(true);
    EXPECT_FALSE(memory.inner().background.task.has_value());
    EXPECT_FALSE(memory.inner().background.pending);
    EXPECT_THAT(pass_types(pass_events((dir.path() / "m"))), ElementsAre());
  }
  // A run refused after the request: "stage.failed" and a kept last error.
  TempDir dir;
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  control->hold = true;
  control->reports_ran = false;
  Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), runtime.handle()});
  memory.schedule_pipeline(false);
  ASSERT_TRUE(control->entered.wait());
  // Accepted because the config still allows stages at this point. It waits behind the held run
  // and is refused only when its turn comes, after the config has changed.
  memory.schedule_pipeline(false);
  auto unconfigured = md::config::MemoryConfig::unconfigured();
  // Returns while the pass is still held, so changing the config does not wait for a running pass.
  ASSERT_TRUE(memory.update_config(unconfigured).has_value());
  control->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return pass_idle(memory); }));
  const std::string refusal = "Connect model access before processing this memory";
  EXPECT_EQ(memory.status().last_error, refusal);
  const auto events = pass_events((dir.path() / "m"));
  // The failure names "pipeline" and not "observer", because the run is refused as a whole before
  // a stage starts.
  ASSERT_EQ(events.back().type, "stage.failed");
  EXPECT_EQ(json::to_text(events.back().payload), R"({"stage":"pipeline","error":")" + refusal + R"("})");

  // Later successful runs keep the text.
  ASSERT_TRUE(memory.update_config(md::config::MemoryConfig{}).has_value());
  memory.schedule_pipeline(false);
  // The refused run never reached the stage, so the count goes from 1 to 2 here.
  ASSERT_TRUE(testing_support::wait_until([&] { return control->runs.load() == 2 && pass_idle(memory); }));
  EXPECT_EQ(memory.status().last_error, refusal);
}

// Aims at the moment when a task has finished its work but has not yet ended. A request made then
// must either be picked up by that task or start a new one.
TEST(SchedulePipeline, ARequestAsTheTaskEndsIsNeverLost) {
  TempDir dir;
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  control->reports_ran = false;
  Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), runtime.handle()});
  for (int i = 1; i <= 500; ++i) {
    memory.schedule_pipeline(false);
    // The count rises at the start of the stage, so the next request is made while the previous
    // task is winding down. A lost request shows as a wait that runs out.
    ASSERT_TRUE(testing_support::wait_until([&] { return control->runs.load() >= i; })) << "request " << i;
  }
  ASSERT_TRUE(testing_support::wait_until([&] { return pass_idle(memory); }));
  // A new request is made only after the previous run has begun, so none can be merged: 500
  // requests give exactly 500 runs, neither fewer nor doubled.
  EXPECT_EQ(control->runs.load(), 500);
}

TEST(Summary, ReportsTheMemoryWithoutWaitingForARun) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  control->hold = true;
  control->reports_ran = false;
  Memory memory = pass_memory(folder, {held_runner(control), runtime.handle()});

  json::Object fresh = memory.summary();
  // The order of the keys is part of what is compared, not just their presence.
  std::vector<std::string> keys;
  for (const json::Member& member : fresh) keys.push_back(member.key());
  EXPECT_THAT(keys, ElementsAre("id", "name", "created_at", "config", "replay_running", "replay_prioritised_only",
                                "replay_lanes", "status", "last_error", "turn", "conversations",
                                "active_conversation", "queue", "replay_cursor", "replay_total", "events",
                                "snapshots", "replaying", "processing"));
  json::Object tail;
  // Copies from index 7, "status", to the end. The seven keys before it include created_at, which
  // differs from run to run, so they are checked by name only.
  for (std::size_t i = 7; i < keys.size(); ++i) tail.insert_or_assign(keys[i], *fresh.find(keys[i]));
  EXPECT_EQ(json::to_text(json::Value(std::move(tail))),
            R"({"status":"idle","last_error":null,"turn":0,"conversations":0,"active_conversation":null,)"
            R"("queue":[],"replay_cursor":0,"replay_total":0,"events":0,"snapshots":0,"replaying":false,)"
            R"("processing":false})");

  const std::string older = pass_start(memory, "A");
  // Under the default config this ending already asks for a background consolidation, so a held
  // pass may be in progress from here on. The commits and summaries that follow must work beside
  // it.
  ASSERT_TRUE(memory.end_active(std::nullopt, false).has_value());
  const std::string newer = pass_start(memory, "B");
  md::memory::QueueItem waiting;
  waiting.id = "q1";
  waiting.turns = 4;
  waiting.cursor = 1;
  md::memory::QueueItem skipped = waiting;
  skipped.id = "q2";
  skipped.skipped = true;
  // Two items with the same numbers, one of them skipped. The summary lists both in its queue, but
  // its cursor of 1 and total of 4 come from the waiting one alone.
  memory.inner().queue = {waiting, skipped};
  add_message(memory, "hello");  // into the first conversation

  memory.schedule_pipeline(false);
  ASSERT_TRUE(control->entered.wait());
  json::Object busy = memory.summary();  // does not wait for the held pass
  EXPECT_EQ(*busy.find("processing"), json::Value(true));
  EXPECT_EQ(*busy.find("conversations"), json::Value(2));
  // A has ended and B was started after it, so B is the active conversation.
  EXPECT_EQ(*busy.find("active_conversation"), json::Value(newer));
  EXPECT_EQ(busy.find("queue")->array().size(), 2u);
  EXPECT_EQ(*busy.find("replay_cursor"), json::Value(1));
  EXPECT_EQ(*busy.find("replay_total"), json::Value(4));
  EXPECT_EQ(*busy.find("turn"), json::Value(1));
  control->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return pass_idle(memory); }));
  EXPECT_EQ(*memory.summary().find("processing"), json::Value(false));

  ASSERT_TRUE(memory.end_active(std::nullopt, false).has_value());
  // With the conversations ended the key stays in the summary and holds null.
  EXPECT_EQ(*memory.summary().find("active_conversation"), json::Value());
  (void)older;
}

TEST(Forget, DuringAHeldPassEndsTheTaskAndRemovesTheFolder) {
  TempDir dir;
  platform::async::Runtime runtime;
  auto catalog = memory_storage::catalog::FsCatalog::create(dir.path() / "store");
  ASSERT_TRUE(catalog.has_value());
  auto control = std::make_shared<HeldStage::Control>();
  control->hold = true;
  memory_importers::registry::ImportSettings settings;
  settings.home = dir.path();
  auto service = service::MemoryService::create(
      std::shared_ptr<memory_storage::catalog::FsCatalog>(std::move(*catalog)),
      providers::ProviderRegistry::empty("ostrel").with("ostrel", silent()), settings, dir.path(), runtime.handle(),
      [control] { return held_runner(control); });
  auto created = service->create_from_meta(md::memory::MemoryMeta::create("m1", "Notes", {}), json::Object{}, false);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The folder the catalog uses for this memory. The test looks at the disk directly, because
  // after the removal the service can no longer be asked for it.
  const fs::path folder = dir.path() / "store" / "memories" / "m1";
  ASSERT_TRUE(fs::exists(folder));
  add_message(*created, "hello");
  created->schedule_pipeline(false);
  ASSERT_TRUE(control->entered.wait());

  // The stage is held and release is never set, so the pass can only end through its token. That
  // this call returns shows that the pass was cancelled and waited for.
  ASSERT_TRUE(service->forget("m1").has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(created->inner().background.task.has_value());
  auto gone = service->get("m1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "memory m1 not found");
  // The test still owns a handle to the forgotten memory. A request through it must start nothing,
  // which the missing task and the unchanged run count show.
  created->schedule_pipeline(false);
  EXPECT_FALSE(created->inner().background.task.has_value());
  EXPECT_EQ(control->runs.load(), 1);
  // An unknown id: nothing to shut down, and the purge finds nothing.
  EXPECT_TRUE(service->forget("m2").has_value());
}

// Three turns make six messages: q1, a1, q2, a2, q3, a3. A cursor counts turns, so the finished
// value for this transcript is 3, not 6.
md::transcript::Transcript three_turns(std::string title) {
  md::transcript::Transcript transcript;
  transcript.title = std::move(title);
  transcript.source = "chatgpt";
  for (int i = 1; i <= 3; ++i) {
    transcript.messages.push_back({md::transcript::ImportedRole::kUser, "q" + std::to_string(i), std::nullopt});
    transcript.messages.push_back({md::transcript::ImportedRole::kAssistant, "a" + std::to_string(i), std::nullopt});
  }
  return transcript;
}

// Also true before a replay was started, so the tests call start_replay first and only then wait
// on this.
bool replay_done(const Memory& memory) { return !memory.is_replaying(); }

// (role, content) of every message, in state order.
std::vector<std::string> said(const Memory& memory) {
  // Any role other than the user's gets the prefix "a:", which is enough for transcripts of users
  // and assistants.
  std::vector<std::string> out;
  for (const auto& message : memory.state().snapshot().messages)
    out.push_back((message.role == md::models::Speaker::kUser ? "u:" : "a:") + message.content);
  return out;
}

TEST(Replay, AThreeTurnTranscriptInEventOrder) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  control->reports_ran = false;
  Memory memory = pass_memory(folder, {held_runner(control), runtime.handle()});

  // A transcript without messages is refused with an error instead of being queued as an item of
  // zero turns.
  auto empty = memory.enqueue({md::transcript::Transcript{"Empty", "chatgpt", std::nullopt, {}}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "nothing to import (the conversations are empty)");
  EXPECT_TRUE(memory.queue().empty());

  ASSERT_TRUE(memory.enqueue({three_turns("Trip")}).has_value());
  ASSERT_EQ(memory.queue().size(), 1u);
  memory.start_replay(false);
  ASSERT_TRUE(testing_support::wait_until([&] { return replay_done(memory); }));

  // The part that repeats for each turn: both messages, then one pass with its single stage.
  const std::vector<std::string> turn = {"message.added", "message.added", "stage.started", "stage.finished"};
  std::vector<std::string> expected = {"replay.loaded", "conversation.started"};
  for (int i = 1; i <= 3; ++i) {
    expected.insert(expected.end(), turn.begin(), turn.end());
    // The last turn also ends the conversation and runs a consolidation, both before that turn's
    // snapshot. That makes four passes and, with 2 opening events, 3 turns of 6, these 3 and the
    // closing one, 24 events.
    if (i == 3) {
      for (const char* kind : {"conversation.ended", "stage.started", "stage.finished"}) expected.push_back(kind);
    }
    expected.push_back("turn.snapshot");
    expected.push_back("replay.progress");
  }
  expected.push_back("replay.finished");
  EXPECT_THAT(pass_types(pass_events(folder)), ElementsAreArray(expected));
  // The stage reports false, so the passes add no snapshots of their own and only those of the
  // turns remain.
  EXPECT_THAT(pass_labels(memory), ElementsAre("turn 1 · Trip", "turn 2 · Trip", "turn 3 · Trip"));
  EXPECT_THAT(said(memory), ElementsAre("u:q1", "a:a1", "u:q2", "a:a2", "u:q3", "a:a3"));
  // Read through a newly opened store, so the cursor is shown to be on disk and not just in
  // memory.
  const auto saved = open_store(folder)->load_queue();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front().cursor, 3u);
  EXPECT_FALSE(memory.meta().replay_running);
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kIdle);
}

TEST(Replay, AResumedItemAddsEachMessageOnce) {
  // What a kill between a turn's commits and its queue write leaves behind:
  // the conversation holds more of the transcript than the stored cursor says.
  struct Case {
    std::string_view name;
    std::uint64_t cursor;
    std::size_t held;  // messages of the transcript already in the conversation
  };
  // A turn is two messages, so cursor 1 accounts for two of them. With cursor 0 and 3 held, q1, a1
  // and q2 are already there and the replay must add only a2, q3 and a3.
  const Case cases[] = {
      {"a whole turn beyond the cursor", 0, 2},
      {"a turn and a half beyond", 0, 3},
      {"half a turn beyond", 1, 3},
      {"nothing beyond", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "m";
    platform::async::Runtime runtime;
    auto control = std::make_shared<HeldStage::Control>();
    control->reports_ran = false;
    Memory memory = pass_memory(folder, {held_runner(control), runtime.handle()});
    const auto transcript = three_turns("Trip");
    ASSERT_TRUE(memory.enqueue({transcript}).has_value());
    // Builds by hand the conversation that an interrupted replay would have left, with the title
    // and source of the queued transcript.
    auto conversation = memory.begin_conversation("Trip", "chatgpt", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(conversation.has_value());
    for (std::size_t i = 0; i < c.held; ++i) {
      const auto& message = transcript.messages[i];
      ASSERT_TRUE(memory.add_message(conversation->id,
                                     message.role == md::transcript::ImportedRole::kUser ? md::models::Speaker::kUser
                                                                                         : md::models::Speaker::kAssistant,
                                     message.content, std::nullopt, i % 2 == 0));
    }
    {
      const std::lock_guard lock(memory.inner().queue_mutex);
      // Binding the item to the conversation is what makes the replay continue there. It is done
      // before start_replay, under the queue's mutex.
      memory.inner().queue.front().conversation_id = conversation->id;
      memory.inner().queue.front().cursor = c.cursor;
    }
    memory.start_replay(false);
    ASSERT_TRUE(testing_support::wait_until([&] { return replay_done(memory); }));
    EXPECT_THAT(said(memory), ElementsAre("u:q1", "a:a1", "u:q2", "a:a2", "u:q3", "a:a3"));
    // Three distinct turn numbers show that a half-finished turn is completed and not begun again:
    // a2 joins the turn that q2 already has.
    std::set<std::uint64_t> turns;
    for (const auto& message : memory.state().snapshot().messages) turns.insert(message.turn);
    EXPECT_EQ(turns.size(), 3u);
    std::size_t finished = 0;
    for (const std::string& type : pass_types(pass_events(folder)))
      if (type == "replay.finished") ++finished;
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(memory.queue().front().cursor, 3u);
  }
}

TEST(Replay, AStopLeavesTheReplayUnfinished) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  control->hold = true;
  control->reports_ran = false;
  Memory memory = pass_memory(folder, {held_runner(control), runtime.handle()});
  ASSERT_TRUE(memory.enqueue({three_turns("Trip")}).has_value());
  memory.start_replay(false);
  // The first turn's messages are in and its pass is held, so the stop below arrives in the middle
  // of a turn.
  ASSERT_TRUE(control->entered.wait());
  memory.request_stop_replay();
  control->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return replay_done(memory); }));
  // The turn in progress was completed before the stop took effect, so the cursor is 1 and not 0.
  EXPECT_EQ(memory.queue().front().cursor, 1u);
  // A stopped replay keeps its running mark in the metadata, unlike a finished one and the failed
  // one below.
  EXPECT_TRUE(memory.meta().replay_running);
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kIdle);
  // A damaged transcript fails the replay.
  fixture::write_file(folder / "queue" / (memory.queue().front().id + ".json"), "{broken");
  // Without this the replay would be served the cached transcript and would not read the damaged
  // file.
  memory.inner().transcripts.clear();
  memory.start_replay(false);
  ASSERT_TRUE(testing_support::wait_until([&] { return replay_done(memory); }));
  EXPECT_EQ(memory.status().activity, memory::MemoryActivity::kError);
  ASSERT_TRUE(memory.status().last_error.has_value());
  EXPECT_THAT(*memory.status().last_error, ::testing::StartsWith("storage: "));
  EXPECT_EQ(pass_events(folder).back().type, "stage.failed");
  EXPECT_FALSE(memory.meta().replay_running);
}

TEST(Replay, ConversationsAndTheQueueAsTranscripts) {
  TempDir dir;
  const fs::path folder = dir.path() / "m";
  Memory memory = pass_memory(folder, {});
  auto live = memory.start_conversation(std::string("Live"));
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(memory.add_message(live->id, md::models::Speaker::kUser, "hello", std::nullopt, true));
  // The system message is there to be left out: the expected line for "Live" holds only "hello".
  ASSERT_TRUE(memory.add_message(live->id, md::models::Speaker::kSystem, "hidden", std::nullopt, false));
  ASSERT_TRUE(memory.enqueue({three_turns("Half"), three_turns("Waiting"), three_turns("Skipped")}).has_value());
  auto half = memory.begin_conversation("Half", "chatgpt", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(half.has_value());
  ASSERT_TRUE(memory.add_message(half->id, md::models::Speaker::kUser, "q1", std::nullopt, true));
  ASSERT_TRUE(memory.add_message(half->id, md::models::Speaker::kAssistant, "a1", std::nullopt, false));
  {
    const std::lock_guard lock(memory.inner().queue_mutex);
    for (auto& item : memory.inner().queue) {
      if (item.title == "Half") {
        // This item now exists twice, as a conversation with one turn and as a queue entry with
        // two turns to go. The result must join both into one transcript and not list "Half" two
        // times.
        item.conversation_id = half->id;
        item.cursor = 1;
      }
      if (item.title == "Skipped") item.skipped = true;
    }
  }
  auto transcripts = memory.as_transcripts();
  ASSERT_TRUE(transcripts.has_value()) << transcripts.error().message();
  std::vector<std::string> seen;
  for (const auto& transcript : *transcripts) {
    std::string line = transcript.title + ":";
    for (const auto& message : transcript.messages) line += " " + message.content;
    seen.push_back(line);
  }
  // "Half" takes q1 and a1 from the conversation and the rest from the stored transcript.
  // "Waiting" comes from the queue alone, and the skipped item is left out.
  EXPECT_THAT(seen, ElementsAre("Live: hello", "Half: q1 a1 q2 a2 q3 a3", "Waiting: q1 a1 q2 a2 q3 a3"));
}

TEST(Replay, EligibilityOfQueueItems) {
  struct Case {
    std::string_view name;
    std::uint64_t cursor, turns;
    bool skipped;
    std::int64_t priority;
    bool bound;
    bool any, prioritised;  // eligible in each mode
  };
  // An item is eligible while its cursor is below its turns and it is not skipped; a priority of 5
  // does not help a skipped one. The prioritised mode also wants a priority above zero or a
  // conversation already bound, so -1 counts as not prioritised but is still eligible in the other
  // mode.
  const Case cases[] = {
      {"waiting", 0, 2, false, 0, false, true, false},
      {"finished", 2, 2, false, 0, false, false, false},
      {"skipped", 0, 2, true, 5, true, false, false},
      {"prioritised", 1, 2, false, 1, false, true, true},
      {"negative priority", 0, 2, false, -1, false, true, false},
      {"already bound", 1, 3, false, 0, true, true, true},
  };
  TempDir dir;
  Memory memory = pass_memory(dir.path() / "m", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    md::memory::QueueItem item;
    item.id = "q1";
    item.cursor = c.cursor;
    item.turns = c.turns;
    item.skipped = c.skipped;
    item.priority = c.priority;
    if (c.bound) item.conversation_id = "conv-x";
    // The queue holds just this item, so whether a result comes back depends on it alone.
    memory.inner().queue = {item};
    EXPECT_EQ(memory.next_eligible(false).has_value(), c.any);
    EXPECT_EQ(memory.next_eligible(true).has_value(), c.prioritised);
  }
}

TEST(Shutdown, AbortsTheRunningPassAndRefusesLaterWork) {
  TempDir dir;
  platform::async::Runtime runtime;
  auto control = std::make_shared<HeldStage::Control>();
  control->hold = true;
  Memory memory = pass_memory((dir.path() / "m"), {held_runner(control), runtime.handle()});
  add_message(memory, "hello");
  platform::async::CancellationToken attempt;
  {
    const std::lock_guard lock(memory.inner().active_attempts_mutex);
    // Registered by hand in place of a real attempt. The test keeps a copy of the token, through
    // which it can see below that the shutdown cancelled it.
    memory.inner().active_attempts.insert_or_assign("a1", memory::ActiveAttempt{1, attempt});
  }

  memory.schedule_pipeline(false);
  ASSERT_TRUE(control->entered.wait());
  memory.shutdown();  // returns once the held pass noticed its token

  EXPECT_TRUE(memory.is_shut_down());
  EXPECT_TRUE(attempt.is_cancelled());
  // The flag is set although no replay was started, so the shutdown does not depend on one
  // running.
  EXPECT_TRUE(memory.inner().stop_replay.load());
  EXPECT_FALSE(memory.inner().background.task.has_value());
  auto refused = memory.commit(payload::ConversationStarted{"Late", "live", std::nullopt, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  // Commits fail from now on with an error of the internal kind, and the text is the same as after
  // closing the ledger directly.
  EXPECT_EQ(refused.error().kind(), error::ServiceError::Kind::kInternal);
  EXPECT_EQ(refused.error().message(), "memory m1 is shut down");

  // Even a forced request is ignored after the shutdown, so the run count below stays at the one
  // aborted pass.
  memory.schedule_pipeline(true);
  EXPECT_FALSE(memory.inner().background.task.has_value());
  EXPECT_EQ(control->runs.load(), 1);
  memory.shutdown();  // a second call is harmless
}

}  // namespace
}  // namespace memory_service::fixture
