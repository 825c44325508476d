#include "platform/process/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/async/detail/wait_until.hpp"
#include "platform/log/log.hpp"

extern char** environ;

namespace platform::process {

namespace async_detail = async::detail;
using async::WaitError;

namespace {
const platform::log::Logger kLog{"platform_process"};

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kInputBufferLimit = 64 * 1024;

Error from_wait(WaitError error) {
  switch (error) {
    case WaitError::kClosed:
      return Error(Error::Kind::kEnd);
    case WaitError::kCancelled:
      return Error(Error::Kind::kCancelled);
    case WaitError::kTimedOut:
      return Error(Error::Kind::kTimedOut);
  }
  return Error(Error::Kind::kEnd);
}

std::string errno_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is ready for `events` or `stop_fd` is readable; false on stop.
bool poll_or_stop(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

namespace detail {

// Bytes a pump thread (or the reader itself) read from an output pipe, not yet
// taken by the reader.
struct OutputState : async_detail::Waitable {
  OutputState(std::size_t max, Overflow how) : limit(max < 1 ? 1 : max), overflow(how) {}
  OutputState(const OutputState&) = delete;
  OutputState& operator=(const OutputState&) = delete;
  ~OutputState() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  const std::size_t limit;
  const Overflow overflow;

  // Set at spawn for a pipe read on the reader's thread (Reading::kOnReader),
  // -1 for a pumped one. `fd` is used by the reading thread only; `wake_fd`
  // (an eventfd) interrupts its poll: cancellation, the child state stopping.
  int fd = -1;
  int wake_fd = -1;
  std::string chunk;  // the reader's read buffer, used by the reading thread only

  // Guarded by mutex. `waiters` holds the reader; `room_waiters` the pump.
  std::string bytes;
  std::size_t start = 0;  // bytes before `start` are taken
  bool ended = false;
  bool stopping = false;
  bool discard = false;        // the child was detached: what arrives is thrown away
  std::uint64_t dropped = 0;   // bytes dropped unread
  std::string failure;  // why reading stopped early, if it did
  async_detail::WaitQueue room_waiters;

  std::size_t size() const { return bytes.size() - start; }
  std::string_view unread() const { return std::string_view(bytes).substr(start); }
  void consume(std::size_t count) {
    start += count;
    if (start == bytes.size()) {
      bytes.clear();
      start = 0;
    } else if (start > bytes.size() / 2 && start > kReadChunk) {
      bytes.erase(0, start);
      start = 0;
    }
    room_waiters.wake_all();
  }
};

// Bytes the writer queued for the pump thread that feeds the child's input,
// or the pipe the writer writes itself.
struct InputState : async_detail::Waitable {
  InputState() = default;
  InputState(const InputState&) = delete;
  InputState& operator=(const InputState&) = delete;
  ~InputState() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Set at spawn for a pipe written on the writer's thread (Writing::kOnWriter),
  // -1 for a pumped one. `fd` (non-blocking) is written and closed under
  // `write_mutex`; `wake_fd` (an eventfd) interrupts a writer's poll:
  // cancellation, closing, the child state stopping.
  int fd = -1;
  int wake_fd = -1;
  std::mutex write_mutex;  // taken before `mutex`, never while holding it

  // Guarded by mutex. `waiters` holds the pump; `room_waiters` the writer.
  std::string pending;
  bool closing = false;   // the writer is done
  bool ended = false;     // the pipe is closed (the child stopped reading, or we did)
  bool stopping = false;
  async_detail::WaitQueue room_waiters;
};

struct ChildState : async_detail::Waitable {
  pid_t pid = -1;
  // Guarded by mutex.
  std::optional<ExitStatus> status;

  // Owned by the Child object.
  int stop_fd = -1;  // readable once the pumps are to stop
  std::thread reaper;
  std::vector<std::thread> pumps;
  std::shared_ptr<OutputState> out;
  std::shared_ptr<OutputState> err;
  std::shared_ptr<InputState> in;
  bool out_taken = false;
  bool err_taken = false;
  bool in_taken = false;
  async::CancelCallback kill_on_cancel;
};

}  // namespace detail

namespace {

using detail::InputState;
using detail::OutputState;

void signal_fd(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The longest a reader on its own thread polls before it looks at its
// deadline again, so that a deadline on a manual clock is seen too.
constexpr int kDeadlineSliceMs = 10;

// poll's timeout for a wait until `deadline`: none without one, else what is
// left of it, at most one slice.
int poll_timeout(const Deadline& deadline) {
  const auto left = deadline.remaining();
  if (!left) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, kDeadlineSliceMs));
}

// A wait of a reader that reads its pipe itself (Reading::kOnReader): the
// same attempts and outcomes as `wait_until` on a pumped pipe, with the read
// done on this thread when the buffer cannot complete the attempt.
template <class R, class Attempt>
R read_on_reader(OutputState& s, const CancellationToken& token, const Deadline& deadline, Attempt& attempt) {
  const async::CancelCallback wake = token.on_cancel([&s] { signal_fd(s.wake_fd); });
  if (s.chunk.empty()) s.chunk.resize(kReadChunk);
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (token.is_cancelled()) return R(tl::unexpected(WaitError::kCancelled));
      if (s.stopping) s.ended = true;  // the child state is gone: the end, as a pumped pipe sees it
      if (std::optional<R> got = attempt()) return std::move(*got);
      if (deadline.passed()) return R(tl::unexpected(WaitError::kTimedOut));
    }
    const int timeout = poll_timeout(deadline);
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::lock_guard lock(s.mutex);
      s.failure = errno_text(errno);
      s.ended = true;
      continue;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(s.wake_fd, &count, sizeof count);  // the loop checks why it woke
    }
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(s.fd, s.chunk.data(), s.chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::lock_guard lock(s.mutex);
    if (got <= 0) {
      if (got < 0) s.failure = errno_text(errno);
      s.ended = true;
      continue;
    }
    if (!s.discard) s.bytes.append(s.chunk.data(), static_cast<std::size_t>(got));
  }
}

// `write_all` on a pipe written on the writer's thread: the same outcomes as
// the pumped write, with the bytes in the pipe when it returns. Writes at once
// and polls (interruptibly) only while the pipe is full.
tl::expected<void, Error> write_on_writer(InputState& s, std::string_view bytes, const CancellationToken& token,
                                          const Deadline& deadline) {
  const std::lock_guard writing(s.write_mutex);
  std::optional<async::CancelCallback> wake;  // registered at the first wait only
  for (;;) {
    if (token.is_cancelled()) return tl::unexpected(Error(Error::Kind::kCancelled));
    {
      std::lock_guard lock(s.mutex);
      if (s.ended || s.closing || s.stopping || s.fd < 0) return tl::unexpected(Error(Error::Kind::kEnd));
    }
    const ssize_t n = ::write(s.fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (bytes.empty()) return {};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // EPIPE: the child closed its input.
      ::close(std::exchange(s.fd, -1));
      std::lock_guard lock(s.mutex);
      s.ended = true;
      return tl::unexpected(Error(Error::Kind::kEnd));
    }
    if (!wake) {
      wake.emplace(token.on_cancel([&s] { signal_fd(s.wake_fd); }));
      continue;  // the loop sees a cancellation that came in between
    }
    if (deadline.passed()) return tl::unexpected(Error(Error::Kind::kTimedOut));
    const int timeout = poll_timeout(deadline);
    pollfd fds[2] = {{s.fd, POLLOUT, 0}, {s.wake_fd, POLLIN, 0}};
    const int polled = ::poll(fds, 2, timeout);
    if (polled < 0 && errno != EINTR) {
      const int error = errno;
      ::close(std::exchange(s.fd, -1));
      std::lock_guard lock(s.mutex);
      s.ended = true;
      return tl::unexpected(Error(Error::Kind::kIo, errno_text(error)));
    }
    if (polled > 0 && fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(s.wake_fd, &count, sizeof count);  // the loop checks why it woke
    }
  }
}

// Ends a pipe written on the writer's thread: a writer waiting on a full pipe
// leaves, and the child sees the end of its input.
void end_on_writer(InputState& s, bool stopping) {
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
    if (stopping) s.stopping = true;
  }
  signal_fd(s.wake_fd);
  const std::lock_guard writing(s.write_mutex);
  if (s.fd >= 0) ::close(std::exchange(s.fd, -1));
  std::lock_guard lock(s.mutex);
  s.ended = true;
}

