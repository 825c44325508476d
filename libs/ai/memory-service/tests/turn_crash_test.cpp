// A turn's memory work killed with SIGKILL in the helper child: while each
// kind of stage request is held by the model server, just after each kind of
// node appeared, and at 20 random moments. Reopened, the memory is sound
// (integrity, each message once, the saved state a fold of the ledger,
// event numbers 1..n, every snapshot readable); run again to the end, it
// holds what an uninterrupted run holds, once each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <memory_domain/dag/integrity.hpp>
#include <testing_support/child.hpp>

#include "service_fixture.hpp"
#include "stage_answers.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;
using testing_support::Child;
namespace json = platform::json;

// What a finished memory holds, compared by content (derived ids carry
// their node's stamp).
struct TurnOutcome {
  std::vector<std::string> messages;
  std::map<std::string, int> observations;  // text → count
  std::map<std::string, int> reflections;
  std::map<std::string, int> observed_per_message;  // observer batches naming each message
  std::vector<std::string> pages;
  std::vector<std::pair<std::string, std::string>> summaries;
  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

TurnOutcome outcome_of(const fs::path& folder) {
  TurnOutcome out;
  const auto nodes = stored_nodes(folder);
  auto checked = md::dag::integrity::validate_and_fold(nodes);
  EXPECT_TRUE(checked.has_value()) << checked.error().message();
  if (!checked) return out;
  const auto& state = checked->state;
  for (const auto& message : state.messages) {
    out.messages.push_back(message.content);
    out.observed_per_message.try_emplace(message.content, 0);
  }
  for (const auto& node : nodes)
    if (const auto* batch = std::get_if<payload::Observations>(&node.payload))
      for (const auto& id : batch->batch)
        if (const auto* message = state.message(id)) ++out.observed_per_message[message->content];
  for (const auto& observation : state.observations) ++out.observations[observation.text];
  for (const auto& reflection : state.reflections) ++out.reflections[reflection.text];
  for (const auto& [slug, page] : state.wiki.pages) out.pages.push_back(slug + "|" + page.title);
  for (const auto& [key, summary] : state.turn_summaries) {
    const auto* message = state.message(key);
    out.summaries.emplace_back(message != nullptr ? message->content : key, summary);
  }
  return out;
}

class TurnCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two answered turns in one conversation.
    auto meta = md::memory::MemoryMeta::create("m1", "Notes", config());
    auto memory = Memory::create(new_store(seed(), meta), silent(), meta);
    ASSERT_TRUE(memory.has_value());
    auto conversation = memory->start_conversation(std::string("Trip"));
    ASSERT_TRUE(conversation.has_value());
    for (const std::string text : {"I live in Rome", "I like tea"}) {
      ASSERT_TRUE(memory->add_message(conversation->id, md::models::Speaker::kUser, text, std::nullopt, true));
      ASSERT_TRUE(memory->add_message(conversation->id, md::models::Speaker::kAssistant, "ok: " + text,
                                      std::nullopt, false));
    }
    seeded_messages_ = memory->state().snapshot().messages.size();
    const fs::path reference = copy_seed("reference");
    const auto start = std::chrono::steady_clock::now();
    run_to_end(reference);
    whole_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    reference_ = outcome_of(reference);
    ASSERT_FALSE(reference_.observations.empty());
    ASSERT_FALSE(reference_.reflections.empty());
    ASSERT_EQ(reference_.summaries.size(), 2u);
  }

  static md::config::MemoryConfig config() {
    md::config::MemoryConfig c = memory_pipeline::testing::test_config();
    c.thresholds.observe_after_messages = 1;
    c.thresholds.reflect_after_observations = 1;
    return c;
  }

  fs::path seed() const { return dir_.path() / "seed"; }
  fs::path copy_seed(const std::string& name) const {
    const fs::path to = dir_.path() / name;
    fs::copy(seed(), to, fs::copy_options::recursive);
    return to;
  }

  // A fresh server and answers for one child run.
  struct Server {
    Server() : server(testing_support::model_server::ModelServer::start()) {
      EXPECT_NE(server, nullptr);
      answers = std::make_unique<StageAnswers>(*server);
      answers->queue(50);
    }
    ~Server() {
      answers->release();
      server.reset();  // its threads end before the answers they call go
    }
    std::unique_ptr<testing_support::model_server::ModelServer> server;
    std::unique_ptr<StageAnswers> answers;
  };

  static void run_to_end(const fs::path& folder) {
    Server server;
    Child child(MEMORY_SERVICE_HELPER, {"turn", folder.string(), server.server->base_url()});
    ASSERT_EQ(child.line(), "ready");
    std::optional<std::string> last;
    while (auto line = child.line()) {
      ASSERT_FALSE(line->starts_with("error")) << *line;
      last = line;
      if (*line == "done") break;
    }
    EXPECT_EQ(last, "done");
  }

  // What must hold right after a kill.
  void expect_sound(const fs::path& folder) const {
    Memory reopened = load(folder);  // the integrity check passed
    const auto state = reopened.state().snapshot();
    EXPECT_EQ(state.messages.size(), seeded_messages_);
    std::set<std::string> contents;
    for (const auto& message : state.messages) EXPECT_TRUE(contents.insert(message.content).second) << message.content;

    // The saved state is a fold of a prefix of the ledger.
    const auto nodes = stored_nodes(folder);
    auto saved = md::state::read_text(read_file(folder / "state.json"));
    ASSERT_TRUE(saved.has_value());
    ASSERT_LE(saved->dag_folded, nodes.size());
    const std::vector<md::dag::node::Node> prefix(nodes.begin(), nodes.begin() + static_cast<long>(saved->dag_folded));
    auto folded = md::dag::integrity::validate_and_fold(prefix);
    ASSERT_TRUE(folded.has_value());
    EXPECT_TRUE(*saved == folded->state);
    EXPECT_TRUE(memory::fold_nodes(*saved, nodes) == state);

    std::uint64_t seq = 0;
    for (const std::string& line : lines_of(folder / "events.jsonl")) {
      auto event = json::read_text<md::events::Event>(line);
      if (!event) continue;  // a line torn by the kill
      EXPECT_EQ(event->seq, ++seq);
    }
    auto store = open_store(folder);
    for (const auto& record : store->snapshot_index()) {
      auto inflated = store->read_snapshot_state(record.index);
      EXPECT_TRUE(inflated.has_value()) << record.index;
    }
  }

  // Kills the child at the point `until` names, checks, runs to the end and
  // compares with the reference.
  void crash_and_resume(const std::string& name, const std::function<bool(Server&, const std::string&)>& until,
                        std::optional<std::string> hold = std::nullopt,
                        std::optional<std::chrono::microseconds> after = std::nullopt) {
    SCOPED_TRACE(name);
    const fs::path folder = copy_seed(name);
    {
      Server server;
      if (hold) server.answers->hold_next(*hold);
      Child child(MEMORY_SERVICE_HELPER, {"turn", folder.string(), server.server->base_url()});
      ASSERT_EQ(child.line(), "ready");
      if (after) {
        std::this_thread::sleep_for(*after);
      } else if (hold) {
        ASSERT_TRUE(testing_support::wait_until([&] { return !server.answers->inputs(*hold).empty(); }));
      } else {
        while (auto line = child.line()) {
          ASSERT_FALSE(line->starts_with("error")) << *line;
          if (*line == "done" || until(server, *line)) break;
        }
      }
      child.kill();
    }
    expect_sound(folder);
    run_to_end(folder);
    const TurnOutcome resumed = outcome_of(folder);
    EXPECT_EQ(resumed, reference_);
    for (const auto& [message, batches] : resumed.observed_per_message) EXPECT_EQ(batches, 1) << message;
  }

  TempDir dir_;
  std::size_t seeded_messages_ = 0;
  std::chrono::microseconds whole_{0};
  TurnOutcome reference_;
};

TEST_F(TurnCrash, KilledWhileEachRequestIsHeld) {
  for (const std::string schema : {"observations", "reflections", "turn_summaries"})
    crash_and_resume("held " + schema, {}, schema);
}

TEST_F(TurnCrash, KilledJustAfterEachNodeKindAppears) {
  for (const std::string event : {"observation.created", "reflection.created", "turn.snapshot", "turn.summarised"})
    crash_and_resume("after " + event, [&](Server&, const std::string& line) { return line == event; });
}

TEST_F(TurnCrash, KilledAtRandomMoments) {
  std::mt19937 random(50);
  std::uniform_int_distribution<std::int64_t> at(0, whole_.count());
  for (int round = 0; round < 20; ++round)
    crash_and_resume("round " + std::to_string(round), {}, std::nullopt, std::chrono::microseconds(at(random)));
}

}  // namespace
}  // namespace memory_service::fixture
