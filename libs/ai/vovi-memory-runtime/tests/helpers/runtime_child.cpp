// The memory runtime tests' child process.
//   runtime_child hold <profile>     opens the profile, prints "open" and
//                                    keeps it open until killed
//   runtime_child open <profile>     opens the profile, prints "open", exits
//   runtime_child create <profile>   opens the profile, then creates memories
//                                    in a loop, printing "created <id>" after each
//   runtime_child replace <profile>  replaces memory_engine/exports/crash.json
//                                    with 10 MiB versions of one repeated byte
//                                    in a loop, printing "wrote <n>" after each
// Failures print "error <text>" and exit with status 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <platform/async/runtime.hpp>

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
  if (mode == "replace") {
    for (int n = 0;; ++n) {
      const std::string version(10 * 1024 * 1024, static_cast<char>('a' + n % 26));
      auto written = vovi_memory_runtime::porting::write_below(argv[2], "memory_engine/exports", "crash.json", version);
      if (!written) {
        say("error " + written.error());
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
  say("error unknown mode");
  std::_Exit(2);
}
