// The crash test's child: answers one memory attempt whose first call is
// "write_file" of the marker file, allowed without a review, then waits to be
// killed. Prints the world's folder, then "running" as the attempt starts and
// "done" once it returned. The test kills it with SIGKILL at some point.
//
// With the argument "review", the permission check of the call prints
// "asking" and never answers: the test kills the child while the approval is
// recorded and the call's next record is not.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include <unistd.h>

#include <brenvik_util/file_time.hpp>

#include "../harness.hpp"
#include "ostrel_vovi_native_memory_tools/memory_factory.hpp"

namespace {

void say(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(3);
}

class AllowAll final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  explicit AllowAll(bool hang) : hang_(hang) {}
  bool check_permission(std::string_view, const brenvik_agent_loop::context::PermissionCheckRequest&,
                        brenvik_agent_loop::context::PermissionTimeout,
                        const platform::async::CancellationToken&) override {
    if (!hang_) return true;
    say("asking");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
  }
  bool is_sandbox_running() const override { return false; }

 private:
  const bool hang_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool review = argc > 1 && std::string_view(argv[1]) == "review";
  memory_tools_test::Harness h;
  say(std::filesystem::canonical(h.world.folder()).string());
  h.provider->call("c1", "write_file", R"({"path":"marker","content":"written"})");
  h.provider->answer("Wrote the marker.");
  auto turn = h.tool_turn();
  say("running");
  auto answered = h.world.memory().run_attempt_with_owned_tools(
      turn.captured, turn.input, {}, {},
      ostrel_vovi_native_memory_tools::factory::native_factory(
          h.world.memory(), h.config, std::make_shared<AllowAll>(review),
          std::make_shared<brenvik_util::file_time::FileTimeState>()));
  say(answered ? "done" : "failed " + answered.error().message());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
}
