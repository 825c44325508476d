/*
 * Spawns real programs (shells, coreutils and the probe named by PROCESS_PROBE) and checks what a
 * Command passes to them and how a Child and its pipe ends behave. Simple cases go through run(),
 * which reads the output to its end and then waits; the others take the streams themselves and use
 * std::async where a call has to block while the test acts. Tests that kill or detach check the
 * outcome from outside the library, through /proc, kill or waitpid. Time has two sources: the
 * real-time guard ends a hang, while a ManualClock moves past long deadlines at once. Where a
 * worker computes its deadline itself, the test must see it asleep before it advances that clock.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Real-time bound on steps expected to finish promptly. It turns a hang into a failure, so it
// should stay far above what a loaded machine needs; no expected result depends on its length.
constexpr auto kGuard = 30s;
const CancellationToken kNoCancel = CancellationToken::none();
// 1,048,576 bytes, well above the largest output read with it: the 200,013 bytes of the standard
// input round trip.
constexpr std::size_t kMaxOutput = 1 << 20;
// Each mode is paired with a name for SCOPED_TRACE, so a failure inside the nested loops tells
// which mode it belongs to.
const std::pair<Reading, std::string_view> kReadings[] = {{Reading::kPumped, "pumped"},
                                                          {Reading::kOnReader, "read on the reader's thread"}};
const std::pair<Writing, std::string_view> kWritings[] = {{Writing::kPumped, "input pumped"},
                                                          {Writing::kOnWriter, "written on the writer's thread"}};

// Stays at its defaults when the spawn failed; the expectation in run() has then already marked
// the test as failed.
struct Ran {
  std::string out;
  ExitStatus status;
};

// Runs a command to its end and gives its standard output and exit status.
Ran run(Command command) {
  auto child = Child::spawn(command);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return {};
  Ran ran;
  // The output is read to its end before the wait, so `out` is complete however the child's exit
  // falls in time. With a stdout mode that gives no stream, `out` stays empty.
  if (auto out = child->take_stdout()) {
    auto all = out->read_to_end(kMaxOutput, kNoCancel, Deadline::after(kGuard));
    EXPECT_TRUE(all.has_value());
    ran.out = all.value_or("");
  }
  auto status = child->wait(kNoCancel, Deadline::after(kGuard));
  EXPECT_TRUE(status.has_value());
  // The fallback values let run() return normally after a failed expectation, so a table-driven
  // test goes on to its next case.
  ran.status = status.value_or(ExitStatus{});
  return ran;
}

// Splits on '\n' and drops it: "a\nb\n" and "a\nb" both give {"a", "b"}, and empty text gives no
// lines. An empty line in the middle or at the start is kept, as in "\nx\n", which gives {"",
// "x"}; the empty-argument case relies on that.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Live (not zombie) processes in process group `pgid`, from /proc.
int live_in_group(pid_t pgid) {
  int live = 0;
  std::error_code ec;
  // The error_code forms keep the walk from throwing while processes come and go; an error ends
  // the loop with the count reached so far.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; entries such as "self" or "meminfo" are
    // passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit between listing and reading; its stat then reads as
    // nothing (ESRCH), so read it with plain calls that report instead of throw.
    std::string text(512, '\0');
    int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) continue;
    text.resize(static_cast<std::size_t>(n));
    // The second field of stat is the command name in parentheses, which may itself hold spaces or
    // ')'. Parsing therefore starts after the last ')': from "812 (a) b) S 1 812 ..." the rest is
    // " S 1 812 ...", giving state S, parent 1 and group 812. These fields come early, so 512
    // bytes are enough.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // A killed process stays listed as a zombie until its parent reaps it. An orphan's new parent
    // does that in its own time, so counting zombies would make a group look alive after it was
    // killed.
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// Polls because the end of a group is not immediate: a signal may have been sent while its targets
// are still on their way out. Gives false when something still lives after the guard time.
bool group_ends(pid_t pgid) {
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (live_in_group(pgid) > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Hands arguments with quotes, blanks and shell syntax to printf and expects them back unchanged,
// which shows that no shell splits or expands them on the way.
TEST(Process, ArgumentsReachTheProgramExactly) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
  } cases[] = {
      {"spaces and quotes", {"a b", "'single'", "\"double\""}},
      {"shell syntax is only text", {"$HOME", "*", "; echo injected", "$(id)", "`id`", "a|b&&c"}},
      {"empty argument", {"", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command{"printf"};
    // The program receives a backslash and an 'n', which printf itself turns into a newline.
    // printf repeats its format while arguments remain, so each argument becomes one line of
    // output.
    command.arg("%s\\n");
    for (const auto& a : c.args) command.arg(a);
    Ran ran = run(command);
    // Comparing whole vectors also catches a split or lost argument: "a b" cut in two would give
    // four lines instead of three.
    EXPECT_EQ(lines_of(ran.out), c.args);
    EXPECT_TRUE(ran.status.success());
  }
}

// The variable is set in this process, so it is what a child inherits by default. It is removed
// again at the end because the environment is shared by every test in the process.
TEST(Process, Environment) {
  ::setenv("OV_PROBE_VAR", "inherited", 1);
  const struct {
    std::string_view name;
    std::function<void(Command&)> setup;
    // A duplicate counts as a failure: if set_env added an entry beside the inherited one, `env`
    // would print two lines where one is expected.
    std::vector<std::string> expect_lines;  // the lines of `env` that mention OV_PROBE
  } cases[] = {
      {"inherited by default", [](Command&) {}, {"OV_PROBE_VAR=inherited"}},
      {"removed", [](Command& c) { c.env_remove.push_back("OV_PROBE_VAR"); }, {}},
      {"replaced, once", [](Command& c) { c.set_env("OV_PROBE_VAR", "mine"); }, {"OV_PROBE_VAR=mine"}},
      {"cleared, then set",
       [](Command& c) {
         c.clear_env = true;
         c.set_env("OV_PROBE_OTHER", "1");
       },
       {"OV_PROBE_OTHER=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absolute path, so that finding the program does not depend on PATH in the case that
    // clears the environment.
    Command command{"/usr/bin/env"};
    c.setup(command);
    std::vector<std::string> mentioned;
    for (const auto& line : lines_of(run(command).out)) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test; a
      // variable that merely has the text in its value is not counted.
      if (line.rfind("OV_PROBE", 0) == 0) mentioned.push_back(line);
    }
    EXPECT_EQ(mentioned, c.expect_lines);
  }
  ::unsetenv("OV_PROBE_VAR");
}

TEST(Process, WorkingFolder) {
  std::string pattern = (fs::temp_directory_path() / "ov-process-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` must be a writable string and holds the real
  // folder name from here on.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // pwd may print the path with symbolic links resolved. Without canonical() the comparison would
  // fail where the temporary folder is reached through a link.
  fs::path folder = fs::canonical(pattern);
  Command command{"pwd"};
  command.cwd = folder;
  EXPECT_EQ(run(command).out, folder.string() + "\n");

  // A working folder that cannot be entered has to surface as a spawn error, not as a child that
  // runs somewhere else.
  command.cwd = folder / "missing";
  auto failed = Child::spawn(command);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Kind::kSpawnFailed);
  fs::remove_all(folder);
}

// An ExitStatus holds either an exit code or a signal, and the other stays empty. In the last
// script $$ is the shell's own pid, so the shell dies from SIGTERM rather than exiting with a
// code.
TEST(Process, ExitStatus) {
  const struct {
    std::string_view script;
    ExitStatus expect;
  } cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 3", {3, std::nullopt}},
      {"kill -TERM $$", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Ran ran = run(Command{"/bin/sh", {"-c", std::string(c.script)}});
    EXPECT_EQ(ran.status, c.expect) << ran.status.describe();
  }
  EXPECT_EQ((ExitStatus{3, std::nullopt}.describe()), "exit code 3");
  EXPECT_EQ((ExitStatus{std::nullopt, 9}.describe()), "signal 9");
}

TEST(Process, SpawnFailureNamesTheProgram) {
  // One name contains a slash and is used as a path, the other is bare and has to be searched for
  // in PATH. Both ways of failing must give the same kind and the same message.
  for (std::string program : {"/nonexistent/ov-program", "ov-no-such-program-anywhere"}) {
    SCOPED_TRACE(program);
    auto child = Child::spawn(Command{program});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), Error::Kind::kSpawnFailed);
    EXPECT_EQ(child.error().message(), "Could not start " + program + ": No such file or directory");
  }
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // The probe leaves out the descriptor it opened to list the folder, so a fourth line here would
  // be a descriptor that leaked from this process.
  EXPECT_EQ(run(Command{PROCESS_PROBE, {"fds"}}).out, "0\n1\n2\n");
  ::close(leaky);
}

TEST(Process, OwnProcessGroupAndDefaultSignalHandling) {
  // This process ignores SIGPIPE and this thread blocks SIGUSR1; the child
  // must get neither.
  ignore_sigpipe();
  // A blocked-signal mask belongs to a thread and, like an ignored signal, survives fork and exec.
  // Unless the spawn resets both, the child would start with them.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
  // Spawned while SIGUSR1 is still blocked, which is the point of the test. The old mask is put
  // back before the first assertion that could leave the function, so later tests do not run with
  // the signal blocked.
  auto child = Child::spawn(Command{PROCESS_PROBE, {"info"}});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout()->read_to_end(1024, kNoCancel, Deadline::after(kGuard));
  std::string pid = std::to_string(child->pid());
  // The pid appears twice because the child's process group id must equal its pid, which makes it
  // the leader of its own group. "default" is its SIGPIPE handling, and 0 the number of blocked
  // signals among 1 to 31.
  EXPECT_EQ(out.value(), pid + " " + pid + " default 0\n");
}

// Checks that the kill reaches grandchildren: the shell starts a background sleep that would
// outlive it if only the direct child were signalled.
TEST(Process, CancelOrDropKillsTheWholeGroup) {
  const struct {
    std::string_view name;
    bool by_cancel;
  } cases[] = {{"cancelled token", true}, {"dropped child", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    auto child = Child::spawn(Command{"bash", {"-c", "sleep 100 & echo $!; sleep 100"}}, token);
    ASSERT_TRUE(child.has_value());
    pid_t group = child->pid();
    auto out = child->take_stdout();
    // The background sleep's pid, printed once it was forked.
    auto background = out->read_line(100, kNoCancel, Deadline::after(kGuard));
    ASSERT_TRUE(background.has_value());
    ASSERT_EQ(::getpgid(std::stoi(*background)), group) << "the background sleep is in the child's group";
    // At least the direct child and the background sleep. The exact number varies, since the shell
    // may not yet have started its second sleep.
    ASSERT_GE(live_in_group(group), 2);
    if (c.by_cancel) {
      token.cancel();
      // Waits with a token that is not cancelled, so the result is the child's exit status and not
      // kCancelled.
      auto status = child->wait(kNoCancel, Deadline::after(kGuard));
      EXPECT_EQ(status.value().signal, SIGKILL);
    } else {
      // Moves the Child into a local whose scope ends at the closing brace, so its destructor runs
      // there. `out` was taken before and stays usable.
      auto dropped = std::move(*child);
    }
    EXPECT_TRUE(group_ends(group)) << "a process of the group survived";
    // The background sleep held the pipe too; with the group gone it ends.
    EXPECT_EQ(out->read_line(100, kNoCancel, Deadline::after(kGuard)).error().kind(), Error::Kind::kEnd);
  }
}

TEST(Process, LargeStdoutWhileReadingStderrDoesNotDeadlock) {
  // 10,485,760 bytes, far more than a pipe holds, so "done" can come only if stdout is drained in
  // the background while this thread reads stderr. A larger value must still fit within the
  // default output_buffer_limit, or the child would be held back before it prints "done".
  constexpr std::size_t kBytes = 10 << 20;
  auto child = Child::spawn(Command{PROCESS_PROBE, {"flood", std::to_string(kBytes)}});
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // stderr's line comes only after all of stdout was written.
  EXPECT_EQ(err->read_line(100, kNoCancel, Deadline::after(kGuard)).value(), "done");
  // The bound equals the size of the output: exactly at the bound is allowed.
  auto all = out->read_to_end(kBytes, kNoCancel, Deadline::after(kGuard));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), kBytes);
  EXPECT_TRUE(child->wait(kNoCancel, Deadline::after(kGuard)).value().success());
}

TEST(Process, OutputBufferBoundHoldsTheChildBack) {
  constexpr std::size_t kBytes = 1 << 20;
  Command command{PROCESS_PROBE, {"flood", std::to_string(kBytes)}};
  // The output is 64 times this buffer, so the child has to be paused and resumed repeatedly while
  // the reader takes at most 4096 bytes at a time.
  command.output_buffer_limit = 16 * 1024;
  command.stderr_mode = Stdio::kNull;
  auto child = Child::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  std::size_t total = 0;
  while (auto some = out->read_some(4096, kNoCancel, Deadline::after(kGuard))) total += some->size();
  // The loop above ends on any error, not just at the end of the stream. The exact total is what
  // shows that nothing was lost, repeated or cut short.
  EXPECT_EQ(total, kBytes);
  // One byte over the bound, 100 against 99, gives an error instead of the first 99 bytes.
  auto too_small = Child::spawn(Command{PROCESS_PROBE, {"flood", "100"}});
  EXPECT_EQ(too_small->take_stdout()->read_to_end(99, kNoCancel, Deadline::after(kGuard)).error().kind(),
            Error::Kind::kTooLarge);
}

// Unlike stdout, stderr gives up its oldest bytes when the buffer is full instead of making the
// child wait, whether or not its reader was taken.
TEST(Process, AnUnreadStderrNeverHoldsTheChildBack) {
  // More than the default buffer bound: with back-pressure the child would
  // block on its stderr and never print "done".
  constexpr std::size_t kBytes = 20 << 20;
  const struct {
    std::string_view name;
    bool take_stderr;
    std::size_t limit;
  } cases[] = {
      {"stderr left alone, default bound", false, Command{}.output_buffer_limit},
      {"stderr read only at the end, keeps its last bytes", true, std::size_t{1} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command{PROCESS_PROBE, {"flood-stderr", std::to_string(kBytes)}};
    command.output_buffer_limit = c.limit;
    auto child = Child::spawn(command);
    ASSERT_TRUE(child.has_value());
    auto err = c.take_stderr ? child->take_stderr() : std::nullopt;
    // The probe prints "done" only after its last stderr byte was written, so this line proves
    // that the child was not stopped by the unread stream.
    EXPECT_EQ(child->take_stdout()->read_line(100, kNoCancel, Deadline::after(kGuard)).value(), "done");
    EXPECT_TRUE(child->wait(kNoCancel, Deadline::after(kGuard)).value().success());
    if (err) {
      auto kept = err->read_to_end(kBytes, kNoCancel, Deadline::after(kGuard));
      ASSERT_TRUE(kept.has_value()) << kept.error().message();
      // The child has exited, but the pump may still be draining the pipe
      // (its capacity and one read) while the whole is read here.
      EXPECT_GE(kept->size(), c.limit);
      // With a limit of 1,048,576 the upper end is 1,310,720 bytes. Of the 20,971,520 written,
      // between 19,660,800 and 19,922,944 must then be reported as dropped.
      EXPECT_LE(kept->size(), c.limit + (256u << 10));
      EXPECT_EQ(kept->find_first_not_of('e'), std::string::npos);
      EXPECT_EQ(err->dropped_bytes() + kept->size(), kBytes) << "every byte is either kept or counted as dropped";
    }
  }
}

// terminate() sends SIGTERM, waits until its deadline and then kills. The signal in the exit
// status tells which of the two ended the child.
TEST(Process, TerminateAsksFirstThenKillsTheGroupAfterTheGrace) {
  const struct {
    std::string_view name;
    // With exec the sleep takes the shell's place, so SIGTERM ends the very process whose status
    // is read. An ignored signal is inherited, so with the trap the sleep ignores SIGTERM as well.
    std::vector<std::string> args;  // of bash
    bool cancelled;
    bool advance;
    int signal;
  } cases[] = {
      {"ends on the request", {"-c", "echo ready; exec sleep 100"}, false, false, SIGTERM},
      {"ignores the request until the grace is over", {"-c", "trap '' TERM; echo ready; sleep 100"}, false, true,
       SIGKILL},
      {"a cancelled token cuts the grace short", {"-c", "trap '' TERM; echo ready; sleep 100"}, true, false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::ManualClock clock;
    auto child = Child::spawn(Command{"bash", c.args});
    ASSERT_TRUE(child.has_value());
    const pid_t group = child->pid();
    // The scripts print "ready" after setting the trap. Asking earlier could kill the shell before
    // it ignores SIGTERM.
    ASSERT_EQ(child->take_stdout()->read_line(100, kNoCancel, Deadline::after(kGuard)).value(), "ready");
    // A token for terminate() alone. The child was spawned without one, so cancelling here
    // shortens the grace and is not itself what kills the group.
    CancellationToken token;
    if (c.cancelled) token.cancel();
    auto ending = std::async(std::launch::async, [&] { return child->terminate(Deadline::after(clock, 5s), token); });
    if (c.advance) {
      // The deadline is computed on the other thread. If the clock moved before that, the 5s would
      // count from the new time and nothing would ever reach them, so the test first waits until
      // terminate() sleeps on the clock.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(5s);
    }
    auto status = ending.get();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_TRUE(group_ends(group));
  }
}

// Whether `pid` is gone altogether (a zombie is not: it waits to be reaped).
bool reaped(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + kGuard;
  // Signal 0 delivers nothing and only checks that the pid exists. It still succeeds for a zombie,
  // so the loop ends only once the process has been reaped.
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  // Any other error, such as EPERM, would mean that a process with this pid still exists.
  return errno == ESRCH;
}

// Detaching gives up the kill on drop and on cancellation, but the library still has to reap the
// child, or it would remain a zombie of this process.
TEST(Process, DetachLeavesTheGroupRunningAndReapsTheChild) {
  {
    SCOPED_TRACE("after a normal exit: reaped at once, the background job lives on");
    auto child = Child::spawn(Command{"bash", {"-c", "sleep 100 & echo $!"}});
    ASSERT_TRUE(child.has_value());
    const pid_t group = child->pid();
    auto background = child->take_stdout()->read_line(100, kNoCancel, Deadline::after(kGuard));
    ASSERT_TRUE(background.has_value());
    EXPECT_TRUE(child->wait(kNoCancel, Deadline::after(kGuard)).value().success());
    std::move(*child).detach();
    // waitpid gives -1 when there is no such child any more. It would give 0 for one still
    // running, and the pid for a zombie that nobody had reaped.
    EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1) << "the child was reaped";
    // The shell has ended, so the background sleep is the one process left. It must be killed by
    // hand below, since nothing owns it now.
    EXPECT_EQ(live_in_group(group), 1) << "the background sleep was not killed";
    ::killpg(group, SIGKILL);
    EXPECT_TRUE(group_ends(group));
  }
  {
    SCOPED_TRACE("still running: its output is drained and it is reaped when it ends");
    CancellationToken token;
    Command command{PROCESS_PROBE, {"flood", std::to_string(32 << 20)}};
    command.output_buffer_limit = 64 * 1024;  // the child soon waits on its stdout
    command.stdin_mode = Stdio::kPipe;
    auto child = Child::spawn(command, token);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    auto out = child->take_stdout();
    // 32 MiB cannot fit in a 64 KiB buffer and a pipe, and nobody reads `out`, so the child is
    // sure to be in the middle of its output here.
    EXPECT_FALSE(child->try_wait().has_value());
    std::move(*child).detach();
    token.cancel();  // no longer kills it
    // The child can end by itself only when its whole flood is taken off the pipe, so being reaped
    // within the guard also shows that the output is drained after the detach.
    EXPECT_TRUE(reaped(pid)) << "the detached child ended and was reaped";
    EXPECT_EQ(out->read_some(10, kNoCancel, Deadline::after(kGuard)).error().kind(), Error::Kind::kEnd);
  }
}

TEST(Process, BoundedLines) {
  using Kind = Error::Kind;
  // One expected read_line result: the text of a line, or an error when `error` is set, in which
  // case `line` is not looked at.
  struct Step {
    std::string line;  // expected line, when no error
    std::optional<Kind> error = std::nullopt;
  };
  // The newline does not count towards the bound: 100 'x' pass with a bound of 100, and 101 fail.
  // After kLineTooLong the rest of that line is skipped, so the next read gives "next" and not
  // leftover 'x'. "last" has no newline and still counts as a line; the read after it gives kEnd.
  const struct {
    std::string_view name;
    std::size_t line_bytes;
    std::size_t max_line;
    std::vector<Step> expect;
  } cases[] = {
      {"a line of exactly the bound", 100, 100, {{std::string(100, 'x')}, {"next"}, {"last"}, {"", Kind::kEnd}}},
      {"one byte over", 101, 100, {{"", Kind::kLineTooLong}, {"next"}, {"last"}, {"", Kind::kEnd}}},
      {"far over, across many reads", 300000, 1000, {{"", Kind::kLineTooLong}, {"next"}, {"last"}, {"", Kind::kEnd}}},
  };
  for (const auto& [reading, reading_name] : kReadings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(reading_name);
      Command command{PROCESS_PROBE, {"long-line", std::to_string(c.line_bytes)}};
      command.stdout_reading = reading;
      auto child = Child::spawn(command);
      ASSERT_TRUE(child.has_value());
      auto out = child->take_stdout();
      for (const Step& step : c.expect) {
        auto got = out->read_line(c.max_line, kNoCancel, Deadline::after(kGuard));
        if (step.error) {
          ASSERT_FALSE(got.has_value()) << got->size();
          EXPECT_EQ(got.error().kind(), *step.error);
        } else {
          ASSERT_TRUE(got.has_value()) << got.error().message();
          EXPECT_EQ(*got, step.line);
        }
      }
    }
  }
  // printf turns the escapes into CR LF line ends; read_line must remove the '\r' together with
  // the '\n'.
  auto crlf = Child::spawn(Command{"printf", {"a\\r\\nb\\r\\n"}});
  auto out = crlf->take_stdout();
  EXPECT_EQ(out->read_line(10, kNoCancel).value(), "a");
  EXPECT_EQ(out->read_line(10, kNoCancel).value(), "b");
  EXPECT_EQ(out->read_line(10, kNoCancel).error().kind(), Kind::kEnd);
}

// Runs every pairing of the input and output modes, since each side may be served by a pump or by
// the calling thread.
TEST(Process, StandardInputRoundTrip) {
  for (const auto& [writes, writing_name] : kWritings) {
    for (const auto& [reading, reading_name] : kReadings) {
      SCOPED_TRACE(reading_name);
      SCOPED_TRACE(writing_name);
      Command command{PROCESS_PROBE, {"copy"}};
      command.stdin_mode = Stdio::kPipe;
      command.stdin_writing = writes;
      command.stdout_reading = reading;
      auto child = Child::spawn(command);
      ASSERT_TRUE(child.has_value());
      auto in = child->take_stdin();
      auto out = child->take_stdout();
      ASSERT_TRUE(in && out);
      EXPECT_FALSE(child->take_stdin().has_value()) << "taken once";
      // Written while read: a pipe read on the reader's thread holds only what the kernel buffers.
      const std::string text = "hello\n" + std::string(200000, 'y') + "\nworld\n";
      // The text is 200,013 bytes, more than the pipes usually hold. Writing it all before reading
      // could leave the child blocked on its output and this thread blocked on the child's input.
      auto writing = std::async(std::launch::async, [&] {
        auto written = in->write_all(text, kNoCancel, Deadline::after(kGuard));
        // Without the close the child would never see the end of its input, and read_to_end would
        // run into its deadline.
        in->close();
        return written.has_value();
      });
      EXPECT_EQ(out->read_to_end(kMaxOutput, kNoCancel, Deadline::after(kGuard)).value(), text);
      EXPECT_TRUE(writing.get());
      EXPECT_TRUE(child->wait(kNoCancel, Deadline::after(kGuard)).value().success());
    }
  }
}

TEST(Process, AReaderOnItsOwnThreadEndsByCancellationDeadlineOrTheChildGoing) {
  async::ManualClock clock;
  Command command{"sleep", {"100"}};
  command.stdout_reading = Reading::kOnReader;
  auto child = Child::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  ASSERT_TRUE(out.has_value());
  {
    SCOPED_TRACE("cancelled while it polls the pipe");
    CancellationToken token;
    // The cancel may arrive before or after the read starts polling. Both orders must give
    // kCancelled, so no synchronisation is needed here.
    auto reading = std::async(std::launch::async, [&] { return out->read_line(10, token); });
    token.cancel();
    ASSERT_EQ(reading.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(reading.get().error().kind(), Error::Kind::kCancelled);
  }
  {
    // A poll until the deadline in real time would not end within the guard.
    SCOPED_TRACE("the deadline is on the caller's clock");
    // Computed before the thread starts, so the hour counts from the old time even if the clock
    // advances before the read begins. That is why this block needs no wait for sleepers.
    const Deadline deadline = Deadline::after(clock, 1h);
    auto reading = std::async(std::launch::async, [&] { return out->read_some(10, kNoCancel, deadline); });
    clock.advance(1h);
    ASSERT_EQ(reading.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(reading.get().error().kind(), Error::Kind::kTimedOut);
  }
  {
    SCOPED_TRACE("the reader outlives the child");
    auto reading = std::async(std::launch::async, [&] { return out->read_line(10, kNoCancel); });
    // Assigning the error destroys the Child held in `child` while the other thread is inside
    // `out`, so the reader must not depend on the Child object.
    child = tl::unexpected(Error(Error::Kind::kEnd));  // kills the group and reaps the child
    ASSERT_EQ(reading.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(reading.get().error().kind(), Error::Kind::kEnd);
  }
}

TEST(Process, AGivenDescriptorBecomesStandardInputAndStaysOurs) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // close-on-exec, as descriptors of ours are
  // Six bytes fit in the pipe, so this write cannot block without a reader. The write end is
  // closed before the spawn so that the child's copy meets the end of its input.
  ASSERT_EQ(::write(fds[1], "given\n", 6), 6);
  ::close(fds[1]);
  Command command{PROCESS_PROBE, {"copy"}};
  command.stdin_mode = Stdio::kDescriptor;
  command.stdin_descriptor = fds[0];
  EXPECT_EQ(run(command).out, "given\n");
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "the caller's descriptor is left open";
  ::close(fds[0]);

  // No descriptor was given although the mode asks for one; this must fail the spawn rather than
  // start a child without a usable standard input.
  command.stdin_descriptor = -1;
  auto missing = Child::spawn(command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kSpawnFailed);
}

TEST(Process, WritingToAChildThatEndedFailsInsteadOfKillingUs) {
  for (const auto& [writes, writing_name] : kWritings) {
    SCOPED_TRACE(writing_name);
    Command command{"true"};
    command.stdin_mode = Stdio::kPipe;
    command.stdin_writing = writes;
    auto child = Child::spawn(command);
    ASSERT_TRUE(child.has_value());
    // Once the child is reaped nobody reads the pipe. A write would then raise SIGPIPE, which ends
    // a process by default; the test expects an error value instead.
    ASSERT_TRUE(child->wait(kNoCancel, Deadline::after(kGuard)).value().success());
    auto in = child->take_stdin();
    std::string chunk(64 * 1024, 'z');
    std::optional<Error> failure;
    // A pumped write may be accepted into a buffer before the broken pipe is noticed, so the
    // failure need not come on the first try. The loop gives up after 1000 chunks of 64 KiB, 62.5
    // MiB in all.
    for (int i = 0; i < 1000 && !failure; ++i) {
      auto written = in->write_all(chunk, kNoCancel, Deadline::after(kGuard));
      if (!written) failure = written.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), Error::Kind::kEnd);
    EXPECT_EQ(in->write_all("more", kNoCancel).error().kind(), Error::Kind::kEnd) << "and stays ended";
  }
}

// A child that never reads its input: a writer on its own thread fills the
// pipe and then waits in its poll.
TEST(Process, AWriterOnItsOwnThreadEndsByCancellationDeadlineOrTheChildGoing) {
  async::ManualClock clock;
  Command command{"sleep", {"100"}};
  command.stdin_mode = Stdio::kPipe;
  command.stdin_writing = Writing::kOnWriter;
  auto child = Child::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto in = child->take_stdin();
  ASSERT_TRUE(in.has_value());
  // 4 MiB, far above the usual 64 KiB of a pipe. The child reads nothing, so a write of this size
  // cannot complete.
  const std::string more_than_the_pipe(4 << 20, 'x');
  {
    SCOPED_TRACE("cancelled while it polls the pipe");
    CancellationToken token;
    auto writing = std::async(std::launch::async, [&] { return in->write_all(more_than_the_pipe, token); });
    token.cancel();
    ASSERT_EQ(writing.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(writing.get().error().kind(), Error::Kind::kCancelled);
  }
  {
    SCOPED_TRACE("already cancelled: nothing is tried");
    CancellationToken token;
    token.cancel();
    // A single byte might still fit in the pipe, so the error shows that the token is checked
    // before any write. The writer remains usable after a cancelled call, as the next blocks rely
    // on.
    EXPECT_EQ(in->write_all("x", token).error().kind(), Error::Kind::kCancelled);
  }
  {
    // A poll until the deadline in real time would not end within the guard.
    SCOPED_TRACE("the deadline is on the caller's clock");
    // Fixed before the thread starts, so the write times out whether the clock advances before or
    // during its poll.
    const Deadline deadline = Deadline::after(clock, 1h);
    auto writing = std::async(std::launch::async, [&] { return in->write_all(more_than_the_pipe, kNoCancel, deadline); });
    clock.advance(1h);
    ASSERT_EQ(writing.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(writing.get().error().kind(), Error::Kind::kTimedOut);
  }
  {
    SCOPED_TRACE("the writer outlives the child");
    auto writing = std::async(std::launch::async, [&] { return in->write_all(more_than_the_pipe, kNoCancel); });
    child = tl::unexpected(Error(Error::Kind::kEnd));  // kills the group and reaps the child
    ASSERT_EQ(writing.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(writing.get().error().kind(), Error::Kind::kEnd);
    // The end is lasting: a fresh write after the child has gone fails in the same way as the one
    // that was interrupted.
    EXPECT_EQ(in->write_all("x", kNoCancel).error().kind(), Error::Kind::kEnd);
  }
}

// When no pump stands between, the writer's own descriptor keeps the child's input open. Both
// close() and detach() must therefore give it up, or the copying child would wait for more input.
TEST(Process, ClosingOrDetachingEndsTheInputOfAChildWrittenOnTheWritersThread) {
  {
    SCOPED_TRACE("closed: the child reads to the end of its input and exits");
    Command command{PROCESS_PROBE, {"copy"}};
    command.stdin_mode = Stdio::kPipe;
    command.stdin_writing = Writing::kOnWriter;
    auto child = Child::spawn(command);
    ASSERT_TRUE(child.has_value());
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in->write_all("last words\n", kNoCancel, Deadline::after(kGuard)).has_value());
    in->close();
    EXPECT_EQ(out->read_to_end(kMaxOutput, kNoCancel, Deadline::after(kGuard)).value(), "last words\n");
    EXPECT_TRUE(child->wait(kNoCancel, Deadline::after(kGuard)).value().success());
  }
  {
    SCOPED_TRACE("detached: the child sees the end of its input and is reaped when it ends");
    Command command{PROCESS_PROBE, {"copy"}};
    command.stdin_mode = Stdio::kPipe;
    command.stdin_writing = Writing::kOnWriter;
    auto child = Child::spawn(command);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    auto in = child->take_stdin();
    ASSERT_TRUE(in->write_all("x\n", kNoCancel, Deadline::after(kGuard)).has_value());
    // `in` is still held and was not closed, so it is the detach itself that must end the child's
    // input.
    std::move(*child).detach();
    EXPECT_TRUE(reaped(pid)) << "the copy ended with its input";
    EXPECT_EQ(in->write_all("y\n", kNoCancel).error().kind(), Error::Kind::kEnd);
  }
}

TEST(Process, WaitsEndByDeadlineCancellationOrKill) {
  async::ManualClock clock;
  auto child = Child::spawn(Command{"sleep", {"100"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->try_wait().has_value());
  auto out = child->take_stdout();

  {
    SCOPED_TRACE("wait times out on the clock");
    // The deadline is computed on the worker thread, so the test waits for a sleeper before it
    // advances the clock; otherwise the 5s could start counting after the advance.
    auto waiting = std::async(std::launch::async, [&] { return child->wait(kNoCancel, Deadline::after(clock, 5s)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(5s);
    EXPECT_EQ(waiting.get().error().kind(), Error::Kind::kTimedOut);
  }
  {
    SCOPED_TRACE("a read is cancelled");
    CancellationToken token;
    auto reading = std::async(std::launch::async, [&] { return out->read_line(10, token, Deadline::after(clock, 1h)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The clock does not move in this block, so the hour cannot run out and the cancel is what
    // ends the read.
    token.cancel();
    EXPECT_EQ(reading.get().error().kind(), Error::Kind::kCancelled);
  }
  {
    SCOPED_TRACE("a wait is cancelled");
    CancellationToken token;
    auto waiting = std::async(std::launch::async, [&] { return child->wait(token, Deadline::after(clock, 1h)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    token.cancel();
    EXPECT_EQ(waiting.get().error().kind(), Error::Kind::kCancelled);
  }
  // The timeout and the cancelled calls above left the child running: their tokens belonged to
  // single calls, not to the spawn. The sleep needs this kill to end early.
  child->kill_group();
  EXPECT_EQ(child->wait(kNoCancel, Deadline::after(kGuard)).value().signal, SIGKILL);
  // The status is kept after wait() has collected it, so asking again gives the same answer.
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

}  // namespace
}  // namespace platform::process
