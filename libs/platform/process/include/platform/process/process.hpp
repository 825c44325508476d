#pragma once
// Child processes.
//
//   Command cmd{"git", {"status", "--porcelain"}};
//   cmd.cwd = repo;
//   auto child = Child::spawn(cmd, token);       // killed if token is cancelled
//   auto out = child->take_stdout();
//   while (auto line = out->read_line(64 * 1024, token)) handle(*line);
//   auto status = child->wait(token);
//
// - The program gets exactly `args` as its arguments: nothing goes through a
//   shell unless the caller runs one (`bash -c ...`) on purpose. A program
//   without a '/' is looked up in the PATH of this process.
// - The child gets only standard input, output and error (each a pipe, null
//   or ours); every other descriptor is closed in it. It runs in its own
//   process group, with default signal handling and an empty signal mask.
// - The group is killed (SIGKILL) when the spawn token is cancelled and when
//   the Child is destroyed; the destructor reaps the child.
// - Output pipes are read by the library as the child writes, into a buffer of
//   at most `output_buffer_limit` bytes per pipe, so reading one pipe never
//   waits on the other (unless standard output is read on the reader's thread,
//   see `stdout_reading`). Beyond the bound, standard output makes the child
//   wait (nothing is lost); standard error keeps being drained and drops its
//   oldest unread bytes, so a child that writes much to an unread stderr never
//   blocks (`stderr_overflow` chooses otherwise).
// - Standard input is written by a library thread from the writer's queue,
//   unless it is written on the writer's thread (see `stdin_writing`).
// - `terminate(grace)` asks the group to end (SIGTERM) and kills it when the
//   child has not ended by the grace deadline; `detach()` lets a child go on
//   without killing its group, and reaps it when it ends.
// - SIGPIPE is ignored process-wide (once, at the first spawn or by
//   ignore_sigpipe()), so writing to a child that has gone fails with an error.
//
// A Child is move-only and used by one thread at a time; readers and the
// writer can be moved to other threads and outlive it (they then see the end
// of the stream).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <csignal>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

namespace platform::process {

using async::CancellationToken;
using async::Deadline;

class Error {
 public:
  enum class Kind {
    kSpawnFailed,   // the program could not be started
    kEnd,           // the stream ended (a read) or the child stopped reading (a write)
    kLineTooLong,   // a line longer than the bound
    kTooLarge,      // more output than the bound of read_to_end
    kCancelled,
    kTimedOut,
    kIo,            // a system call failed
    kNotPiped,      // the stream was not set up as a pipe, or was taken already
  };

