// Model, effort and account changes of the memory connection, the media
// tools' account credentials and the native tool host with SourceBooks, over
// a file-vault profile and a real memory runtime in a temporary folder. The
// interface runs headless: posted work runs when the test pumps.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_vovi_native_memory_tools/memory_host.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "access_fixture.hpp"
#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/account_media.hpp"
#include "ostrel_vovi/memory_live/apply.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_live/sourcebooks.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/native_access_ui.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi {
namespace {

using memory_domain::config::MemoryConfig;
using memory_domain::config::ModelAccess;
using memory_ui::MemoryConnection;
using native_access::Connection;
using platform::reactive::TaskLink;
using Token = platform::async::CancellationToken;

// The account and settings cases open a connection from the profile, change the profile or a
// setting, let the reactor run and then look at what the interface holds. A published connection
// is a shared const object, so a new pointer means a change was published and the same pointer
// means none was. The profile alone does not drive the interface: a saved or removed account shows
// up when a connection is built or when a change is applied. The later table cases call the
// credentials and tool-host functions directly, with a fresh fixture per row.
constexpr std::string_view kUnbound = "ostrel:unconnected";


// The memory route, counting its extra sync passes instead of running them.
class CountingRoute final : public app::MemoryRoute {
 public:
  // The counter stays with the caller and is merely pointed at, so it has to live for as long as
  // sync passes can reach this route.
  explicit CountingRoute(int& passes) : passes_(&passes) {}
  // Chat calls go on to the real route unchanged, so loading and selecting a memory behave as they
  // do in the application.
  bool ready(const app::Ui& ui) const override { return inner_->ready(ui); }
  void send(const app::Ui& ui) override { inner_->send(ui); }
  void stop(const app::Ui& ui) override { inner_->stop(ui); }
  void new_chat(const app::Ui& ui) override { inner_->new_chat(ui); }
  void open(const app::Ui& ui, std::uint64_t id) override { inner_->open(ui, id); }
  void set_draft(const app::Ui& ui, std::string text) override { inner_->set_draft(ui, std::move(text)); }
  void delete_chat(const app::Ui& ui, std::uint64_t id) override { inner_->delete_chat(ui, id); }
  void rename_chat(const app::Ui& ui, std::uint64_t id, std::string text) override {
    inner_->rename_chat(ui, id, std::move(text));
  }
  void archive_chat(const app::Ui& ui, std::uint64_t id, bool archived) override {
    inner_->archive_chat(ui, id, archived);
  }
  void pin_chat(const app::Ui& ui, std::uint64_t id, bool pinned) override { inner_->pin_chat(ui, id, pinned); }
  void folder(const app::Ui& ui, std::uint64_t id, std::string path) override {
    inner_->folder(ui, id, std::move(path));
  }
  // Neither runs nor counts. A count of one therefore means exactly one sync_once call, and a
  // start_sync call leaves the count at zero.
  void start_sync(const app::Ui&) override {}
  void sync_once(const app::Ui&) override { ++*passes_; }
  platform::reactive::VNode bridge() const override { return inner_->bridge(); }

 private:
  int* passes_;
  std::shared_ptr<app::MemoryRoute> inner_ = memory_ui::route();
};

// Joins a profile on disk with a headless interface. The order of calls decides the starting
// state: sign_in before open gives a connection with an execution, while open without it gives an
// unconnected one. The interface is empty until open has run, and the helpers that read the
// connection depend on it.
struct AccountFixture : access_testing::AccessFixture, memory_testing::HeadlessUi {
  // Stays null when the runtime fails to open, which is why the tests assert it before anything
  // else.
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> memory;
  std::optional<app::Ui> ui;
  int sync_passes = 0;

  AccountFixture() {
    // The runtime lives in the same folder as the profile, and open later hands that folder to the
    // SourceBooks as well.
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(profile),
                                                           runtime.handle(), std::nullopt, Token::none());
    // A constructor cannot use the fatal assertions, so a failure is recorded here and the null
    // memory stops the test later.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) memory = *opened;
  }

