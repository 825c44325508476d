// The memory chat controller over a real memory runtime in a temporary
// file-vault profile, with the sidebar mounted on the headless page so that
// every projection ends in a real patch:
//
// memory_refresh_stream: one live refresh of a running attempt (the
// attempt's read, install, projection and the page's patch) in a memory of
// 200 chats of 25 messages, beside the same refresh in a memory of that one
// chat alone. A refresh should cost the chat it changes, not the whole list.
// Goal: ratio <= 1.5.
//
// memory_load_400: `load` of a memory of 400 chats of 25 messages until the
// page shows them, beside the runtime's `all_chats` plus `message_debug`
// alone. Goal: ratio <= 1.3.
//
// The chats' messages are committed straight to the memory as canonical
// records (the form a finished turn leaves); the running attempt is a real
// send whose answer the scripted model server on 127.0.0.1 stalls until the
// program ends.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <bench_support/compare.hpp>
#include <brenvik_auth/storage.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_service/memory/attempts.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/sidebar.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = ostrel_vovi::app;
namespace memory_ui = ostrel_vovi::memory_ui;
namespace payload = memory_domain::dag::payload;
namespace answers = testing_support::model_server::answers;
using Clock = std::chrono::steady_clock;
using Token = platform::async::CancellationToken;
using testing_support::model_server::Reply;

constexpr std::size_t kMessages = 25;
constexpr int kRefreshRounds = 30;
constexpr int kLoadRounds = 25;

// Ends at once: other threads are still running, so no destructors.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string made_dir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
  return pattern;
}

// A canonical user message or an assistant reply to `parent` (texts without
// characters that JSON escapes).
payload::Payload canonical(const std::string& conversation, const std::string& id, const std::string& parent,
                           const std::string& text, std::int64_t created_ms) {
  const bool user = parent.empty();
  std::string record = R"({"message":{"role":")" + std::string(user ? "user" : "assistant") + R"(","id":")" + id +
                       R"(","session_id":")" + conversation + R"(","time":{"created":)" +
                       std::to_string(created_ms) + "}";
  if (user) {
    record += R"(,"agent":"a","model":{"provider_id":"p","model_id":"x"}})";
  } else {
    record += R"(,"parent_id":")" + parent +
              R"(","model_id":"x","provider_id":"p","agent":"a","path":{"cwd":"/","root":""},"cost":0.0,)"
              R"("tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})";
  }
  record += R"(,"parts":[{"type":"text","id":")" + id + R"(_p","session_id":")" + conversation +
            R"(","message_id":")" + id + R"(","text":")" + text + R"("}]})";
  auto read = platform::json::read_text<payload::MessageWithParts>(record);
  if (!read) fail("bad message record");
  return payload::CanonicalMessage{conversation, std::move(*read), user};
}

