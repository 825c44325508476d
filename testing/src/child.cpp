/*
 * Runs a program with its stdin and stdout on pipes, so a test can exchange lines with it and
 * learn how it ended. The constructor spawns it, write_line() and line() talk to it, and kill()
 * and wait() both collect it through reap(). After that pid_ is -1, which turns further kills and
 * reaps into no-ops, while status_ keeps the result.
 */
#include "testing_support/child.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

Child::Child(std::string program, std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 lack close-on-exec and survive the exec; the O_CLOEXEC originals do
  // not.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a new group whose id is its own pid, which kill() signals as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // These pointers reach into `args`, so it must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (auto& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copies of the child's ends are closed by now; an open out[1] here would keep
  // line() from ever seeing end of file.
  in_ = in[1];
  out_ = out[0];
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << spawned;
    pid_ = -1;
  }
}

Child::~Child() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::line(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The buffer is searched before the clock is checked. After reading "a\nb\nc", two calls
    // return a and b at once, and c waits for its newline.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no line from the child within " << deadline.count() << " ms";
      return std::nullopt;
    }
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout loops back to the deadline check above, which reports it.
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::write_line(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < line.size()) ADD_FAILURE() << "could not write to the child: " << errno;
}

std::vector<std::string> Child::kill() {
  std::vector<std::string> rest;
  if (pid_ <= 0) return rest;
  ::kill(-pid_, SIGKILL);
  reap();
  // The pipe's write end is gone with the group, so this reads to its end.
  while (auto next = line()) rest.push_back(std::move(*next));
  return rest;
}

int Child::wait() {
  reap();
  if (!status_) return -1;
  // Exit code 3 gives 3; death by SIGKILL gives -1 here and 9 from end_signal().
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

int Child::end_signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

void Child::reap() {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid_) {
    status_ = status;
  } else {
    ADD_FAILURE() << "waitpid " << pid_ << ": " << errno;
  }
  // Cleared even on failure, since the system may reuse a collected pid for another process.
  pid_ = -1;
}

}  // namespace testing_support