// The wait of every read: from the pump's buffer, or reading on this thread.
template <class R, class Attempt>
R wait_for_output(OutputState& s, const CancellationToken& token, const Deadline& deadline, Attempt&& attempt) {
  if (s.fd >= 0) return read_on_reader<R>(s, token, deadline, attempt);
  return async_detail::wait_until<R>(s, s.waiters, token, deadline, attempt);
}

void pump_output(int fd, int stop_fd, std::shared_ptr<OutputState> state) {
  std::string chunk(kReadChunk, '\0');
  std::string failure;
  for (;;) {
    // Back-pressure: wait until the reader made room (or we are told to stop).
    bool go_on = *async_detail::wait_until<tl::expected<bool, WaitError>>(
        *state, state->room_waiters, async::CancellationToken::none(), async::Deadline::never(),
        [&]() -> std::optional<tl::expected<bool, WaitError>> {
          if (state->stopping) return false;
          if (state->discard || state->overflow == Overflow::kDropOldest) return true;
          if (state->size() < state->limit) return true;
          return std::nullopt;
        });
    if (!go_on || !poll_or_stop(fd, POLLIN, stop_fd)) break;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) failure = errno_text(errno);
    if (n <= 0) break;
    std::lock_guard lock(state->mutex);
    if (state->discard) continue;
    state->bytes.append(chunk.data(), static_cast<std::size_t>(n));
    if (state->overflow == Overflow::kDropOldest && state->size() > state->limit) {
      const std::size_t excess = state->size() - state->limit;
      state->dropped += excess;
      state->consume(excess);
    }
    state->waiters.wake_all();
  }
  ::close(fd);
  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->failure = std::move(failure);
  state->waiters.wake_all();
}

