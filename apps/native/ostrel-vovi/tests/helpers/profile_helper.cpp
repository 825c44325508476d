// A second process for the profile tests. Modes:
//   identity <folder>  runs the identity step and prints the id
//   open <folder>      opens the whole profile and prints "open" or the error
//   hold <folder>      opens it, prints "open", and keeps it open until stdin ends
//   panic <folder>     installs the program's logging, then ends with an uncaught exception
// Errors print "error: " + the text and exit 1.
#include <cstdio>
#include <iostream>
#include <string>

#include <stdexcept>

#include <live_memory_desktop/startup.hpp>
#include <ostrel_vovi/native_access/profile.hpp>
#include <platform/async/runtime.hpp>

int main(int argc, char** argv) {
  namespace profile = ostrel_vovi::native_access::profile;
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  if (mode == "panic") {
    live_memory_desktop::install_telemetry(folder);
    throw std::runtime_error("the helper gave up");
  }
  platform::async::Runtime runtime;
  const auto token = platform::async::CancellationToken::none();
  if (mode == "identity") {
    auto identity = profile::load_or_create_identity(folder, runtime.handle(), token);
    if (!identity) {
      std::printf("error: %s\n", identity.error().c_str());
      return 1;
    }
    std::printf("%s\n", identity->id.c_str());
    return 0;
  }
  auto opened = profile::open(folder, profile::ProfileConnector::empty(), runtime.handle(), token);
  if (!opened) {
    std::printf("error: %s\n", opened.error().c_str());
    return 1;
  }
  std::printf("open\n");
  std::fflush(stdout);
  if (mode == "hold") {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  return 0;
}