  // Saves the account connection with its key, as a sign-in does.
  Connection sign_in(std::vector<std::string> models = {"base-7b", "Tiny-Chat"}) const {
    // The id is fixed so that tests can compare it with the account reference in the execution's
    // binding.
    Connection account = saved("connection_prj_account", "ostrel", hosted(), std::move(models));
    // This writes to the profile and leaves an open interface alone. A test that signs in after
    // open must call apply to see the effect.
    put(account);
    put_key(account, "ov_key");
    return account;
  }

  // The connection the profile opener makes, in a fresh interface context.
  void open() {
    // The profile is read at this point, so whether an account was saved before this call decides
    // whether the connection can execute.
    auto built = memory_live::build_connection(profile, memory, Token::none());
    ASSERT_TRUE(built) << built.error();
    // The connection is moved on, so built must not be read after this line.
    auto tooled = memory_live::with_sourcebooks(std::move(*built), profile, dir.path(), runtime.handle(), clock,
                                                 {.embedder = "hash"});
    ASSERT_TRUE(tooled) << tooled.error();
    // The counting route goes in here, so sync passes asked for through this interface end up in
    // sync_passes.
    ui = ui_testing::fresh_ui(reactor.root(), std::make_shared<const MemoryConnection>(std::move(*tooled)), profile,
                              std::make_shared<CountingRoute>(sync_passes));
  }

  // Runs `body` as a task of the root scope and pumps until it has ended.
  void run(std::function<void(const TaskLink&)> body) {
    // The task gets a copy of this event while the loop below polls the local one, so both have to
    // share one state.
    testing_support::Event done;
    // The task owns the body, but the body may refer to locals of the test. They stay alive
    // because this method waits for the task to end.
    reactor.root().spawn("test step", [body = std::move(body), done](TaskLink& link) mutable {
      body(link);
      done.set();
    });
    ASSERT_TRUE(pump_until([&] { return done.is_set(); }));
    // The event can be set while work the body posted is still queued. This drains it, so the
    // caller reads the settled state.
    main.run_pending();
  }
  // Loads the default memory into the interface.
  void load() {
    act([&] { memory_ui::load(*ui, *memory->default_id(Token::none()), std::nullopt); });
    // Loading ends after the call returns. Tests that dereference the catalogue need this wait, as
    // it may not be there yet.
    ASSERT_TRUE(pump_until([&] { return ui->memory_state.peek().loaded(); }));
  }

  // The caller shares ownership, which keeps an old connection alive after a swap. Its address
  // cannot be reused, so comparing pointers before and after is reliable.
  std::shared_ptr<const MemoryConnection> connection() const { return ui->memory.peek(); }
  // Gives the fallback text both when there is no tool configuration and when the configuration
  // has no SourceBooks.
  std::string bound_to() const {
    const auto& tools = connection()->tool_config;
    return tools && tools->has_sourcebooks() ? tools->sourcebooks()->provider_name() : std::string("no sourcebooks");
  }
  // Asks the runtime for the catalogue on each call, so it shows what the memory stores and not
  // the copy the interface holds. An unknown id records a failure and gives a default
  // configuration.
  MemoryConfig stored(const std::string& id) const {
    auto catalogue = memory->catalogue(Token::none());
    EXPECT_TRUE(catalogue) << (catalogue ? "" : catalogue.error());
    if (catalogue) {
      for (const auto& m : catalogue->memories) {
        if (m.id == id) return m.config;
      }
    }
    ADD_FAILURE() << "no memory " << id;
    return {};
  }
  std::string default_id() const { return *memory->default_id(Token::none()); }
};

