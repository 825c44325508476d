// A turn's memory work against the scripted model server: consolidation by
// the observer and reflector, turn summaries and the direct answer probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <memory_fixture.hpp>
#include <memory_pipeline/observer.hpp>
#include <memory_pipeline/reflector.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/wait.hpp>

#include "memory/inner.hpp"
#include "service_fixture.hpp"
#include "stage_answers.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using md::models::Speaker;
using testing_support::model_server::ModelServer;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Order matters: the runner gets the observer first, so the reflector can work in the same pass on
// observations just made. The events expected in one_turn() show that order.
std::shared_ptr<const memory_pipeline::runner::PipelineRunner> observer_and_reflector() {
  std::vector<std::unique_ptr<memory_pipeline::stage::Stage>> stages;
  stages.push_back(std::make_unique<memory_pipeline::observer::Observer>());
  stages.push_back(std::make_unique<memory_pipeline::reflector::Reflector>(
      std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
  return std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages));
}

// With both thresholds at 1, a single new message or observation is enough work for its stage, so
// the short conversations in these tests still trigger a full pass.
md::config::MemoryConfig eager_config() {
  md::config::MemoryConfig config = memory_pipeline::testing::test_config();
  config.thresholds.observe_after_messages = 1;
  config.thresholds.reflect_after_observations = 1;
  return config;
}

struct TurnEvent {
  std::string type;
  json::Value payload;
};

// Reads the events back from the folder's log, so the tests check what was written to disk and not
// what the memory holds. Each line must be a JSON object with a "type" string and a "payload".
std::vector<TurnEvent> turn_events(const fs::path& folder) {
  std::vector<TurnEvent> events;
  for (const std::string& line : lines_of(folder / "events.jsonl")) {
    json::Value value = turn_json(line);
    events.push_back({std::string(value.find("type")->string()), *value.find("payload")});
  }
  return events;
}

std::vector<std::string> turn_types(const fs::path& folder) {
  std::vector<std::string> types;
  for (const TurnEvent& event : turn_events(folder)) types.push_back(event.type);
  return types;
}

// Runs a real memory in a temporary folder against a local model server. SetUp starts the server
// and queues the answers before the provider is made, so a test can send requests as soon as it
// has called open().
class Turns : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_NE(server_, nullptr);
    answers_ = std::make_unique<StageAnswers>(*server_);
    answers_->queue(200);
    provider_ = memory_pipeline::testing::server_provider(server_->base_url());
    ASSERT_NE(provider_, nullptr);
  }

  // Creates a new memory, with its own store, in the one folder the fixture has, so a test calls
  // it once. The runner and the runtime handle passed along are what the schedule calls use for
  // their background work.
  Memory open(md::config::MemoryConfig config = eager_config()) {
    auto meta = md::memory::MemoryMeta::create("m1", "Notes", std::move(config));
    auto created = Memory::create(new_store(folder(), meta), provider_, meta,
                                  {observer_and_reflector(), runtime_.handle()});
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    return std::move(*created);
  }

  fs::path folder() const { return dir_.path() / "m"; }

  bool idle(const Memory& memory) const {
    // Takes both mutexes in one step, which cannot deadlock, and reads both flags under them, so
    // the answer holds for a single moment. Read one after the other, a run could start unseen
    // between the two.
    const std::scoped_lock lock(memory.inner().background_mutex, memory.inner().summaries_mutex);
    return !memory.inner().background.running && !memory.inner().summaries.running;
  }

  // One turn: the user's message (a new turn) and the answer.
  void turn(const Memory& memory, const std::string& conversation, const std::string& text) {
    ASSERT_TRUE(memory.add_message(conversation, Speaker::kUser, text, std::nullopt, true));
    ASSERT_TRUE(memory.add_message(conversation, Speaker::kAssistant, "ok: " + text, std::nullopt, false));
  }

  // One turn end to end, its consolidation asked for as given.
  void one_turn(bool flush, const std::string& label);

  TempDir dir_;
  // Each test's memory is a local variable, so it is gone before the runtime whose handle it was
  // given.
  platform::async::Runtime runtime_;
  // Declared before the server, so the server's threads end before the
  // answers they call go.
  std::unique_ptr<StageAnswers> answers_;
  std::unique_ptr<ModelServer> server_;
  memory_llm::LlmProviderHandle provider_;
};