bool write_fully(int fd, int stop_fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!poll_or_stop(fd, POLLOUT, stop_fd)) return false;
      continue;
    }
    return false;  // EPIPE: the child closed its input
  }
  return true;
}

void pump_input(int fd, int stop_fd, std::shared_ptr<InputState> state) {
  for (;;) {
    auto next = async_detail::wait_until<tl::expected<std::string, WaitError>>(
        *state, state->waiters, async::CancellationToken::none(), async::Deadline::never(),
        [&]() -> std::optional<tl::expected<std::string, WaitError>> {
          if (state->stopping) return tl::expected<std::string, WaitError>(tl::unexpected(WaitError::kClosed));
          if (!state->pending.empty()) {
            std::string taken = std::exchange(state->pending, {});
            state->room_waiters.wake_all();
            return taken;
          }
          if (state->closing) return tl::expected<std::string, WaitError>(tl::unexpected(WaitError::kClosed));
          return std::nullopt;
        });
    if (!next || !write_fully(fd, stop_fd, *next)) break;
  }
  ::close(fd);
  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->pending.clear();
  state->room_waiters.wake_all();
}

void reap_wait(pid_t pid, std::shared_ptr<detail::ChildState> state) {
  // WNOWAIT leaves the child a zombie, so its pid, which is also its process
  // group id, cannot be reused before the Child kills the group and reaps it.
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  ExitStatus status;
  if (rc < 0) {
    kLog.warn("Could not wait for a child process", {{"pid", static_cast<long>(pid)}, {"error", errno_text(errno)}});
    status.signal = SIGKILL;
  } else if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  std::lock_guard lock(state->mutex);
  state->status = status;
  state->waiters.wake_all();
}

