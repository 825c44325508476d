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

}  // namespace
}  // namespace memory_tools_test
