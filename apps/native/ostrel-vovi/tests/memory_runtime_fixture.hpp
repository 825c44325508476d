#pragma once
// A real memory runtime for the controllers' and views' tests: the headless
// interface (a test main thread, the interface runtime on a ManualClock, a
// recording page connected to a reactor) over a file-vault profile in a
// temporary folder and a memory runtime on the engine's own, real-clock
// runtime. Posted work runs when the test pumps, so a user action fits
// between two steps of a task.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_live/sourcebooks.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi::memory_testing {

// The headless interface, its page loaded.
struct HeadlessUi {
  platform::async::TestMainThread main;
  platform::async::ManualClock clock;
  platform::async::Runtime ui_runtime{[this] {
    platform::async::RuntimeOptions o;
    o.clock = &clock;
    return o;
  }()};
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, ui_runtime.handle(), page};

  HeadlessUi() {
    page.connect(reactor);
    page.load();
    main.run_pending();
  }

  // Runs `fn` as a handler would, then what it posted.
  template <class F>
  void act(F&& fn) {
    reactor.batch(std::forward<F>(fn));
    main.run_pending();
  }
  bool pump_until(const std::function<bool()>& done) {
    return testing_support::wait_until([&] {
      main.run_pending();
      return done();
    });
  }
};

// What the profile's hosted endpoint points at.
enum class Backend {
  kModelServer,     // the scripted model server's "/v1"
  kAccountService,  // a mock account service (`access_testing::settings_for`)
  // The mock account service, whose models and chat answers come from the
  // scripted model server (the hosted endpoint serves chat and sync alike).
  kModelServerSyncingAtService,
  kNone,            // the default hosted settings, nothing listening
};

struct MemoryRuntimeOptions {
  Backend backend = Backend::kModelServer;
  // Saves the "ostrel" account connection offering "vovi-chat", with its key.
  bool save_account = true;
  // Builds the profile's memory connection and a fresh interface context on
  // it with the memory route; otherwise `connection` and `ui` stay empty.
  bool connect = true;
  // Opens the profile's memory runtime at once; otherwise only the profile
  // (another process may hold the runtime) until `open_memory`.
  bool open = true;
  // The settings' web search origin, when not the product's.
  std::string search_origin;
  // Gives the connection the application's own tools, as the profile opener
  // does (SourceBooks embed with word hashing here).
  bool native_tools = false;
};

// Declared first, removed last: the profile's folder, the servers its
// endpoints name and the engine's runtime outlive the interface, so the
// engine's background work has stopped before they go.
// Makes the account service's models and chat routes ask `models` and hand
// back its answers whole.
inline void answer_models_from(testing_support::account_service::AccountService& service,
                               const testing_support::model_server::ModelServer& models) {
  auto client = std::make_shared<ostrel_http::Client>(ostrel_http::Client::create({}).value());
  auto forward = [client, base = models.base_url()](const testing_support::Request& request) {
    auto outgoing = request.method == "POST" ? ostrel_http::Request::post(base + request.target)
                                             : ostrel_http::Request::get(base + request.target);
    for (const char* name : {"authorization", "content-type", "accept"}) {
      if (auto value = request.header(name)) outgoing.header(name, *value);
    }
    if (request.method == "POST") outgoing.body(request.body);
    const auto token = platform::async::CancellationToken::none();
    auto answered = client->execute(std::move(outgoing), token);
    if (!answered) return testing_support::Response(testing_support::Reply::text(answered.error().message(), 502));
    testing_support::Reply reply;
    reply.status = answered->status();
    if (auto type = answered->headers().get("content-type")) reply.headers.emplace("Content-Type", std::string(*type));
    reply.body = answered->body().read_all(token).value_or(std::string());
    return testing_support::Response(std::move(reply));
  };
  service.server().route("POST", "/v1/chat/completions", forward);
  service.server().route("GET", "/v1/models", forward);
}

struct Backing {
  testing_support::TempDir dir;
  std::unique_ptr<testing_support::model_server::ModelServer> server;
  std::unique_ptr<testing_support::account_service::AccountService> service;
  // The memory engine's and the profile's own work, on a real clock.
  platform::async::Runtime engine;

  explicit Backing(Backend backend, std::string_view dir_prefix = "ov-test-")
      : dir(dir_prefix),
        server(backend == Backend::kModelServer || backend == Backend::kModelServerSyncingAtService
                   ? testing_support::model_server::ModelServer::start()
                   : nullptr),
        service(backend == Backend::kAccountService || backend == Backend::kModelServerSyncingAtService
                    ? std::make_unique<testing_support::account_service::AccountService>()
                    : nullptr) {
    if (server && service) answer_models_from(*service, *server);
  }
};

struct MemoryRuntimeFixture : Backing, HeadlessUi {
  static constexpr std::string_view kAccountKey = "ov_test_key";

  std::shared_ptr<native_access::AccessProfile> profile;
  native_access::Connection account;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  std::shared_ptr<const memory_ui::MemoryConnection> connection;
  std::optional<app::Ui> ui;
  bool native_tools = false;

  explicit MemoryRuntimeFixture(MemoryRuntimeOptions options = {}) : Backing(options.backend) {
    auto settings = native_access::ServiceSettings::hosted();
    if (service) settings = access_testing::settings_for(*service);
    if (server && !service) settings.hosted_endpoint = server->base_url() + "/v1";
    if (!options.search_origin.empty()) settings.search_origin = options.search_origin;
    native_tools = options.native_tools;
    auto opened = native_access::AccessProfile::open_with_file_vault(dir.path(), engine.handle(), settings);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    profile = *opened;
    if (options.save_account) {
      account.id = "connection_prj_account";
      account.kind = "ostrel";
      account.endpoint = settings.hosted_endpoint;
      models_api::openai_compat::OpenAIModel model;
      model.id = "vovi-chat";
      model.object = "model";
      model.owned_by = "o";
      account.models.push_back(model);
      EXPECT_TRUE(profile->documents()
                      .write_private_json({"connections", account.id}, account, native_access::kConnectionBytes)
                      .get());
      set_key(kAccountKey);
    }
    if (options.open) open_memory(options.connect);
  }

  // Opens the profile's memory runtime and, with `connect`, its connection
  // and the interface context over it.
  void open_memory(bool connect = true) {
    const auto none = platform::async::CancellationToken::none();
    auto memory = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(profile),
                                                           engine.handle(), std::nullopt, none);
    ASSERT_TRUE(memory) << memory.error();
    runtime = *memory;
    if (connect) {
      auto built = memory_live::build_connection(profile, runtime, none);
      ASSERT_TRUE(built) << built.error();
      if (native_tools) {
        memory_live::SourcebookSetup books;
        books.embedder = "hash";
        built = memory_live::with_sourcebooks(std::move(*built), profile, dir.path(), engine.handle(),
                                              platform::async::Clock::real(), books);
        ASSERT_TRUE(built) << built.error();
      }
      connection = std::make_shared<const memory_ui::MemoryConnection>(std::move(*built));
      ui = ui_testing::fresh_ui(reactor.root(), connection, nullptr, memory_ui::route());
    }
  }

  // Replaces the saved account's key record.
  void set_key(std::string_view key) {
    EXPECT_TRUE(profile->credentials()
                    .set(native_access::credential_ref(account), brenvik_auth::storage::ApiKey{std::string(key)})
                    .get());
  }
};

}  // namespace ostrel_vovi::memory_testing
