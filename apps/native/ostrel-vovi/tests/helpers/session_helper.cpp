// A second process for the native session tests.
//
//   session_helper hold <profile> <session id>   opens the conversation, prints "open", waits to be killed
//   session_helper create <profile>              creates conversations until killed, printing each identifier
//                                                once it is open
//   session_helper tools <profile> <session id>  applies the tool selections of `tool_round` in turn until
//                                                killed, printing "wrote N" after each

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include <platform/async/runtime.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/tooling.hpp"
#include "session_helper_rounds.hpp"

int main(int argc, char** argv) {
  using ostrel_vovi::native_session::NativeSession;
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  platform::async::Runtime runtime;
  const ostrel_vovi::native_session::Binding binding{"openai", "connection_1"};
  if (mode == "hold" && argc == 4) {
    auto session = NativeSession::open(argv[2], binding, std::string(argv[3]), runtime.handle());
    if (!session) {
      std::cout << "failed: " << session.error() << std::endl;
      return 1;
    }
    std::cout << "open" << std::endl;
    for (;;) ::pause();
  }
  if (mode == "create") {
    for (;;) {
      auto session = NativeSession::open(argv[2], binding, std::nullopt, runtime.handle());
      if (!session) {
        std::cout << "failed: " << session.error() << std::endl;
        return 1;
      }
      std::cout << (*session)->view().session << std::endl;
    }
  }
  if (mode == "tools" && argc == 4) {
    auto session = NativeSession::open(argv[2], binding, std::string(argv[3]), runtime.handle());
    if (!session) {
      std::cout << "failed: " << session.error() << std::endl;
      return 1;
    }
    for (unsigned n = 0;; ++n) {
      auto done = ostrel_vovi::native_session::tooling::set_tools(**session, ostrel_vovi::session_helper::tool_round(n),
                                                                  platform::async::CancellationToken::none());
      if (!done) {
        std::cout << "failed: " << done.error() << std::endl;
        return 1;
      }
      std::cout << "wrote " << n << std::endl;
    }
  }
  return 2;
}