TEST_F(Turns, OneTurnIsConsolidatedAndSummarised) { one_turn(false, "pipeline"); }

// A flush request makes the run a forced "consolidation" run.
TEST_F(Turns, OneFlushedTurnIsOneConsolidationRun) { one_turn(true, "consolidation"); }

// Both flush settings must leave the same events, charges and state; only the snapshot's label
// differs. Two turns make four messages, from which come four observations, one reflection and two
// summaries.
void Turns::one_turn(bool flush, const std::string& label) {
  Memory memory = open();
  auto conversation = memory.start_conversation(std::nullopt);
  ASSERT_TRUE(conversation.has_value());
  turn(memory, conversation->id, "I live in Rome");
  const std::string question = memory.state().snapshot().messages.front().id;
  turn(memory, conversation->id, "I like tea");

  memory.schedule_pipeline(flush);
  // The pass has to end before summaries are asked for; otherwise the two background jobs could
  // mix their events and the exact order checked below would not be fixed.
  ASSERT_TRUE(testing_support::wait_until([&] { return idle(memory); }));
  memory.schedule_turn_summaries(conversation->id);
  ASSERT_TRUE(testing_support::wait_until([&] {
    for (const TurnEvent& event : turn_events(folder()))
      if (event.type == "turn.summarised") return true;
    return false;
  }));
  // The event can be in the log while the job is still finishing, so this second wait comes before
  // the state is read.
  ASSERT_TRUE(testing_support::wait_until([&] { return idle(memory); }));

  std::vector<std::string> types = turn_types(folder());
  // Model calls are logged between the other events; they are dropped so the list shows only the
  // steps of the work.
  std::erase_if(types, [](const std::string& type) { return type == "llm.call"; });
  EXPECT_THAT(types, ElementsAre("conversation.started", "message.added", "message.added", "message.added",
                                 "message.added", "stage.started", "observation.created", "observation.created",
                                 "observation.created", "observation.created", "stage.finished", "stage.started",
                                 "reflection.created", "stage.finished", "turn.snapshot", "turn.summarised"));
  for (const TurnEvent& event : turn_events(folder())) {
    if (event.type == "turn.snapshot") {
      EXPECT_EQ(*event.payload.find("label"), json::Value(label));
    }
    if (event.type == "turn.summarised") {
      // Compared as text, which also fixes the order of the keys. Turns are numbered from 1.
      EXPECT_EQ(json::to_text(event.payload), R"({"conversation_id":")" + conversation->id + R"(","turns":[1,2]})");
    }
  }

  // The stages' usage is booked on the message that triggered the pass, the
  // summariser's on the conversation's last message.
  const auto state = memory.state().snapshot();
  // Here the message that triggered the pass is also the conversation's last one, so the charges
  // of all three stages meet on it.
  const auto* latest = state.message(state.messages.back().id);
  ASSERT_TRUE(latest->usage.has_value());
  std::vector<std::string> stages;
  for (const auto& [stage, usage] : *latest->usage) {
    stages.push_back(stage);
    // One call for each stage: a stage that ran twice, or was booked twice, would show 2 here.
    EXPECT_EQ(usage.calls, 1u);
    EXPECT_EQ(usage.input_tokens, 11u);
    EXPECT_EQ(usage.output_tokens, 4u);
  }
  EXPECT_THAT(stages, ElementsAre("observer", "reflector", "summariser"));
  // A message without charges may have no usage at all or an empty map; either is accepted.
  EXPECT_FALSE(state.message(question)->usage && !state.message(question)->usage->empty());
  EXPECT_EQ(state.observations.size(), 4u);
  EXPECT_EQ(state.reflections.size(), 1u);
  EXPECT_EQ(state.turn_summaries.size(), 2u);

  // Every stage request is strict.
  for (const RecordedRequest& request : server_->requests()) {
    const json::Value body = turn_json(request.body);
    const json::Value* format = body.find("response_format");
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(*format->find("json_schema")->find("strict"), json::Value(true));
  }
}

