// live_burst_10k: 10,000 "attempt.changed" events of one attempt on a real
// memory's event log, from the first emit until the live subscription has
// handled the last one (its refresh has put the chat, with the attempt's
// answer, into the interface), beside the same 10,000 emits drained from a
// bare receiver followed by 39 direct refreshes of the chat (10,000 events in
// batches of at most 257). The subscription should cost what its refreshes
// cost, not a refresh per event. Goal: ratio <= 1.2.
//
// The memory runtime lives in a temporary file-vault profile; its one answer
// comes from the scripted model server on 127.0.0.1.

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
#include <memory_service/event_log.hpp>
#include <platform/async/broadcast.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/memory_ui/subscription.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = ostrel_vovi::app;
namespace memory_ui = ostrel_vovi::memory_ui;
using Clock = std::chrono::steady_clock;
using Token = platform::async::CancellationToken;

constexpr std::size_t kEvents = 10000;
// 38 full batches of 257 cover 9,766 events, and the other 234 need one more. The value is written
// out by hand, so it must be changed together with kEvents.
constexpr int kRefreshes = 39;  // ceil(10000 / 257)
constexpr int kRounds = 7;

// Ends at once: other threads are still running, so no destructors.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  // _Exit need not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::_Exit(1);
}

// Throws every patch away, so the cost of applying patches to a page is in neither time. The
// result is checked in the interface state instead.
struct Page final : platform::reactive::PageChannel {
  void send(std::string) override {}
};

// Builds the interface state with empty values, all signals belonging to the reactor's root scope.
// The values go in by position and several neighbours have the same type, so swapping two of them
// could still compile.
app::Ui ui_of(platform::reactive::Reactor& reactor, std::shared_ptr<const memory_ui::MemoryConnection> connection) {
  namespace native_session = ostrel_vovi::native_session;
  auto& scope = reactor.root();
  return app::Ui{
      scope.signal(std::move(connection)),
      scope.signal(memory_ui::MemoryUiState{}),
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
      scope.signal(std::vector<std::shared_ptr<native_session::NativeSession>>()),
      scope.signal(std::shared_ptr<native_session::NativeSession>()),
      nullptr,
      memory_ui::route(),
      &reactor,
      nullptr,
  };
}

// Events of one burst differ only in "revision", which carries the index `i`; the three ids name
// the chat and the attempt that the subscription has to refresh.
memory_domain::events::Payload changed(const memory_ui::ChatRef& chat, const std::string& attempt, std::size_t i) {
  memory_domain::events::Payload p;
  p.insert_or_assign("memory_id", platform::json::Value(chat.memory_id));
  p.insert_or_assign("conversation_id", platform::json::Value(chat.conversation_id));
  p.insert_or_assign("attempt_id", platform::json::Value(attempt));
  p.insert_or_assign("revision", platform::json::Value(static_cast<std::uint64_t>(i)));
  p.insert_or_assign("node", platform::json::Value("nd_burst"));
  p.insert_or_assign("phase", platform::json::Value("Running"));
  return p;
}

// Member order matters. The reactor is built from `main`, `ui_runtime` and `page`, so they come
// before it, and destruction in reverse order ends it while they still exist. In the same way
// `runtime` is released before `engine`, whose handle it was opened with.
struct Bench {
  std::unique_ptr<testing_support::model_server::ModelServer> server =
      testing_support::model_server::ModelServer::start();
  platform::async::TestMainThread main;
  platform::async::Runtime ui_runtime;
  platform::async::Runtime engine;
  Page page;
  platform::reactive::Reactor reactor{main, ui_runtime.handle(), page};
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  std::shared_ptr<const memory_ui::MemoryConnection> connection;
  std::optional<app::Ui> ui;
  std::shared_ptr<memory_service::event_log::EventLog> log;
  memory_ui::ChatRef chat;
  std::string attempt;

  explicit Bench(const fs::path& dir) {
    auto settings = ostrel_vovi::native_access::ServiceSettings::hosted();
    // Points the hosted service at the local scripted server, so the model calls of this account
    // go there.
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
    // The account record and its key are stored before the runtime is opened, because the provider
    // it gets is built from this profile.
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
    ui = ui_of(reactor, connection);
    // All queued replies carry the same text, so it does not matter which model call takes which
    // one. shows_answer compares with this exact sentence, so the two must change together.
    for (int i = 0; i < 40; ++i) {
      server->enqueue_chat(testing_support::model_server::answers::text_reply("Oslo is in Norway."));
    }
  }

  // Setting `done` does not wake a loop that waits in run_one. Whoever sets it must also post a
  // task to the interface thread afterwards, even an empty one.
  void pump_until(const std::atomic<bool>& done) {
    while (!done.load()) {
      if (!main.run_one(Token::none())) fail("the interface thread stopped");
    }
    main.run_pending();
  }
  // Pumps while `busy()` holds (setup only: it spins).
  template <class F>
  void pump_while(F&& busy) {
    // There is no time limit, so `busy()` must turn false at some point. It is evaluated on this
    // thread between runs of the posted tasks, so it may read interface state directly.
    while (busy()) {
      main.run_pending();
      std::this_thread::yield();
    }
    main.run_pending();
  }