// The environment the child gets, as "KEY=value" strings.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  if (!command.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  }
  auto remove_key = [&](std::string_view key) {
    std::erase_if(entries, [&](const std::string& entry) {
      return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=';
    });
  };
  for (const auto& key : command.env_remove) remove_key(key);
  for (const auto& [key, value] : command.env) {
    remove_key(key);
    entries.push_back(key + "=" + value);
  }
  return entries;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case Kind::kSpawnFailed:
      return "Could not start " + detail_;
    case Kind::kEnd:
      return "The stream has ended";
    case Kind::kLineTooLong:
      return "A line is longer than " + detail_ + " bytes";
    case Kind::kTooLarge:
      return "The output is larger than " + detail_ + " bytes";
    case Kind::kCancelled:
      return "The wait was cancelled";
    case Kind::kTimedOut:
      return "The wait timed out";
    case Kind::kIo:
      return "Input/output error: " + detail_;
    case Kind::kNotPiped:
      return "The stream is not a pipe of this process";
  }
  return "Unknown process error";
}

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown";
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

// ---- OutputReader ----

OutputReader::OutputReader(std::shared_ptr<detail::OutputState> state) : state_(std::move(state)) {}
OutputReader::OutputReader(OutputReader&&) noexcept = default;
OutputReader& OutputReader::operator=(OutputReader&&) noexcept = default;
OutputReader::~OutputReader() = default;

tl::expected<std::string, Error> OutputReader::read_some(std::size_t max_bytes, const CancellationToken& token,
                                                         Deadline deadline) {
  if (max_bytes == 0) max_bytes = 1;
  auto& s = *state_;
  auto got = wait_for_output<tl::expected<std::string, WaitError>>(
      s, token, deadline, [&]() -> std::optional<tl::expected<std::string, WaitError>> {
        if (s.size() > 0) {
          std::string out(s.unread().substr(0, max_bytes));
          s.consume(out.size());
          return out;
        }
        if (s.ended) return tl::expected<std::string, WaitError>(tl::unexpected(WaitError::kClosed));
        return std::nullopt;
      });
  if (!got) return tl::unexpected(from_wait(got.error()));
  return std::move(*got);
}

tl::expected<std::string, Error> OutputReader::read_line(std::size_t max_line, const CancellationToken& token,
                                                         Deadline deadline) {
  using Outcome = tl::expected<std::string, Error>;
  auto& s = *state_;
  auto finish = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  auto got = wait_for_output<tl::expected<Outcome, WaitError>>(
      s, token, deadline, [&]() -> std::optional<tl::expected<Outcome, WaitError>> {
        std::string_view unread = s.unread();
        std::size_t newline = unread.find('\n');
        if (skipping_) {
          // The rest of an over-long line: dropped up to its end.
          if (newline == std::string_view::npos) {
            s.consume(unread.size());
            if (s.ended) return Outcome(tl::unexpected(Error(Error::Kind::kEnd)));
            return std::nullopt;
          }
          s.consume(newline + 1);
          skipping_ = false;
          unread = s.unread();
          newline = unread.find('\n');
        }
        if (newline != std::string_view::npos) {
          line_.append(unread.substr(0, newline));
          s.consume(newline + 1);
          std::string line = finish(std::exchange(line_, {}));
          if (line.size() > max_line) {
            return Outcome(tl::unexpected(Error(Error::Kind::kLineTooLong, std::to_string(max_line))));
          }
          return Outcome(std::move(line));
        }
        // No end of line yet: keep what there is, within the bound.
        line_.append(unread);
        s.consume(unread.size());
        if (line_.size() > max_line + 1) {
          line_.clear();
          skipping_ = true;
          return Outcome(tl::unexpected(Error(Error::Kind::kLineTooLong, std::to_string(max_line))));
        }
        if (s.ended) {
          if (line_.empty()) return Outcome(tl::unexpected(Error(Error::Kind::kEnd)));
          std::string line = finish(std::exchange(line_, {}));
          if (line.size() > max_line) {
            return Outcome(tl::unexpected(Error(Error::Kind::kLineTooLong, std::to_string(max_line))));
          }
          return Outcome(std::move(line));
        }
        return std::nullopt;
      });
  if (!got) return tl::unexpected(from_wait(got.error()));
  return std::move(*got);
}