// The account offers two models and the responder starts on Tiny-Chat, so choosing base-7b is a
// real change. It reaches the connection in view but not the stored memory.
TEST(MemoryModelChange, OnlyTheResponderTakesAModelTheAccountOffers) {
  AccountFixture f;
  ASSERT_TRUE(f.memory);
  f.sign_in();
  f.open();
  f.load();
  const auto before = f.connection();
  ASSERT_EQ(before->config.responder.model, "Tiny-Chat");
  ASSERT_EQ(f.bound_to(), "ostrel:Tiny-Chat");

  f.act([&] { memory_live::set_model(*f.ui, "base-7b"); });
  // set_model leaves the work to a task, so the new pointer is the sign that it has finished.
  ASSERT_TRUE(f.pump_until([&] { return f.connection() != before; }));
  const auto after = f.connection();
  // The expected value is the old configuration with one field replaced. Comparing the whole then
  // also proves that the other stages and settings did not move.
  MemoryConfig want = before->config;
  want.responder.model = "base-7b";
  EXPECT_EQ(after->config, want);
  ASSERT_TRUE(after->execution);
  EXPECT_EQ(after->execution->authority.model, "base-7b");
  EXPECT_EQ(after->execution->binding.account_ref, "connection_prj_account");
  // The same host pointer shows that a model change reuses the tool host instead of building
  // another.
  EXPECT_EQ(after->tool_host, before->tool_host);
  // The memories keep what they store, and the SourceBooks their binding.
  EXPECT_EQ(f.stored(f.default_id()).responder.model, "Tiny-Chat");
  EXPECT_EQ(f.bound_to(), "ostrel:Tiny-Chat");
  EXPECT_EQ(f.ui->notice.peek(), "");
}