TEST_F(Turns, ThirtyTurnsAreSummarisedInThreeRequests) {
  Memory memory = open();
  auto conversation = memory.start_conversation(std::nullopt);
  ASSERT_TRUE(conversation.has_value());
  for (int i = 1; i <= 30; ++i) turn(memory, conversation->id, "question " + std::to_string(i));
  // Marks where the log stands after the sixty messages, so that only events of the summarising
  // are looked at later.
  const std::size_t events_before = turn_events(folder()).size();

  auto summarised = memory.summarise_turns(conversation->id);
  ASSERT_TRUE(summarised.has_value()) << summarised.error().message();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t t = 1; t <= 30; ++t) expected.push_back(t);
  EXPECT_THAT(*summarised, ElementsAreArray(expected));

  std::vector<std::size_t> sizes;
  for (const json::Value& input : answers_->inputs("turn_summaries")) sizes.push_back(input.find("turns")->array().size());
  // Thirty turns go out in order as 12, 12 and the remaining 6.
  EXPECT_THAT(sizes, ElementsAre(12u, 12u, 6u));
  std::size_t nodes = 0;
  for (const auto& node : stored_nodes(folder()))
    if (std::holds_alternative<payload::TurnSummaries>(node.payload)) ++nodes;
  // Each request commits a node of its own, three in all, while the log gets a single
  // "turn.summarised" for the whole call.
  EXPECT_EQ(nodes, 3u);
  const auto events = turn_events(folder());
  std::vector<std::string> after;
  for (std::size_t i = events_before; i < events.size(); ++i)
    if (events[i].type != "llm.call") after.push_back(events[i].type);
  EXPECT_THAT(after, ElementsAre("turn.summarised"));
  // Read from the file, to show that the summaries of all three batches reached the saved state.
  auto saved = md::state::read_text(read_file(folder() / "state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->turn_summaries.size(), 30u);

  // Nothing left: an empty list, no event.
  auto again = memory.summarise_turns(conversation->id);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(turn_events(folder()).size(), events.size());
}

TEST_F(Turns, SummaryRequestsAreServedLatestFirstAndAFailureIsReported) {
  md::config::MemoryConfig config = eager_config();
  // Switched off so that the requests the server counts come from the summary calls below and not
  // from consolidation.
  config.thresholds.consolidate_on_conversation_end = false;
  Memory memory = open(config);
  std::map<std::string, std::string> names;  // conversation id → name
  std::vector<std::string> ids;
  for (const std::string name : {"Z", "A", "B", "C"}) {
    auto conversation = memory.start_conversation(name);
    ASSERT_TRUE(conversation.has_value());
    turn(memory, conversation->id, name + "1");
    turn(memory, conversation->id, name + "2");
    names[conversation->id] = name;
    ids.push_back(conversation->id);
  }
  // The hold must be set before the first call, so that Z's request stays open and everything
  // scheduled after it has to queue.
  answers_->hold_next("turn_summaries");
  memory.schedule_turn_summaries(ids[0]);
  // Z must have left the queue and reached the server before the others are scheduled, or it would
  // be counted among the waiting.
  ASSERT_TRUE(server_->wait_for_requests(1));
  // The indexes stand for A, A, B, C, A, which leaves three waiting. A repeat does not move an
  // entry: had the last A gone to the end, it would be served right after Z, but the order below
  // is C, B, A.
  for (int i : {1, 1, 2, 3, 1}) memory.schedule_turn_summaries(ids[i]);
  {
    const std::lock_guard lock(memory.inner().summaries_mutex);
    EXPECT_EQ(memory.inner().summaries.waiting.size(), 3u);
  }
  // Set while Z is still held, and before the release, so it falls on the next request served,
  // which is C's as the last one queued.
  answers_->spoil_next("turn_summaries");  // C's answer
  answers_->release();
  ASSERT_TRUE(testing_support::wait_until([&] { return idle(memory); }));

  std::vector<std::string> order;
  // Each request is recognised by the user text of its first turn, such as "Z1".
  for (const json::Value& input : answers_->inputs("turn_summaries"))
    order.push_back(std::string(input.find("turns")->array().front().find("user")->string()));
  // Last queued first, each once; C's failure does not stop B and A.
  EXPECT_THAT(order, ElementsAre("Z1", "C1", "B1", "A1"));
  const auto events = turn_events(folder());
  std::size_t failed = 0;
  for (const TurnEvent& event : events)
    if (event.type == "stage.failed") {
      ++failed;
      EXPECT_EQ(*event.payload.find("stage"), json::Value("summariser"));
      EXPECT_THAT(std::string(event.payload.find("error")->string()),
                  ::testing::StartsWith("summariser returned invalid output"));
    }
  EXPECT_EQ(failed, 1u);
  // The failed conversation's charge is still booked.
  const auto state = memory.state().snapshot();
  // C was filled last, so the newest message of the whole memory is also the last one of C.
  const auto& last_of_c = state.messages.back();
  ASSERT_TRUE(last_of_c.usage.has_value());
  EXPECT_TRUE(last_of_c.usage->contains("summariser"));
}

TEST_F(Turns, ProbeAnswersWithoutChangingTheMemory) {
  Memory memory = open();
  auto conversation = memory.start_conversation(std::nullopt);
  ASSERT_TRUE(conversation.has_value());
  turn(memory, conversation->id, "I live in Rome");
  const auto nodes = stored_nodes(folder()).size();
  const auto before = turn_events(folder()).size();

  // The outer spaces are there on purpose: the event checked below must carry the question just as
  // it was given.
  auto answer = memory.probe("  where do I live?  ");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  std::vector<std::string> keys;
  for (const json::Member& member : answer->object()) keys.push_back(member.key());
  EXPECT_THAT(keys, ElementsAre("answer", "context", "latency_ms"));
  EXPECT_EQ(*answer->find("answer"), json::Value("Paris, as far as I know."));
  EXPECT_TRUE(answer->find("context")->find("total_chars") != nullptr);

  const auto events = turn_events(folder());
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().type, "retrieval.performed");
  std::vector<std::string> performed;
  for (const json::Member& member : events.back().payload.object()) performed.push_back(member.key());
  // Guards the range of three taken next, and asks for at least one key of the context summary
  // after them.
  ASSERT_GE(performed.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(performed.begin(), performed.begin() + 3),
              ElementsAre("probe", "question", "answer"));
  // The context summary follows.
  for (const json::Member& member : answer->find("context")->object())
    EXPECT_NE(events.back().payload.find(member.key()), nullptr) << member.key();
  EXPECT_EQ(*events.back().payload.find("question"), json::Value("  where do I live?  "));
  // The time taken goes to the caller only; the logged event leaves it out.
  EXPECT_EQ(events.back().payload.find("latency_ms"), nullptr);
  EXPECT_EQ(stored_nodes(folder()).size(), nodes);

  // Without model access: refused, nothing recorded.
  ASSERT_TRUE(memory.update_config(md::config::MemoryConfig::unconfigured()).has_value());
  // Counted after the configuration change, so anything that change logs is not blamed on the
  // refused probe.
  const auto count = turn_events(folder()).size();
  auto refused = memory.probe("hello");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::ServiceError::Kind::kBadRequest);
  EXPECT_EQ(refused.error().message(), "Connect model access before processing this memory");
  EXPECT_EQ(turn_events(folder()).size(), count);
}