  Error(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// kDescriptor (standard input only): `Command::stdin_descriptor`, a descriptor
// of the caller's (a socket, say), which stays the caller's to close.
enum class Stdio { kNull, kPipe, kInherit, kDescriptor };

// What an output pipe does once `output_buffer_limit` unread bytes wait.
enum class Overflow {
  kWait,        // stops reading: the child waits until the reader catches up
  kDropOldest,  // reads on and drops the oldest unread bytes: the child never waits
};

// Who reads standard output from its pipe.
enum class Reading {
  kPumped,    // a library thread, as the child writes (the reader takes from its buffer)
  kOnReader,  // the thread that calls the reader, only while it reads: one
              // thread hand-off less per read, for a child that answers a
              // reader that always reads (the child waits on a full pipe
              // otherwise, and a detached child's output is not drained)
};

// Who writes standard input to its pipe.
enum class Writing {
  kPumped,    // a library thread: `write_all` returns once the bytes are queued
  kOnWriter,  // the thread that calls `write_all`: it returns once the bytes
              // are in the pipe (waiting while the pipe is full), one thread
              // hand-off less per message for a child that reads as it goes
};

struct Command {
  Command() = default;
  Command(std::string program_, std::vector<std::string> args_ = {})  // NOLINT
      : program(std::move(program_)), args(std::move(args_)) {}

  std::string program;
  // The arguments after the program name (argv[1] on).
  std::vector<std::string> args;
  // argv[0]; the program when empty.
  std::string arg0;
  // Environment: this process's (unless clear_env), then `env_remove`
  // removed, then `env` set (later entries win).
  bool clear_env = false;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env;
  // The working folder; this process's when empty.
  std::filesystem::path cwd;
  Stdio stdin_mode = Stdio::kNull;
  int stdin_descriptor = -1;  // with Stdio::kDescriptor
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // The most unread bytes kept per output pipe.
  std::size_t output_buffer_limit = std::size_t{16} << 20;
  Overflow stdout_overflow = Overflow::kWait;
  Reading stdout_reading = Reading::kPumped;
  Writing stdin_writing = Writing::kPumped;
  Overflow stderr_overflow = Overflow::kDropOldest;

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

struct ExitStatus {
  std::optional<int> code;    // when it exited
  std::optional<int> signal;  // when a signal ended it

  bool success() const { return code == 0; }
  // "exit code 3", "signal 9".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

namespace detail {
struct OutputState;
struct InputState;
struct ChildState;
}  // namespace detail

// A child's standard output or error.
class OutputReader {
 public:
  OutputReader(OutputReader&&) noexcept;
  OutputReader& operator=(OutputReader&&) noexcept;
  ~OutputReader();

  // Some bytes (at most `max_bytes`), waiting for at least one; kEnd at the end.
  tl::expected<std::string, Error> read_some(std::size_t max_bytes, const CancellationToken& token,
                                             Deadline deadline = {});
  // The next line without its "\n" (and "\r"); a last line without one counts.
  // kEnd at the end; kLineTooLong for a line of more than `max_line` bytes,
  // whose rest is then skipped, so the next read starts on the next line.
  tl::expected<std::string, Error> read_line(std::size_t max_line, const CancellationToken& token,
                                             Deadline deadline = {});
  // Everything up to the end; kTooLarge beyond `max_bytes`.
  tl::expected<std::string, Error> read_to_end(std::size_t max_bytes, const CancellationToken& token,
                                               Deadline deadline = {});

  // Bytes dropped unread so far (Overflow::kDropOldest).
  std::uint64_t dropped_bytes() const;

  explicit OutputReader(std::shared_ptr<detail::OutputState> state);

 private:
  std::shared_ptr<detail::OutputState> state_;
  std::string line_;         // a line read in part
  bool skipping_ = false;    // dropping the rest of an over-long line
};

// A child's standard input.
class InputWriter {
 public:
  InputWriter(InputWriter&&) noexcept;
  InputWriter& operator=(InputWriter&&) noexcept;
  // Closes the pipe (the child sees the end of its input).
  ~InputWriter();

  // Writes all of `bytes`; kEnd when the child closed its input or ended.
  tl::expected<void, Error> write_all(std::string_view bytes, const CancellationToken& token,
                                      Deadline deadline = {});
  void close();

  explicit InputWriter(std::shared_ptr<detail::InputState> state);

 private:
  std::shared_ptr<detail::InputState> state_;
};

class Child {
 public:
  // Starts the command. When `token` is cancelled, the child's process group
  // is killed.
  static tl::expected<Child, Error> spawn(const Command& command,
                                          const CancellationToken& token = CancellationToken::none());

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills the process group and reaps the child.
  ~Child();

  pid_t pid() const;

  // The pipes; each can be taken once (nullopt when not a pipe or taken).
  std::optional<OutputReader> take_stdout();
  std::optional<OutputReader> take_stderr();
  std::optional<InputWriter> take_stdin();

  // Waits for the child to end. The child is reaped only by the destructor,
  // so its process group id stays its own until then.
  tl::expected<ExitStatus, Error> wait(const CancellationToken& token, Deadline deadline = {});
  std::optional<ExitStatus> try_wait() const;

  // Sends `signal` to the whole process group (SIGKILL by default).
  void kill_group(int signal = SIGKILL) const;

  // Sends SIGTERM to the process group and waits for the child until
  // `grace`; when it has not ended by then (or `token` is cancelled first),
  // kills the group. Gives how the child ended.
  tl::expected<ExitStatus, Error> terminate(Deadline grace,
                                            const CancellationToken& token = CancellationToken::none());

  // Lets the child go without killing its group (a command left running in
  // the background). A child that has ended is reaped now; one still running
  // is reaped by a detached thread when it ends. From now on its standard
  // input is closed and its output read and thrown away, so it never waits
  // on a full pipe; readers taken before see the end once it ends. The spawn
  // token no longer kills it.
  void detach() &&;

 private:
  explicit Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::ChildState> state_;
};

// Ignores SIGPIPE for the whole process; the first call does it, later ones
// nothing. Thread-safe.
void ignore_sigpipe();

}  // namespace platform::process
