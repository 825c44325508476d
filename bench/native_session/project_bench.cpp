// project_200_sessions: the projection of one conversation's view into the
// interface (its messages made the workspace's, the conversation row and the
// open conversation's signals set) while 200 conversations of 500 messages
// each are open, beside the same projection with that one conversation open
// alone. The projection should cost what its own conversation costs, not
// what the others hold. Goal: ratio <= 1.5.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>
#include <brenvik_conversation/message_convert.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/native_bridge/native_bridge.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"

namespace {

namespace fs = std::filesystem;
using brenvik_message::conversation::Message;
using ostrel_vovi::native_session::NativeSession;

// Used for creating, reopening and converting alike, so a stored conversation is always reopened
// under the binding it was made with.
const ostrel_vovi::native_session::Binding kBinding{"openai-compatible", "connection_1"};

// Being noreturn, it lets callers use a result straight after the check. std::exit does not unwind
// main, so the remove_all at its end is not reached.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Drops whatever the reactor sends to the page, so no page work enters the timings.
struct Page final : platform::reactive::PageChannel {
  void send(std::string) override {}
};

// A stored conversation of 500 messages, open.
std::shared_ptr<NativeSession> conversation(const fs::path& profile, platform::async::RuntimeHandle runtime) {
  // Declared outside the block because the id must outlive the first handle.
  std::string id;
  {
    // With nullopt no id is asked for; the new conversation's own is read from its view. The
    // handle is released at the end of this block, before the same id is opened again.
    auto made = NativeSession::open(profile, kBinding, std::nullopt, runtime);
    if (!made) fail("open failed: " + made.error());
    id = (*made)->view().session;
    std::vector<Message> messages;
    for (int i = 0; i < 500; ++i) {
      std::string text = "Message " + std::to_string(i) + " of an ordinary conversation, a sentence or two long.";
      // Even indexes are the user's, odd the assistant's: 0 is a user message, 499 an assistant
      // one, 250 of each.
      messages.push_back(i % 2 == 0 ? Message::user(std::move(text)) : Message::assistant(std::move(text)));
    }
    auto records = brenvik_conversation::message_convert::canonical_records(
        messages, brenvik_conversation::message_convert::ConversionContext::create(id, "m", kBinding.provider, "/", "/"));
    // get() waits for the outcome, so the history is stored before the reopen below reads it.
    if (!(*made)->sessions().replace_conversation(id, std::move(records), 0).get()) fail("seeding failed");
  }
  auto opened = NativeSession::open(profile, kBinding, id, runtime);
  if (!opened) fail("reopen failed: " + opened.error());
  // Guards the measurement: a shorter history would make the projection look cheaper than it is.
  if ((*opened)->view().messages->size() != 500) fail("history not loaded");
  return *opened;
}

// The initialisers are positional and must follow the order of Ui's fields. Each call makes fresh
// signals in the reactor's root scope, so two Uis share the reactor but no state.
ostrel_vovi::app::Ui ui_of(platform::reactive::Reactor& reactor) {
  namespace app = ostrel_vovi::app;
  namespace native_session = ostrel_vovi::native_session;
  auto& scope = reactor.root();
  return app::Ui{
      scope.signal(std::shared_ptr<const ostrel_vovi::memory_ui::MemoryConnection>()),
      scope.signal(ostrel_vovi::memory_ui::MemoryUiState{}),
      scope.signal(ostrel_vovi::state::Workspace{}),
      scope.signal(app::Page::kChats),
      scope.signal(std::string()),
      scope.signal(false),
      scope.signal(false),
      scope.signal(std::optional<std::uint64_t>()),
      scope.signal(app::Modal{}),
      scope.signal(std::string()),
      scope.signal(false),
      scope.signal(std::shared_ptr<const ostrel_vovi::native_bridge::NativeConfig>()),
      scope.signal(std::shared_ptr<ostrel_vovi::native_access::AccessProfile>()),
      scope.signal(std::shared_ptr<const std::vector<ostrel_vovi::native_access::Connection>>()),
      scope.signal(std::uint64_t{0}),
      scope.signal(std::shared_ptr<const native_session::View>()),
      scope.signal(std::vector<std::shared_ptr<NativeSession>>()),
      scope.signal(std::shared_ptr<NativeSession>()),
      nullptr,
      nullptr,
      &reactor,
      nullptr,
  };
}

// `sessions` open in `ui`, each projected once, with `shown` the open conversation.
void open_all(platform::reactive::Reactor& reactor, const ostrel_vovi::app::Ui& ui,
              const std::vector<std::shared_ptr<NativeSession>>& sessions, std::size_t shown) {
  // One batch groups the lists, the projections and the active row into a single update. `shown`
  // must be a valid index into `sessions`.
  reactor.batch([&] {
    ui.sessions.set(sessions);
    ui.session.set(sessions[shown]);
    for (const auto& session : sessions) ostrel_vovi::native_bridge::project(ui, session->view());
    // The active number is the index plus one: 120 gives 121, and 0 gives 1.
    ui.workspace.update([&](ostrel_vovi::state::Workspace& w) { w.active = shown + 1; });
  });
}

}  // namespace

int main() {
  char pattern[] = "/tmp/ov-native-project-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  {
    // Locals go in reverse order: the sessions first, then the reactor, then the page, runtime and
    // main thread it was built from.
    platform::async::TestMainThread main;
    platform::async::Runtime runtime;
    Page page;
    platform::reactive::Reactor reactor(main, runtime.handle(), page);

    std::vector<std::shared_ptr<NativeSession>> sessions;
    for (int i = 0; i < 200; ++i) sessions.push_back(conversation(made, runtime.handle()));
    // Must stay below 200. The same session is the only one in `one`, where its index is 0.
    constexpr std::size_t kShown = 120;
    const ostrel_vovi::app::Ui many = ui_of(reactor);
    const ostrel_vovi::app::Ui one = ui_of(reactor);
    open_all(reactor, many, sessions, kShown);
    open_all(reactor, one, {sessions[kShown]}, 0);
    // Runs what the setup queued, so the first timed round does not pay for it.
    main.run_pending();
    if (many.workspace.peek().chats.size() != 200 || one.workspace.peek().chats.size() != 1) fail("not projected");

    // Taken once, outside the timing, so both sides project the very same view.
    const auto view = sessions[kShown]->view();
    const auto pair = bench_support::compare(
        41,
        [&] {
          reactor.batch([&] { ostrel_vovi::native_bridge::project(many, view); });
          // Inside the timed body, so work the batch leaves on the main thread counts for the side
          // that caused it.
          main.run_pending();
        },
        [&] {
          reactor.batch([&] { ostrel_vovi::native_bridge::project(one, view); });
          main.run_pending();
        });
    bench_support::target("project_200_sessions", pair, 1.5, "ms", 1e3);
  }
  // Runs after the block has closed, when the sessions and the runtime that use the folder are
  // gone.
  fs::remove_all(made);
  return 0;
}
