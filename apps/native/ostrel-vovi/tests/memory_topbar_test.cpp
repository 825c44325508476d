// The memory top bar on the headless page over a real memory runtime in a
// temporary profile: its menu, "Sync now" at the mock account service with a
// file-vault access profile, the export, the streamed import of chat exports
// and the restore of a memory file, and the replay follower with a scripted
// progress.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <memory_importers/error.hpp>
#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <memory_sync_codec/device_identity.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/memory/silent_model.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/porting.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <vovi_memory_runtime/sync_runtime.hpp>

#include "access_fixture.hpp"
#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/app/memory_browser.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_browser/topbar.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi {
namespace {

namespace fs = std::filesystem;
using memory_browser::kImportComplete;
using memory_browser::kMemoryImported;
using memory_browser::kSignInToSync;
using memory_browser::kTooLarge;
using memory_browser::kUploadLimit;
using Node = testing_support::MirrorDom::Node;
using platform::json::Value;
using testing_support::account_service::Endpoint;
using Token = platform::async::CancellationToken;

// The service is told to require this key and the saved connection signs with it, so a request
// carrying another key would be refused.
constexpr std::string_view kSyncKey = "ov_key1";

// One user message and one answer, which the replay counts as a single turn. The text is pasted in
// without JSON escaping, so callers must pass text with no quotes or backslashes.
std::string simple_chat(std::string_view text) {
  return R"([{"role": "user", "content": ")" + std::string(text) + R"("}, {"role": "assistant", "content": "ok"}])";
}

// The smallest memory file a restore accepts here: the schema, a name and one conversation. The
// name goes in unescaped as well.
std::string export_of(std::string_view name) {
  return R"({"schema": "ostrel-vovi-memory-export/1", "name": ")" + std::string(name) +
         R"(", "conversations": [{"title": "Garden", "messages": [{"role": "user", "content": "Tomatoes"}]}]})";
}

// A file a change event carries: its bytes, and the size the page reports
// when it differs from theirs; `unreadable` makes every read fail.
struct PickedFile {
  // The defaults let the tables write a plain file as a pair of name and bytes, and add a false
  // size or the read failure only where a case needs one.
  PickedFile(std::string n, std::string b, std::optional<std::uint64_t> r = std::nullopt, bool u = false)
      : name(std::move(n)), bytes(std::move(b)), reported(r), unreadable(u) {}
  std::string name;
  std::string bytes;
  // Stands in for the real size in the page's file entry, so that the limits can be tested to the
  // byte without building a file that large.
  std::optional<std::uint64_t> reported;
  bool unreadable = false;
};

struct Bar : memory_testing::Backing, memory_testing::HeadlessUi {
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  std::string memory_id;
  // Optional because it can be made only in the constructor's body, after the runtime and the
  // connection exist.
  std::optional<app::Ui> ui;

