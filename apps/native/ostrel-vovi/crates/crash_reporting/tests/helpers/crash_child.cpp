// A run of the application as far as crash reporting goes: the previous log,
// logging, the terminate handler with its logging hook, the host's install.
// Prints "notice: <text>" (or "notice: none") and "ready", logs a line, then
// ends the way its first argument says.
//   crash_child <mode> <log file>
// Modes: clean, null-write, worker-overflow, abort, noexcept-throw,
// task-throw, two-faults, wait (until killed), writer (records reports until killed).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <ostrel_vovi_crash_reporting/crash_reporting.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <platform/panic/panic.hpp>

namespace {

const platform::log::Logger kChildLog{"crash_child"};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Deep enough to overflow any stack; the volatile buffer keeps every frame.
volatile int g_limit = 1 << 30;
void* volatile g_null = nullptr;
int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth > g_limit) return 0;
  return recurse(depth + 1) + frame[0];
}

// Sanitizers would report the write themselves; the point is the signal.
__attribute__((no_sanitize("undefined", "address"))) void write_through(volatile int* target) { *target = 1; }

void throw_it(bool really) {
  if (really) throw std::runtime_error("escaped a noexcept function");
}
// The compiler cannot tell that this throws, so it builds it as a program would.
void throws_through_noexcept(bool really) noexcept { throw_it(really); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const std::filesystem::path log = argv[2];

  auto previous = ostrel_vovi_crash_reporting::previous_log(log);
  platform::log::Config config;
  config.file = log;
  config.to_stderr = false;
  if (!platform::log::init(config)) return 3;
  platform::panic::install_terminate_handler();
  platform::panic::set_hook([earlier = platform::panic::take_hook()](const platform::panic::PanicInfo& info) {
    kChildLog.error("Ostrel Vovi panicked", {{"panic", info.payload.value_or("?")}});
    platform::log::flush();
    earlier(info);
  });
  const auto diagnostics = ostrel_vovi_crash_reporting::install(log, std::move(previous), "0.1.10");
  say("notice: " + diagnostics.notice.value_or("none"));
  kChildLog.info("child running", {{"mode", mode}, {"secret", "sk-ant-child0123456"}});
  platform::log::flush();
  say("ready");

  if (mode == "clean") {
    ostrel_vovi_crash_reporting::end_session();
    return 0;
  }
  if (mode == "null-write") {
    write_through(static_cast<volatile int*>(g_null));
    return 4;
  }
  if (mode == "abort") std::abort();
  if (mode == "noexcept-throw") throws_through_noexcept(argc == 3);
  if (mode == "worker-overflow" || mode == "task-throw") {
    platform::async::Runtime runtime;
    auto handle = runtime.handle().spawn("overflow worker", [mode](const platform::async::CancellationToken&) {
      if (mode == "task-throw") throw std::runtime_error("a task failed");
      return recurse(0);
    });
    (void)handle.join(platform::async::CancellationToken::none());
    say("lived on");
    ostrel_vovi_crash_reporting::end_session();
    return 0;
  }
  if (mode == "two-faults") {
    // Two threads fault at the same moment: the note must still be whole.
    platform::async::Runtime runtime;
    std::atomic<int> arrived{0};
    auto fault = [&arrived](const platform::async::CancellationToken&) {
      arrived.fetch_add(1);
      while (arrived.load() < 2) {
      }
      write_through(static_cast<volatile int*>(g_null));
      return 0;
    };
    auto first = runtime.handle().spawn("fault worker", fault);
    auto second = runtime.handle().spawn("fault worker", fault);
    (void)first.join(platform::async::CancellationToken::none());
    (void)second.join(platform::async::CancellationToken::none());
    return 4;
  }
  if (mode == "wait") {
    for (;;) pause();
  }
  if (mode == "writer") {
    for (int i = 0;; ++i) {
      ostrel_vovi_crash_reporting::record_ui_error("writer", "error " + std::to_string(i), "");
    }
  }
  return 5;
}
