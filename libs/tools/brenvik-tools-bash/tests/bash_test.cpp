/*
 * Tests the text cutting directly and the tool end to end, with real shells in temporary folders
 * and a scripted fake in place of the sandbox. The fixture builds a context whose root is a fresh
 * canonical folder and whose shell is a small wrapper script; tests that need another root, token
 * or sandbox change a copy. For timeouts and cancellation, a command writes its process id to a
 * file, and the test then looks in /proc to see whether that process group is gone. Those tests
 * therefore need Linux.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/json/write.hpp>
#include <testing_sandbox/fake_runtime.hpp>

#include "brenvik_tools_bash/bash.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/wait.hpp"

namespace brenvik_tools_bash {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using Kind = brenvik_tools_core::ToolError::Kind;

// Members keep the order given and a repeated key takes the last value.
json::Value args(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return json::Value(std::move(out));
}

// The live (not zombie) processes whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
  // Reads state, parent and group from each numeric /proc entry. A process may end between the
  // listing and the read; its line is then empty and the entry is skipped.
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last ')'. In "42 (a) b) S 1 40" the state is S and the group 40.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    // A killed process stays listed as a zombie until its parent collects it, so counting zombies
    // would make a dead group look alive.
    if (pgrp == group && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A process that is gone gives an empty line and so false. The state letter stands two places
// after the last ')', behind one space.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

class Bash : public ::testing::Test {
 protected:
  // The login shell runs with an empty home folder (set for the child only),
  // so the machine's own profile neither slows nor changes the runs.
  void SetUp() override {
    // Both steps of the wrapper use `exec`, so the final bash keeps the process id of the spawned
    // child. The tests rely on this when they take `$$` as the child's id and group. The file mode
    // must allow execution, as the script is started directly.
    const fs::path shell = bin_.write_file("shell", "#!/bin/bash\nexec env HOME=\"" + bin_.path().string() +
                                                        "\" bash \"$@\"\n", 0755);
    ctx_.pass_through.texts[kShellProgramText] = shell.string();
  }

  // Declaration order matters: `tool_` takes a handle from `runtime_`, and `ctx_` takes its folder
  // from `dir_`, so each source must be built first and destroyed last.
  platform::async::Runtime runtime_;
  BashTool tool_{runtime_.handle()};
  testing_support::TempDir dir_;
  testing_support::TempDir bin_;
  // The folder is made canonical so that what `pwd` prints can be compared with it even when the
  // temporary folder lies behind a symbolic link.
  brenvik_tools_core::ToolContext ctx_ = brenvik_tools_core::ToolContext::minimal(
      "s", "m", "standard", fs::canonical(dir_.path()), platform::async::CancellationToken());

  // Uses EXPECT because ASSERT cannot return from a function with a value; a failed call is
  // recorded and an empty output returned.
  brenvik_tools_core::ToolOutput run(json::Value a) {
    auto out = tool_.execute(std::move(a), ctx_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : brenvik_tools_core::ToolOutput{};
  }
  std::string error_of(json::Value a) {
    auto out = tool_.execute(std::move(a), ctx_);
    EXPECT_FALSE(out.has_value());
    return out ? std::string() : out.error().message();
  }
};

// One byte over the limit already costs 101, since the notice's reserve comes out of the kept
// text: 20000 at the head and 9900 at the tail. A text of exactly 30000 is returned unchanged.
TEST(BashText, TruncateOutput) {
  const std::string ascii30001(30001, 'a');
  auto [cut, did] = truncate_output(ascii30001, 30000);
  EXPECT_TRUE(did);
  EXPECT_EQ(cut, std::string(20000, 'a') + "\n\n... [truncated 101 chars] ...\n\n" + std::string(9900, 'a'));
  auto [whole, did_whole] = truncate_output(std::string(30000, 'b'), 30000);
  EXPECT_FALSE(did_whole);
  EXPECT_EQ(whole.size(), 30000u);
  // "é" across the 20000-byte mark: the head loses one byte, the tail gains it.
  const std::string text = std::string(19999, 'a') + "é" + std::string(20000, 'z');
  auto [shifted, did_shift] = truncate_output(text, 30000);
  EXPECT_TRUE(did_shift);
  EXPECT_EQ(shifted, std::string(19999, 'a') + "\n\n... [truncated " + std::to_string(text.size() - 19999 - 9901) +
                         " chars] ...\n\n" + std::string(9901, 'z'));
}

// In the last case the first "é" fills bytes 46 and 47, so a cut at 47 would split it and only the
// 46 letters before it remain.
TEST(BashText, TruncateCommand) {
  const struct {
    std::string command, title;
  } cases[] = {
      {"ls -la", "ls -la"},
      {"first\r\nsecond", "first"},
      {"\nsecond", ""},
      {"", ""},
      {std::string(50, 'x'), std::string(50, 'x')},
      {std::string(60, 'x'), std::string(47, 'x') + "..."},
      {std::string(46, 'x') + "éé" + std::string(10, 'y'), std::string(46, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(truncate_command(c.command), c.title);
  }
}

TEST_F(Bash, Schema) {
  // Compared as text, so the order of the members and the wording of the descriptions are fixed as
  // well.
  EXPECT_EQ(json::to_text(tool_.parameters_schema()),
            R"x({"type":"object","required":["command","description"],"properties":{"command":{"type":"string","description":"The command to execute"},"description":{"type":"string","description":"Clear, concise description of what this command does"},"workdir":{"type":"string","description":"The working directory to run the command in"},"timeout":{"type":"number","description":"Optional timeout in milliseconds (max 600000)"},"run_in_background":{"type":"boolean","description":"Run the command in background"}}})x");
}

// Covers which odd values are accepted: a null `timeout` or `workdir` counts as absent, a timeout
// above the maximum is lowered, and a `description` of the wrong type is ignored. A null
// `run_in_background` is refused, though leaving it out is fine.
TEST_F(Bash, ArgumentsAreRead) {
  const struct {
    json::Value arguments;
    std::string outcome;  // the output text, or "!" + the error's message
  } cases[] = {
      {args({{"command", "echo hi"}}), "hi\n"},
      {args({{"command", "echo hi"}, {"description", 5}}), "hi\n"},
      {args({{"command", "echo hi"}, {"timeout", nullptr}, {"workdir", nullptr}}), "hi\n"},
      {args({{"command", "echo hi"}, {"timeout", 900000}}), "hi\n"},
      {args({{"command", " echo  hi "}}), "hi\n"},
      {args({{"command", "echo hi"}, {"timeout", 1.5}}), "!Validation error: Invalid arguments: "},
      {args({{"command", "echo hi"}, {"timeout", -1}}), "!Validation error: Invalid arguments: "},
      {args({{"command", "echo hi"}, {"run_in_background", nullptr}}), "!Validation error: Invalid arguments: "},
      {args({{"timeout", 5}}), "!Validation error: Invalid arguments: "},
      {args({{"command", " \n\t\u3000"}}), "!Validation error: Command cannot be empty"},
      {args({{"command", ""}}), "!Validation error: Command cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_text(c.arguments));
    auto out = tool_.execute(c.arguments, ctx_);
    if (c.outcome.starts_with("!")) {
      ASSERT_FALSE(out.has_value());
      // Only the start is compared, because the decoder's own wording follows the prefix.
      EXPECT_TRUE(out.error().message().starts_with(c.outcome.substr(1))) << out.error().message();
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->output, c.outcome);
    }
  }
}

// In the first case the three newlines are stdout's own plus the two that open the heading. The
// shell that kills itself has no exit code and so shows -1. The title cut to "read..." has 47
// bytes before the dots, and the lone byte 0xFF comes back as the three-byte replacement
// character.
TEST_F(Bash, OutputTitleAndExitCode) {
  const struct {
    std::string command, output, title;
    std::int64_t exit_code;
  } cases[] = {
      {"echo out; echo err >&2", "out\n\n\n--- stderr ---\nerr\n", "echo out; echo err >&2", 0},
      {"echo err >&2", "err\n", "echo err >&2", 0},
      {"true", "", "true", 0},
      {"echo x; exit 3", "x\n", "echo x; exit 3 (exit code: 3)", 3},
      {"kill -9 $$", "", "kill -9 $$ (exit code: -1)", -1},
      {"echo $TERM $GIT_TERMINAL_PROMPT $NO_COLOR; read x || echo eof", "dumb 0 1\neof\n",
       "echo $TERM $GIT_TERMINAL_PROMPT $NO_COLOR; read...", 0},
      {"printf '\\xff\\n'", "\xEF\xBF\xBD\n", "printf '\\xff\\n'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto out = run(args({{"command", c.command}}));
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.title, c.title);
    EXPECT_EQ(json::to_text(out.metadata), R"({"exit_code":)" + std::to_string(c.exit_code) + R"(,"workdir":")" +
                                               ctx_.directory.string() + R"(","truncated":false})");
  }
}

TEST_F(Bash, ChildHasOnlyTheThreeStandardDescriptors) {
  // The trailing `true` keeps bash from replacing itself with `ls` as its last command. Otherwise
  // `$$` would name `ls`, and the descriptor it opens to read the folder would be listed too.
  const auto out = run(args({{"command", "ls /proc/$$/fd; true"}}));
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

TEST_F(Bash, LargeOutputIsCutLikeTheWholeText) {
  // Both streams larger than what is kept of them: the same head, notice and
  // tail as cutting the whole text.
  const std::string command = "seq 1 40000; seq 1 20000 >&2";
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
  expected += "\n\n--- stderr ---\n";
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
  const auto out = run(args({{"command", command}}));
  EXPECT_EQ(out.output, truncate_output(expected, 30000).first);
  EXPECT_EQ(out.metadata.find("truncated")->as_bool().value(), true);
}

// Each folder fails at a different step: the missing one at `stat`, the outside one at the root
// check, and the file only when the child tries to enter it.
TEST_F(Bash, WorkingFolders) {
  dir_.make_dir("sub");
  dir_.write_file("file.txt", "x");
  testing_support::TempDir outside;
  const std::string root = ctx_.directory.string();
  EXPECT_EQ(run(args({{"command", "pwd"}, {"workdir", "sub"}})).output, root + "/sub\n");
  EXPECT_EQ(error_of(args({{"command", "pwd"}, {"workdir", "missing"}})),
            "Validation error: Working directory does not exist: " + root + "/missing");
  EXPECT_EQ(error_of(args({{"command", "pwd"}, {"workdir", outside.path().string()}})),
            "Permission denied: Cannot execute commands in '" + outside.path().string() +
                "' - directory is outside the project root");
  EXPECT_EQ(error_of(args({{"command", "pwd"}, {"workdir", "file.txt"}})),
            "Execution failed: Failed to spawn process: Not a directory");
  // A root that cannot be made canonical refuses every folder.
  auto ctx = ctx_;
  // Only the root changes here; the working folder still exists, so the refusal comes from the
  // root alone.
  ctx.root = dir_ / "gone";
  auto out = tool_.execute(args({{"command", "pwd"}}), ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "Permission denied: Cannot execute commands in '" + root + "' - directory is outside the project root");
}

TEST_F(Bash, BackgroundJobHoldsTheCallAndItsGroupIsKilled) {
  const fs::path pid_file = dir_ / "pid";
  // The shell exits at once, but the background `sleep` inherits its output pipes, so the readers
  // see no end and the call runs into its deadline. Three seconds also leave the shell time to
  // write its id.
  auto out = tool_.execute(args({{"command", "echo $$ > pid; sleep 30 &"}, {"timeout", 3000}}), ctx_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Execution failed: Command timed out after 3000ms");
  // A missing file gives 0, which the next check rejects; the group lookup then never runs with a
  // meaningless id.
  const pid_t group = std::stoi(testing_support::read_file(pid_file).value_or("0"));
  ASSERT_GT(group, 0);
  // Polled, because a signalled process may take a moment to disappear.
  EXPECT_TRUE(testing_support::wait_until([&] { return group_members(group).empty(); }));
}

TEST_F(Bash, DetachedJobReturnsAtOnceAndLivesOn) {
  // With its output sent to /dev/null the job holds no pipe, so the call ends with the shell, long
  // before the timeout. `nohup` turns into `sleep` under the same process id, so `$!` names the
  // sleeper. The test kills it itself, since a successful call leaves it running.
  const auto out = run(args({{"command", "nohup sleep 30 >/dev/null 2>&1 & echo $! > pid"}, {"timeout", 60000}}));
  EXPECT_EQ(out.title, "nohup sleep 30 >/dev/null 2>&1 & echo $! > pid");
  const pid_t sleeper = std::stoi(testing_support::read_file(dir_ / "pid").value_or("0"));
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(alive(sleeper));
  ::kill(sleeper, SIGKILL);
}

// Zero is a deadline that has already passed, not a way to switch the timeout off.
TEST_F(Bash, ZeroTimeoutFailsARunningCommand) {
  EXPECT_EQ(error_of(args({{"command", "sleep 5"}, {"timeout", 0}})), "Execution failed: Command timed out after 0ms");
}

// The command writes to a temporary name and renames it, so once `pid` exists its content is
// complete. The final `wait` keeps the shell alive until the cancel arrives.
TEST_F(Bash, CancelledCallKillsTheGroup) {
  auto ctx = ctx_;
  ctx.abort = platform::async::CancellationToken();
  std::thread stopper([&] {
    EXPECT_TRUE(testing_support::wait_until([&] { return fs::exists(dir_ / "pid"); }));
    ctx.abort.cancel();
  });
  auto out = tool_.execute(args({{"command", "sleep 30 & echo $$ > pid.tmp; mv pid.tmp pid; wait"}}), ctx);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Kind::Cancelled);
  const pid_t group = std::stoi(testing_support::read_file(dir_ / "pid").value_or("0"));
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing_support::wait_until([&] { return group_members(group).empty(); }));
}

TEST_F(Bash, BackgroundRunReturnsAtOnce) {
  const auto out = run(args({{"command", "sleep 30; echo never"}, {"run_in_background", true}}));
  EXPECT_EQ(out.title, "Started in background: sleep 30; echo never");
  EXPECT_EQ(out.output, "Command started in background. Its output is not captured.");
  // No exit code is reported, since the command is still running when the call returns.
  EXPECT_EQ(json::to_text(out.metadata), R"({"background":true,"workdir":")" + ctx_.directory.string() + R"("})");
}

// With `-c` and no further arguments `$0` is the name the shell was started under, so it shows
// that the fallback was used. The second error names only the system's reason, without the program
// path.
TEST_F(Bash, ShellProgramFromTheContextElseBash) {
  auto ctx = ctx_;
  ctx.pass_through.texts[kShellProgramText].reset();
  auto plain = tool_.execute(args({{"command", "echo $0"}}), ctx);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->output, "bash\n");
  ctx.pass_through.texts[kShellProgramText] = "/nonexistent/shell";
  auto out = tool_.execute(args({{"command", "true"}}), ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Execution failed: Failed to spawn process: No such file or directory");
}

// The fake returns a failed run with exit code 2, and the call must still succeed with the code in
// its title. `run_in_background` is set to show that it changes nothing here: the command's output
// comes back as usual. The timeout must reach the sandbox unchanged.
TEST_F(Bash, SandboxedRun) {
  auto runtime = std::make_shared<testing_sandbox::FakeSandboxRuntime>(ctx_.directory, "/workspace");
  runtime->set_script([](const testing_sandbox::FakeSandboxRuntime::CommandRun&) {
    brenvik_sandbox::SandboxOutput out;
    out.stdout_text = "out";
    out.stderr_text = "err";
    out.exit_code = 2;
    out.success = false;
    return tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError>(out);
  });
  auto ctx = ctx_;
  ctx.sandbox = runtime;
  auto out = tool_.execute(args({{"command", "make"}, {"run_in_background", true}, {"timeout", 1500}}), ctx);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->title, "make (exit code: 2)");
  EXPECT_EQ(out->output, "out\nerr");
  EXPECT_EQ(json::to_text(out->metadata), R"({"exit_code":2,"workdir":")" + ctx_.directory.string() +
                                              R"(","sandbox_workdir":"/workspace","sandboxed":true,"truncated":false})");
  ASSERT_EQ(runtime->commands().size(), 1u);
  EXPECT_EQ(runtime->commands()[0].command, "make");
  EXPECT_EQ(runtime->commands()[0].timeout, std::chrono::milliseconds(1500));

  // A failure of the sandbox itself, unlike a failed command, becomes a tool error whose message
  // wraps the sandbox's own.
  runtime->set_script([](const testing_sandbox::FakeSandboxRuntime::CommandRun&) {
    return tl::expected<brenvik_sandbox::SandboxOutput, brenvik_sandbox::SandboxError>(
        tl::unexpect, brenvik_sandbox::SandboxError::not_running());
  });
  out = tool_.execute(args({{"command", "make"}}), ctx);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Execution failed: Sandbox execution failed: sandbox is not running");
}

}  // namespace
}  // namespace brenvik_tools_bash
