#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing_support/webdriver.hpp"

extern char** environ;

namespace testing_support {

tl::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes descriptor 3 in the child (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -noreset: by default the server resets when its last client leaves, and a
  // client connecting during the reset (a program started again right after
  // its previous run closed) is refused its display.
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                        "-screen", "0", screen.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return tl::unexpected(std::string("Xvfb could not start: ") + std::strerror(rc) + " (is the xvfb package installed?)");
  }
  std::string display;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  // From here the server is stopped when `self` goes, on the error path too.
  std::unique_ptr<Xvfb> self(new Xvfb());
  self->pid_ = pid;
  if (display.empty()) return tl::unexpected(std::string("Xvfb did not report a display"));
  self->display_ = ":" + display;
  return self;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testing_support
