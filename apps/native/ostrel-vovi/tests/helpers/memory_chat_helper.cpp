// A second process for the memory chat crash test: opens a file-vault
// profile whose hosted endpoint is the parent's model server, builds the
// memory connection as the application does, and sends one message from the
// default memory's new chat.
//
//   memory_chat_helper send <profile> <hosted endpoint> <text>
//
// Prints "sending" as it starts the send, "prepared" once the message is
// captured, "partial N" each time the answer's committed output has grown to
// N bytes, then "answered" (or "failed <text>") when the turn ends, and waits
// to be killed. A failure before the send prints "error <text>" and exits
// with status 2.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <platform/async/runtime.hpp>
#include <vovi_memory_runtime/request.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace {

using platform::async::CancellationToken;

std::mutex printing;

void say(const std::string& line) {
  std::lock_guard lock(printing);
  const std::string out = line + "\n";
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void die(const std::string& why) {
  say("error " + why);
  std::_Exit(2);
}

const std::string* text_field(const memory_domain::events::Payload& payload, std::string_view key) {
  const platform::json::Value* value = payload.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "send") die("usage");
  const std::filesystem::path profile_dir = argv[2];
  const auto none = CancellationToken::none();
  platform::async::Runtime engine;

  auto settings = ostrel_vovi::native_access::ServiceSettings::hosted();
  settings.hosted_endpoint = argv[3];
  auto profile =
      ostrel_vovi::native_access::AccessProfile::open_with_file_vault(profile_dir, engine.handle(), settings);
  if (!profile) die(profile.error());
  auto runtime = vovi_memory_runtime::MemoryRuntime::open(
      profile_dir, ostrel_vovi::memory_live::build_provider(*profile), engine.handle(), std::nullopt, none);
  if (!runtime) die(runtime.error());
  auto connection = ostrel_vovi::memory_live::build_connection(*profile, *runtime, none);
  if (!connection) die(connection.error());
  if (!connection->execution) die("no default execution");
  auto memory_id = (*runtime)->default_id(none);
  if (!memory_id) die(memory_id.error());
  auto memory = (*runtime)->get(*memory_id, none);
  if (!memory) die(memory.error());

  // Subscribed before the send, so no committed piece of the answer is missed.
  auto events = memory->events()->subscribe_live();
  std::thread([memory = *memory, events = std::move(events)]() mutable {
    std::size_t reported = 0;
    for (;;) {
      auto event = events.recv(CancellationToken::none());
      if (!event) {
        if (event.error().kind == platform::async::broadcast::RecvError::Kind::kLagged) continue;
        return;
      }
      if (event->type != "attempt.changed") continue;
      const std::string* attempt_id = text_field(event->payload, "attempt_id");
      if (attempt_id == nullptr) continue;
      // The event follows the commit: the state read now holds the piece.
      auto view = memory.attempt(*attempt_id);
      if (!view || view->state.partial.size() <= reported) continue;
      reported = view->state.partial.size();
      say("partial " + std::to_string(reported));
    }
  }).detach();

  say("sending");
  auto started = vovi_memory_runtime::request::start_text_with_tools(*runtime, *memory_id, std::nullopt, argv[4],
                                                                     *connection->execution);
  auto prepared = started.prepared.recv(none);
  if (!prepared || !*prepared) die(prepared ? prepared->error() : "no preparation");
  say("prepared");
  auto answered = started.task.join(none);
  if (!answered) say("failed the turn task ended abnormally");
  else if (!*answered) say("failed " + answered->error());
  else say("answered");
  for (;;) ::pause();
}
