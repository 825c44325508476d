#pragma once
// A helper program run as a child for crash tests: started in its own
// process group with its standard input and output on pipes, its output read
// line by line, and killed with SIGKILL (the whole group) and reaped on
// `kill` or destruction. A process the child starts stays in its group and
// dies with it, unless the child moves it to a group of its own.
//
// One thread uses a Child at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testing_support {

class Child {
 public:
  // Runs `program` with `args`; `env` replaces the environment when given,
  // else the child inherits this process's. A failed start is a test failure
  // and a child with no output.
  Child(std::string program, std::vector<std::string> args,
        std::optional<std::vector<std::string>> env = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line without its line feed; none at the end of the output, or
  // when nothing complete came within `deadline` (a guard against a hang).
  std::optional<std::string> line(std::chrono::milliseconds deadline = std::chrono::minutes(2));

  // Writes `text` and a line feed to the child's standard input, which stays
  // open until destruction. The child must still be running.
  void write_line(std::string_view text);

  // SIGKILL to the child's group, reaped; then the lines it wrote before.
  std::vector<std::string> kill();

  // Waits for a child that ends by itself (at once when `kill` reaped it);
  // its exit status, or -1 when a signal ended it or it never started.
  int wait();

  // The signal that ended the child once reaped; 0 when it exited by itself
  // or is not reaped yet.
  int end_signal() const;

  pid_t pid() const { return pid_; }

 private:
  void reap();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;  // as waitpid reported it, once reaped
};

}  // namespace testing_support