TEST_F(Turns, ADeletionDuringAStalledPassEndsAfterIt) {
  Memory memory = open();
  auto conversation = memory.start_conversation(std::string("Trip"));
  ASSERT_TRUE(conversation.has_value());
  turn(memory, conversation->id, "to Rome");
  answers_->hold_next("observations");
  memory.schedule_pipeline(false);
  ASSERT_TRUE(server_->wait_for_requests(1));

  // Runs on another thread because the deletion blocks until the pass is over. The lambda holds
  // references to locals, so its result must be fetched before the test ends.
  auto deletion = runtime_.spawn_blocking([&] { return memory.delete_conversation(conversation->id, false); });
  // The deletion cannot end while the pass holds the pipeline lock.
  EXPECT_FALSE(deletion.is_ready());
  answers_->release();
  auto deleted = deletion.get(platform::async::CancellationToken::none());
  // Two results are nested: the outer one tells whether the wait itself succeeded, the inner one
  // whether the deletion did.
  ASSERT_TRUE(deleted.has_value());
  ASSERT_TRUE(deleted->has_value()) << (*deleted).error().message();
  ASSERT_TRUE(testing_support::wait_until([&] { return idle(memory); }));
  std::vector<std::string> labels;
  for (const auto& record : memory.snapshots()) labels.push_back(record.label);
  // The pass took its snapshot before the deletion took its own, which shows that the deletion
  // waited for the whole pass.
  EXPECT_THAT(labels, ElementsAre("pipeline", "deleted Trip"));
  EXPECT_EQ(turn_types(folder()).back(), "turn.snapshot");
}

