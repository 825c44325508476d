// Tests that run the helper program: the device name under chosen
// environments, and memories reopened after the helper was killed with
// SIGKILL in the middle of commits, configuration changes, ingestion, an
// answer and a stage request.
#include <gtest/gtest.h>

#include <poll.h>
#include <set>

#include <testing_support/child.hpp>

#include "attempt_fixture.hpp"
#include "memory_service/stage_work.hpp"
#include "service_fixture.hpp"
#include "stage_request.hpp"
#include "stream_piece.hpp"

namespace memory_service::fixture {
namespace {

using memory::Memory;

using testing_support::Child;

// Path of the helper program; its first argument picks what the child does.
constexpr const char* kHelper = MEMORY_SERVICE_HELPER;

// Runs the helper with these variables and returns the one line it prints. A child that ends
// without a line gives "<nothing>", which matches no expected name.
std::string device_with(std::vector<std::string> env) {
  Child child(kHelper, {"device"}, std::move(env));
  auto name = child.line();
  return name.value_or("<nothing>");
}

// A variable that is empty, blank or not UTF-8 is passed over for the next one, and "local" is the
// last resort. Blankness is judged on the trimmed text, but the name itself is used with its
// spaces.
TEST(DeviceName, TheFirstUsableVariableNamesTheDevice) {
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    std::string_view expected;
  };
  const Case cases[] = {
      {"none set", {}, "local"},
      {"memory device first", {"HOSTNAME=host", "MEMORY_POC_DEVICE=laptop", "COMPUTERNAME=pc"}, "laptop"},
      {"blank skipped", {"MEMORY_POC_DEVICE=   ", "HOSTNAME=host"}, "host"},
      {"empty skipped", {"MEMORY_POC_DEVICE=", "HOSTNAME=", "COMPUTERNAME=pc"}, "pc"},
      {"not UTF-8 skipped", {"MEMORY_POC_DEVICE=\xff\xfe", "COMPUTERNAME=pc"}, "pc"},
      {"used untrimmed", {"MEMORY_POC_DEVICE= my box "}, " my box "},
      {"all blank", {"MEMORY_POC_DEVICE=\t", "HOSTNAME= ", "COMPUTERNAME=\n"}, "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_with(c.env), c.expected);
  }
}

// One kill hits one moment only, so each test repeats with its kill at different points.
constexpr int kRounds = 20;

// Reads `wanted` lines after "ready" (fewer when the child ends), then kills it.
std::vector<std::string> run_and_kill(Child& child, int wanted) {
  EXPECT_EQ(child.line(), "ready");
  std::vector<std::string> seen;
  while (static_cast<int>(seen.size()) < wanted) {
    auto next = child.line();
    // The child may finish before the wanted number of lines, which is not a failure.
    if (!next) break;
    // A search limited to position 0 tests for a prefix: the helper reports its own failures in
    // lines starting with "error".
    EXPECT_EQ(next->rfind("error", 0), std::string::npos) << *next;
    seen.push_back(*next);
  }
  // Lines printed before the kill but not yet read count as well, because the work they report had
  // already returned.
  for (auto& rest : child.kill()) seen.push_back(std::move(rest));
  return seen;
}

// All rounds work on the same folder and the set of returned ids keeps growing, so a later crash
// may not lose a commit of an earlier round either.
TEST(Killed, CommitsThatReturnedSurviveAndTheLedgerStaysSound) {
  TempDir dir;
  { (void)new_memory(dir / "m"); }
  std::set<std::string> returned;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Child child(kHelper, {"commits", (dir / "m").string()}, {});
    // The number of lines read varies between 1 and 23: round 0 waits for 1, round 1 for 8 and
    // round 4 for 28 % 23 + 1 = 6.
    for (auto& id : run_and_kill(child, 1 + round * 7 % 23)) returned.insert(id);
    Memory reopened = load(dir / "m");  // the integrity check passed
    std::set<std::string> stored;
    for (const auto& node : stored_nodes(dir / "m")) stored.insert(node.id.text());
    // Checked in one direction only: a commit can reach the disk just before the kill without its
    // id ever being printed.
    for (const auto& id : returned) ASSERT_TRUE(stored.contains(id)) << id;
  }
}

// A configuration change touches both the ledger and the metadata. After a kill at any point,
// reopening has to leave the two in agreement, with the ledger's last configuration node as the
// measure.
TEST(Killed, TheMetadataMatchesTheLastConfigurationNode) {
  TempDir dir;
  { (void)new_memory(dir / "m"); }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Child child(kHelper, {"config", (dir / "m").string()}, {});
    // Between 1 and 17 lines are read; round 4, for example, waits for 20 % 17 + 1 = 4.
    run_and_kill(child, 1 + round * 5 % 17);
    Memory reopened = load(dir / "m");
    std::optional<md::config::MemoryConfig> last;
    for (const auto& node : stored_nodes(dir / "m"))
      if (const auto* change = std::get_if<payload::Config>(&node.payload)) last = change->config;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(reopened.config(), *last);
    EXPECT_EQ(open_store(dir / "m")->load_meta()->config, *last);
  }
}

