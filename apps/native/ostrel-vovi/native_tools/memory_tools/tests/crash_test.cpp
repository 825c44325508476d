// A child answering an attempt whose "write_file" makes a marker is killed
// with SIGKILL at random points; reopened, a marker on disk always has its
// call recorded as admitted (running "uncertain") or completed ("confirmed"),
// never as pending only.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include <testing_support/child.hpp>

#include "harness.hpp"

namespace memory_tools_test {
namespace {

TEST(MemoryToolsCrash, AMarkerOnDiskAlwaysHasItsAdmissionRecorded) {
  std::mt19937 random(64);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  int with_marker = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::path folder;
    {
      testing_support::Child child(MEMORY_TOOLS_CRASH_CHILD, {});
      auto first = child.line();
      ASSERT_TRUE(first);
      folder = *first;
      ASSERT_EQ(child.line(), "running");
      std::this_thread::sleep_for(std::chrono::milliseconds{delay_ms(random)});
      child.kill();
    }
    if (std::filesystem::exists(folder / "work" / "marker")) {
      ++with_marker;
      // The last record of the call, in commit order.
      std::optional<memory_domain::dag::tool_record::ToolRecord> last;
      for (const auto& node : memory_service::fixture::stored_nodes(folder / "mem_1"))
        if (const auto* tool = std::get_if<payload::AttemptToolUpdated>(&node.payload))
          if (tool->record->part.call_id == "c1") last = *tool->record;
      ASSERT_TRUE(last);
      const auto& kind = last->part.state.kind;
      const bool admitted = std::holds_alternative<sr::ToolState::Running>(kind) &&
                            last->evidence == brenvik_protocol::execution::ToolEvidence::Uncertain;
      const bool completed = std::holds_alternative<sr::ToolState::Completed>(kind) &&
                             last->evidence == brenvik_protocol::execution::ToolEvidence::Confirmed;
      EXPECT_TRUE(admitted || completed) << json::to_text(json::write_value(*last));
    }
    std::filesystem::remove_all(folder);
  }
  std::cerr << with_marker << " of 20 rounds left a marker\n";
}

// The memory folder copied with `dag.jsonl` cut to `length` bytes: what a
// power loss may leave of lines appended without a sync.
std::filesystem::path cut_copy(const std::filesystem::path& memory, const std::filesystem::path& to,
                               std::uintmax_t length) {
  std::filesystem::copy(memory, to, std::filesystem::copy_options::recursive);
  std::filesystem::resize_file(to / "dag.jsonl", length);
  return to;
}

TEST(MemoryToolsCrash, AnApprovalNotYetSyncedReopensWholeOrAbsent) {
  std::filesystem::path folder;
  {
    testing_support::Child child(MEMORY_TOOLS_CRASH_CHILD, {"review"});
    auto first = child.line();
    ASSERT_TRUE(first);
    folder = *first;
    ASSERT_EQ(child.line(), "running");
    ASSERT_EQ(child.line(), "asking");
    child.kill();
  }
  const std::filesystem::path memory = folder / "mem_1";
  const std::string log = file_text(memory / "dag.jsonl");
  ASSERT_TRUE(log.ends_with("\n"));
  // The approval without its decision is the last line; the pending part,
  // synced, the one before.
  const auto nodes = memory_service::fixture::stored_nodes(memory);
  ASSERT_GE(nodes.size(), 2u);
  const auto* approval = std::get_if<payload::AttemptApprovalUpdated>(&nodes.back().payload);
  ASSERT_TRUE(approval);
  EXPECT_FALSE(approval->record->decision);
  ASSERT_TRUE(std::holds_alternative<payload::AttemptToolUpdated>(nodes[nodes.size() - 2].payload));
  const std::size_t approval_start = log.rfind('\n', log.size() - 2) + 1;

  const struct {
    std::string_view name;
    std::uintmax_t length;
    bool approval_kept;
  } cases[] = {
      {"the whole line reached the disk", log.size(), true},
      {"the line feed was lost", log.size() - 1, true},
      {"half of the line reached the disk", approval_start + (log.size() - approval_start) / 2, false},
      {"none of the line reached the disk", approval_start, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = cut_copy(memory, folder / ("cut_" + std::to_string(c.length)), c.length);
    auto loaded = memory_service::memory::Memory::load(memory_service::fixture::open_store(copy),
                                                       memory_service::fixture::silent());
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto state = loaded->state().snapshot();
    ASSERT_EQ(state.attempts.size(), 1u);
    const memory_domain::dag::attempt::AttemptState* only = nullptr;
    for (const auto& [id, saved] : state.attempts) only = &saved;
    const auto& attempt = *only;
    ASSERT_EQ(attempt.tools.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sr::ToolState::Pending>(attempt.tools.begin()->second.part.state.kind));
    if (c.approval_kept) {
      ASSERT_EQ(attempt.approvals.size(), 1u);
      EXPECT_EQ(attempt.approvals.begin()->second, *approval->record);
    } else {
      EXPECT_TRUE(attempt.approvals.empty());
    }
    // The reopened ledger takes the next record after what survived.
    auto appended = loaded->commit(payload::ConversationStarted{"Next", "live", std::nullopt, std::nullopt});
    EXPECT_TRUE(appended) << (appended ? "" : appended.error().message());
    loaded->shutdown();
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace memory_tools_test
