// A stand-in for the extraction program's serving mode whose workers write a
// whole answer, close their output and only then end, after a pause, as
// FAKE_END says: "exit N" or "signal N". The reader tests use it to show
// that an answer read back before the worker's end counts only when that end
// is a clean exit.
//
// Usage: sb_ingest_ending_server serve

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "serve") return 2;
  const char* end = std::getenv("FAKE_END");
  const std::string how = end != nullptr ? end : "exit 0";
  const int number = std::atoi(how.substr(how.find(' ') + 1).c_str());
  for (;;) {
    char text[64];
    int fds[4];
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof fds)];
    iovec iov{text, sizeof text};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    if (::recvmsg(STDIN_FILENO, &message, 0) <= 0) return 0;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (rights == nullptr || rights->cmsg_len != CMSG_LEN(sizeof fds)) return 1;
    std::memcpy(fds, CMSG_DATA(rights), sizeof fds);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      for (int target = 0; target < 3; ++target) ::dup2(fds[target], target);
      char input[4096];
      while (::read(STDIN_FILENO, input, sizeof input) > 0) {
      }
      const std::string_view answer =
          R"({"title":"t","meta":{},"blocks":[{"text":"x","heading":"","locator":{}}],"skipped":0})";
      (void)!::write(STDOUT_FILENO, answer.data(), answer.size());
      ::close(STDOUT_FILENO);
      ::close(STDERR_FILENO);
      ::usleep(200'000);  // the reader has read the answer back by now
      if (how.starts_with("signal ")) ::kill(::getpid(), number);
      ::_exit(number);
    }
    for (int i = 0; i < 3; ++i) ::close(fds[i]);
    ::setpgid(pid, pid);
    const std::string started = "pid " + std::to_string(pid);
    ::send(fds[3], started.data(), started.size(), MSG_NOSIGNAL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const std::string ended = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "exit " + std::to_string(WEXITSTATUS(status));
    ::send(fds[3], ended.data(), ended.size(), MSG_NOSIGNAL);
    ::close(fds[3]);
  }
}
