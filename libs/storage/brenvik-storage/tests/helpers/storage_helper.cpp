// A child process for the storage tests: holds leases and writes documents
// from a second process, reporting on standard output, one line per event.
//
//   try-lease <root> <lock>              prints "held" or "busy" and exits
//   hold-lease <root> <lock>             prints "held", holds it until standard input ends
//   hold-flock <path>                    an ordinary flock on <path> (created if missing)
//   hold-operation-lease <kind> <root> <component>...
//                                        the same with the store's operation lease
//   lease-and-spawn <kind> <root> <component>...
//                                        takes the operation lease, starts /bin/cat in a
//                                        process group of its own (it lives as long as
//                                        standard input stays open) and prints "held <pid of cat>"
//   rewrite <kind> <root> <size>         rewrites the document [doc] with versions 1, 2, ...
//                                        of `size` bytes, printing "wrote N" after each
//   increment <kind> <root> <loops>      adds 1 to the versioned counter [counter] `loops`
//                                        times, retrying on a concurrent change; prints "done"
//
// <kind> is "plain" or "private".

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

#include "brenvik_storage/json.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "versions.hpp"

namespace {

using brenvik_storage::Key;
using brenvik_storage::StorageError;
using brenvik_storage::json::JsonStorage;
using brenvik_storage::json::StoreKind;
namespace verified_write_adapter = brenvik_storage::verified_write_adapter;

void say(std::string_view line) {
  std::cout << line << std::endl;  // flushed: the test waits for each line
}

void wait_for_input_end() {
  std::string line;
  std::getline(std::cin, line);
}

StoreKind kind_of(std::string_view text) { return text == "private" ? StoreKind::Private : StoreKind::Plain; }

int take_lease(const std::string& root, const std::string& lock, bool hold) {
  auto lease = verified_write_adapter::lease(root, lock, verified_write_adapter::LeaseWait::NonBlocking);
  if (!lease) {
    say(lease.error().kind() == StorageError::Kind::ConcurrentModification ? "busy" : lease.error().message());
    return 0;
  }
  say("held");
  if (hold) wait_for_input_end();
  return 0;
}

int hold_flock(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    say("failed");
    return 1;
  }
  say("held");
  wait_for_input_end();
  return 0;
}

int hold_operation_lease(const JsonStorage& store, const Key& key) {
  auto lease = store.try_operation_lease(key).get();
  if (!lease) {
    say(lease.error().kind() == StorageError::Kind::ConcurrentModification ? "busy" : lease.error().message());
    return 0;
  }
  say("held");
  wait_for_input_end();
  return 0;
}

extern "C" char** environ;

int lease_and_spawn(const JsonStorage& store, const Key& key) {
  auto lease = store.try_operation_lease(key).get();
  if (!lease) {
    say(lease.error().message());
    return 1;
  }
  // cat gets a process group of its own, so that it outlives this process
  // when the test kills this one's group, and writes to /dev/null: on the
  // test's pipe it would hold the pipe open after this process died.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  const int spawned = ::posix_spawn(&pid, cat, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    say("spawn failed");
    return 1;
  }
  say("held " + std::to_string(pid));
  wait_for_input_end();
  return 0;
}

int rewrite(const JsonStorage& store, std::size_t size) {
  for (std::uint64_t version = 1;; ++version) {
    auto written = store.write({"doc"}, storage_test::version_document(version, size)).get();
    if (!written) {
      say(written.error().message());
      return 1;
    }
    say("wrote " + std::to_string(version));
  }
}

int increment(const JsonStorage& store, int loops) {
  for (int i = 0; i < loops; ++i) {
    for (;;) {
      auto current = store.read_versioned<std::uint64_t>({"counter"}).get();
      if (!current) {
        say(current.error().message());
        return 1;
      }
      const std::uint64_t revision = *current ? (*current)->revision : 0;
      const std::uint64_t count = *current ? (*current)->value : 0;
      auto written = store.write_versioned({"counter"}, count + 1, revision).get();
      if (written) break;
      if (written.error().kind() != StorageError::Kind::ConcurrentModification) {
        say(written.error().message());
        return 1;
      }
    }
  }
  say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "try-lease" && argc == 4) return take_lease(argv[2], argv[3], false);
  if (command == "hold-lease" && argc == 4) return take_lease(argv[2], argv[3], true);
  if (command == "hold-flock" && argc == 3) return hold_flock(argv[2]);
  if (argc < 4) {
    std::cerr << "unknown command\n";
    return 2;
  }
  platform::async::Runtime runtime;
  const JsonStorage store(argv[3], kind_of(argv[2]), runtime.handle());
  if (command == "hold-operation-lease") return hold_operation_lease(store, Key(argv + 4, argv + argc));
  if (command == "lease-and-spawn") return lease_and_spawn(store, Key(argv + 4, argv + argc));
  if (command == "rewrite" && argc == 5) return rewrite(store, std::stoul(argv[4]));
  if (command == "increment" && argc == 5) return increment(store, std::stoi(argv[4]));
  std::cerr << "unknown command\n";
  return 2;
}
