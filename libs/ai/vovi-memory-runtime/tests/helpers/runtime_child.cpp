// The memory runtime tests' child process.
//   runtime_child hold <profile>     opens the profile, prints "open" and
//                                    keeps it open until killed
//   runtime_child open <profile>     opens the profile, prints "open", exits
//   runtime_child create <profile>   opens the profile, then creates memories
//                                    in a loop, printing "created <id>" after each
//   runtime_child replace <profile>  replaces memory_engine/exports/crash.json
//                                    with 10 MiB versions of one repeated byte
//                                    in a loop, printing "wrote <n>" after each
//   runtime_child full-disk <profile>
//                                    makes the (empty) profile folder a small
//                                    disk, opens it with a second memory,
//                                    fills the disk, then prints what the
//                                    selection, an export and new chats
//                                    answered: "selection <text>", "export
//                                    <text>", "chat <text>" ("ok" for a
//                                    success), then "done"
// Failures print "error <text>" and exit with status 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <platform/async/runtime.hpp>
#include <testing_support/small_disk.hpp>

#include "../silent_model.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace {

void say(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    say("error usage");
    return 2;
  }
  const std::string_view mode = argv[1];
  // Before any thread starts: the namespace wants a process of one thread.
  if (mode == "full-disk") {
    if (auto mounted = testing_support::mount_small_disk(argv[2], 8 * 1024 * 1024); !mounted) {
      say(std::string(testing_support::kNoSmallDisk) + mounted.error());
      std::_Exit(0);
    }
  }
  if (mode == "replace") {
    for (int n = 0;; ++n) {
      const std::string version(10 * 1024 * 1024, static_cast<char>('a' + n % 26));
      auto written = vovi_memory_runtime::porting::write_below(argv[2], "memory_engine/exports", "crash.json", version);
      if (!written) {
        say("error " + written.error().reason);
        std::_Exit(2);
      }
      say("wrote " + std::to_string(n));
    }
  }
  platform::async::Runtime runtime;
  const auto token = platform::async::CancellationToken::none();
  auto opened = vovi_memory_runtime::MemoryRuntime::open(argv[2], vovi_memory_runtime::testing_fixture::silent_model(),
                                                         runtime.handle(), std::nullopt, token);
  if (!opened) {
    say("error " + opened.error());
    std::_Exit(2);
  }
  say("open");
  if (mode == "open") std::_Exit(0);
  if (mode == "hold") {
    for (;;) ::pause();
  }
  if (mode == "create") {
    for (int n = 0;; ++n) {
      auto created = (*opened)->create_memory("Extra " + std::to_string(n), token);
      if (!created) {
        say("error " + created.error());
        std::_Exit(2);
      }
      say("created " + *created);
    }
  }
  if (mode == "full-disk") {
    const auto& runtime = *opened;
    auto personal = runtime->default_id(token);
    auto work = runtime->create_memory("Work", token);
    if (!personal || !work) {
      say("error " + (personal ? work.error() : personal.error()));
      std::_Exit(2);
    }
    if (auto filled = testing_support::fill_disk(std::filesystem::path(argv[2]) / "filler"); !filled) {
      say("error " + filled.error());
      std::_Exit(2);
    }
    const auto outcome = [](const auto& result) { return result ? std::string("ok") : result.error(); };
    say("selection " + outcome(runtime->select(*personal, token)));
    say("export " + outcome(runtime->export_memory(*personal, "Personal", token)));
    // The ledger's last page may still hold a line or two: new chats until
    // one needs a page of its own.
    std::string chat = "ok";
    for (int i = 0; i < 200 && chat == "ok"; ++i) chat = outcome(runtime->create_chat(*work, token));
    say("chat " + chat);
    say("done");
    std::_Exit(0);
  }
  say("error unknown mode");
  std::_Exit(2);
}
