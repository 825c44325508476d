// The settings page, the quick tool rows and the tool shells on the headless page.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame_fixture.hpp"
#include "memory_state_fixture.hpp"
#include "ostrel_vovi/settings/view.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"
#include "ostrel_vovi/tools_ui/quick.hpp"

namespace ostrel_vovi::settings {
namespace {

using frame_testing::Frame;
using frame_testing::Node;
using frame_testing::options;
using platform::reactive::Signal;

using Engine = std::function<void(const app::Ui&)>;

// Each of these puts a frame into one engine state and is run inside act. Preview sets nothing,
// and memory sets the connection without access, so that a case needing both has to call both.
const Engine kPreview = [](const app::Ui&) {};
const Engine kNative = [](const app::Ui& ui) { ui.native.set(frame_testing::fake_native()); };
const Engine kAccess = [](const app::Ui& ui) { ui.access.set(frame_testing::fake_access()); };
const Engine kMemory = [](const app::Ui& ui) { ui.memory.set(frame_testing::fake_connection()); };

// The engine is set ahead of the page in the same act, so the settings page opens with its final
// set of tabs.
void open_page(Frame& f, const Engine& engine) {
  f.act([&] {
    engine(*f.ui);
    f.ui->page.set(app::Page::kSettings);
  });
}

// Other rows share the "place-row" class; those without a data-tab attribute are not tabs and are
// passed over. The labels keep page order, which the tests compare.
std::vector<std::string> tab_labels(Frame& f) {
  std::vector<std::string> out;
  for (const Node* n : f.page.by_class("place-row")) {
    if (const std::string* tab = n->attr("data-tab")) out.push_back(*tab);
  }
  return out;
}

// Reads the title, the first child of the first heading, and gives an empty string when the page
// has no heading.
std::string shown_heading(Frame& f) {
  const auto headings = f.page.by_class("page-heading");
  return headings.empty() ? std::string() : headings[0]->children.at(0)->text_content();
}

// Tools & connections needs an engine of some kind, while Memory and Developer need a memory
// connection; an access profile or native configuration does not bring them.
TEST(SettingsPage, TabsPerRoute) {
  const struct {
    std::string_view name;
    Engine engine;
    std::vector<std::string> want;
  } cases[] = {
      {"preview", kPreview, {"General", "Account & access"}},
      {"native configuration", kNative, {"General", "Account & access", "Tools & connections"}},
      {"access profile", kAccess, {"General", "Account & access", "Tools & connections"}},
      {"memory", kMemory, {"General", "Account & access", "Memory", "Tools & connections", "Developer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame f;
    open_page(f, c.engine);
    EXPECT_EQ(tab_labels(f), c.want);
  }
}

TEST(SettingsPage, TabClicksShowTheirSection) {
  Frame f;
  open_page(f, kPreview);
  f.click_text("Account & access");
  EXPECT_EQ(shown_heading(f), "Account & access");
  // The heading's second child is its subtitle.
  EXPECT_EQ(f.page.by_class("page-heading").at(0)->children.at(1)->text_content(),
            "Your ostrel.ai account and the model access it pays for.");
  f.click_text("General");
  EXPECT_EQ(shown_heading(f), "General");
}

// The frame's shared section signal, captured where the settings page finds it.
class TabProbe final : public platform::reactive::Component<> {
 public:
  // Static because the frame builds the component itself and the test has no handle on it. It
  // keeps the last signal found, even after the frame that owned it has gone.
  static inline Signal<SettingsTab> last;
  explicit TabProbe(platform::reactive::Scope& scope) {
    // The lookup gives null when the scope offers no such signal, and last then stays as it was.
    // The copy still refers to the same signal: setting it through the copy moves the page.
    if (auto* tab = scope.use<Signal<SettingsTab>>()) last = *tab;
  }
  platform::reactive::VNode render(const platform::reactive::NoProps&) override { return {}; }
};

// A chosen section is remembered apart from what can be shown. With no memory the page falls back
// to General and marks that row as current, while the signal keeps kMemory; once a connection
// arrives, Memory shows without another choice.
TEST(SettingsPage, SharedTabChosenBeforeItIsOffered) {
  Frame f(options([](frame_testing::FrameOptions& o) {
    // The probe goes into a slot that the frame renders before settings is opened, so the signal
    // is captured in time for the call below.
    o.more_slots = [](app::Slots& s) { s.connection_choice = [] { return platform::reactive::component<TabProbe>(); }; };
  }));
  ASSERT_TRUE(TabProbe::last);
  Signal<SettingsTab> tab = TabProbe::last;
  f.act([&] { settings::open_settings(*f.ui, &tab, SettingsTab::kMemory); });
  EXPECT_EQ(f.ui->page.peek(), app::Page::kSettings);
  EXPECT_EQ(shown_heading(f), "General");
  const Node* general = nullptr;
  for (const Node* n : f.page.by_class("place-row")) {
    if (f.attr(*n, "data-tab") == "General") general = n;
  }
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(f.attr(*general, "class"), "place-row active");
  EXPECT_EQ(f.attr(*general, "aria-current"), "page");
  // The fallback must not write General back, or the section would not appear when the memory
  // comes.
  EXPECT_EQ(tab.peek(), SettingsTab::kMemory);
  // The memory comes: the chosen section shows.
  f.act([&] { f.ui->memory.set(frame_testing::fake_connection()); });
  EXPECT_EQ(shown_heading(f), "Memory");
  // The user menu's way in lands on General again, and closes the drawer.
  f.act([&] { f.ui->sidebar_open.set(true); });
  f.act([&] { settings::open_settings(*f.ui, &tab, SettingsTab::kGeneral); });
  EXPECT_EQ(shown_heading(f), "General");
  EXPECT_FALSE(f.ui->sidebar_open.peek());
}

// The match is exact and case-sensitive, and whatever is neither "light" nor "dark" counts as
// system. So a stored "Dark" presses the system button, just as "sepia" and an empty string do.
TEST(SettingsPage, AppearanceRule) {
  const struct {
    std::string_view stored;
    bool system, light, dark;
  } cases[] = {
      {"system", true, false, false}, {"light", false, true, false}, {"dark", false, false, true},
      {"", true, false, false},       {"Dark", true, false, false},  {"sepia", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored));
    EXPECT_EQ(appearance_pressed(c.stored, "system"), c.system);
    EXPECT_EQ(appearance_pressed(c.stored, "light"), c.light);
    EXPECT_EQ(appearance_pressed(c.stored, "dark"), c.dark);
  }
  Frame f;
  open_page(f, kPreview);
  // Writes an unknown value straight into the settings, which the buttons could not do, to see the
  // rule at work on the page.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.settings.appearance = "sepia"; }); });
  const Node* group = f.page.by_label("Appearance");
  ASSERT_NE(group, nullptr);
  std::vector<std::string> pressed;
  for (const Node* b : group->children) pressed.push_back(f.attr(*b, "aria-pressed"));
  // The buttons stand in the order system, light, dark.
  EXPECT_EQ(pressed, (std::vector<std::string>{"true", "false", "false"}));
  f.click_text("Dark");
  EXPECT_EQ(f.workspace().settings.appearance, "dark");
  pressed.clear();
  // The group is looked up again after the click, since the earlier pointer belongs to the page as
  // it was before that render.
  for (const Node* b : f.page.by_label("Appearance")->children) pressed.push_back(f.attr(*b, "aria-pressed"));
  EXPECT_EQ(pressed, (std::vector<std::string>{"false", "false", "true"}));
}

// Access decides the wording of the notes: with access and memory together they read as for access
// alone, and memory without access reads as the fixture. The subtitle and the preview button
// instead separate preview from all the engine states.
TEST(SettingsPage, NotesSubtitleAndPreviewButtonPerRoute) {
  const struct {
    std::string_view name;
    Engine engine;
    std::string_view device_start;
    std::string_view about_start;
    std::string_view subtitle;
    bool preview_button;
  } cases[] = {
      {"preview", kPreview, "Conversations and preferences are saved in this app's local storage.",
       "This is the UI preview.", "Preferences save automatically on this device.", true},
      {"access profile", kAccess, "Conversations are saved in this native profile.", "Native model access.",
       "Preferences last for this session.", false},
      {"access and memory", [](const app::Ui& ui) { kAccess(ui); kMemory(ui); },
       "Conversations are saved in this native profile.", "Native model access.",
       "Preferences last for this session.", false},
      {"memory, no access", kMemory, "Fixture conversations are saved in the isolated native profile.",
       "Isolated engine fixture.", "Preferences last for this session.", false},
      {"native configuration", kNative, "Fixture conversations", "Isolated engine fixture.",
       "Preferences last for this session.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame f;
    open_page(f, c.engine);
    const auto descriptions = f.page.by_class("settings-description");
    // The notes are told apart by position, the device note first and the about note second, so a
    // further description on this page would need a change here.
    ASSERT_EQ(descriptions.size(), 2u);
    // The table holds the start of each note, so the rest of the text can change freely; the
    // streamed text shows the whole note on failure.
    EXPECT_TRUE(descriptions[0]->text_content().starts_with(c.device_start)) << descriptions[0]->text_content();
    EXPECT_TRUE(descriptions[1]->text_content().starts_with(c.about_start)) << descriptions[1]->text_content();
    EXPECT_EQ(f.page.by_class("page-heading").at(0)->children.at(1)->text_content(), c.subtitle);
    EXPECT_EQ(f.page.by_text("Preview working state") != nullptr, c.preview_button);
  }
}

TEST(SettingsPage, PreferencesAreWrittenAsGiven) {
  Frame f;
  open_page(f, kPreview);
  const Node& name = f.by_id("display-name");
  EXPECT_EQ(name.value.value_or(""), "You");
  // Forty characters, 2 + 36 + 2, with spaces at both ends. The stored name must equal it exactly,
  // neither trimmed nor cut short.
  const std::string forty = "  " + std::string(36, 'x') + "  ";
  f.page.type_text(name, forty);
  f.settle();
  EXPECT_EQ(f.workspace().settings.name, forty);
  // The field is not rewritten by later renders.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.settings.name = "Other"; }); });
  // The stored name is now "Other", yet the field keeps what was typed, so a render cannot
  // overwrite text while someone is editing it.
  EXPECT_EQ(f.by_id("display-name").value.value_or(""), forty);

  const Node* enter = nullptr;
  const Node* compact = nullptr;
  for (const Node* n : f.page.by_class("toggle")) {
    if (f.attr(*n, "name") == "enter-sends") enter = n;
    if (f.attr(*n, "name") == "compact") compact = n;
  }
  ASSERT_NE(enter, nullptr);
  ASSERT_NE(compact, nullptr);
  // Both toggles are moved away from the value checked for below, one off and one on, so a pair of
  // crossed handlers would be noticed.
  f.page.set_checked(*enter, false);
  f.page.set_checked(*compact, true);
  f.settle();
  EXPECT_FALSE(f.workspace().settings.enter_sends);
  EXPECT_TRUE(f.workspace().settings.compact);

  f.click_text("Show");
  EXPECT_TRUE(std::holds_alternative<app::modal::Shortcuts>(f.ui->modal.peek()));
  // The dialog is closed first, so the archive button is clicked on the plain settings page.
  f.act([&] { f.ui->dismiss(); });
  f.click_text("Open archive");
  EXPECT_EQ(f.ui->page.peek(), app::Page::kArchive);
}

// The section depends on the connection for as long as it is shown, not just when it is chosen:
// losing the memory while Developer is open has to bring back General and take the switch away.
TEST(SettingsPage, DeveloperSwitchNeedsAMemory) {
  Frame f;
  open_page(f, kMemory);
  f.click_text("Developer");
  EXPECT_EQ(shown_heading(f), "Developer");
  const Node* debug = nullptr;
  for (const Node* n : f.page.by_class("toggle")) {
    if (f.attr(*n, "name") == "debug") debug = n;
  }
  ASSERT_NE(debug, nullptr);
  f.page.set_checked(*debug, true);
  f.settle();
  EXPECT_TRUE(f.workspace().settings.debug);
  // The memory goes: the section is not offered, General shows.
  f.act([&] { f.ui->memory.set(nullptr); });
  EXPECT_EQ(shown_heading(f), "General");
  EXPECT_TRUE(f.page.by_text("Show message debug") == nullptr);
}

TEST(SettingsPage, TheMemorySectionHostsTheSelectedMemorysForm) {
  Frame f;
  open_page(f, kMemory);
  for (const Node* n : f.page.by_class("place-row")) {
    if (f.attr(*n, "data-tab") != "Memory") continue;
    f.click(*n);
    // Leaves the loop at once, because the click renders the page again and the remaining row
    // pointers were gathered before it.
    break;
  }
  EXPECT_EQ(shown_heading(f), "Memory");
  // No catalogue yet: the heading alone.
  EXPECT_EQ(f.page.by_text("Memory system"), nullptr);
  // Fills the interface's memory state while the page is open, so the form has to appear through a
  // render rather than on the next visit.
  f.act([&] { f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { memory_testing::load_chats(s, std::nullopt); }); });
  EXPECT_NE(f.page.by_text("Memory system"), nullptr);
  // One row for each stage, taken from the shared constant so that the test follows when the
  // number of stages changes.
  EXPECT_EQ(f.page.by_class("memory-stage-row").size(), kStageCount);
}

TEST(SettingsPage, AccountAndToolsSectionsHostTheirSlots) {
  Frame f(options([](frame_testing::FrameOptions& o) {
    o.more_slots = [](app::Slots& s) {
      s.access_settings = [] { return platform::reactive::VNode(platform::reactive::el("div").attr("id", "probe-access")); };
      // The flag tells the slot where it is being shown: true inside the settings page, false in
      // the dialog. The two ids let the test check which value was passed.
      s.tools_panel = [](bool embedded) {
        return platform::reactive::VNode(
            platform::reactive::el("div").attr("id", embedded ? "probe-tools-settings" : "probe-tools-dialog"));
      };
      s.check_for_updates = [] { return platform::reactive::VNode(platform::reactive::el("div").attr("id", "probe-updates")); };
    };
  }));
  // Access is used because preview does not offer the Tools & connections tab. The update check is
  // looked for first, as it sits in General, the section shown on opening.
  open_page(f, kAccess);
  EXPECT_TRUE(f.has("probe-updates"));
  f.click_text("Account & access");
  EXPECT_TRUE(f.has("probe-access"));
  f.click_text("Tools & connections");
  EXPECT_TRUE(f.has("probe-tools-settings"));
  EXPECT_EQ(shown_heading(f), "Tools & connections");
  f.act([&] { f.ui->open_dialog(app::modal::Tools{}); });
  EXPECT_TRUE(f.has("probe-tools-dialog"));
}

// The click leaves the settings page for the chats at once, so the wait that ends the busy state
// must not belong to the page that started it. Two waits are started and finished one by one, and
// each has to clear the flag by itself.
TEST(SettingsPage, PreviewWorkingStateOutlivesThePage) {
  Frame f;
  open_page(f, kPreview);
  f.click_text("Preview working state");
  EXPECT_TRUE(f.ui->busy.peek());
  EXPECT_EQ(f.ui->page.peek(), app::Page::kChats);
  // Collects the waits still open: scripts labelled "pause" with 6000 in their source that have
  // not ended. The ids are what finish() takes, in the order the waits were started.
  const auto pauses = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& e : f.page.evals()) {
      if (e.label == "pause" && e.src.find("6000") != std::string::npos && !e.ended) out.push_back(e.e);
    }
    return out;
  };
  // Back on the settings page, a second click starts its own wait.
  f.act([&] {
    // Resets the flag by hand while the first wait is still open, so the second click starts from
    // an idle state.
    f.ui->busy.set(false);
    f.ui->page.set(app::Page::kSettings);
  });
  f.click_text("Preview working state");
  auto waiting = pauses();
  // Two open waits show that neither leaving the page nor coming back ended the first one.
  ASSERT_EQ(waiting.size(), 2u);
  f.page.finish(waiting[0]);
  f.settle();
  // The flag was last set by the second click, yet the end of the first wait already clears it.
  EXPECT_FALSE(f.ui->busy.peek());
  // Turned on again, as otherwise the second wait's effect could not be seen.
  f.act([&] { f.ui->busy.set(true); });
  f.page.finish(waiting[1]);
  f.settle();
  EXPECT_FALSE(f.ui->busy.peek());
}

TEST(QuickRows, RenderAndCallBack) {
  using namespace tools_ui::quick;
  // Two callbacks with the same empty body. The props compare them by identity and not by what
  // they do, so "other" makes a row unequal although its id and folder match.
  platform::reactive::Callback<void(std::uint64_t)> choose = [](std::uint64_t) {};
  platform::reactive::Callback<void(std::uint64_t)> other = [](std::uint64_t) {};
  EXPECT_EQ((FolderRowProps{1, "/a", choose}), (FolderRowProps{1, "/a", choose}));
  EXPECT_NE((FolderRowProps{1, "/a", choose}), (FolderRowProps{1, "/a", other}));
  EXPECT_NE((FolderRowProps{1, "/a", choose}), (FolderRowProps{2, "/a", choose}));
  EXPECT_NE((FolderRowProps{1, "/a", choose}), (FolderRowProps{1, "/b", choose}));

  std::vector<std::string> calls;
  Frame f(options([&](frame_testing::FrameOptions& o) {
    o.more_slots = [&](app::Slots& s) {
      // Stands in for the real tools button and puts the rows in the frame. The target, a
      // conversation's id and folder, is present while the folder can still be changed; without it
      // no folder row is built.
      s.tools_button = [&](const std::optional<std::pair<std::uint64_t, std::string>>& target) {
        std::vector<platform::reactive::VNode> rows;
        rows.push_back(platform::reactive::component<AttachFiles>(
            AttachFilesProps{[&calls] { calls.push_back("pick"); }}));
        if (target) {
          rows.push_back(platform::reactive::component<FolderRow>(FolderRowProps{
              target->first, target->second, [&calls](std::uint64_t id) { calls.push_back("choose " + std::to_string(id)); }}));
        }
        rows.push_back(platform::reactive::component<ManageTools>(
            ManageToolsProps{[&calls] { calls.push_back("open"); }}));
        return platform::reactive::fragment(std::move(rows));
      };
    };
  }));
  f.act([&] {
    f.ui->workspace.update([](state::Workspace& w) {
      // A conversation with a folder and no messages, which is the state in which the folder row
      // is offered. next_id is set past its id 7, so a later conversation cannot take the same
      // number.
      state::Conversation c;
      c.id = 7;
      c.working_folder = "/srv/site";
      w.chats = {c};
      w.active = 7;
      w.next_id = 8;
    });
  });
  const Node* chip = f.page.by_class("context-chip").empty() ? nullptr : f.page.by_class("context-chip")[0];
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(f.attr(*chip, "title"), "Working folder: /srv/site");
  // The chip shows just the last part of the path, "site" from "/srv/site", and keeps the full
  // path in its title.
  EXPECT_EQ(chip->text_content(), "site");
  const Node& attach = f.by_id("quick-attach");
  // A label bound to the file picker by its id: the browser opens the picker from that link, and
  // the click also runs the callback, recorded as "pick".
  EXPECT_EQ(f.attr(attach, "for"), "file-picker");
  f.click(attach);
  ASSERT_TRUE(f.has("quick-folder"));
  // The text of the row's parts runs together: the folder "/srv/site", then the word "Change".
  EXPECT_EQ(f.by_id("quick-folder").text_content(), "/srv/siteChange");
  f.click(f.by_id("quick-folder"));
  f.click_text("Tools & connections\u2026");
  EXPECT_EQ(calls, (std::vector<std::string>{"pick", "choose 7", "open"}));
  // After the first message the folder is fixed: no folder row.
  f.act([&] {
    f.ui->workspace.update([](state::Workspace& w) {
      state::Message m;
      m.id = 1;
      m.user = true;
      m.text = "hi";
      // The first message makes the frame pass no target, which takes the folder row away.
      w.chats[0].messages = {m};
    });
  });
  EXPECT_FALSE(f.has("quick-folder"));
}

// The button needs a known count above zero: it is absent while the count is unknown and also at
// 0, and appears at 3.
TEST(SourceBooksAction, FollowsTheCount) {
  std::optional<std::uint64_t> count;
  Frame f(options([&](frame_testing::FrameOptions& o) {
    o.more_slots = [&](app::Slots& s) {
      // Emptied so that the button found below is the frame's own and not one supplied by a slot.
      s.sourcebooks_topbar_actions = nullptr;
      s.sourcebook_count = [&](const app::Ui&) { return count; };
    };
  }));
  f.act([&] { f.ui->page.set(app::Page::kSourceBooks); });
  EXPECT_EQ(f.page.by_text("New SourceBook"), nullptr);
  count = 0;
  // The count is a plain variable that the page cannot watch, so the memory signal is changed to
  // make the frame render and ask for the count again.
  f.act([&] { f.ui->memory.set(frame_testing::fake_connection()); });
  EXPECT_EQ(f.page.by_text("New SourceBook"), nullptr);
  count = 3;
  f.act([&] { f.ui->memory.set(nullptr); });
  const Node* button = f.page.by_text("New SourceBook");
  ASSERT_NE(button, nullptr);
  const std::size_t before = f.count("focus");
  f.click_text("New SourceBook");
  // Measured as a difference, since opening the page may already have moved the focus; the click
  // must add exactly one, aimed at the new name field.
  ASSERT_EQ(f.count("focus"), before + 1);
  EXPECT_NE(f.page.evals().back().src.find("sourcebook-new-name"), std::string::npos);
}

}  // namespace
}  // namespace ostrel_vovi::settings