tl::expected<std::string, Error> OutputReader::read_to_end(std::size_t max_bytes, const CancellationToken& token,
                                                           Deadline deadline) {
  using Outcome = tl::expected<std::string, Error>;
  std::string all;
  auto& s = *state_;
  auto got = wait_for_output<tl::expected<Outcome, WaitError>>(
      s, token, deadline, [&]() -> std::optional<tl::expected<Outcome, WaitError>> {
        std::string_view unread = s.unread();
        if (all.size() + unread.size() > max_bytes) {
          s.consume(unread.size());
          return Outcome(tl::unexpected(Error(Error::Kind::kTooLarge, std::to_string(max_bytes))));
        }
        all.append(unread);
        s.consume(unread.size());
        if (s.ended) return Outcome(std::move(all));
        return std::nullopt;
      });
  if (!got) return tl::unexpected(from_wait(got.error()));
  return std::move(*got);
}

std::uint64_t OutputReader::dropped_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

// ---- InputWriter ----

InputWriter::InputWriter(std::shared_ptr<detail::InputState> state) : state_(std::move(state)) {}
InputWriter::InputWriter(InputWriter&&) noexcept = default;
InputWriter& InputWriter::operator=(InputWriter&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
InputWriter::~InputWriter() { close(); }

tl::expected<void, Error> InputWriter::write_all(std::string_view bytes, const CancellationToken& token,
                                                 Deadline deadline) {
  if (!state_) return tl::unexpected(Error(Error::Kind::kEnd));
  auto& s = *state_;
  if (s.wake_fd >= 0) {
    if (bytes.empty()) return {};
    return write_on_writer(s, bytes, token, deadline);
  }
  while (!bytes.empty()) {
    auto queued = async_detail::wait_until<tl::expected<void, WaitError>>(
        s, s.room_waiters, token, deadline, [&]() -> std::optional<tl::expected<void, WaitError>> {
          if (s.ended || s.closing) return tl::expected<void, WaitError>(tl::unexpected(WaitError::kClosed));
          if (s.pending.size() >= kInputBufferLimit) return std::nullopt;
          std::size_t room = kInputBufferLimit - s.pending.size();
          std::string_view part = bytes.substr(0, room);
          s.pending.append(part);
          bytes.remove_prefix(part.size());
          s.waiters.wake_all();
          return tl::expected<void, WaitError>();
        });
    if (!queued) return tl::unexpected(from_wait(queued.error()));
  }
  return {};
}

void InputWriter::close() {
  if (!state_) return;
  auto state = std::move(state_);
  if (state->wake_fd >= 0) {
    end_on_writer(*state, false);
    return;
  }
  std::lock_guard lock(state->mutex);
  state->closing = true;
  state->waiters.wake_all();
}

// ---- Child ----

tl::expected<Child, Error> Child::spawn(const Command& command, const CancellationToken& token) {
  ignore_sigpipe();
  if (command.program.empty()) return tl::unexpected(Error(Error::Kind::kSpawnFailed, "a program with no name"));
  auto fail = [&](int error) {
    return tl::unexpected(Error(Error::Kind::kSpawnFailed, command.program + ": " + errno_text(error)));
  };

  Pipe in, out, err;
  auto make_pipe = [](Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
  };
  if ((command.stdin_mode == Stdio::kPipe && !make_pipe(in)) ||
      (command.stdout_mode == Stdio::kPipe && !make_pipe(out)) ||
      (command.stderr_mode == Stdio::kPipe && !make_pipe(err))) {
    return fail(errno);
  }
  if (command.stdin_mode == Stdio::kDescriptor && command.stdin_descriptor < 0) return fail(EBADF);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](Stdio mode, int target, int pipe_end, int null_flags) {
    if (mode == Stdio::kPipe) posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
    if (mode == Stdio::kNull) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  };
  route(command.stdin_mode, STDIN_FILENO, in.read, O_RDONLY);
  if (command.stdin_mode == Stdio::kDescriptor) {
    posix_spawn_file_actions_adddup2(&actions, command.stdin_descriptor, STDIN_FILENO);
  }
  route(command.stdout_mode, STDOUT_FILENO, out.write, O_WRONLY);
  route(command.stderr_mode, STDERR_FILENO, err.write, O_WRONLY);
  // Nothing but the three standard descriptors reaches the child, whatever
  // other code in this process opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);

  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = command.arg0.empty() ? command.program : command.arg0;
  std::vector<std::string> args = command.args;
  std::vector<char*> argv{arg0.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool search_path = command.program.find('/') == std::string::npos;
  int rc = search_path
               ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data())
               : ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    ::close(stop_fd);
    return fail(rc);
  }

  auto state = std::make_shared<detail::ChildState>();
  state->pid = pid;
  state->stop_fd = stop_fd;
  // The child's ends belong to the child now; ours are read by pump threads.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  try {
    state->reaper = std::thread(reap_wait, pid, state);
    if (command.stdout_mode == Stdio::kPipe) {
      state->out = std::make_shared<OutputState>(command.output_buffer_limit, command.stdout_overflow);
      // Without an eventfd to interrupt its poll, the pipe is pumped as usual.
      const int wake_fd =
          command.stdout_reading == Reading::kOnReader ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
      if (wake_fd >= 0) {
        state->out->wake_fd = wake_fd;
        state->out->fd = std::exchange(out.read, -1);
      } else {
        state->pumps.emplace_back(pump_output, std::exchange(out.read, -1), stop_fd, state->out);
      }
    }
    if (command.stderr_mode == Stdio::kPipe) {
      state->err = std::make_shared<OutputState>(command.output_buffer_limit, command.stderr_overflow);
      state->pumps.emplace_back(pump_output, std::exchange(err.read, -1), stop_fd, state->err);
    }
    if (command.stdin_mode == Stdio::kPipe) {
      ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
      state->in = std::make_shared<InputState>();
      // Without an eventfd to interrupt its poll, the pipe is pumped as usual.
      const int wake_fd =
          command.stdin_writing == Writing::kOnWriter ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
      if (wake_fd >= 0) {
        state->in->wake_fd = wake_fd;
        state->in->fd = std::exchange(in.write, -1);
      } else {
        state->pumps.emplace_back(pump_input, std::exchange(in.write, -1), stop_fd, state->in);
      }
    }
  } catch (const std::system_error& e) {
    Child child(state);  // its destructor kills and reaps what was started
    return tl::unexpected(Error(Error::Kind::kSpawnFailed, command.program + ": " + e.what()));
  }
  state->kill_on_cancel = token.on_cancel([pid] { ::killpg(pid, SIGKILL); });
  return Child(std::move(state));
}

