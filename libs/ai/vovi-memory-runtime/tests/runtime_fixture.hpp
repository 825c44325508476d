#pragma once
// Shared pieces of the memory runtime's tests: a profile in a temporary
// folder with its documents, a runtime on a runtime of its own, the helper
// program as a child process, and file reads.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <platform/async/runtime.hpp>
#include <testing_support/child.hpp>
#include <testing_support/temp_dir.hpp>

#include "silent_model.hpp"
#include "vovi_memory_runtime/runtime.hpp"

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
class Child : public testing_support::Child {
 public:
  explicit Child(std::vector<std::string> args)
      : testing_support::Child(VOVI_MEMORY_RUNTIME_HELPER, std::move(args)) {}
};

}  // namespace vovi_memory_runtime::testing_fixture