TEST_F(Turns, AnUnreadableStageAnswerFailsThatStageAloneAndCommitsNothingOfIt) {
  Memory memory = open();
  auto conversation = memory.start_conversation(std::nullopt);
  ASSERT_TRUE(conversation.has_value());
  turn(memory, conversation->id, "I live in Rome");
  const std::size_t nodes_before = stored_nodes(folder()).size();
  answers_->spoil_next("observations");

  // tick() returns the result of each stage directly, so no waiting is needed. A failed stage does
  // not fail the call: the failure is told in that stage's entry, with "ran" false.
  auto pass = memory.tick(std::nullopt, false);
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  // Just the observer has an entry; the reflector reports nothing in this pass.
  ASSERT_EQ(pass->size(), 1u);
  EXPECT_EQ(*pass->front().find("stage"), json::Value("observer"));
  EXPECT_EQ(*pass->front().find("ran"), json::Value(false));
  EXPECT_THAT(std::string(pass->front().find("summary")->string()),
              ::testing::StartsWith("failed: observer returned invalid output"));
  const auto events = turn_events(folder());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "stage.failed");
  EXPECT_EQ(*events.back().payload.find("stage"), json::Value("observer"));
  EXPECT_THAT(std::string(events.back().payload.find("error")->string()),
              ::testing::StartsWith("observer returned invalid output"));
  // Only the charge of the call was recorded.
  const auto nodes = stored_nodes(folder());
  // Looks only at nodes added by the pass. Message notes, which carry the charge, are allowed; an
  // observations node here would mean that part of the spoiled answer was committed.
  for (std::size_t i = nodes_before; i < nodes.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<payload::MessageNotes>(nodes[i].payload)) << payload::kind(nodes[i].payload);
  EXPECT_TRUE(memory.state().snapshot().observations.empty());

  // The next pass reads a good answer and goes on.
  auto next = memory.tick(std::nullopt, false);
  ASSERT_TRUE(next.has_value());
  // The failed pass left both messages of the turn unobserved, so the next one picks them up and
  // makes one observation for each.
  EXPECT_EQ(memory.state().snapshot().observations.size(), 2u);
}

}  // namespace
}  // namespace memory_service::fixture