  // The one answered chat, renamed so that no refresh asks for a title.
  void seed() {
    // Sends one question through the interface and waits for its answer, then keeps the chat, the
    // attempt and the event log that both measurements share. It must run once, before either of
    // them.
    const std::string memory_id = *runtime->default_id(Token::none());
    reactor.batch([&] { memory_ui::load(*ui, memory_id, std::nullopt); });
    pump_while([&] { return !ui->memory_state.peek().loaded(); });
    reactor.batch([&] {
      ui->set_draft("Where is Oslo?");
      ui->send();
    });
    // `pending` empties when the turn is over. The check below also catches a wait that ended too
    // early: there must be exactly one chat, and it must have an attempt.
    pump_while([&] { return !ui->memory_state.peek().pending.empty(); });
    const auto& s = ui->memory_state.peek();
    if (s.chats.size() != 1 || !s.chats[0]->attempt) fail("no answered chat: " + ui->notice.peek());
    chat = memory_ui::ref_of(*s.chats[0]);
    attempt = s.chats[0]->attempt->id();
    if (!runtime->rename_chat(chat, "Oslo", Token::none())) fail("rename failed");
    auto got = runtime->get(chat.memory_id, Token::none());
    if (!got) fail("memory: " + got.error());
    log = got->events();
  }

  // Runs on a thread of its own in both measurements. It only reads `chat` and `attempt`, which do
  // not change after seed.
  void emit_all() {
    for (std::size_t i = 0; i < kEvents; ++i) log->emit("attempt.changed", changed(chat, attempt, i));
  }

  // The workspace holds one entry more than the memory's single chat, so the seeded chat is at
  // index 1. Its last message must be the scripted answer.
  bool shows_answer() const {
    const auto& w = ui->workspace.peek();
    return w.chats.size() == 2 && !w.chats[1].messages.empty() &&
           w.chats[1].messages.back().text.str() == "Oslo is in Norway.";
  }

  // From the first emit until the subscription handled the last event.
  double subscribed() {
    // The counters are shared pointers because the hook holds on to them for as long as the
    // subscription keeps it, independently of this call's locals.
    auto counted = std::make_shared<std::atomic<std::size_t>>(0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<int>(0);
    // `ended` is moved into the hook below, which leaves the hook as its only owner. `alive`
    // therefore expires exactly when the last copy of the hook is destroyed.
    std::weak_ptr<int> alive = ended;
    memory_ui::subscription::Hooks hooks;
    hooks.handled = [this, counted, done, ended = std::move(ended)](const memory_ui::subscription::BatchReport& r) {
      // fetch_add returns the old count, so the batch is added once more to get the new one.
      // Skipped and lost events count too, or the total might never reach kEvents: 9,900 so far
      // plus 90 events and 10 lost makes 10,000.
      const std::size_t total = counted->fetch_add(r.events + r.skipped + r.lost) + r.events + r.skipped + r.lost;
      // exchange lets only the first batch past the limit post, and that empty task wakes
      // pump_until.
      if (total >= kEvents && !done->exchange(true)) main.post([] {});
    };
    const auto before = ui->memory_state.peek().debug;
    Token token;
    reactor.batch([&] { token = memory_ui::subscription::start(*ui, chat.memory_id, std::move(hooks)); });
    // A changed `debug` shows that the subscription has done its first load. Emitting starts only
    // after that, so the load is outside the measured time.
    pump_while([&] { return ui->memory_state.peek().debug == before; });  // the first resync

    const auto start = Clock::now();
    // The burst comes from another thread because this one has to run the interface loop.
    std::thread emitter([this] { emit_all(); });
    pump_until(*done);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    emitter.join();
    if (!shows_answer()) fail("the chat does not show the answer");
    token.cancel();
    // cancel only asks the subscription to stop. Waiting until the hook is gone keeps it from
    // reacting to the events of the next bare round, and from using `this` later.
    pump_while([&] { return !alive.expired(); });
    return seconds;
  }

  // The same emits drained from a bare receiver, then the refreshes alone.
  double bare() {
    // Subscribed before the emitter starts, so the burst cannot begin ahead of the receiver.
    auto receiver = log->subscribe_live();
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread emitter([this] { emit_all(); });
    std::size_t drained = 0;
    while (drained < kEvents) {
      auto got = receiver.recv(Token::none());
      if (got) {
        ++drained;
      } else if (got.error().kind == platform::async::broadcast::RecvError::Kind::kLagged) {
        // A receiver that falls behind is told how many events it missed. Counting them lets the
        // loop end: 6,000 received and 4,000 missed make 10,000.
        drained += got.error().missed;
      } else {
        fail("receiver closed");
      }
    }
    // The refreshes run one after another in a single task, only after the drain is complete.
    // `done` is a local captured by reference, which works because pump_until does not return
    // before the task has set it.
    reactor.root().spawn("refreshes", [this, &done](platform::reactive::TaskLink& link) {
      for (int i = 0; i < kRefreshes; ++i) {
        auto refreshed = memory_ui::execution::refresh(link, *ui, connection, chat, attempt);
        if (!refreshed) fail("refresh failed: " + refreshed.error());
      }
      // The flag is set before the post; the other way round, the loop could wake, find it still
      // false and go back to waiting.
      done.store(true);
      link.post([] {});
    });
    pump_until(done);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    emitter.join();
    if (!shows_answer()) fail("the chat does not show the answer");
    return seconds;
  }
};

}  // namespace

int main() {
  char pattern[] = "/tmp/ov-live-burst-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` must be a writable array, and `made` points
  // into it.
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  {
    // The inner block destroys the bench, and with it the runtime that uses this folder, before
    // the folder is removed.
    Bench bench(made);
    bench.seed();
    // Starts far above any real time, so the first round always replaces it. Each side keeps its
    // own minimum, which may come from different rounds.
    bench_support::Pair best{1e30, 1e30};
    for (int i = 0; i < kRounds; ++i) {
      best.ours = std::min(best.ours, bench.subscribed());
      best.baseline = std::min(best.baseline, bench.bare());
    }
    bench_support::target("live_burst_10k", best, 1.2, "ms", 1e3);
  }
  fs::remove_all(made);
  return 0;
}