  // The base is asked for no backend, so the runtime is opened here over the base's directory with
  // a silent model. A null `access` gives an interface without an access profile.
  explicit Bar(std::shared_ptr<native_access::AccessProfile> access = nullptr)
      : Backing(memory_testing::Backend::kNone, "ov-memory-topbar-") {
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), testing_support::memory::silent_model(),
                                                           engine.handle(), std::nullopt, Token::none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    runtime = *opened;
    memory_id = *runtime->default_id(Token::none());
    auto connection = std::make_shared<memory_ui::MemoryConnection>();
    connection->runtime = runtime;
    auto& root = reactor.root();
    ui = ui_testing::fresh_ui(root, std::move(connection), std::move(access));
    // The interface and the slots are provided on the root before mount() is called, so the
    // mounted component can find them above itself.
    root.provide(*ui);
    app::Slots slots;
    app::add_memory_views(slots);
    root.provide(std::move(slots));
  }

  // Puts the runtime's catalogue in the controller state, loaded.
  void catalogue() {
    auto listed = runtime->catalogue(Token::none());
    ASSERT_TRUE(listed) << listed.error();
    act([&] {
      ui->memory_state.update([&](memory_ui::MemoryUiState& s) {
        s.catalogue = *listed;
        // Sets the state directly instead of going through a load, so calling it again also puts
        // back a catalogue that a test has altered.
        s.status = 1;
      });
    });
  }
  // The catalogue must be loaded first, as the optional is read without a check.
  std::size_t memories() const { return ui->memory_state.peek().catalogue->memories.size(); }

  void mount() {
    reactor.mount(platform::reactive::component<app::MemoryTopbarActions>());
    main.run_pending();
  }
  void click(const Node* node) {
    // A missing node ends the click here as a test failure, before it would be dereferenced. The
    // pending work is run afterwards so that its effects can be checked at once.
    ASSERT_NE(node, nullptr);
    page.click(*node);
    main.run_pending();
  }
  // This and the lookups below search the page at each call, so they follow a node that a render
  // added, replaced or removed.
  const Node* more() const { return page.by_id("memory-more"); }
  const Node* sync_button() const { return page.by_text("Sync now"); }
  const Node* export_button() const { return page.by_text("Export this memory"); }
  std::vector<const Node*> inputs() const { return page.by_class("file-input"); }
  // A missing attribute reads as "(none)" and one without a value as an empty text. For the menu's
  // `hidden`, an empty text thus means closed and "(none)" means open.
  std::string attr(const Node* node, std::string_view name) const {
    const std::string* value = node == nullptr ? nullptr : node->attr(name);
    return value == nullptr ? std::string("(none)") : *value;
  }
  // Counts each script ever asked of the page under this label, ended or not, so the tests compare
  // running totals.
  std::size_t evals(std::string_view label) const {
    std::size_t n = 0;
    for (const auto& e : page.evals()) n += e.label == label;
    return n;
  }
  std::string notice() const { return ui->notice.peek(); }
  // Read from the Sync button's `disabled` attribute, so it tells what a user would see. Without a
  // bar on the page it is false.
  bool importing() const {
    const Node* sync = sync_button();
    return sync != nullptr && sync->attr("disabled") != nullptr;
  }
  // The change event of input `which` (0: conversations, 1: a memory).
  void choose(std::size_t which, const std::vector<PickedFile>& files) {
    platform::json::Array entries;
    for (const PickedFile& f : files) {
      const auto fid = page.add_file(f.name, "application/json", f.bytes);
      if (f.unreadable) page.fail_reads(fid, "The file could not be read");
      Value entry = page.file_entry(fid);
      // Only the reported size is replaced; the bytes a read would deliver stay as they are.
      if (f.reported) entry.object().insert_or_assign("size", *f.reported);
      entries.push_back(std::move(entry));
    }
    platform::json::Object d;
    d.insert_or_assign("files", std::move(entries));
    // The inputs exist only with a mounted bar and a current memory. The check fails the test
    // before an index past the end is used.
    ASSERT_GT(inputs().size(), which);
    page.dispatch(*inputs()[which], "change", Value(std::move(d)));
    main.run_pending();
  }
  std::vector<std::string> import_folder() const {
    std::vector<std::string> names;
    // A folder that does not exist counts as empty, since a refused choice may leave it uncreated.
    if (!fs::exists(runtime->import_dir())) return names;
    for (const auto& entry : fs::directory_iterator(runtime->import_dir())) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    // Temporary files would be listed as well, which is how the tests notice one left behind.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Conversations queued on the memory.
  std::size_t memory_queue() const { return runtime->get(memory_id, Token::none())->queue().size(); }
  // Every file read asked of the page has ended.
  bool reads_done() const {
    // True as well when no read was asked at all, and a failed read counts once it has ended.
    // Tests that care whether a file was read also count the "vovi.read_file" evals.
    return std::all_of(page.evals().begin(), page.evals().end(),
                       [](const auto& e) { return e.label != "vovi.read_file" || e.ended; });
  }
  // The pause evals not yet answered, oldest first.
  std::vector<std::uint64_t> waiting_pauses() const {
    // Holds the ids by which the page can answer or end a pause, so a test can let the waits pass
    // one at a time.
    std::vector<std::uint64_t> out;
    for (const auto& e : page.evals()) {
      if (e.label == "pause" && !e.ended) out.push_back(e.e);
    }
    return out;
  }
};

// ---- the bar and its menu -------------------------------------------------------------

TEST(MemoryTopbar, NothingWithoutTheCurrentMemory) {
  Bar b;
  b.mount();
  EXPECT_EQ(b.page.by_class("mem-actions").size(), 0u);
  b.catalogue();
  // The catalogue is loaded, but its selected id matches none of its memories. That must hide the
  // bar just as a missing catalogue does.
  b.act([&] { b.ui->memory_state.update([](memory_ui::MemoryUiState& s) { s.catalogue->selected_memory = "mem_gone"; }); });
  EXPECT_EQ(b.page.by_class("mem-actions").size(), 0u);
  b.catalogue();
  EXPECT_EQ(b.page.by_class("mem-actions").size(), 1u);
  EXPECT_NE(b.page.by_id("memory-switch"), nullptr);
}

