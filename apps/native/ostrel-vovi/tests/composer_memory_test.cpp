// The composer on the memory route (the memory picker and its menu, the
// effort row, the model choices of the saved connections) and the debug
// footer under memory answers, on the headless page. The memory operations
// the composer starts are recorded through the provided actions; a row's
// load runs against a real memory runtime in a temporary profile.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <testing_support/temp_dir.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "frame_fixture.hpp"
#include "memory_state_fixture.hpp"
#include "ostrel_vovi/conversation/view.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::conversation::memory_composer_testing {
namespace {

using frame_testing::Frame;
using frame_testing::FrameOptions;
using frame_testing::Node;
using frame_testing::options;
using memory_ui::MemoryUiState;
using Token = platform::async::CancellationToken;

// Setting a connection on the Ui puts the composer on the memory route; an empty effort stands for
// a connection that has none.
std::shared_ptr<memory_ui::MemoryConnection> with_effort(std::string effort) {
  auto c = frame_testing::fake_connection();
  c->config.responder.effort = std::move(effort);
  return c;
}

// Keeps the order of the given ids, because the order of the choices is part of what the tests
// check.
native_access::Connection offering(std::string id, std::vector<std::string> models) {
  native_access::Connection c;
  c.id = std::move(id);
  c.kind = "ostrel";
  for (auto& m : models) {
    models_api::openai_compat::OpenAIModel model;
    model.id = std::move(m);
    c.models.push_back(std::move(model));
  }
  return c;
}

// "mem_1" ("Personal", default and selected) and "mem_2" ("Work").
void two_memories(MemoryUiState& s, std::optional<std::string> chat) {
  // Has to run first: it fills the catalogue that the push below dereferences.
  memory_testing::load_chats(s, std::move(chat));
  memory_domain::memory::MemoryMeta work;
  work.id = "mem_2";
  work.name = "Work";
  s.catalogue->memories.push_back(work);
}

state::Conversation open_chat(std::string memory = "") {
  state::Conversation c;
  // The same id that show() makes active.
  c.id = 1;
  c.title = "Chat";
  c.memory = std::move(memory);
  return c;
}

// Replaces the whole chat list, so the page shows just this conversation. Tests that need a
// certain open chat call it after the frame is built.
void show(Frame& f, state::Conversation c) {
  f.act([&] {
    f.ui->workspace.update([&](state::Workspace& w) {
      w.chats = {std::move(c)};
      w.active = 1;
      w.next_id = 100;
    });
  });
}

// Drops the labels and keeps the values, in display order.
std::vector<std::string> values(const ComposerLook& look) {
  std::vector<std::string> out;
  for (const auto& [label, value] : look.model_choices) out.push_back(value);
  return out;
}

// Reads the composer's state without looking at the page. Models of all connections are merged
// with the first place kept: {m1, m2} and {m2, m3, m1} give m1, m2, m3. When that yields nothing,
// the native route's list is used instead. The label prefers the memory named by the conversation
// over the selected one.
TEST(ComposerMemoryLook, ChoicesEffortAndMemoryLabel) {
  using Connections = std::vector<native_access::Connection>;
  const struct {
    std::string_view name;
    std::optional<Connections> connections;
    std::string effort;
    bool catalogue;
    std::optional<std::string> chat;
    std::string conversation_memory;
    std::vector<std::string> choices;
    std::string memory_label;
  } cases[] = {
      {"models of every connection, each once in first place",
       Connections{offering("a", {"m1", "m2"}), offering("b", {"m2", "m3", "m1"})}, "medium", true, std::nullopt, "",
       {"m1", "m2", "m3"}, "Personal"},
      {"no saved connections: the native route's list", std::nullopt, "high", true, "chat_1", "",
       {"native-a", "native-b"}, "Personal"},
      {"connections without models: the native route's list", Connections{offering("a", {})}, "", true,
       std::nullopt, "", {"native-a", "native-b"}, "Personal"},
      {"the open conversation's memory wins", Connections{offering("a", {"m1"})}, "low", true, std::nullopt,
       "Travel", {"m1"}, "Travel"},
      {"no catalogue: no memories and no label", std::nullopt, "low", false, std::nullopt, "",
       {"native-a", "native-b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame f;
    f.native->choices = {{"Native A", "native-a"}, {"Native B", "native-b"}};
    f.act([&] {
      f.ui->memory.set(with_effort(c.effort));
      // Left unset for nullopt, which is a different case from a list of connections that offer no
      // models; both end in the native list.
      if (c.connections) f.ui->connections.set(std::make_shared<const Connections>(*c.connections));
      if (c.catalogue) f.ui->memory_state.update([&](MemoryUiState& s) { two_memories(s, c.chat); });
    });
    show(f, open_chat(c.conversation_memory));
    ComposerLook look;
    f.act([&] { look = composer_look(*f.ui); });
    EXPECT_EQ(values(look), c.choices);
    EXPECT_EQ(look.effort, c.effort);
    EXPECT_EQ(look.memory_label, c.memory_label);
    // A chat counts as selected just when there is a catalogue to hold it.
    EXPECT_EQ(look.chat_selected, c.catalogue && c.chat.has_value());
    if (c.catalogue) {
      EXPECT_EQ(look.memories.size(), 2u);
      EXPECT_EQ(look.default_memory, "mem_1");
      EXPECT_EQ(look.selected_memory, "mem_1");
    } else {
      EXPECT_TRUE(look.memories.empty());
      EXPECT_EQ(look.default_memory, "");
    }
  }
  // Off the memory route the saved connections are not the list, and nothing of a memory shows.
  Frame g;
  // This frame gets an access and no memory connection. Saved connections and a loaded catalogue
  // are present all the same, so it is the route, not missing data, that keeps them out.
  g.native->choices = {{"Native A", "native-a"}};
  g.act([&] {
    g.ui->access.set(frame_testing::fake_access());
    g.ui->connections.set(std::make_shared<const Connections>(Connections{offering("a", {"m1"})}));
    g.ui->memory_state.update([&](MemoryUiState& s) { two_memories(s, std::nullopt); });
  });
  show(g, open_chat("Travel"));
  ComposerLook look;
  g.act([&] { look = composer_look(*g.ui); });
  EXPECT_EQ(values(look), (std::vector<std::string>{"native-a"}));
  EXPECT_EQ(look.memory_label, "");
  EXPECT_TRUE(look.memories.empty());
  EXPECT_FALSE(g.has("memory-trigger"));
}

// What the composer asked of the memory operations.
struct Asked {
  // One entry per request, written as a verb and its argument, such as "effort high", so a single
  // comparison checks what was asked and in which order.
  std::vector<std::string> calls;
  // The creation's signals, to end it as the operation would.
  std::optional<std::tuple<platform::reactive::Signal<bool>, platform::reactive::Signal<bool>,
                           platform::reactive::Signal<bool>, platform::reactive::Signal<std::string>>>
      creation;
  // Set default waits for this before it reports back through its link.
  std::shared_future<void> release;
};

// The actions hold a reference to asked, so it has to outlive the frame. With provide set to false
// the root offers no actions at all.
FrameOptions recording(Asked& asked, bool provide = true) {
  return options([&asked, provide](FrameOptions& o) {
    o.root_slots = [&asked, provide](platform::reactive::Scope& root, app::Slots&) {
      if (!provide) return;
      ComposerMemoryActions actions;
      actions.set_model = [&asked](const app::Ui&, const std::string& m) { asked.calls.push_back("model " + m); };
      actions.set_effort = [&asked](const app::Ui&, const std::string& e) { asked.calls.push_back("effort " + e); };
      actions.set_default_memory = [&asked](platform::reactive::TaskLink& link, const app::Ui&, const std::string& id) {
        // Blocks until the test opens its gate. This works because the action runs as a task away
        // from the page; on the page's own thread the click would not return and the gate would
        // stay shut.
        if (asked.release.valid()) asked.release.wait();
        (void)link.call([&] { asked.calls.push_back("default " + id); });
      };
      actions.create_memory = [&asked](const app::Ui&, const std::string& name, platform::reactive::Signal<bool> creating,
                                       platform::reactive::Signal<bool> menu, platform::reactive::Signal<bool> form,
                                       platform::reactive::Signal<std::string> text) {
        asked.calls.push_back("create " + name);
        // The signals are kept and left untouched, so the creation stays pending until the test
        // ends it by hand.
        asked.creation.emplace(creating, menu, form, text);
      };
      // Provided at the root scope, from where the composer below it can find them.
      root.provide(std::move(actions));
    };
  });
}

struct MemoryComposer : ::testing::Test {
  // Declared before the frame on purpose: members are destroyed in reverse order, so the recorder
  // is still there while the frame shuts down.
  Asked asked;
  Frame f{recording(asked)};

  void SetUp() override {
    // Each test starts from a ready memory route with two memories, effort "medium", one
    // connection with two models and an open conversation with no memory of its own.
    f.memory->is_ready = true;
    f.act([&] {
      f.ui->memory.set(with_effort("medium"));
      f.ui->memory_state.update([](MemoryUiState& s) { two_memories(s, std::nullopt); });
      f.ui->connections.set(std::make_shared<const std::vector<native_access::Connection>>(
          std::vector<native_access::Connection>{offering("a", {"vovi-chat", "vovi-think"})}));
    });
    show(f, open_chat());
  }
  std::vector<std::string> row_names() {
    std::vector<std::string> out;
    for (const Node* n : f.page.by_class("memory-row-name")) out.push_back(n->text_content());
    return out;
  }
  // Finds the button by the memory id it carries. A null result is a valid answer: the default
  // memory's row has no such button.
  const Node* set_default(std::string_view id) {
    for (const Node* n : f.page.by_class("memory-set-default")) {
      if (f.attr(*n, "data-default") == id) return n;
    }
    return nullptr;
  }
  // Settles the page on each try, because a result reported from a task shows up just after the
  // page has processed it.
  bool wait_for(const std::function<bool()>& done) {
    return testing_support::wait_until([&] {
      f.settle();
      return done();
    });
  }
};

// Walks through one picker from opening to disappearing, so later steps depend on the state left
// by earlier ones. Nodes are looked up again after a change instead of being kept.
TEST_F(MemoryComposer, PickerRowsBadgeAndLabels) {
  ASSERT_TRUE(f.has("memory-trigger"));
  EXPECT_EQ(f.page.by_class("memory-name").at(0)->text_content(), "Personal");
  EXPECT_EQ(f.attr(f.by_id("memory-trigger"), "title"), "Memory for this chat");
  EXPECT_FALSE(f.has("memory-menu"));
  f.click(f.by_id("memory-trigger"));
  ASSERT_TRUE(f.has("memory-menu"));
  EXPECT_EQ(f.attr(f.by_id("memory-trigger"), "aria-expanded"), "true");
  EXPECT_EQ(f.count("focus_menu"), 1u);
  EXPECT_EQ(f.page.by_class("popover-label").at(0)->text_content(), "Memory for this chat");
  EXPECT_EQ(row_names(), (std::vector<std::string>{"Personal", "Work"}));
  const auto rows = f.page.by_class("memory-row");
  ASSERT_EQ(rows.size(), 2u);
  // The first child of a row is the item that selects the memory; the badge or the default button
  // follows beside it.
  const Node* personal = f.page.by_class("memory-row").at(0)->children.at(0);
  EXPECT_EQ(f.attr(*personal, "class"), "popover-item active");
  EXPECT_EQ(f.attr(*personal, "data-memory"), "mem_1");
  // The default memory has the badge and no "Set default"; the other the button.
  EXPECT_EQ(f.page.by_class("menu-badge").size(), 1u);
  // Comparing the parent ties the badge to the first row; the count alone would also accept it on
  // the wrong one.
  EXPECT_EQ(f.page.by_class("menu-badge").at(0)->parent, rows[0]);
  EXPECT_EQ(set_default("mem_1"), nullptr);
  ASSERT_NE(set_default("mem_2"), nullptr);
  EXPECT_EQ(set_default("mem_2")->parent, rows[1]);
  EXPECT_EQ(f.attr(*set_default("mem_2"), "title"), "Use as default for new chats");

  // With a chat selected the menu offers a new chat; busy disables the trigger.
  f.act([&] { f.ui->memory_state.update([](MemoryUiState& s) { memory_testing::select_chat(s, "chat_2"); }); });
  EXPECT_EQ(f.page.by_class("popover-label").at(0)->text_content(), "New chat in");
  f.act([&] { f.ui->busy.set(true); });
  EXPECT_EQ(f.attr(f.by_id("memory-trigger"), "disabled"), "");

  // Escape closes the menu (and the name form) and gives the trigger the focus.
  f.act([&] { f.ui->busy.set(false); });
  // The menu has stayed open through the busy phase, so the form can be opened without another
  // click on the trigger.
  f.click_label("New memory");
  ASSERT_TRUE(f.has("new-memory-name"));
  const auto esc = f.page.key(*f.page.by_class("memory-picker").at(0), "keydown", "Escape");
  // The key is used up by the picker: the default action is prevented and the event goes no
  // further.
  EXPECT_TRUE(esc.prevented);
  EXPECT_TRUE(esc.stopped);
  f.settle();
  EXPECT_FALSE(f.has("memory-menu"));
  // The form's state shows just while the menu is open, so the menu is opened again to see that
  // the form did not survive.
  f.click(f.by_id("memory-trigger"));
  EXPECT_FALSE(f.has("new-memory-name")) << "the form closed with the menu";
  EXPECT_TRUE(f.page.by_label("New memory") != nullptr);
  // The scrim closes it too.
  f.click(*f.page.by_class("menu-scrim").at(0));
  EXPECT_FALSE(f.has("memory-menu"));
  // Off the memory route there is no picker.
  f.act([&] { f.ui->memory.set(nullptr); });
  EXPECT_FALSE(f.has("memory-trigger"));
}

// The gate holds the action back while the test takes the composer off the page. The report has to
// arrive even so, which it would not if the task belonged to the composer's own scope.
TEST_F(MemoryComposer, SetDefaultIsARootTaskAndKeepsTheMenuOpen) {
  std::promise<void> gate;
  asked.release = gate.get_future().share();
  f.click(f.by_id("memory-trigger"));
  // Read before the click, so the comparison afterwards can show that setting a default did not
  // trigger a load.
  const std::uint64_t generation = f.ui->generation.peek();
  ASSERT_NE(set_default("mem_2"), nullptr);
  f.click(*set_default("mem_2"));
  EXPECT_TRUE(f.has("memory-menu")) << "the menu stays open";
  EXPECT_EQ(f.ui->generation.peek(), generation) << "nothing is loaded";
  // The composer goes away before the task reports: the task is the root's.
  f.click(*f.page.by_class("menu-scrim").at(0));
  // Moving to the archive removes the composer while the action is still waiting.
  f.act([&] { f.ui->page.set(app::Page::kArchive); });
  EXPECT_FALSE(f.has("memory-trigger"));
  // Opened after the composer is gone; before this the recorder cannot hold an entry.
  gate.set_value();
  EXPECT_TRUE(wait_for([&] { return !asked.calls.empty(); }));
  EXPECT_EQ(asked.calls, (std::vector<std::string>{"default mem_2"}));
}

// The recorded actions change nothing in the connection, so the effort stays "medium" whatever is
// clicked. What counts is what was asked and that each choice closes the menu.
TEST_F(MemoryComposer, EffortRowAndModelChoices) {
  // The effort beside the model name, capitalised.
  ASSERT_EQ(f.page.by_class("model-effort").size(), 1u);
  EXPECT_EQ(f.page.by_class("model-effort").at(0)->text_content(), "Medium");
  f.click(f.by_id("model-trigger"));
  ASSERT_TRUE(f.has("model-menu"));
  std::vector<std::string> items;
  for (const Node* n : f.page.by_class("popover-item")) items.push_back(n->text_content());
  EXPECT_EQ(items, (std::vector<std::string>{"vovi-chat", "vovi-think"}));
  EXPECT_NE(f.page.by_text("Reasoning effort"), nullptr);
  std::vector<std::pair<std::string, bool>> chips;
  // Text and active mark are paired, so the comparison also proves that exactly one chip is
  // marked.
  for (const Node* n : f.page.by_class("effort-chip")) chips.emplace_back(n->text_content(), n->has_class("active"));
  EXPECT_EQ(chips, (std::vector<std::pair<std::string, bool>>{{"Low", false}, {"Medium", true}, {"High", false}}));
  f.click_text("High");
  EXPECT_FALSE(f.has("model-menu"));
  // Choosing an effort closed the menu, so it has to be opened again for the model.
  f.click(f.by_id("model-trigger"));
  f.click_text("vovi-think");
  EXPECT_FALSE(f.has("model-menu"));
  // The chip reads "High" but the action receives the lower-case value.
  EXPECT_EQ(asked.calls, (std::vector<std::string>{"effort high", "model vovi-think"}));
  EXPECT_EQ(f.workspace().find(1)->model, "") << "the memory route's model is not the workspace's";

  // A connection without an effort: no effort anywhere.
  f.act([&] { f.ui->memory.set(with_effort("")); });
  EXPECT_TRUE(f.page.by_class("model-effort").empty());
  f.click(f.by_id("model-trigger"));
  ASSERT_TRUE(f.has("model-menu"));
  EXPECT_EQ(f.page.by_text("Reasoning effort"), nullptr);
  EXPECT_TRUE(f.page.by_class("effort-chip").empty());
  // The model part of the menu stays when the effort part is gone.
  EXPECT_NE(f.page.by_text("Model"), nullptr);
}

// Follows the form from empty to blank, valid, pending and finished. The button and the Enter key
// have to obey the same rules in each state.
TEST_F(MemoryComposer, NewMemoryForm) {
  f.click(f.by_id("memory-trigger"));
  // Counted before the click, since opening the menu may already have moved the focus.
  const std::size_t focused = f.count("focus");
  f.click_label("New memory");
  ASSERT_TRUE(f.has("new-memory-name"));
  EXPECT_EQ(f.count("focus"), focused + 1);
  const Node& name = f.by_id("new-memory-name");
  EXPECT_EQ(f.attr(name, "maxlength"), "80");
  EXPECT_EQ(f.attr(name, "placeholder"), "Name");
  // The text may sit in an element inside the button, so this climbs to the enclosing button. It
  // gives null if there is no such text or no button around it.
  const auto create_button = [&]() -> const Node* {
    const Node* n = f.page.by_text("Create");
    while (n != nullptr && n->tag != "button") n = n->parent;
    return n;
  };
  ASSERT_NE(create_button(), nullptr);
  EXPECT_EQ(f.attr(*create_button(), "disabled"), "");
  // Spaces only: Create stays disabled and Enter does nothing.
  f.page.type_text(f.by_id("new-memory-name"), "   ");
  f.settle();
  EXPECT_EQ(f.attr(*create_button(), "disabled"), "");
  const Node* form = f.page.by_class("memory-create").at(0);
  const auto enter = f.page.key(*form, "keydown", "Enter");
  // Enter is consumed even when the name is blank and nothing is created.
  EXPECT_TRUE(enter.prevented);
  EXPECT_TRUE(enter.stopped);
  f.settle();
  EXPECT_TRUE(asked.calls.empty());
  // A padded name creates under the trimmed one; the form is locked meanwhile.
  f.page.type_text(f.by_id("new-memory-name"), "  Travel plans  ");
  f.settle();
  EXPECT_EQ(f.attr(*create_button(), "disabled"), "<none>");
  (void)f.page.key(*f.page.by_class("memory-create").at(0), "keydown", "Enter");
  f.settle();
  // The spaces around the name are cut and the one inside is kept: "  Travel plans  " arrives as
  // "Travel plans".
  EXPECT_EQ(asked.calls, (std::vector<std::string>{"create Travel plans"}));
  EXPECT_EQ(f.attr(f.by_id("new-memory-name"), "disabled"), "");
  EXPECT_EQ(f.attr(*create_button(), "disabled"), "");
  // The first creation is still pending, so this click must not add a second call.
  f.click(*create_button());
  EXPECT_EQ(asked.calls.size(), 1u) << "one creation at a time";
  // The creation ends as the operation ends it.
  ASSERT_TRUE(asked.creation);
  f.act([&] {
    // The names follow the order in which create_memory received its signals: creating, menu,
    // form, text.
    auto& [creating, menu, open, text] = *asked.creation;
    creating.set(false);
    menu.set(false);
    open.set(false);
    text.set("");
  });
  EXPECT_FALSE(f.has("memory-menu"));
  f.click(f.by_id("memory-trigger"));
  // Ending the creation closed the form as well as the menu, so opening the menu again starts
  // without it.
  EXPECT_FALSE(f.has("new-memory-name"));
}

// The same clicks as above with no actions provided at all. Nothing may break, and the form in
// particular must not stay locked waiting for a creation that was not started.
TEST(MemoryComposerUnwired, NothingProvidedDoesNothing) {
  Asked asked;
  Frame f{recording(asked, false)};
  f.memory->is_ready = true;
  f.act([&] {
    f.ui->memory.set(with_effort("low"));
    f.ui->memory_state.update([](MemoryUiState& s) { two_memories(s, std::nullopt); });
  });
  show(f, open_chat());
  f.click(f.by_id("memory-trigger"));
  f.click(*f.page.by_class("memory-set-default").at(0));
  // Set default keeps the menu open here too, just as it does with an action behind it.
  EXPECT_TRUE(f.has("memory-menu"));
  f.click_label("New memory");
  f.page.type_text(f.by_id("new-memory-name"), "Travel");
  f.settle();
  (void)f.page.key(*f.page.by_class("memory-create").at(0), "keydown", "Enter");
  f.settle();
  // No creation to wait for: the form is usable again.
  EXPECT_EQ(f.attr(f.by_id("new-memory-name"), "disabled"), "<none>");
  f.click(f.by_id("model-trigger"));
  f.click_text("Low");
  // The menu closes on a choice whether or not an action receives it.
  EXPECT_FALSE(f.has("model-menu"));
}

// Uses a real runtime on a temporary profile, so choosing a row has to go through an actual load.
// The directory and the engine are declared first and so outlive the objects built on them.
TEST(MemoryComposerRow, ChoosingAMemoryLoadsIt) {
  testing_support::TempDir dir;
  platform::async::Runtime engine;
  auto settings = native_access::ServiceSettings::hosted();
  auto profile = native_access::AccessProfile::open_with_file_vault(dir.path(), engine.handle(), settings);
  ASSERT_TRUE(profile) << profile.error();
  auto runtime = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(*profile),
                                                          engine.handle(), std::nullopt, Token::none());
  ASSERT_TRUE(runtime) << runtime.error();
  const auto work = (*runtime)->create_memory("Work", Token::none());
  ASSERT_TRUE(work) << work.error();
  // Read after "Work" was created: the default is still the memory the runtime began with, which
  // gives two different ids to switch between.
  const auto personal = (*runtime)->default_id(Token::none());
  ASSERT_TRUE(personal);

  Asked asked;
  Frame f{recording(asked)};
  auto connection = frame_testing::fake_connection();
  // The fake connection is kept for the rest of its fields; just the runtime is real.
  connection->runtime = *runtime;
  f.act([&] {
    // Set before the load, which is handed no connection of its own, just the Ui and a memory id.
    f.ui->memory.set(connection);
    memory_ui::load(*f.ui, *personal, std::nullopt);
  });
  // Waits for the loaded state and for the right memory together. Either alone could be satisfied
  // too early, for example by the earlier load when waiting for "Work".
  const auto loaded = [&](const std::string& id) {
    return testing_support::wait_until([&] {
      f.settle();
      const MemoryUiState& s = f.ui->memory_state.peek();
      return s.loaded() && s.catalogue && s.catalogue->selected_memory == id;
    });
  };
  ASSERT_TRUE(loaded(*personal));
  f.click(f.by_id("memory-trigger"));
  // Opens the name form so that the test can tell later whether choosing a memory closed it.
  f.click_label("New memory");
  // Found by the id it carries, so the search depends on neither the row order nor the name.
  const Node* row = nullptr;
  for (const Node* n : f.page.by_class("popover-item")) {
    if (f.attr(*n, "data-memory") == *work) row = n;
  }
  ASSERT_NE(row, nullptr);
  f.click(*row);
  EXPECT_FALSE(f.has("memory-menu"));
  ASSERT_TRUE(loaded(*work));
  // Asks the runtime itself, not the page, so a default that was changed on disk would show.
  EXPECT_EQ(*(*runtime)->default_id(Token::none()), *personal) << "choosing is not making default";
  f.click(f.by_id("memory-trigger"));
  EXPECT_FALSE(f.has("new-memory-name")) << "choosing closed the form";
  EXPECT_EQ(f.page.by_class("memory-name").at(0)->text_content(), "Work");
}

// The footer under the assistant message 2 of the open conversation.
TEST(DebugFooter, OnlyWithDebugAndARecord) {
  using vovi_memory_runtime::commands::MessageDebug;
  using vovi_memory_runtime::commands::StageUsage;
  // The usage chip sums the stages: 1200 + 800 = 2000 in and 300 + 40 = 340 out. The title lists
  // each stage on its own line.
  MessageDebug full;
  full.context_tokens = 5120;
  full.usage = {StageUsage{"responder", 1200, 300, 1}, StageUsage{"observer", 800, 40, 2}};
  full.lookups = {"people/user", "projects/ostrel"};
  MessageDebug context_only;
  // Zero is a size that was reported, unlike an unset one, so it still gets its "context 0" chip.
  context_only.context_tokens = 0;
  MessageDebug lookups_only;
  lookups_only.lookups = {"me"};
  const struct {
    std::string_view name;
    bool debug;
    std::optional<MessageDebug> record;
    // The id of the message the record is filed under. The footer is expected for 2, the answer; 3
    // is not in the conversation at all.
    std::uint64_t record_for;
    // An empty list means that no footer may appear, not a footer without chips.
    std::vector<std::string> chips;
    std::string title;
  } cases[] = {
      {"debug off", false, full, 2, {}, ""},
      {"no record", true, std::nullopt, 2, {}, ""},
      {"the record of another message", true, full, 3, {}, ""},
      {"an empty record", true, MessageDebug{}, 2, {}, ""},
      {"everything",
       true,
       full,
       2,
       {"\u21a9 people/user", "\u21a9 projects/ostrel", "2000 in \u00b7 340 out", "context 5120"},
       "responder: 1200 in \u00b7 300 out (1 calls)\nobserver: 800 in \u00b7 40 out (2 calls)"},
      {"a context size of zero", true, context_only, 2, {"0 in \u00b7 0 out", "context 0"}, ""},
      {"lookups only", true, lookups_only, 2, {"\u21a9 me", "0 in \u00b7 0 out"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame f;
    f.act([&] {
      f.ui->workspace.update([&](state::Workspace& w) {
        state::Conversation chat = open_chat();
        state::Message question;
        question.id = 1;
        question.user = true;
        question.text = "q";
        state::Message answer;
        answer.id = 2;
        answer.text = "a";
        chat.messages = {question, answer};
        w.chats = {chat};
        w.active = 1;
        w.settings.debug = c.debug;
      });
      f.ui->memory_state.update([&](MemoryUiState& s) {
        if (c.record) s.shown_debug[c.record_for] = *c.record;
        s.shown_debug[1] = full;  // a user message never shows one
      });
    });
    const auto footers = f.page.by_class("message-debug");
    if (c.chips.empty()) {
      EXPECT_TRUE(footers.empty());
      continue;
    }
    ASSERT_EQ(footers.size(), 1u);
    std::vector<std::string> chips;
    // The children come in a fixed order: the lookups, then the usage, then the context size if
    // there is one.
    for (const Node* n : footers[0]->children) chips.push_back(n->text_content());
    EXPECT_EQ(chips, c.chips);
    const auto lookups = f.page.by_class("lookup");
    EXPECT_EQ(lookups.size(), c.record->lookups.size());
    // The usage chip comes right after the lookups, so their number is its index: 2 with two
    // lookups, 0 with none.
    const Node* usage = footers[0]->children.at(lookups.size());
    EXPECT_EQ(f.attr(*usage, "title"), c.title);
  }
}

// Changes one condition at a time on a living page: first the setting without a record, then the
// record, then the setting off again.
TEST(DebugFooter, FollowsTheSettingAndTheRecords) {
  Frame f;
  f.act([&] {
    f.ui->workspace.update([&](state::Workspace& w) {
      state::Conversation chat = open_chat();
      state::Message answer;
      answer.id = 1;
      answer.text = "a";
      chat.messages = {answer};
      w.chats = {chat};
      w.active = 1;
      w.settings.debug = true;
    });
  });
  EXPECT_TRUE(f.page.by_class("message-debug").empty());
  vovi_memory_runtime::commands::MessageDebug record;
  record.usage = {{"responder", 7, 3, 1}};
  // The record is filed under 1, the id of the answer in this conversation, and arrives after the
  // message is already shown.
  f.act([&] { f.ui->memory_state.update([&](MemoryUiState& s) { s.shown_debug[1] = record; }); });
  ASSERT_EQ(f.page.by_class("message-debug").size(), 1u);
  EXPECT_EQ(f.page.by_class("debug-chip").at(0)->text_content(), "7 in \u00b7 3 out");
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.settings.debug = false; }); });
  // The record is still stored at this point, so the footer goes because of the setting alone.
  EXPECT_TRUE(f.page.by_class("message-debug").empty());
}

}  // namespace
}  // namespace ostrel_vovi::conversation::memory_composer_testing
