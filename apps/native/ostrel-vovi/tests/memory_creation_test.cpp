// Creating a memory from the new-memory form and making a memory the
// default, over a real memory runtime in a temporary profile and the
// headless interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <memory_domain/config.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/creation.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi {
namespace {

using Token = platform::async::CancellationToken;
using vovi_memory_runtime::commands::MemoryCatalogue;

// The hosted stage configuration: the runtime accepts it.
memory_domain::config::MemoryConfig hosted_config() {
  auto config = memory_domain::config::MemoryConfig::entity_wiki();
  // The provider the runtime is opened with. The failed setup test changes just this value to make
  // `configure` refuse.
  config.llm = "ostrel";
  config.responder.model = "vovi-chat";
  return config;
}

// Joins a real memory runtime to the interface's state on a test main thread. Runtime work
// finishes elsewhere and its results reach the state only when the main thread's queue is run, so
// tests change state through `act` and wait with `pump_until`. The form starts open, busy and
// filled in, which makes each flag that gets cleared, or left alone, visible.
struct CreationFixture {
  // Declared first and therefore destroyed last, after the runtimes that work in this folder.
  testing_support::TempDir dir;
  platform::async::TestMainThread main;
  platform::async::Runtime ui_runtime;
  platform::async::Runtime engine;
  testing_support::MirrorDom page{main};
  // Built from the main thread, the interface runtime and the page, so those must be declared
  // above it.
  platform::reactive::Reactor reactor{main, ui_runtime.handle(), page};
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  // Empty until the constructor's end, because the interface needs the loaded page and the opened
  // memory runtime.
  std::optional<app::Ui> ui;
  memory_ui::CreationForm form{reactor.root().signal(true), reactor.root().signal(true), reactor.root().signal(true),
                               reactor.root().signal(std::string("typed"))};

  explicit CreationFixture(memory_domain::config::MemoryConfig config = hosted_config()) {
    page.connect(reactor);
    page.load();
    // Runs what connecting and loading the page queued before the interface is made.
    main.run_pending();
    auto profile = native_access::AccessProfile::open_with_file_vault(dir.path(), engine.handle());
    EXPECT_TRUE(profile) << (profile ? "" : profile.error());
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(*profile),
                                                           engine.handle(), std::nullopt, Token::none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    runtime = *opened;
    // Only the configuration and the runtime are filled in; creating and choosing memories needs
    // no execution here.
    auto connection = std::make_shared<memory_ui::MemoryConnection>();
    connection->config = std::move(config);
    connection->runtime = runtime;
    ui = ui_testing::fresh_ui(reactor.root(), connection, nullptr, memory_ui::route());
  }