TEST(Killed, AnIngestLeavesTheOldListOrTheMergedOneWhole) {
  TempDir dir;
  { (void)new_memory(dir / "source"); }
  // 5,000 renames on the genesis, written at once (5,000 synced commits would
  // only make the test slow).
  std::string blobs = read_file(dir / "source" / "dag.jsonl");
  {
    auto previous = stored_nodes(dir / "source").at(0);
    for (std::int64_t i = 1; i <= 5000; ++i) {
      // Each node has the one before as its only parent and a time one microsecond later, which
      // gives a single chain with rising times.
      auto node = md::dag::node::Node::create({previous.id}, "bench", md::dag::node::Hlc{previous.time.micros + 1, 0},
                                              {}, payload::Renamed{"n" + std::to_string(i)});
      blobs += *md::dag::node::write_line(node) + "\n";
      previous = std::move(node);
    }
  }
  write_file(dir / "source" / "dag.jsonl", blobs);
  // The saved state describes the ledger before the renames, so it is dropped and has to be
  // rebuilt from the new one.
  fs::remove(dir / "source" / "state.json");
  write_file(dir / "blobs.jsonl", blobs);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path target = dir / ("t" + std::to_string(round));
    fs::copy(dir / "source", target, fs::copy_options::recursive);
    {
      // The target's own version: its first 100 nodes and one change of its own.
      auto own = lines_of(target / "dag.jsonl");
      // Cutting the list to 100 nodes and committing one more gives 101. The full list holds the
      // genesis and 5,000 renames, and merging in the target's own node makes 5,002.
      own.resize(100);
      std::string text;
      for (const auto& line : own) text += line + "\n";
      write_file(target / "dag.jsonl", text);
      fs::remove(target / "state.json");
      Memory memory = load(target);
      ASSERT_TRUE(memory.commit(payload::Renamed{"mine"}).has_value());
    }
    Child child(kHelper, {"ingest", target.string(), (dir / "blobs.jsonl").string()}, {});
    EXPECT_EQ(child.line(), "ready");
    // Killed at a different point each round: right away, or after a pause
    // long enough for some rounds to finish.
    if (round % 2 == 1) ::poll(nullptr, 0, round * 15);
    child.kill();
    const auto stored = stored_nodes(target);
    // Any count in between would mean a merge that was only partly written.
    EXPECT_TRUE(stored.size() == 101 || stored.size() == 5002) << stored.size();
    (void)load(target);
  }
}