TEST(MemoryTopbar, TheMenuOpensFocusedAndClosesByScrimItemAndEscape) {
  Bar b;
  b.catalogue();
  b.mount();
  const Node* menu = b.page.by_id("mem-menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(b.attr(menu, "role"), "menu");
  EXPECT_EQ(b.attr(menu, "hidden"), "");
  EXPECT_EQ(b.attr(b.more(), "aria-expanded"), "false");
  EXPECT_EQ(b.attr(b.more(), "aria-label"), "Import and export");
  EXPECT_TRUE(b.page.by_class("menu-scrim").empty());
  // Escape with the menu closed is left to other handlers.
  auto closed = b.page.key(*b.more(), "keydown", "Escape");
  // A closed menu neither prevents nor stops Escape, so whatever else listens for it still gets
  // the key.
  EXPECT_FALSE(closed.prevented);
  EXPECT_FALSE(closed.stopped);
  b.main.run_pending();
  EXPECT_EQ(b.evals("focus"), 0u);

  // The rows share one bar and run in order, so `focus_evals` is a running total: 0 after the
  // scrim, 1 after Escape, and still 1 after the item, because only Escape moves the focus back to
  // the button.
  const struct {
    std::string_view name;
    std::function<void()> close;
    std::size_t focus_evals;  // "focus" evals after closing
  } cases[] = {
      {"the scrim", [&] { b.click(b.page.by_class("menu-scrim").at(0)); }, 0},
      {"Escape, focus back on the more button",
       [&] {
         auto escaped = b.page.key(*b.page.by_text("Import conversations"), "keydown", "Escape");
         EXPECT_TRUE(escaped.prevented);
         EXPECT_TRUE(escaped.stopped);
         b.main.run_pending();
       },
       1},
      {"an item", [&] { b.click(b.page.by_text("Import conversations")); }, 1},
  };
  // Counts the openings so far. Each one must ask for the menu's focus exactly once, so the
  // "focus_menu" total equals it both before and after closing.
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The scrim exists only while the menu is open, which is why the closing steps look up their
    // nodes when called and not when the table is built.
    b.click(b.more());
    ++opened;
    EXPECT_EQ(b.evals("focus_menu"), opened);
    EXPECT_EQ(b.attr(b.more(), "aria-expanded"), "true");
    EXPECT_EQ(b.attr(b.page.by_id("mem-menu"), "hidden"), "(none)");
    EXPECT_EQ(b.page.by_class("menu-scrim").size(), 1u);
    c.close();
    EXPECT_EQ(b.attr(b.more(), "aria-expanded"), "false");
    EXPECT_EQ(b.attr(b.page.by_id("mem-menu"), "hidden"), "");
    EXPECT_TRUE(b.page.by_class("menu-scrim").empty());
    EXPECT_EQ(b.evals("focus"), c.focus_evals);
    // Closing asks for no further menu focus.
    EXPECT_EQ(b.evals("focus_menu"), opened);
  }
  const auto inputs = b.inputs();
  // The order matters to choose(): input 0 takes several chat exports and input 1 a single memory
  // file.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(b.attr(inputs[0], "accept"), ".json,.jsonl,.zip");
  EXPECT_EQ(b.attr(inputs[0], "multiple"), "");
  EXPECT_EQ(b.attr(inputs[1], "accept"), ".json");
  EXPECT_EQ(b.attr(inputs[1], "multiple"), "(none)");
}

// ---- sync ----------------------------------------------------------------------------

struct SyncWorld {
  access_testing::AccessFixture access;
  // Declared after `access` because it is initialised from that fixture's profile; members are
  // built in the order they are declared.
  Bar bar{access.profile};

  SyncWorld() { access.service.require_key(std::string(kSyncKey)); }
  // The key is stored for the same connection that was just put, so the sync finds the two
  // together. The kind decides whether the connection counts as an account.
  void save(std::string_view kind, std::string endpoint) {
    const auto c = access.saved("connection_a", std::string(kind), std::move(endpoint), {"m1"});
    access.put(c);
    access.put_key(c, std::string(kSyncKey));
  }
  void sync_now() {
    // Any text other than the syncing one ends the wait, success or not. The caller then checks
    // which text it was.
    bar.click(bar.sync_button());
    ASSERT_TRUE(bar.pump_until([&] { return bar.notice() != memory_browser::kSyncing; })) << bar.notice();
  }
};