  bool pump_until(const std::function<bool()>& done) {
    return testing_support::wait_until([&] {
      // The queue is run before each check, since without it posted results would never reach the
      // state. `done` may be called many times, so it should only read.
      main.run_pending();
      return done();
    });
  }
  template <class F>
  void act(F&& fn) {
    // The changes are made as one batch, and what they queued runs before the helper returns.
    reactor.batch(std::forward<F>(fn));
    main.run_pending();
  }
  // Asks the runtime itself, not the interface's copy, so a test can tell what was really stored.
  MemoryCatalogue catalogue() const { return *runtime->catalogue(Token::none()); }
  const memory_ui::MemoryUiState& state() const { return ui->memory_state.peek(); }
  void load() {
    // Opens the default memory without naming a chat.
    act([&] { memory_ui::load(*ui, *runtime->default_id(Token::none()), std::nullopt); });
    ASSERT_TRUE(pump_until([&] { return state().loaded(); }));
  }
  // Creates and waits for the form to settle.
  void create(std::string name) {
    act([&] { memory_ui::create_memory(*ui, std::move(name), form); });
    // The form starts out busy, so on its first use the wait ends only after creation has cleared
    // the flag.
    ASSERT_TRUE(pump_until([&] { return !form.busy.peek(); }));
  }
};

TEST(MemoryCreation, ABlankNameOrNoConnectionOnlyClearsTheBusyFlag) {
  const struct {
    std::string_view name;
    std::string typed;
    bool connection;
  } cases[] = {
      {"spaces only", "   \t ", true},
      {"empty", "", true},
      {"no connection", "Work", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreationFixture f;
    // The typed name is valid in this row, so the absent connection alone stops the creation.
    if (!c.connection) f.ui->memory.set(nullptr);
    f.create(c.typed);
    // Just the memory the runtime starts with. The open form, the kept name, the empty notice and
    // the generation of 0 show that nothing else was done.
    EXPECT_EQ(f.catalogue().memories.size(), 1u);
    EXPECT_TRUE(f.form.menu_open.peek());
    EXPECT_TRUE(f.form.form_open.peek());
    EXPECT_EQ(f.form.name.peek(), "typed");
    EXPECT_EQ(f.ui->notice.peek(), "");
    EXPECT_EQ(f.ui->generation.peek(), 0u);
  }
}

TEST(MemoryCreation, ATrimmedNameIsCreatedConfiguredAndLoaded) {
  CreationFixture f;
  f.load();
  f.create("  Work notes  ");
  // `create` waits only for the busy flag. The load of the new memory may still be running then,
  // so it gets its own wait.
  ASSERT_TRUE(f.pump_until([&] { return f.state().loaded() && f.state().catalogue->memories.size() == 2; }));
  const auto& catalogue = *f.state().catalogue;
  const std::string id = catalogue.selected_memory;
  EXPECT_NE(id, catalogue.default_memory);
  // Looked up by id, so the test does not depend on where the catalogue places a new memory.
  const auto meta = std::find_if(catalogue.memories.begin(), catalogue.memories.end(),
                                 [&](const auto& m) { return m.id == id; });
  ASSERT_NE(meta, catalogue.memories.end());
  EXPECT_EQ(meta->name, "Work notes");
  EXPECT_FALSE(f.state().selected);
  EXPECT_EQ(f.ui->notice.peek(), "");
  EXPECT_FALSE(f.form.menu_open.peek());
  EXPECT_FALSE(f.form.form_open.peek());
  EXPECT_EQ(f.form.name.peek(), "");
  // Read back from the runtime, which shows that the connection's configuration was stored with
  // the memory and not only shown.
  auto memory = f.runtime->get(id, Token::none());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->config().responder.model, "vovi-chat");
}

TEST(MemoryCreation, AFailedModelSetupStillLoadsTheNewMemory) {
  // Another provider than the runtime's own: `configure` refuses it.
  auto elsewhere = hosted_config();
  elsewhere.llm = "elsewhere";
  CreationFixture f(elsewhere);
  f.load();
  f.create("Travel");
  ASSERT_TRUE(f.pump_until([&] { return f.state().loaded() && f.state().catalogue->memories.size() == 2; }));
  // A search limited to position 0 tests for a prefix: the notice begins with the fixed sentence,
  // and the next check requires a reason after it.
  EXPECT_EQ(f.ui->notice.peek().rfind(memory_ui::kModelSetupFailed, 0), 0u) << f.ui->notice.peek();
  EXPECT_GT(f.ui->notice.peek().size(), memory_ui::kModelSetupFailed.size());
  EXPECT_NE(f.state().catalogue->selected_memory, f.state().catalogue->default_memory);
  EXPECT_EQ(f.form.name.peek(), "");
}

TEST(MemoryCreation, ARefusedNameKeepsTheForm) {
  CreationFixture f;
  // A name of 81 characters is refused. Unlike a blank one it leaves a notice, and the form stays
  // open with its text for another try.
  f.create(std::string(81, 'n'));
  EXPECT_NE(f.ui->notice.peek(), "");
  EXPECT_EQ(f.catalogue().memories.size(), 1u);
  EXPECT_TRUE(f.form.menu_open.peek());
  EXPECT_TRUE(f.form.form_open.peek());
  EXPECT_EQ(f.form.name.peek(), "typed");
}

TEST(MemoryDefault, TheCatalogueIsWrittenAloneAndNewChatsStartThere) {
  CreationFixture f;
  const std::string personal = *f.runtime->default_id(Token::none());
  auto work = f.runtime->create_memory("Work", Token::none());
  ASSERT_TRUE(work);
  // Sets the selection explicitly, so the default and the selected memory can be told apart after
  // the change.
  ASSERT_TRUE(f.runtime->select(personal, Token::none()));
  f.load();
  // The generation and the chats are copied here to show later that the change of default did not
  // reload the state.
  const std::uint64_t generation = f.ui->generation.peek();
  const auto chats = f.state().chats;

  f.act([&] { memory_ui::set_default_memory(*f.ui, *work); });
  ASSERT_TRUE(f.pump_until([&] { return f.state().catalogue->default_memory == *work; }));
  // The default moved to "Work" while the selection stayed. The runtime's own ids are checked
  // below for the same split.
  EXPECT_EQ(f.state().catalogue->selected_memory, personal);
  EXPECT_EQ(f.state().catalogue->memories.size(), 2u);
  EXPECT_EQ(f.ui->generation.peek(), generation);
  EXPECT_TRUE(f.state().loaded());
  EXPECT_EQ(f.state().chats, chats);
  EXPECT_EQ(*f.runtime->default_id(Token::none()), *work);
  EXPECT_EQ(*f.runtime->selected_id(Token::none()), personal);

  // Again: saved again, the catalogue refreshed, no notice.
  f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { s.catalogue->memories.clear(); });
  f.act([&] { memory_ui::set_default_memory(*f.ui, *work); });
  // The default is already "Work", so waiting for that would end at once. The emptied list filling
  // up again is the sign that the catalogue was written a second time.
  ASSERT_TRUE(f.pump_until([&] { return f.state().catalogue->memories.size() == 2; }));
  EXPECT_EQ(f.ui->notice.peek(), "");

  f.act([&] { memory_ui::new_chat(*f.ui); });
  // A new chat moves the selection to the default memory, which until now was not the selected
  // one.
  ASSERT_TRUE(f.pump_until([&] { return f.state().loaded() && f.state().catalogue->selected_memory == *work; }));
}

TEST(MemoryDefault, AnUnknownMemoryLeavesTheSelectionAndSaysWhy) {
  CreationFixture f;
  const std::string personal = *f.runtime->default_id(Token::none());
  f.load();
  f.act([&] { memory_ui::set_default_memory(*f.ui, "prj_unknown"); });
  // The notice is the only change to wait for, since both the stored and the shown default must
  // stay as they were.
  ASSERT_TRUE(f.pump_until([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(*f.runtime->default_id(Token::none()), personal);
  EXPECT_EQ(f.state().catalogue->default_memory, personal);
}

}  // namespace
}  // namespace ostrel_vovi