TEST(MemoryModelChange, RefusalsAreSilent) {
  const struct {
    std::string_view name;
    std::string model;
    // Runs once the connection is built, so the interface still holds the account as it was while
    // the profile has already moved on.
    std::function<void(AccountFixture&)> after_open;
  } cases[] = {
      {"an id the account does not offer", "gpt-x", [](AccountFixture&) {}},
      {"no account connection any more", "base-7b",
       [](AccountFixture& f) { ASSERT_TRUE(f.profile->sign_out(Token::none())); }},
      {"an OpenAI-compatible endpoint offering the id", "base-7b",
       [](AccountFixture& f) {
         // The account goes first, leaving the other endpoint as the only saved connection. It
         // offers the very id asked for, so the refusal must come from the kind of connection and
         // not from the model list.
         ASSERT_TRUE(f.profile->sign_out(Token::none()));
         auto other = f.saved("connection_prj_other", "scaleway", f.scaleway_v1(), {"base-7b"});
         f.put(other);
         f.put_key(other, "sk-other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    AccountFixture f;
    ASSERT_TRUE(f.memory);
    f.sign_in();
    f.open();
    c.after_open(f);
    const auto before = f.connection();
    // A refusal gives no new pointer to wait for. Running change_model as a task gives a definite
    // end, after which an unchanged pointer means something.
    f.run([&](const TaskLink& link) { memory_live::change_model(link, *f.ui, f.profile, c.model); });
    EXPECT_EQ(f.connection(), before);
    EXPECT_EQ(f.ui->notice.peek(), "");
  }
}

TEST(MemoryEffortChange, EveryStageOfTheSelectedMemoryTakesTheEffort) {
  AccountFixture f;
  ASSERT_TRUE(f.memory);
  f.sign_in();
  // The second memory is made before open, so the catalogue loaded below already lists both.
  auto other = f.memory->create_memory("Other", Token::none());
  ASSERT_TRUE(other) << other.error();
  f.open();
  f.load();
  const std::string selected = f.ui->memory_state.peek().catalogue->selected_memory;
  // The test does not assume which memory is selected. If it is the new one, the default serves as
  // the untouched memory, otherwise the new one does.
  const std::string unselected = selected == *other ? f.default_id() : *other;
  ASSERT_NE(selected, unselected);
  // Taken before the change, so the later comparison can show that the other memory was left
  // alone.
  const MemoryConfig other_before = f.stored(unselected);
  const auto before = f.connection();

  f.act([&] { memory_live::set_effort(*f.ui, "high"); });
  ASSERT_TRUE(f.pump_until([&] { return f.connection() != before; }));
  EXPECT_EQ(f.connection()->effort(), "high");
  // Read straight after the swap, so the new effort has to be stored by the time the connection is
  // published.
  const MemoryConfig stored = f.stored(selected);
  for (const auto* stage : {&stored.observer, &stored.reflector, &stored.promoter, &stored.responder,
                            &stored.summariser}) {
    EXPECT_EQ(stage->effort, "high");
  }
  // Unlike a model change, an effort change is stored, so the memory and the connection in view
  // must agree.
  EXPECT_EQ(stored, f.connection()->config);
  EXPECT_EQ(f.stored(unselected), other_before);
  EXPECT_EQ(f.bound_to(), "ostrel:Tiny-Chat");
}

TEST(MemoryAccountChange, SignOutDropsTheExecutionOnceAndKeepsTheConfiguration) {
  AccountFixture f;
  ASSERT_TRUE(f.memory);
  f.sign_in();
  f.open();
  const auto signed_in = f.connection();
  ASSERT_TRUE(signed_in->execution);
  // Starts on another page, so that ending on the chats page can be credited to the sign-out.
  f.act([&] { f.ui->page.set(app::Page::kSettings); });

  f.run([&](const TaskLink& link) { ASSERT_TRUE(native_access_ui::sign_out(*f.ui, f.profile, link)); });
  const auto signed_out = f.connection();
  ASSERT_NE(signed_out, signed_in);
  EXPECT_FALSE(signed_out->execution);
  EXPECT_EQ(signed_out->config, signed_in->config) << "the signed-out account's stage models stay";
  // The native host is kept by pointer; signing out takes away the execution and not the tools.
  EXPECT_EQ(signed_out->native_host, signed_in->native_host);
  EXPECT_EQ(f.ui->page.peek(), app::Page::kChats);
  // The list must be present before the next line looks into it. An empty list is the result of a
  // sign-out, not a missing one.
  ASSERT_TRUE(f.ui->connections.peek());
  EXPECT_TRUE(f.ui->connections.peek()->empty());

  // Applies the same signed-out profile a second time. With no execution left to drop, the pointer
  // must stay as it is.
  f.run([&](const TaskLink& link) { memory_live::apply(link, *f.ui, f.profile); });
  EXPECT_EQ(f.connection(), signed_out) << "nothing to remove: nothing written";
  EXPECT_EQ(f.sync_passes, 0);
  EXPECT_EQ(f.ui->notice.peek(), "");
}

TEST(MemoryAccountChange, SignInConfiguresExecutesBindsReloadsAndSyncsOnce) {
  AccountFixture f;
  ASSERT_TRUE(f.memory);
  // Opening before the sign-in gives the unconnected starting point that the next assertions pin
  // down.
  f.open();
  f.load();
  ASSERT_FALSE(f.connection()->execution);
  ASSERT_EQ(f.bound_to(), kUnbound);
  const std::string id = f.default_id();
  ASSERT_EQ(f.stored(id).model_access, ModelAccess::kUnconfigured);

  const Connection account = f.sign_in({"base-7b", "Tiny-Chat"});
  f.run([&](const TaskLink& link) { memory_live::apply(link, *f.ui, f.profile); });
  // The expected configuration comes from the policy function itself, so the test follows the
  // policy and checks that the connection and the stored memory both receive it.
  const MemoryConfig policy = *memory_live::stage_policy(account);
  EXPECT_EQ(f.connection()->config, policy);
  ASSERT_TRUE(f.connection()->execution);
  // Tiny-Chat is chosen although base-7b comes first in the list, so the position in the list does
  // not decide.
  EXPECT_EQ(f.connection()->execution->authority.model, "Tiny-Chat");
  EXPECT_EQ(f.stored(id), policy);
  EXPECT_EQ(f.bound_to(), "ostrel:Tiny-Chat");
  EXPECT_EQ(f.sync_passes, 1);
  EXPECT_TRUE(native_access_ui::hosted_execution(*f.ui));
  // The views reload and show the memory configured.
  EXPECT_TRUE(f.pump_until([&] {
    const auto& catalogue = f.ui->memory_state.peek().catalogue;
    // The catalogue can be absent or empty while it reloads, so both are checked before its first
    // entry is read. This fixture adds no second memory, so the first entry is enough.
    return catalogue && !catalogue->memories.empty() && catalogue->memories.front().config == policy;
  }));
  EXPECT_EQ(f.ui->notice.peek(), "");
}

TEST(AccountMedia, CredentialsComeOnlyFromTheSignedInAccount) {
  const std::string sign_in_text = "Sign in to ostrel.ai to generate images and video";
  const struct {
    std::string_view name;
    std::function<void(access_testing::AccessFixture&)> arrange;
    std::string error;  // empty: the account's endpoint and key
  } cases[] = {
      {"nothing saved", [](access_testing::AccessFixture&) {}, sign_in_text},
      {"an OpenAI-compatible endpoint with its key",
       [](access_testing::AccessFixture& f) {
         auto other = f.saved("connection_prj_other", "scaleway", f.scaleway_v1(), {"m"});
         f.put(other);
         f.put_key(other, "sk-other");
       },
       sign_in_text},
      {"the account without its key",
       [](access_testing::AccessFixture& f) {
         // Saves the connection but no key, which gives an error of its own and not the request to
         // sign in.
         f.put(f.saved("connection_prj_account", "ostrel", f.hosted(), {"m"}));
       },
       "This connection needs its saved key"},
      {"an unreadable active connection",
       [](access_testing::AccessFixture& f) { f.write_doc("active_connection", "{not json"); },
       "Active connection is unavailable"},
      {"the account with its key",
       [](access_testing::AccessFixture& f) {
         auto account = f.saved("connection_prj_account", "ostrel", f.hosted(), {"m"});
         f.put(account);
         f.put_key(account, "ov_key");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    access_testing::AccessFixture f;
    c.arrange(f);
    // Built after the row has arranged the profile, so the credentials are asked for in exactly
    // that state.
    const memory_live::AccountMedia media(f.profile);
    auto got = media.credentials(Token::none());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // A refused row has no credentials, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->endpoint, f.hosted());
    EXPECT_EQ(got->key, "ov_key");
  }
}

TEST(WithSourcebooks, TheHostIsAttachedAndTheSourcebooksBoundWhenTheyOpen) {
  const struct {
    std::string_view name;
    bool signed_in;
    std::function<std::filesystem::path(AccountFixture&)> folder;
    std::string error;      // non-empty: refused with it
    std::string bound_to;   // the SourceBooks provider's name, or "no sourcebooks"
  } cases[] = {
      {"signed out", false, [](AccountFixture& f) { return f.dir.path(); }, "", std::string(kUnbound)},
      {"signed in", true, [](AccountFixture& f) { return f.dir.path(); }, "", "ostrel:Tiny-Chat"},
      {"SourceBooks that cannot open", true,
       [](AccountFixture& f) {
         // A plain file takes the place where the SourceBooks folder would go, so they cannot
         // open. The call must still succeed and attach the host without them.
         f.dir.write_file("sourcebooks", "not a folder");
         return f.dir.path();
       },
       "", "no sourcebooks"},
      {"a relative folder", false, [](AccountFixture&) { return std::filesystem::path("profile"); },
       "Choose an absolute Vovi profile", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    AccountFixture f;
    ASSERT_TRUE(f.memory);
    if (c.signed_in) f.sign_in();
    auto built = memory_live::build_connection(f.profile, f.memory, Token::none());
    ASSERT_TRUE(built) << built.error();
    // Copied before the move below, because the checks need the connection as it was without
    // tools.
    const MemoryConnection plain = *built;
    auto tooled = memory_live::with_sourcebooks(std::move(*built), f.profile, c.folder(f), f.runtime.handle(),
                                                f.clock, {.embedder = "hash"});
    if (!c.error.empty()) {
      ASSERT_FALSE(tooled);
      EXPECT_EQ(tooled.error(), c.error);
      continue;
    }
    ASSERT_TRUE(tooled) << tooled.error();
    EXPECT_EQ(tooled->config, plain.config);
    // Attaching tools must neither add nor remove an execution: signed out it stays absent, signed
    // in it stays present.
    EXPECT_EQ(tooled->execution.has_value(), plain.execution.has_value());
    ASSERT_TRUE(tooled->native_host && tooled->tool_host && tooled->tool_config);
    // The connection and its host share one configuration object, so a change of binding through
    // one is seen through the other.
    EXPECT_EQ(tooled->tool_config, tooled->native_host->config());
    // Media tools are present in each accepted row, even signed out or without SourceBooks. Being
    // signed in matters when credentials are asked for.
    EXPECT_TRUE(tooled->tool_config->has_media());
    const auto& tools = tooled->tool_config;
    EXPECT_EQ(tools->has_sourcebooks() ? tools->sourcebooks()->provider_name() : std::string("no sourcebooks"),
              c.bound_to);
    // Binding again is harmless, with or without SourceBooks.
    memory_live::bind_sourcebooks(*tooled);
  }
}

}  // namespace
}  // namespace ostrel_vovi
