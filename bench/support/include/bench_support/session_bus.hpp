#pragma once

// GTK wants a session bus: a bench with a window runs itself again under a
// private one that ends with it, unless it already has one.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench_support {

// Returns only when this process already has a bus (or is the copy started
// under one); otherwise replaces the process, or returns false when
// dbus-run-session cannot be started.
inline bool on_session_bus(int argc, char** argv) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || std::getenv("OV_BENCH_IN_BUS") != nullptr) return true;
  setenv("OV_BENCH_IN_BUS", "1", 1);
  std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("dbus-run-session", args.data());
  std::perror("dbus-run-session");
  return false;
}

}  // namespace bench_support