// A profile with the hosted account, its memory runtime, the controller's
// interface state and the sidebar mounted on the headless page.
struct Bench {
  std::string dir;
  std::unique_ptr<testing_support::model_server::ModelServer> server =
      testing_support::model_server::ModelServer::start();
  platform::async::TestMainThread main;
  platform::async::Runtime ui_runtime;
  platform::async::Runtime engine;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, ui_runtime.handle(), page};
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  std::shared_ptr<const memory_ui::MemoryConnection> connection;
  std::optional<app::Ui> ui;
  std::string memory_id;
  std::int64_t clock_ms = 1700000000000;
  std::size_t seeded = 0;

  explicit Bench(const char* name) : dir(made_dir(name)) {
    page.connect(reactor);
    page.load();
    main.run_pending();
    auto settings = ostrel_vovi::native_access::ServiceSettings::hosted();
    settings.hosted_endpoint = server->base_url() + "/v1";
    auto opened = ostrel_vovi::native_access::AccessProfile::open_with_file_vault(dir, engine.handle(), settings);
    if (!opened) fail("profile: " + opened.error());
    auto profile = *opened;
    ostrel_vovi::native_access::Connection account;
    account.id = "connection_prj_account";
    account.kind = "ostrel";
    account.endpoint = settings.hosted_endpoint;
    models_api::openai_compat::OpenAIModel model;
    model.id = "vovi-chat";
    model.object = "model";
    model.owned_by = "o";
    account.models.push_back(model);
    if (!profile->documents()
             .write_private_json({"connections", account.id}, account, ostrel_vovi::native_access::kConnectionBytes)
             .get()) {
      fail("connection not saved");
    }
    if (!profile->credentials()
             .set(ostrel_vovi::native_access::credential_ref(account), brenvik_auth::storage::ApiKey{"ov_bench_key"})
             .get()) {
      fail("key not saved");
    }
    auto memory = vovi_memory_runtime::MemoryRuntime::open(dir, ostrel_vovi::memory_live::build_provider(profile),
                                                           engine.handle(), std::nullopt, Token::none());
    if (!memory) fail("runtime: " + memory.error());
    runtime = *memory;
    auto built = ostrel_vovi::memory_live::build_connection(profile, runtime, Token::none());
    if (!built) fail("connection: " + built.error());
    connection = std::make_shared<const memory_ui::MemoryConnection>(std::move(*built));
    memory_id = *runtime->default_id(Token::none());
    ui = ostrel_vovi::ui_testing::fresh_ui(reactor.root(), connection, nullptr, memory_ui::route());
    reactor.root().provide(*ui);
    reactor.mount(platform::reactive::component<ostrel_vovi::sidebar::Sidebar>());
    main.run_pending();
  }

  // `chats` titled chats of `messages` messages each, user and assistant in
  // turn; the last chat's reference.
  memory_ui::ChatRef seed(std::size_t chats, std::size_t messages) {
    auto memory = runtime->get(memory_id, Token::none());
    if (!memory) fail("memory: " + memory.error());
    memory_ui::ChatRef last;
    for (std::size_t n = 0; n < chats; ++n) {
      const std::size_t c = seeded++;
      auto started = memory->start_conversation("Chat " + std::to_string(c + 1));
      if (!started) fail("conversation not started: " + started.error().message());
      const std::string& conversation = started->id;
      std::string parent;
      for (std::size_t m = 0; m < messages; ++m) {
        const std::string id = "msg_" + std::to_string(c) + "_" + std::to_string(m);
        const bool user = m % 2 == 0;
        const std::string text = (user ? "Question " : "Answer ") + std::to_string(m) + " of chat " +
                                 std::to_string(c) + ": a line of ordinary length about the weather in Oslo.";
        auto committed = memory->commit(canonical(conversation, id, user ? std::string() : parent, text, clock_ms += 10));
        if (!committed) fail("message not committed: " + committed.error().message());
        if (user) parent = id;
      }
      last = memory_ui::ChatRef{memory_id, conversation};
    }
    return last;
  }

  // Pumps while `busy()` holds (setup only: it spins), for at most a minute.
  template <class F>
  void pump_while(F&& busy) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (busy()) {
      if (Clock::now() > deadline) fail("timed out: " + ui->notice.peek());
      main.run_pending();
      std::this_thread::yield();
    }
    main.run_pending();
  }
  void pump_until(const std::atomic<bool>& done) {
    while (!done.load()) {
      if (!main.run_one(Token::none())) fail("the interface thread stopped");
    }
    main.run_pending();
  }

  std::size_t rows() const { return page.by_class("chat-row").size(); }

  // Loads the memory with `chat` open and waits until the page shows it.
  // The interface thread sleeps until the load posts to it, as the real
  // main loop does: a spinning wait would take one of the processors the
  // load's own threads run on, which the baseline, run on this thread,
  // never has to share.
  void load(std::optional<memory_ui::ChatRef> chat) {
    reactor.batch([&] { memory_ui::load(*ui, memory_id, chat); });
    auto waited = main.run_until([&] { return ui->memory_state.peek().loaded(); }, Token::none(),
                                 platform::async::Deadline::after(std::chrono::minutes(1)));
    if (!waited) fail("load timed out: " + ui->notice.peek());
    main.run_pending();
  }
};

// ---- memory_refresh_stream -----------------------------------------------------

// A memory of `chats` chats whose last chat has an answer running: its 25th
// message was sent through the controller and the model server stalls.
struct Streaming : Bench {
  memory_ui::ChatRef chat;
  std::string attempt;

