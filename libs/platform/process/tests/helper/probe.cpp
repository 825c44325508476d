// A child program for the process tests. Modes:
//   fds                 prints its open descriptors, one a line
//   info                prints "pid pgid sigpipe-default blocked-signals"
//   flood <bytes>       writes that many bytes to stdout, then "done" to stderr
//   long-line <bytes>   writes a line of that many 'x', then "next" and "last" (no newline)
//   copy                copies stdin to stdout
//   flood-stderr <bytes> writes that many bytes to stderr, then "done" to stdout
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_many(int fd, char c, std::size_t count) {
  std::string block(64 * 1024, c);
  while (count > 0) {
    std::size_t n = count < block.size() ? count : block.size();
    write_all(fd, std::string_view(block).substr(0, n));
    count -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 4;
    int own = ::dirfd(dir);
    std::string out;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      out += std::string(entry->d_name) + "\n";
    }
    ::closedir(dir);
    write_all(1, out);
    return 0;
  }
  if (mode == "info") {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    int blocked_count = 0;
    for (int s = 1; s < 32; ++s) blocked_count += sigismember(&blocked, s);
    std::string out = std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " +
                      (current.sa_handler == SIG_DFL ? "default" : "changed") + " " + std::to_string(blocked_count) +
                      "\n";
    write_all(1, out);
    return 0;
  }
  if (mode == "flood" && argc == 3) {
    write_many(1, 'x', std::strtoull(argv[2], nullptr, 10));
    write_all(2, "done\n");
    return 0;
  }
  if (mode == "flood-stderr" && argc == 3) {
    write_many(2, 'e', std::strtoull(argv[2], nullptr, 10));
    write_all(1, "done\n");
    return 0;
  }
  if (mode == "long-line" && argc == 3) {
    write_many(1, 'x', std::strtoull(argv[2], nullptr, 10));
    write_all(1, "\nnext\nlast");
    return 0;
  }
  if (mode == "copy") {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return n == 0 ? 0 : 5;
      write_all(1, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  return 2;
}
