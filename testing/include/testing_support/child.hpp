#pragma once
// A helper program run as a child for crash tests: started in its own
// process group with its standard output on a pipe, read line by line, and
// killed with SIGKILL (the whole group) and reaped on `kill` or destruction.
//
// One thread uses a Child at a time.

#include <chrono>
#include <optional>
#include <string>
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

  // SIGKILL to the child's group, reaped; then the lines it wrote before.
  std::vector<std::string> kill();

  // Waits for a child that ends by itself; its exit status, or -1 when a
  // signal ended it.
  int wait();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace testing_support
