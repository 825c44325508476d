// A second process for the native session tests.
//
//   session_helper hold <profile> <session id>   opens the conversation, prints "open", waits to be killed
//   session_helper create <profile>              creates conversations until killed, printing each identifier
//                                                once it is open
//   session_helper tools <profile> <session id>  applies the tool selections of `tool_round` in turn until
//                                                killed, printing "wrote N" after each
//   session_helper answer <profile> <session id> <model server URL> <approve|hold> <message>
//                                                opens the conversation ("open"), runs the message on the
//                                                server's model "m", printing "revision N" once the snapshot revision N is saved,
//                                                "review" when a review is posted (answered Allow with
//                                                approve), then "done" or "failed: …", and waits to be
//                                                killed

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <brenvik_provider/openai_compatible.hpp>
#include <platform/async/runtime.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/tooling.hpp"
#include "session_helper_rounds.hpp"

namespace {

using ostrel_vovi::native_session::NativeSession;

std::mutex printing;

void say(const std::string& line) {
  std::lock_guard lock(printing);
  std::cout << line << std::endl;
}

// Reports every saved revision and review of `session` until the process dies.
void follow(const std::shared_ptr<NativeSession>& session, bool approve) {
  auto views = session->subscribe();
  std::uint64_t reported = 0;
  std::optional<std::string> reviewed;
  for (;;) {
    const auto view = session->view();
    {
      // Taken after the save that changed the view has let go of it.
      auto revision = session->revision().lock(platform::async::CancellationToken::none());
      if (revision && **revision > reported) {
        reported = **revision;
        say("revision " + std::to_string(reported));
      }
    }
    if (auto review = session->approvals()->current(); review && review->key.review_id != reviewed) {
      reviewed = review->key.review_id;
      say("review");
      if (approve) session->approvals()->answer(review->key, true);
    }
    (void)views.changed(platform::async::CancellationToken::none(),
                        platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::milliseconds(20)));
  }
}

int answer(const std::string& profile, const std::string& id, const std::string& url, bool approve,
           std::string message, platform::async::RuntimeHandle runtime) {
  auto binding = NativeSession::saved_binding(profile, id, runtime);
  if (!binding) {
    say("failed: " + binding.error());
    return 1;
  }
  auto session = NativeSession::open(profile, *binding, id, runtime);
  if (!session) {
    say("failed: " + session.error());
    return 1;
  }
  brenvik_message::model::ModelInfo info;
  info.id = "m";
  info.provider_id = binding->provider;
  info.capabilities.tool_call = true;
  auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::native(url + "/v1", "sk-test", info);
  if (!provider) {
    say("failed: " + provider.error().message());
    return 1;
  }
  say("open");
  std::thread([session = *session, approve] { follow(session, approve); }).detach();
  auto ran = NativeSession::run(*session, std::move(message), *provider);
  say(ran ? std::string("done") : "failed: " + ran.error());
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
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
  if (mode == "answer" && argc == 7) {
    return answer(argv[2], argv[3], argv[4], std::string(argv[5]) == "approve", argv[6], runtime.handle());
  }
  return 2;
}
