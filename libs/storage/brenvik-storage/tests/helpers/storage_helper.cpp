// A child process for the storage tests: holds leases and writes documents
// from a second process, reporting on standard output, one line per event.
//
//   try-lease <root> <lock>    prints "held" or "busy" and exits
//   hold-lease <root> <lock>   prints "held", then holds it until standard input ends

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "brenvik_storage/verified_write_adapter.hpp"

namespace {

using brenvik_storage::StorageError;
namespace verified_write_adapter = brenvik_storage::verified_write_adapter;

void say(std::string_view line) {
  std::cout << line << std::endl;  // flushed: the test waits for each line
}

int take_lease(const std::string& root, const std::string& lock, bool hold) {
  auto lease = verified_write_adapter::lease(root, lock, verified_write_adapter::LeaseWait::NonBlocking);
  if (!lease) {
    say(lease.error().kind() == StorageError::Kind::ConcurrentModification ? "busy" : lease.error().message());
    return 0;
  }
  say("held");
  if (hold) {
    std::string line;
    std::getline(std::cin, line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "try-lease" && argc == 4) return take_lease(argv[2], argv[3], false);
  if (command == "hold-lease" && argc == 4) return take_lease(argv[2], argv[3], true);
  std::cerr << "unknown command\n";
  return 2;
}