TEST(MemoryTopbarSync, WithoutAnAccountConnectionNothingIsSent) {
  const struct {
    std::string_view name;
    bool profile;
    std::optional<std::string_view> kind;  // of the one saved connection
  } cases[] = {
      {"no access profile", false, std::nullopt},
      {"no saved connection", true, std::nullopt},
      {"an OpenAI-compatible connection is active", true, native_access::kKindScaleway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SyncWorld w;
    // Removes the profile from the interface only; the fixture still has one, which the sync must
    // not fall back on.
    if (!c.profile) w.bar.act([&] { w.bar.ui->access.set(nullptr); });
    if (c.kind) w.save(*c.kind, w.access.scaleway_v1());
    w.bar.catalogue();
    w.bar.mount();
    w.sync_now();
    EXPECT_EQ(w.bar.notice(), kSignInToSync);
    // The service is running and would record a request, so an empty list shows that the sync
    // stopped before contacting it.
    EXPECT_TRUE(w.access.service.requests().empty());
  }
}

TEST(MemoryTopbarSync, SyncsTheCurrentMemoryAndCountsWhatWasPulled) {
  for (const bool pulled : {false, true}) {
    SCOPED_TRACE(pulled ? "with a memory pulled" : "nothing pulled");
    SyncWorld w;
    w.save(native_access::kKindOstrel, w.access.hosted());
    std::string remote;
    if (pulled) {
      // Another device's memory is on the account.
      testing_support::TempDir other_dir{"ov-memory-topbar-other-"};
      // The other runtime shares the bar's engine but has its own directory, and it is synced
      // straight through the library. Both go away at the end of this block; what was pushed stays
      // on the service.
      auto other = vovi_memory_runtime::MemoryRuntime::open(other_dir.path(), testing_support::memory::silent_model(),
                                                            w.bar.engine.handle(), std::nullopt, Token::none());
      ASSERT_TRUE(other) << other.error();
      remote = *(*other)->default_id(Token::none());
      ASSERT_TRUE((*other)->create_chat(remote, Token::none()));
      vovi_memory_runtime::SyncAdapter adapter(*other);
      auto transport = ::memory_sync::http_transport::HttpSyncTransport::create(w.access.service.api_base(),
                                                                            std::string(kSyncKey));
      ASSERT_TRUE(transport) << transport.error();
      auto pass = ::memory_sync::sync_all(adapter, **transport, memory_sync_codec::DeviceIdentity::generate(),
                                        Token::none());
      ASSERT_TRUE(pass) << pass.error();
    }
    // The other device has already sent requests to the same service. Only those from this index
    // on belong to the button.
    const std::size_t before = w.access.service.requests().size();
    w.bar.catalogue();
    w.bar.mount();
    w.sync_now();
    // The expected number is taken from what the service now stores for this memory, so the notice
    // is checked against the real outcome and not a fixed count.
    const std::size_t sent = w.access.service.stored_node_ids(w.bar.memory_id).size();
    ASSERT_GT(sent, 0u);
    // With 5 stored nodes and a pulled memory the text would read "Synced · 5 sent, 0 received · 1
    // memories pulled". The pulled memory is counted in its own part and not under "received".
    std::string expected = "Synced · " + std::to_string(sent) + " sent, 0 received";
    if (pulled) expected += " · 1 memories pulled";
    EXPECT_EQ(w.bar.notice(), expected);
    const auto requests = w.access.service.requests();
    // Makes sure that the loop below has requests to look at; with none it would pass without
    // checking a key.
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("authorization"), "Bearer " + std::string(kSyncKey)) << requests[i].path;
    }
    // The memory views were reloaded: a pulled memory is in the catalogue.
    ASSERT_TRUE(w.bar.pump_until([&] { return w.bar.memories() == (pulled ? 2u : 1u); }));
  }
}

TEST(MemoryTopbarSync, AFailingStepShowsItsText) {
  SyncWorld w;
  w.save(native_access::kKindOstrel, w.access.hosted());
  w.access.service.enqueue(Endpoint::kSyncList, testing_support::account_service::error_reply(503, "Down"));
  w.bar.catalogue();
  w.bar.mount();
  w.sync_now();
  EXPECT_EQ(w.bar.notice().rfind(::memory_sync::http_transport::kRefused, 0), 0u) << w.bar.notice();
  // The list comes before the push, so its failure must end the sync with nothing sent.
  EXPECT_TRUE(w.access.service.requests_to(Endpoint::kSyncPush).empty());
}

// ---- export ---------------------------------------------------------------------------

TEST(MemoryTopbar, ExportingTwiceWritesTheSamePathAndReportsItTwice) {
  Bar b;
  // A name that is both markup and full of characters unfit for a file name, so one memory tests
  // the path and the display.
  ASSERT_TRUE(b.runtime->rename(b.memory_id, "<img src=x onerror=alert(1)>", Token::none()));
  b.catalogue();
  b.mount();
  // Each run of other characters between letters or digits becomes one hyphen and those at the
  // ends are dropped: "<" goes, the space, "=" and "(" turn into hyphens, and ")>" goes.
  const fs::path expected = b.runtime->export_dir() / "img-src-x-onerror-alert-1.json";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second round expects the same notice as the first. Without clearing it, the wait below
    // would end at once on the old text.
    b.act([&] { b.ui->notice.set(""); });
    b.click(b.more());
    b.click(b.export_button());
    ASSERT_TRUE(b.pump_until([&] { return !b.notice().empty(); }));
    EXPECT_EQ(b.notice(), "Exported to " + expected.string());
    EXPECT_EQ(b.attr(b.page.by_id("mem-menu"), "hidden"), "");
    auto text = testing_support::read_file(expected);
    ASSERT_TRUE(text);
    auto document = platform::json::parse(*text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->find("schema")->string(), vovi_memory_runtime::porting::kExportSchema);
    // Only the file's name is simplified; the document keeps the memory's name unchanged.
    EXPECT_EQ(document->find("name")->string(), "<img src=x onerror=alert(1)>");
  }
  // Two exports leave one file: the second replaced the first, with no numbered copy or temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(b.runtime->export_dir()), fs::directory_iterator()), 1);
  // The name is shown as text in the switcher, never as markup.
  EXPECT_EQ(b.page.by_text("<img src=x onerror=alert(1)>")->tag, "span");
  // In the serialized page the name's "<" is escaped, so an "<img" found there could only be a
  // real element.
  EXPECT_EQ(b.page.serialize().find("<img"), std::string::npos);
}

