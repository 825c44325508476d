// The application's sync pass beside the bare sync library, same run:
// `sync_once` (the interface's cells, the account connection, the key, the
// device identity, the transport, the pass and its report) over 20 memories
// already in sync with the mock account service, against `sync_all` over the
// same memory runtime and a transport of the same service and key.
//
// A pass is 41 HTTP requests, each a few hand-overs between threads, and its
// wall time swings with the machine's load by more than the goal's 5%: the
// best of each side compares one lucky round with another (the bare pass
// timed against itself came out between 0.81 and 1.09 as the best of 30 to
// 150 rounds). The figure is the median of the rounds' paired ratios, the two
// sides taking turns going first (bench_support::compare_paired), and the
// bare pass timed against itself the same way is printed beside it.
#include <bench_support/compare.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <brenvik_auth/storage.hpp>
#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <ostrel_vovi/memory_live/connection.hpp>
#include <ostrel_vovi/memory_live/sync.hpp>
#include <ostrel_vovi/memory_sync/device_identity.hpp>
#include <ostrel_vovi/memory_ui/connection.hpp>
#include <ostrel_vovi/native_access/access_profile.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/temp_dir.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <vovi_memory_runtime/sync_runtime.hpp>

#include "ui_fixture.hpp"

namespace {

using Token = platform::async::CancellationToken;
using testing_support::account_service::AccountService;
namespace native_access = ostrel_vovi::native_access;

constexpr const char* kKey = "ov_bench_key";
constexpr int kMemories = 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_ui_sync_bench: %s\n", why.c_str());
  std::exit(1);
}

struct DiscardingPage final : platform::reactive::PageChannel {
  void send(std::string) override {}
};

void bench_sync_pass() {
  testing_support::TempDir dir;
  AccountService service;
  platform::async::TestMainThread main;
  platform::async::Runtime ui_runtime;
  platform::async::Runtime engine;
  DiscardingPage page;
  platform::reactive::Reactor reactor{main, ui_runtime.handle(), page};

  auto settings = native_access::ServiceSettings::hosted();
  settings.hosted_endpoint = service.api_base();
  auto opened = native_access::AccessProfile::open_with_file_vault(dir.path(), engine.handle(), settings);
  if (!opened) die(opened.error());
  const std::shared_ptr<native_access::AccessProfile> profile = *opened;
  native_access::Connection account;
  account.id = "connection_prj_bench";
  account.kind = "ostrel";
  account.endpoint = service.api_base();
  models_api::openai_compat::OpenAIModel model;
  model.id = "vovi-chat";
  model.object = "model";
  model.owned_by = "o";
  account.models.push_back(model);
  if (!profile->documents().write_private_json({"connections", account.id}, account, native_access::kConnectionBytes).get()) {
    die("connection document");
  }
  if (!profile->credentials().set(native_access::credential_ref(account), brenvik_auth::storage::ApiKey{kKey}).get()) {
    die("key record");
  }
  auto memory = vovi_memory_runtime::MemoryRuntime::open(dir.path(), ostrel_vovi::memory_live::build_provider(profile),
                                                         engine.handle(), std::nullopt, Token::none());
  if (!memory) die(memory.error());
  const std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime = *memory;
  for (int m = 0; m < kMemories; ++m) {
    std::string id = m == 0 ? *runtime->default_id(Token::none())
                            : *runtime->create_memory("Memory " + std::to_string(m), Token::none());
    if (!runtime->create_chat(id, Token::none())) die("chat");
  }
  auto identity = ostrel_vovi::memory_sync::device_identity(profile, Token::none());
  if (!identity) die(identity.error());

  auto connection = std::make_shared<ostrel_vovi::memory_ui::MemoryConnection>();
  connection->runtime = runtime;
  const ostrel_vovi::app::Ui ui = ostrel_vovi::ui_testing::fresh_ui(reactor.root(), connection, profile);
  ostrel_vovi::memory_live::SyncState state;

  const std::string root = service.api_base();
  auto bare_pass = [&] {
    vovi_memory_runtime::SyncAdapter adapter(runtime);
    auto transport = memory_sync::http_transport::HttpSyncTransport::create(root, kKey);
    if (!transport) die(transport.error());
    auto pass = memory_sync::sync_all(adapter, **transport, *identity, Token::none());
    if (!pass) die(pass.error());
    return *pass;
  };
  bare_pass();  // pushes everything once
  if (const auto quiet = bare_pass(); quiet.pushed != 0 || quiet.pulled != 0) die("the memories are not in sync");

  auto app_pass = [&] {
    std::atomic<bool> done{false};
    reactor.root().spawn("bench pass", [&](platform::reactive::TaskLink& link) {
      ostrel_vovi::memory_live::sync_once(link, ui, state);
      link.post([&done] { done.store(true); });
    });
    while (!done.load()) {
      if (!main.run_one(Token::none())) die("interface thread");
    }
  };
  app_pass();
  if (!state.last_error().empty()) die(state.last_error());

  constexpr int kRounds = 101;
  const auto itself = bench_support::compare_paired(kRounds, [&] { (void)bare_pass(); }, [&] { (void)bare_pass(); });
  const auto pair = bench_support::compare_paired(kRounds, app_pass, [&] { (void)bare_pass(); });
  std::printf("sync_pass_overhead: %d memories in sync; bare pass against itself: ratio=%.2f\n", kMemories,
              itself.ratio);
  bench_support::target_paired("sync_pass_overhead", pair, 1.05, "ms", 1000.0);
}

}  // namespace

int main() {
  bench_sync_pass();
  return 0;
}