Child::Child(Child&& other) noexcept : state_(std::move(other.state_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() { release(); }

namespace {

// Ends the pumps and frees what the child state owns, once the child is reaped.
void stop_pumps(detail::ChildState& state) {
  // A descendant that left the group may still hold a pipe open, so the pumps
  // are told to stop rather than waited on for the end.
  std::uint64_t one = 1;
  (void)!::write(state.stop_fd, &one, sizeof one);
  for (const auto& output : {state.out, state.err}) {
    if (!output) continue;
    std::lock_guard lock(output->mutex);
    output->stopping = true;
    output->room_waiters.wake_all();
    if (output->wake_fd >= 0) signal_fd(output->wake_fd);
  }
  if (state.in && state.in->wake_fd >= 0) {
    end_on_writer(*state.in, true);
  } else if (state.in) {
    std::lock_guard lock(state.in->mutex);
    state.in->stopping = true;
    state.in->waiters.wake_all();
  }
  for (std::thread& pump : state.pumps) pump.join();
  ::close(state.stop_fd);
}

void reap(detail::ChildState& state) {
  if (state.reaper.joinable()) state.reaper.join();
  int status = 0;
  while (::waitpid(state.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void Child::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->kill_on_cancel.reset();
  ::killpg(state->pid, SIGKILL);
  reap(*state);
  stop_pumps(*state);
}

void Child::detach() && {
  if (!state_) return;
  auto state = std::move(state_);
  state->kill_on_cancel.reset();
  for (const auto& output : {state->out, state->err}) {
    if (!output) continue;
    std::lock_guard lock(output->mutex);
    output->discard = true;
    output->bytes.clear();
    output->start = 0;
    output->room_waiters.wake_all();
  }
  if (state->in && state->in->wake_fd >= 0) {
    end_on_writer(*state->in, false);
  } else if (state->in) {
    std::lock_guard lock(state->in->mutex);
    state->in->closing = true;
    state->in->waiters.wake_all();
  }
  bool ended = false;
  {
    std::lock_guard lock(state->mutex);
    ended = state->status.has_value();
  }
  auto finish = [state] {
    reap(*state);
    stop_pumps(*state);
  };
  if (ended) {
    finish();
    return;
  }
  try {
    std::thread(finish).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: wait for the child here rather than leave it a zombie.
    kLog.warn("Could not start a reaper for a detached child; waiting for it",
              {{"pid", static_cast<long>(state->pid)}, {"error", e.what()}});
    finish();
  }
}

tl::expected<ExitStatus, Error> Child::terminate(Deadline grace, const CancellationToken& token) {
  if (!state_) return tl::unexpected(Error(Error::Kind::kEnd));
  // The child stays a zombie until reaped, so its pid still names its group.
  ::killpg(state_->pid, SIGTERM);
  auto ended = wait(token, grace);
  if (ended) return ended;
  ::killpg(state_->pid, SIGKILL);
  return wait(CancellationToken::none());
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

std::optional<OutputReader> Child::take_stdout() {
  if (!state_ || !state_->out || std::exchange(state_->out_taken, true)) return std::nullopt;
  return OutputReader(state_->out);
}

std::optional<OutputReader> Child::take_stderr() {
  if (!state_ || !state_->err || std::exchange(state_->err_taken, true)) return std::nullopt;
  return OutputReader(state_->err);
}

std::optional<InputWriter> Child::take_stdin() {
  if (!state_ || !state_->in || std::exchange(state_->in_taken, true)) return std::nullopt;
  return InputWriter(state_->in);
}

tl::expected<ExitStatus, Error> Child::wait(const CancellationToken& token, Deadline deadline) {
  if (!state_) return tl::unexpected(Error(Error::Kind::kEnd));
  auto& s = *state_;
  auto got = async_detail::wait_until<tl::expected<ExitStatus, WaitError>>(
      s, s.waiters, token, deadline, [&]() -> std::optional<tl::expected<ExitStatus, WaitError>> {
        if (s.status) return *s.status;
        return std::nullopt;
      });
  if (!got) return tl::unexpected(from_wait(got.error()));
  return *got;
}

std::optional<ExitStatus> Child::try_wait() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void Child::kill_group(int signal) const {
  if (!state_) return;
  ::killpg(state_->pid, signal);
}

}  // namespace platform::process
