/*
 * Pins the exact texts that command results and errors render to, then checks the fake runtime
 * that stands in for a real sandbox. The fake is driven in sequence: path mapping first, then
 * files, then scripted commands whose calls it records.
 */
#include "brenvik_sandbox/sandbox.hpp"

#include <errno.h>

#include <gtest/gtest.h>

#include <testing_sandbox/fake_runtime.hpp>

namespace brenvik_sandbox {
namespace {

using namespace std::chrono_literals;
using Kind = SandboxError::Kind;

TEST(SandboxOutput, Combined) {
  const struct {
    std::string_view name;
    std::string out;
    std::string err;
    std::string_view combined;
  } cases[] = {
      {"both empty", "", "", ""},
      {"stdout only", "a\n", "", "a\n"},
      {"stderr only", "", "b", "b"},
      {"both", "a", "b", "a\nb"},
      {"stdout ending in a line feed still gets one", "a\n", "b", "a\n\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas and pass the macro too many arguments.
    EXPECT_EQ((SandboxOutput{c.out, c.err, 0, true}.combined()), c.combined);
  }
}

TEST(SandboxError, Renderings) {
  // Whole strings are compared, so a change of wording or punctuation in message() must be made
  // here too. The durations show the short form at three scales: 90s, 1500ms as "1.5s" and 250ms.
  // The ENOENT row also relies on the C library's English text for that error.
  const struct {
    SandboxError error;
    std::string_view text;
  } cases[] = {
      {SandboxError::with_text(Kind::DockerConnection, "refused"), "failed to connect to Docker daemon: refused"},
      {SandboxError::image_pull("ubuntu:24.04", "denied"), "failed to pull image 'ubuntu:24.04': denied"},
      {SandboxError::with_text(Kind::ImageNotFound, "x"), "image not found: x"},
      {SandboxError::with_text(Kind::ContainerCreate, "x"), "failed to create container: x"},
      {SandboxError::with_text(Kind::ContainerStart, "x"), "failed to start container: x"},
      {SandboxError::with_text(Kind::ContainerStop, "x"), "failed to stop container: x"},
      {SandboxError::with_text(Kind::ContainerRemove, "x"), "failed to remove container: x"},
      {SandboxError::not_running(), "sandbox is not running"},
      {SandboxError::already_running(), "sandbox is already running"},
      {SandboxError::with_text(Kind::CommandFailed, "x"), "command execution failed: x"},
      {SandboxError::command_timeout(90s), "command timed out after 90s"},
      {SandboxError::command_timeout(1500ms), "command timed out after 1.5s"},
      {SandboxError::command_timeout(250ms), "command timed out after 250ms"},
      {SandboxError::with_path(Kind::FileNotFound, "/w/a.txt"), "file not found: /w/a.txt"},
      {SandboxError::with_path(Kind::FileRead, "/w/a", "busy"), "failed to read file '/w/a': busy"},
      {SandboxError::with_path(Kind::FileWrite, "/w/a", "full"), "failed to write file '/w/a': full"},
      {SandboxError::with_path(Kind::PathOutsideWorkspace, "/etc"), "path '/etc' is outside the workspace"},
      {SandboxError::with_text(Kind::InvalidPath, "x"), "invalid path: x"},
      {SandboxError::with_text(Kind::Lima, "x"), "Lima error: x"},
      {SandboxError::with_text(Kind::LimaVmNotFound, "dev"), "Lima VM 'dev' not found"},
      {SandboxError::with_text(Kind::Configuration, "x"), "configuration error: x"},
      {SandboxError::with_text(Kind::RuntimeNotAvailable, "lima"),
       "sandbox runtime 'lima' is not available on this system"},
      {SandboxError::with_text(Kind::OperationNotSupported, "snapshot"),
       "operation 'snapshot' is not supported by this sandbox runtime"},
      {SandboxError::with_text(Kind::SnapshotNotFound, "s1"), "snapshot 's1' not found"},
      {SandboxError::with_text(Kind::SnapshotFailed, "x"), "snapshot operation failed: x"},
      {SandboxError::io(ENOENT), "I/O error: No such file or directory (os error 2)"},
      {SandboxError::with_text(Kind::Serialization, "x"), "serialization error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(FakeSandboxRuntime, MapsOneFolderBothWaysAndKeepsFiles) {
  testing_sandbox::FakeSandboxRuntime runtime("/home/u/project", "/workspace");
  EXPECT_EQ(runtime.to_sandbox_path("/home/u/project/src/a.cc"), std::filesystem::path("/workspace/src/a.cc"));
  // The mapped folder itself has a counterpart, with no trailing separator.
  EXPECT_EQ(runtime.to_sandbox_path("/home/u/project"), std::filesystem::path("/workspace"));
  EXPECT_EQ(runtime.to_sandbox_path("/home/u/other"), std::nullopt);
  // Shares the folder's text as a prefix but resolves to /home/u/secret, outside it, so a plain
  // prefix comparison would wrongly map it.
  EXPECT_EQ(runtime.to_sandbox_path("/home/u/project/../secret"), std::nullopt);
  EXPECT_EQ(runtime.to_host_path("/workspace/b"), std::filesystem::path("/home/u/project/b"));

  // The reads below depend on this write; "bytes" is five characters, hence the size of 5.
  ASSERT_TRUE(runtime.put_file("/workspace/b", "bytes"));
  EXPECT_EQ(runtime.get_file("/workspace/b").value(), "bytes");
  EXPECT_EQ(runtime.file_info("/workspace/b")->size, 5u);
  EXPECT_EQ(runtime.get_file("/workspace/none").error().kind(), Kind::FileNotFound);
  ASSERT_TRUE(runtime.make_dirs("/workspace/x/y"));
  // Only /workspace/x/y was asked for, so this shows that the missing parent was created as well.
  EXPECT_TRUE(runtime.file_exists("/workspace/x").value());

  // The script decides the outcome of each later run from the recorded request. Its return type is
  // spelled out because one branch returns an output and the other an unexpected error, which
  // could not be deduced as one type.
  runtime.set_script([](const auto& run) -> tl::expected<SandboxOutput, SandboxError> {
    if (run.command == "false") return SandboxOutput{"", "no", 1, false};
    return tl::unexpected(SandboxError::command_timeout(run.timeout));
  });
  const auto token = platform::async::CancellationToken();
  // A command that exits with 1 is still a value, not an error; its stdout is empty, so the
  // combined text is stderr alone.
  EXPECT_EQ(runtime.run_command("false", "/workspace", 5s, {}, token)->combined(), "no");
  // The script puts the run's own timeout into the error, so the "5s" shows that the argument
  // reached it unchanged.
  EXPECT_EQ(runtime.run_command("sleep 9", "/workspace", 5s, {}, token).error().message(),
            "command timed out after 5s");
  // Fatal, because the next line indexes the second entry. The failed and the timed-out run are
  // both recorded, in call order.
  ASSERT_EQ(runtime.commands().size(), 2u);
  EXPECT_EQ(runtime.commands()[1].command, "sleep 9");
}

}  // namespace
}  // namespace brenvik_sandbox
