// A child answering an attempt whose "write_file" makes a marker is killed
// with SIGKILL at random points; reopened, a marker on disk always has its
// call recorded as admitted (running "uncertain") or completed ("confirmed"),
// never as pending only.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

extern char** environ;

namespace memory_tools_test {
namespace {

class CrashChild {
 public:
  CrashChild() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string program = MEMORY_TOOLS_CRASH_CHILD;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~CrashChild() {
    kill();
    ::close(out_);
  }
  std::optional<std::string> line() {
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(MemoryToolsCrash, AMarkerOnDiskAlwaysHasItsAdmissionRecorded) {
  std::mt19937 random(64);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  int with_marker = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::path folder;
    {
      CrashChild child;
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