// ---- import -----------------------------------------------------------------------------

TEST(MemoryTopbarImport, FilesAreCheckedReadAndStreamedIntoTheImportFolder) {
  // `kept` lists the files expected in the import folder in sorted order. An empty list means that
  // no import may start, and the loop then takes its short way out.
  const struct {
    std::string_view name;
    std::vector<PickedFile> files;
    std::string notice;  // right after the change
    std::vector<std::string> kept;
  } cases[] = {
      {"exactly the limit is accepted",
       {{"edge.json", simple_chat("a"), kUploadLimit}},
       "Importing 1 file(s)…",
       {"edge.json"}},
      {"one byte more is refused", {{"big.json", simple_chat("a"), kUploadLimit + 1}}, std::string(kTooLarge), {}},
      {"one of three too large",
       {{"one.json", simple_chat("a")}, {"big.json", simple_chat("b"), kUploadLimit + 1}, {"three.json", simple_chat("c")}},
       "Importing 2 file(s)…",
       {"one.json", "three.json"}},
      {"an unreadable one is skipped",
       {{"one.json", simple_chat("a")}, {"bad.json", simple_chat("b"), std::nullopt, true}},
       "Importing 1 file(s)…",
       {"one.json"}},
      {"only an unreadable one", {{"bad.json", simple_chat("b"), std::nullopt, true}}, "Could not read bad.json.", {}},
      {"two files of one name both arrive, the name made safe",
       {{"a/chat 1.json", simple_chat("a")}, {"b/chat 1.json", simple_chat("b")}},
       "Importing 2 file(s)…",
       {"2-chat_1.json", "chat_1.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Bar b;
    // The pause is left unanswered, so the replay follower stops at its first wait and cannot
    // overwrite the notice being checked.
    b.page.never("pause");
    b.catalogue();
    b.mount();
    b.choose(0, c.files);
    // The notice can be right before the last read has ended, so both are awaited before the
    // folder is looked at.
    ASSERT_TRUE(b.pump_until([&] { return b.notice() == c.notice && b.reads_done(); })) << b.notice();
    if (c.kept.empty()) {
      EXPECT_FALSE(b.importing());
      EXPECT_EQ(b.import_folder(), std::vector<std::string>{});
      // The pause belongs to the follower, so none asked means that no import went on to its
      // replay.
      EXPECT_EQ(b.evals("pause"), 0u);
      continue;
    }
    EXPECT_TRUE(b.importing());
    // While it runs, sync, export and both inputs are disabled; the menu still opens.
    for (const Node* input : b.inputs()) EXPECT_EQ(b.attr(input, "disabled"), "");
    EXPECT_EQ(b.attr(b.export_button(), "disabled"), "");
    b.click(b.more());
    EXPECT_EQ(b.attr(b.page.by_id("mem-menu"), "hidden"), "(none)");
    // The replay is followed once the import call has returned.
    ASSERT_TRUE(b.pump_until([&] { return b.evals("pause") == 1; }));
    // For the two files of one name, the folder part is dropped and the space becomes an
    // underscore. The first gets "chat_1.json" and the second "2-chat_1.json", which sorts before
    // it.
    EXPECT_EQ(b.import_folder(), c.kept);  // no temporary file is left
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_TRUE(testing_support::read_file(b.runtime->import_dir() / c.kept[i]).has_value());
    }
    EXPECT_TRUE(b.page.by_class("mem-menu-note").empty());
  }
}

TEST(MemoryTopbar, EachChoiceClearsItsInputSoTheSameFileCanBeChosenAgain) {
  Bar b;
  b.page.never("pause");
  b.catalogue();
  b.mount();
  // Collects the scripts that set a field, in the order asked. A browser sends no change event
  // when the same file is picked again unless the input was cleared in between.
  const auto clears = [&] {
    std::vector<std::string> out;
    for (const auto& e : b.page.evals()) {
      if (e.label == "set_field") out.push_back(e.src);
    }
    return out;
  };
  // Both choices end in a refusal, the first by its size and the second by its content, so the
  // clearing is shown not to depend on a successful import.
  b.choose(0, {{"big.json", simple_chat("a"), kUploadLimit + 1}});
  ASSERT_TRUE(b.pump_until([&] { return b.notice() == kTooLarge; })) << b.notice();
  b.choose(1, {{"notes.json", "not json"}});
  ASSERT_TRUE(b.pump_until([&] { return b.notice() == "This is not a Vovi memory export" && b.reads_done(); }))
      << b.notice();
  const std::vector<std::string> got = clears();
  // Exactly one clearing per choice, in the order the choices were made, each naming its own input
  // by id.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("\"memory-import-conversations\""), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("\"memory-import-memory\""), std::string::npos) << got[1];
  EXPECT_EQ(b.attr(b.inputs()[0], "id"), "memory-import-conversations");
  EXPECT_EQ(b.attr(b.inputs()[1], "id"), "memory-import-memory");
}

TEST(MemoryTopbarImport, WithoutModelAccessTheTurnsStayQueuedAndAreShownAsLeft) {
  // The profile's memory has no model access connected: its replay does not
  // start, and the import does not claim to be complete while nothing of it
  // has been learnt.
  Bar b;
  b.catalogue();
  b.mount();
  b.choose(0, {{"chat.json", simple_chat("a")}});
  // Three waits show that the follower keeps asking while nothing moves, and does not give up or
  // take the lack of progress for the end.
  ASSERT_TRUE(b.pump_until([&] { return b.evals("pause") >= 3; }));
  EXPECT_EQ(b.notice(), "Building memory… 0/1 turns");
  EXPECT_TRUE(b.importing());
  EXPECT_EQ(b.memory_queue(), 1u);
  const auto progress = b.runtime->replay_progress(b.memory_id, Token::none());
  ASSERT_TRUE(progress) << progress.error();
  // The pair is turns done and turns in all, the same 0 and 1 as in the notice.
  EXPECT_EQ(*progress, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
}

TEST(MemoryTopbarImport, ALinkInTheWayIsLeftAloneAndNothingIsWrittenThroughIt) {
  const struct {
    std::string_view name;
    bool folder_link;  // else a link at the file's own name
  } cases[] = {
      {"the import folder is a link, refused before reading", true},
      {"the file's name is a link, refused when the file is put in place", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Bar b;
    b.page.never("pause");
    testing_support::TempDir outside{"ov-memory-topbar-outside-"};
    // The file a link could lead to. Its content must survive, and the folder must gain no other
    // entry.
    outside.write_file("chat.json", "precious", 0644);
    // Only the parent is created, because the import folder's own name must be free for the link
    // in the first case.
    fs::create_directories(b.runtime->import_dir().parent_path());
    if (c.folder_link) {
      fs::create_directory_symlink(outside.path(), b.runtime->import_dir());
    } else {
      fs::create_directories(b.runtime->import_dir());
      fs::create_symlink(outside.path() / "chat.json", b.runtime->import_dir() / "chat.json");
    }
    b.catalogue();
    b.mount();
    b.choose(0, {{"chat.json", simple_chat("a")}});
    // Both cases end with the same text and with the controls enabled again, although the folder
    // link is refused earlier than the file link.
    ASSERT_TRUE(b.pump_until([&] { return b.notice() == memory_browser::kUploadUnsaved && !b.importing(); }))
        << b.notice();
    EXPECT_EQ(testing_support::read_file(outside.path() / "chat.json"), "precious");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(outside.path())) left.push_back(entry.path().filename());
    // A copy or temporary file written through the folder link would appear here beside the
    // original.
    EXPECT_EQ(left, std::vector<std::string>{"chat.json"});
    if (!c.folder_link) {
      // The link itself must also remain: it is neither followed nor replaced by the uploaded
      // file.
      EXPECT_TRUE(fs::is_symlink(b.runtime->import_dir() / "chat.json"));
      EXPECT_EQ(b.import_folder(), std::vector<std::string>{"chat.json"});  // no temporary file is left
    }
  }
}

TEST(MemoryTopbarImport, AnImportOnceStartedEndsWhenTheBarHasGone) {
  Bar b;
  b.catalogue();
  b.mount();
  b.choose(0, {{"chat.json", simple_chat("a")}});
  // The import must have started before the bar is removed; otherwise the test would only show
  // that nothing runs without a bar.
  ASSERT_TRUE(b.pump_until([&] { return b.importing(); }));
  // On a slow machine the import may already follow its replay by now.
  const std::size_t followed = b.evals("pause");
  // Mounting an empty node takes the bar off the page while the runtime and the reactor live on.
  b.reactor.mount(platform::reactive::VNode());
  b.main.run_pending();
  ASSERT_TRUE(b.pump_until([&] { return b.import_folder() == std::vector<std::string>{"chat.json"}; }));
  // The file arriving is not enough: the queued conversation shows that the import call itself
  // also ran to its end.
  ASSERT_TRUE(b.pump_until([&] { return b.memory_queue() == 1; }));
  // Nobody is left to follow the replay.
  EXPECT_EQ(b.evals("pause"), followed);
}

TEST(MemoryTopbarImport, TheRuntimesRefusalIsShownAndEndsTheImport) {
  Bar b;
  b.catalogue();
  b.mount();
  // The refusal may follow the progress notice within one pump: every notice
  // shown is recorded.
  std::vector<std::string> shown;
  // Reading the notice with get() makes the effect depend on it, so the effect runs again on each
  // change and records the text, starting with the one shown now.
  b.reactor.root().effect([&] { shown.push_back(b.ui->notice.get()); });
  b.choose(0, {{"photo.png", "\x89PNG..."}});
  // Built by the importers' own code from the path of the stored copy, so the notice must be the
  // runtime's text unchanged.
  const std::string refusal =
      memory_importers::ImportError::no_importer(b.runtime->import_dir() / "photo.png").message();
  ASSERT_TRUE(b.pump_until([&] { return !b.importing() && b.notice() == refusal; })) << b.notice();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Importing 1 file(s)…"), shown.end());
  EXPECT_EQ(b.notice(), refusal);
  EXPECT_EQ(b.evals("pause"), 0u);
  // The copy stays; nothing is queued.
  EXPECT_EQ(b.import_folder(), std::vector<std::string>{"photo.png"});
  EXPECT_EQ(b.runtime->replay_progress(b.memory_id, Token::none())->second, 0u);
}

TEST(MemoryTopbarImport, WhatAnImporterLeftOutIsShownInTheMenu) {
  Bar b;
  b.page.never("pause");
  b.catalogue();
  b.mount();
  // Four lines, of which the first and third are messages. The second is not JSON, and the fourth
  // is JSON but an array instead of an object, so 2 items are left out.
  const std::string log =
      "{\"type\":\"user\",\"sessionId\":\"s1\",\"uuid\":\"u1\",\"timestamp\":\"2025-04-01T09:00:00Z\","
      "\"message\":{\"role\":\"user\",\"content\":\"Hello there\"}}\n"
      "<img src=x onerror=alert(1)>\n"
      "{\"type\":\"assistant\",\"uuid\":\"a1\",\"timestamp\":\"2025-04-01T09:00:05Z\","
      "\"message\":{\"id\":\"m1\",\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}}\n"
      "[1, 2]\n";
  b.choose(0, {{"session.jsonl", log}});
  ASSERT_TRUE(b.pump_until([&] { return !b.page.by_class("mem-menu-note").empty(); }));
  const std::string note = b.page.by_class("mem-menu-note").at(0)->text_content();
  // Only the beginning is compared; the reasons that follow are the importer's own wording.
  EXPECT_EQ(note.rfind("Left out 2 item(s): session.jsonl, line", 0), 0u) << note;
  EXPECT_EQ(b.attr(b.page.by_class("mem-menu-note").at(0), "role"), "status");
}

TEST(MemoryTopbarImport, NotesListTheirCountAndTheFirstThreeReasons) {
  using vovi_memory_runtime::porting::ImportNote;
  EXPECT_EQ(memory_browser::import_notes_text({}), "");
  // Just the last part of the path is shown, followed by the place and the reason.
  EXPECT_EQ(memory_browser::import_notes_text({{"/x/a.json", "line 2", "not JSON"}}),
            "Left out 1 item(s): a.json, line 2: not JSON");
  // An empty file or place is left out together with its separator, so the first note is just
  // "r1". The count covers all 4 notes, while the fourth reason gives way to the ellipsis.
  EXPECT_EQ(memory_browser::import_notes_text({{"", "", "r1"}, {"/b", "", "r2"}, {"", "p", "r3"}, {"", "", "r4"}}),
            "Left out 4 item(s): r1; b: r2; p: r3; …");
}

// ---- restore ----------------------------------------------------------------------------

TEST(MemoryTopbarRestore, TheFirstReadableFileBecomesTheShownMemory) {
  Bar b;
  b.page.never("pause");
  // The new memory is configured as the connection says.
  auto connection = std::make_shared<memory_ui::MemoryConnection>(*b.ui->memory.peek());
  // Flipped on a copy of the connection, so the expected configuration differs from the one the
  // bar started with. A restore that ignored the connection would then fail the comparison.
  connection->config.short_term.enabled = !connection->config.short_term.enabled;
  const memory_domain::config::MemoryConfig config = connection->config;
  b.act([&] { b.ui->memory.set(connection); });
  b.catalogue();
  b.mount();
  // The first file cannot be read, the second can, and the third must not be touched: 2 reads in
  // all, and no memory named "Other".
  b.choose(1, {{"broken.json", export_of("Broken"), std::nullopt, true},
               {"garden.json", export_of("Garden")},
               {"other.json", export_of("Other")}});
  ASSERT_TRUE(b.pump_until([&] { return b.notice() == memory_browser::kRestoring; })) << b.notice();
  EXPECT_TRUE(b.importing());
  // The follower's first pause, the second memory and the new selection may come in any order
  // within the pump, so all are awaited together.
  ASSERT_TRUE(b.pump_until([&] {
    const auto& catalogue = b.ui->memory_state.peek().catalogue;
    return b.evals("pause") == 1 && catalogue && catalogue->memories.size() == 2 &&
           catalogue->selected_memory != b.memory_id;
  }));
  const auto& catalogue = *b.ui->memory_state.peek().catalogue;
  std::vector<std::string> names;
  for (const auto& m : catalogue.memories) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Garden", "Personal"}));
  // The selection is checked in the runtime as well as in the interface, since a change in the
  // views alone would not be kept.
  EXPECT_EQ(*b.runtime->selected_id(Token::none()), catalogue.selected_memory);
  EXPECT_EQ(b.runtime->get(catalogue.selected_memory, Token::none())->config(), config);
  EXPECT_EQ(b.evals("vovi.read_file"), 2u);
}

TEST(MemoryTopbarRestore, RefusalsLeaveTheMemoryShown) {
  const struct {
    std::string_view name;
    std::vector<PickedFile> files;
    std::string notice;
    // Reads asked of the page. The file over the limit has 0 because its reported size alone
    // refuses it; the others must be read before they can be judged.
    std::size_t reads;
  } cases[] = {
      {"not a memory export", {{"notes.json", "not json"}}, "This is not a Vovi memory export", 1},
      {"no conversations", {{"empty.json", R"({"conversations": []})"}}, "The export has no conversations", 1},
      {"over the restore bound, refused before reading",
       {{"huge.json", export_of("Huge"), vovi_memory_runtime::porting::kRestoreLimit + 1}},
       std::string(memory_browser::kRestoreTooLarge),
       0},
      {"none readable: no message", {{"a.json", export_of("A"), std::nullopt, true}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Bar b;
    b.catalogue();
    b.mount();
    b.choose(1, c.files);
    // In the last row the expected notice is empty, as it is at the start. The notice alone would
    // end the wait too early, so the import and the reads must have ended too.
    ASSERT_TRUE(b.pump_until([&] { return !b.importing() && b.notice() == c.notice && b.reads_done(); }))
        << b.notice();
    EXPECT_EQ(b.evals("vovi.read_file"), c.reads);
    EXPECT_EQ(b.evals("pause"), 0u);
    EXPECT_EQ(b.ui->memory_state.peek().catalogue->selected_memory, b.memory_id);
    EXPECT_EQ(*b.runtime->selected_id(Token::none()), b.memory_id);
  }
}

// ---- the replay follower ------------------------------------------------------------------

TEST(MemoryTopbarReplay, TheNoticeFollowsTheProgressAfterEachWait) {
  using Read = tl::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;
  // Each row has one read per notice. 12 of 40 shows the count and goes on, while 40 of 40, an
  // empty queue and a failed read each end the follower with its `done_text`.
  const struct {
    std::string_view name;
    std::vector<Read> reads;
    std::vector<std::string> notices;  // after each answered wait
    std::string done_text;
  } cases[] = {
      {"12 of 40, then 40 of 40",
       {std::pair{12u, 40u}, std::pair{40u, 40u}},
       {"Building memory… 12/40 turns", std::string(kImportComplete)},
       std::string(kImportComplete)},
      {"an empty queue", {std::pair{0u, 0u}}, {std::string(kMemoryImported)}, std::string(kMemoryImported)},
      {"an unreadable progress ends as done", {Read(tl::unexpected(std::string("gone")))},
       {std::string(kImportComplete)}, std::string(kImportComplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Bar b;
    // The page leaves each pause open until the test answers it, which lets the loop look at the
    // state before and after every wait.
    b.page.on_demand("pause");
    auto importing = b.reactor.root().signal(true);
    // Guards the queue and the counter, which the progress reader changes and the loop below
    // reads, possibly from different threads.
    std::mutex mutex;
    std::deque<Read> reads(c.reads.begin(), c.reads.end());
    std::size_t asked = 0;
    b.act([&] {
      memory_browser::follow_replay(
          b.reactor.root(), *b.ui, importing,
          [&](const Token&) {
            const std::lock_guard lock(mutex);
            ++asked;
            // One scripted result per call. A follower that asked once more after the end would
            // find the queue empty.
            Read next = reads.front();
            reads.pop_front();
            return next;
          },
          c.done_text);
    });
    for (std::size_t i = 0; i < c.notices.size(); ++i) {
      SCOPED_TRACE(i);
      // Nothing is asked before the wait has passed.
      ASSERT_TRUE(b.pump_until([&] { return b.waiting_pauses().size() == 1; }));
      {
        const std::lock_guard lock(mutex);
        // In round i, counted from 0, i waits have passed and so i reads were made. A follower
        // that read before waiting would already be at i + 1.
        EXPECT_EQ(asked, i);
      }
      EXPECT_NE(b.page.evals().back().src.find("1200"), std::string::npos);
      // The second wait ends without its reply, as when the page goes away:
      // it counts as passed.
      const std::uint64_t e = b.waiting_pauses().front();
      // Only the first wait gets a value; a later one is just ended by finish(), and the follower
      // must go on in both cases.
      if (i == 0) b.page.reply(e, Value(true));
      b.page.finish(e);
      ASSERT_TRUE(b.pump_until([&] { return b.notice() == c.notices[i]; })) << b.notice();
    }
    // The follower itself sets the signal back at the end, which is what enables the controls
    // again, and it leaves no further wait open.
    EXPECT_FALSE(importing.peek());
    EXPECT_TRUE(b.waiting_pauses().empty());
  }
}

}  // namespace
}  // namespace ostrel_vovi