TEST(Killed, AnAnswerCutOffMidStreamIsInterruptedWithWhatWasShown) {
  namespace af = attempt_fixture;
  // Builds over a mebibyte of the expected answer, to compare the saved text with.
  std::string stream;
  for (std::uint64_t i = 0; stream.size() < (1u << 20); ++i) stream += stream_piece(i);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const fs::path folder = dir.path() / "mem_1";
    // Outlives the world below, because the ids are needed again after the kill to look up and
    // repeat the attempt.
    af::World::Turn turn;
    {
      // The world lives only until its folder is copied; from then on the child and the reopened
      // memory work on the copy.
      af::World world(std::make_shared<af::ScriptedProvider>(), nullptr, af::one_call_config());
      turn = world.turn("Tell me everything");
      fs::copy(world.memory_folder(), folder, fs::copy_options::recursive);
    }
    // Written to files so that the child runs exactly the attempt this test asks about later.
    write_file(dir.path() / "captured.json", *platform::json::try_write_text(turn.captured));
    write_file(dir.path() / "input.json", *platform::json::try_write_text(turn.input));

    Child child(kHelper, {"answer", folder.string(), (dir.path() / "captured.json").string(), (dir.path() / "input.json").string()},
                {});
    ASSERT_EQ(child.line(), "ready");
    std::uint64_t shown = 0;
    // Waits for one, two or three notices in turn, so the kill falls at different depths of the
    // answer. Each notice is the length shown so far.
    for (int notices = 0; notices < 1 + round % 3; ++notices) {
      auto line = child.line();
      ASSERT_TRUE(line.has_value());
      shown = std::stoull(*line);
    }
    // Notices still unread at the kill had been shown too, so the last of them raises the length
    // that must be found.
    for (const auto& line : child.kill())
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) shown = std::stoull(line);

    Memory memory = load(folder);
    ASSERT_TRUE(memory.interrupt_unfinished_attempts().has_value());
    auto view = memory.attempt(turn.captured.attempt.id);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_EQ(view->phase(), af::ar::Phase::Interrupted);
    // Text must be saved before it is shown. The saved part may be longer than the last notice,
    // but never shorter, and it has to be an unbroken beginning of the stream.
    EXPECT_GE(view->state.partial.size(), shown);
    EXPECT_TRUE(stream.starts_with(view->state.partial));
    // Asked again, the attempt is not answered again (the model here would fail).
    auto again = memory.run_attempt_with_owned_tools(turn.captured, turn.input, {});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *view);
  }
}

// Loading alone marks the open request as interrupted, without a separate call as for attempts. A
// new journal then sends the request again as a new entry and closes the old one.
TEST(Killed, AStageRequestInFlightIsInterruptedOnReopenAndSentOnceMoreByTheNextJournal) {
  namespace af = attempt_fixture;
  constexpr std::string_view kRecovery =
      "Process stopped with an uncertain request outcome; explicit recovery is required";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const fs::path folder = dir.path() / "mem_1";
    {
      af::World world;
      (void)world.admitted(world.turn());  // saves the memory's binding
      fs::copy(world.memory_folder(), folder, fs::copy_options::recursive);
    }

    Child child(kHelper, {"stage", folder.string()}, {});
    ASSERT_EQ(child.line(), "sent");
    EXPECT_TRUE(child.kill().empty());  // the model was asked exactly once

    Memory memory = load(folder);
    // The entries are copied out so that they can be checked after the read has ended.
    const auto before = memory.state().read([](const md::state::MemoryState& state) {
      std::vector<md::dag::stage_work::StageWorkState> out;
      for (const auto& [id, work] : state.stage_work) out.push_back(work);
      return out;
    });
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].phase, af::ar::Phase::Interrupted);
    EXPECT_EQ(before[0].error, kRecovery);

    auto provider = std::make_shared<af::ScriptedProvider>();
    auto journal = memory::stage_work::journal(memory, provider, memory.config(), memory.id(),
                                               af::ar::Binding{"ostrel", "acct-1"});
    auto sent = journal->complete(stage_fixture::stage_request("notes"));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    // The new provider is asked once, so the request is neither dropped nor sent twice.
    EXPECT_EQ(provider->calls(), 1);
    memory.state().read([&](const md::state::MemoryState& state) {
      // The interrupted entry is kept and moved to Stopped, and the request sent again adds a
      // second one.
      EXPECT_EQ(state.stage_work.find(before[0].captured.id)->phase, af::ar::Phase::Stopped);
      EXPECT_EQ(state.stage_work.size(), 2u);
    });
  }
}

}  // namespace
}  // namespace memory_service::fixture