  Streaming(const char* name, std::size_t chats) : Bench(name) {
    if (chats > 1) (void)seed(chats - 1, kMessages);
    chat = seed(1, kMessages - 1);
    load(chat);
    if (ui->workspace.peek().chats.size() != chats + 1) fail("the chats were not projected");
    // Every model call stalls after its first piece, whichever the turn makes
    // first: the answer stays running for the whole run.
    auto stalled = answers::stream({answers::text("Hel")});
    stalled.chunks.pop_back();
    stalled.end = Reply::End::kStall;
    for (int i = 0; i < 40; ++i) server->enqueue_chat(stalled);
    reactor.batch([&] {
      ui->set_draft("Is it raining in Oslo?");
      ui->send();
    });
    pump_while([&] {
      const auto& s = ui->memory_state.peek();
      auto found = s.pending.find(memory_id);
      return found == s.pending.end() || !found->second.attempt;
    });
    attempt = *ui->memory_state.peek().pending.at(memory_id).attempt;
    pump_while([&] {
      auto got = runtime->attempt(chat, attempt, Token::none());
      return !got || !memory_service::memory::attempts::is_open(got->phase());
    });
    // The first refresh reloads the chat (the view the send installed was
    // taken before its message); the later ones only change the attempt.
    (void)refresh();
    const auto* listed = ui->memory_state.peek().find(chat);
    if (listed == nullptr || (*listed)->messages.size() != kMessages || !(*listed)->attempt ||
        !memory_service::memory::attempts::is_open((*listed)->attempt->phase())) {
      fail("the chat does not show its running answer: " + ui->notice.peek());
    }
    if (rows() != chats) fail("the sidebar does not list the chats");
  }

  // One refresh of the running attempt from a root-scope task, until the
  // page has its patch.
  double refresh() {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    reactor.root().spawn("refresh", [this, &done](platform::reactive::TaskLink& link) {
      auto refreshed = memory_ui::execution::refresh(link, *ui, connection, chat, attempt);
      if (!refreshed) fail("refresh failed: " + refreshed.error());
      done.store(true);
      link.post([] {});
    });
    pump_until(done);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// ---- memory_load_400 --------------------------------------------------------------

struct Loading : Bench {
  static constexpr std::size_t kChats = 400;

  Loading() : Bench("ov-memory-load-bench") { (void)seed(kChats, kMessages); }

  // From `load` until the sidebar lists every chat.
  double ours() {
    // A fresh state, as on opening, so that the load projects every chat.
    reactor.batch([&] {
      ui->memory_state.set(memory_ui::MemoryUiState{});
      ui->workspace.set(ostrel_vovi::state::Workspace{});
    });
    main.run_pending();
    if (rows() != 0) fail("the sidebar was not cleared");
    const auto start = Clock::now();
    load(std::nullopt);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rows() != kChats) fail("the sidebar lists " + std::to_string(rows()) + " chats: " + ui->notice.peek());
    return seconds;
  }

  double baseline() {
    const auto start = Clock::now();
    auto chats = runtime->all_chats(Token::none());
    auto debug = runtime->message_debug(memory_id, Token::none());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!chats || chats->size() != kChats) fail("all_chats failed");
    if (!debug) fail("message_debug failed: " + debug.error());
    return seconds;
  }
};

}  // namespace

int main() {
  std::vector<std::string> dirs;
  {
    Streaming many("ov-memory-refresh-many", 200);
    Streaming one("ov-memory-refresh-one", 1);
    dirs = {many.dir, one.dir};
    bench_support::Pair best{1e30, 1e30};
    for (int i = 0; i < kRefreshRounds; ++i) {
      best.ours = std::min(best.ours, many.refresh());
      best.baseline = std::min(best.baseline, one.refresh());
    }
    bench_support::target("memory_refresh_stream", best, 1.5, "ms", 1e3);

    Loading loading;
    dirs.push_back(loading.dir);
    bench_support::Pair load_best{1e30, 1e30};
    for (int i = 0; i < kLoadRounds; ++i) {
      load_best.ours = std::min(load_best.ours, loading.ours());
      load_best.baseline = std::min(load_best.baseline, loading.baseline());
    }
    bench_support::target("memory_load_400", load_best, 1.3, "ms", 1e3);
    for (const auto& d : dirs) fs::remove_all(d);
    // The runtimes' background work may still run: leave without unwinding.
    std::fflush(stdout);
    std::_Exit(0);
  }
}
