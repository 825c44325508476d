#pragma once
// Shared pieces of the memory runtime's tests: a profile in a temporary
// folder with its documents, a runtime on a runtime of its own, the helper
// program as a child process, and file reads.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <platform/async/runtime.hpp>
#include <testing_support/temp_dir.hpp>

#include "silent_model.hpp"
#include "vovi_memory_runtime/runtime.hpp"

extern char** environ;

namespace vovi_memory_runtime::testing_fixture {

namespace fs = std::filesystem;
using Runtime = std::shared_ptr<MemoryRuntime>;

inline CancellationToken none() { return CancellationToken::none(); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline constexpr std::string_view kModel = "test-model";
inline constexpr std::string_view kProvider = "openai-compatible";

// Every stage on the test model, answering in one model call (no turn tools,
// short-term memory off).
inline memory_domain::config::MemoryConfig test_config() {
  memory_domain::config::MemoryConfig c;
  for (auto* m : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) {
    m->model = std::string(kModel);
    m->effort = "low";
  }
  c.short_term.enabled = false;
  return c;
}

// A profile folder, its documents and the runtime that opens it.
class Profile {
 public:
  Profile() : path_(dir_.path() / "profile") {}

  const fs::path& path() const { return path_; }
  fs::path coordination() const { return path_ / "memory_engine" / "coordination"; }
  fs::path selection_file() const { return coordination() / "vovi_memory" / "selection.json"; }
  fs::path account_file() const { return coordination() / "vovi_memory" / "account.json"; }
  fs::path lock_file() const { return coordination() / "session_writer" / "vovi-memory" / "profile.running.lock"; }
  fs::path memories() const { return path_ / "memory_engine" / "store" / "memories"; }
  platform::async::RuntimeHandle handle() const { return runtime_.handle(); }

  Result<Runtime> open(memory_llm::LlmProviderHandle provider = silent_model(),
                       std::optional<brenvik_storage::transaction::OperationLease> held = std::nullopt) const {
    return MemoryRuntime::open(path_, std::move(provider), runtime_.handle(), std::move(held), none());
  }
  Runtime opened(memory_llm::LlmProviderHandle provider = silent_model()) const {
    auto runtime = open(std::move(provider));
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error());
    return runtime ? *runtime : nullptr;
  }

  // Writes a private document (mode 0600 unless told otherwise).
  void write(const fs::path& file, std::string_view text, mode_t mode = 0600) const {
    dir_.write_file(fs::relative(file, dir_.path()), text, mode);
  }
  std::string selection_text() const { return read_file(selection_file()); }
  std::vector<std::string> memory_folders() const {
    std::vector<std::string> ids;
    if (!fs::exists(memories())) return ids;
    for (const auto& entry : fs::directory_iterator(memories())) ids.push_back(entry.path().filename().string());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  testing_support::TempDir dir_;
  fs::path path_;
  platform::async::Runtime runtime_;
};

// The helper program with its standard output on a pipe, killed and reaped
// at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    args.insert(args.begin(), VOVI_MEMORY_RUNTIME_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, VOVI_MEMORY_RUNTIME_HELPER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    kill();
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or none at the end of the output.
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

  // SIGKILL, reaped; then the lines it wrote before it died.
  std::vector<std::string> kill() {
    std::vector<std::string> rest;
    if (pid_ <= 0) return rest;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    while (auto next = line()) rest.push_back(*next);
    return rest;
  }

  // Waits for the child to end by itself; its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace vovi_memory_runtime::testing_fixture
