// The interface context's routing: engine state by operation, with recording
// fake routes, and the preview branches.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frame_fixture.hpp"
#include "ostrel_vovi/conversation_actions.hpp"
#include "ostrel_vovi/overlays.hpp"

namespace ostrel_vovi::app {
namespace {

using frame_testing::Frame;

// A non-null pointer to no real object, with a deleter that does nothing. It serves to mark the
// native signal as set; nothing may read through it.
std::shared_ptr<const native_bridge::NativeConfig> fake_config() {
  return std::shared_ptr<const native_bridge::NativeConfig>(
      reinterpret_cast<const native_bridge::NativeConfig*>(0x30), [](const native_bridge::NativeConfig*) {});
}

enum class Engine { kPreview, kAccess, kNative, kMemory };

// The memory case sets access as well, so the tests using it also show that a memory connection
// takes precedence when both are present.
void set_engine(Frame& f, Engine engine) {
  f.act([&] {
    if (engine == Engine::kAccess) f.ui->access.set(frame_testing::fake_access());
    if (engine == Engine::kNative) f.ui->native.set(fake_config());
    if (engine == Engine::kMemory) {
      f.ui->memory.set(frame_testing::fake_connection());
      f.ui->access.set(frame_testing::fake_access());
    }
  });
}

// Runs every operation under every engine state and compares what the two recording routes
// received. Preview reaches neither route, access and native configuration share the native one,
// and a memory connection sends everything to the memory route.
TEST(Routing, EngineStateByOperation) {
  const struct {
    std::string_view name;
    std::function<void(const Ui&)> call;
    // An empty record means the native route must not be called: a draft stays in the workspace,
    // and saving a folder records nothing there.
    std::string native;  // the native route's record, "" for none
    std::string memory;  // the memory route's record
  } ops[] = {
      {"send", [](const Ui& ui) { ui.send(); }, "send", "send"},
      {"stop", [](const Ui& ui) { ui.stop(); }, "stop", "stop"},
      {"new_chat", [](const Ui& ui) { ui.new_chat(); }, "new_chat", "new_chat"},
      {"open", [](const Ui& ui) { ui.open(3); }, "open 3", "open 3"},
      {"set_draft", [](const Ui& ui) { ui.set_draft("x"); }, "", "set_draft x"},
      {"archive", [](const Ui& ui) { conversation_actions::archive(ui, 3, true); }, "manage 3 archive", "archive 3"},
      {"restore", [](const Ui& ui) { conversation_actions::archive(ui, 3, false); }, "manage 3 restore", "restore 3"},
      {"pin", [](const Ui& ui) { conversation_actions::pin(ui, 3, true); }, "manage 3 pin", "pin 3"},
      {"delete", [](const Ui& ui) { overlays::delete_conversation(ui, 3); }, "manage 3 delete", "delete 3"},
      {"rename", [](const Ui& ui) { overlays::rename_conversation(ui, 3, "New name"); }, "manage 3 rename New name",
       "rename 3 New name"},
      {"save_folder", [](const Ui& ui) { overlays::save_folder(ui, 3, "/work"); }, "", "folder 3 /work"},
  };
  const struct {
    std::string_view name;
    Engine engine;
  } engines[] = {
      {"preview", Engine::kPreview},
      {"access profile only", Engine::kAccess},
      {"native configuration", Engine::kNative},
      {"memory connection", Engine::kMemory},
  };
  for (const auto& e : engines) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(e.name) + " / " + std::string(op.name));
      // A new frame for each pair, so no operation sees what an earlier one changed.
      Frame f;
      set_engine(f, e.engine);
      // Setting the engine may itself reach the memory route; clearing here leaves just the calls
      // made by the operation.
      f.memory->calls.clear();
      const state::Workspace before = f.workspace();
      f.act([&] { op.call(*f.ui); });
      std::vector<std::string> want_native, want_memory;
      if (e.engine == Engine::kMemory) {
        // For "pin" this wants "pin 3" from the memory route, and want_native stays empty, so a
        // call that also recorded "manage 3 pin" on the native side would fail.
        want_memory.push_back(op.memory);
      } else if (e.engine != Engine::kPreview && !op.native.empty()) {
        want_native.push_back(op.native);
      }
      EXPECT_EQ(f.native->calls, want_native);
      EXPECT_EQ(f.memory->calls, want_memory);
      // With a memory connection the interface hands the operation over and must not touch its own
      // workspace as well.
      if (e.engine == Engine::kMemory) {
        EXPECT_EQ(f.workspace(), before);
      }
      // In preview, an empty draft sends nothing and a conversation with messages keeps its folder.
      if (e.engine == Engine::kPreview && op.name != "stop" && op.name != "send" && op.name != "save_folder") {
        EXPECT_NE(f.workspace(), before) << "the preview workspace changes";
      }
    }
  }
}

// Readiness has a different source in each state: preview is ready without an engine, the native
// side needs an open conversation, and the memory side asks its route.
TEST(Routing, EngineAndReady) {
  Frame f;
  EXPECT_FALSE(f.ui->engine());
  EXPECT_TRUE(f.ui->ready());
  set_engine(f, Engine::kAccess);
  EXPECT_TRUE(f.ui->engine());
  EXPECT_FALSE(f.ui->ready());  // no open native conversation
  f.memory->is_ready = true;
  set_engine(f, Engine::kMemory);
  EXPECT_TRUE(f.ui->ready());
  // Changed directly, outside act, so the next check shows that ready() asks the route at the time
  // of the call and keeps no earlier answer.
  f.memory->is_ready = false;
  EXPECT_FALSE(f.ui->ready());
}

TEST(Routing, NativeSetDraftStaysInTheWorkspace) {
  Frame f;
  set_engine(f, Engine::kNative);
  // Clears out whatever the frame began with, so the draft below must sit in a conversation
  // started since.
  f.act([&] { f.ui->workspace.set(state::Workspace::empty()); });
  f.act([&] { f.ui->set_draft("kept here"); });
  ASSERT_NE(f.workspace().open_conversation(), nullptr);
  EXPECT_EQ(f.workspace().open_conversation()->draft, "kept here");
  EXPECT_TRUE(f.native->calls.empty());
}

// An engine is set but the frame has no routes. The calls must not fall back to the preview
// branch, which would change the workspace, and ready() must answer false.
TEST(Routing, MissingRoutesAreLoggedAndDoNothing) {
  Frame f(frame_testing::options([](frame_testing::FrameOptions& o) { o.with_routes = false; }));
  set_engine(f, Engine::kMemory);
  const state::Workspace before = f.workspace();
  f.act([&] {
    f.ui->send();
    f.ui->new_chat();
    f.ui->open(4);
    f.ui->set_draft("x");
  });
  EXPECT_EQ(f.workspace(), before);
  EXPECT_FALSE(f.ui->ready());
}

TEST(PreviewRoute, SendNoticeScrollAndComposer) {
  Frame f;
  // Nothing to send: no notice, the composer keeps its text.
  std::size_t at = f.eval_count();
  f.act([&] { f.ui->send(); });
  EXPECT_EQ(f.ui->notice.peek(), "");
  // The label would show that the composer was emptied, which must not happen when nothing was
  // sent.
  for (const auto& l : f.labels_since(at)) EXPECT_NE(l, "set_composer");

  f.act([&] { f.ui->set_draft("  a word  "); });
  // The mark moves past the scripts that set_draft ran, so the labels read below belong to send
  // alone.
  at = f.eval_count();
  f.act([&] { f.ui->send(); });
  EXPECT_EQ(f.ui->notice.peek(), kPreviewSendNotice);
  const auto labels = f.labels_since(at);
  // Stops the test before the indexing below, which needs at least two scripts: first the scroll,
  // then the emptied composer.
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0], "scroll_end");
  EXPECT_EQ(f.page.evals()[at].src, std::string(kScrollEndScript));
  EXPECT_EQ(labels[1], "set_composer");
  EXPECT_NE(f.page.evals()[at + 1].src.find("field.value=\"\""), std::string::npos);
  // The draft "  a word  " is stored without its outer spaces.
  EXPECT_EQ(f.workspace().open_conversation()->messages.back().text.str(), "a word");
}

TEST(PreviewRoute, DraftOpenStopDismiss) {
  Frame f;
  // set_draft without an open conversation starts one first.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.active.reset(); }); });
  // Leaves the chats page, which starts a conversation of its own when none is open. The active
  // one is then cleared again, so set_draft is what has to start one.
  f.act([&] { f.ui->page.set(Page::kSettings); });
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.active.reset(); }); });
  f.act([&] { f.ui->set_draft("first words"); });
  ASSERT_NE(f.workspace().open_conversation(), nullptr);
  EXPECT_EQ(f.workspace().open_conversation()->draft, "first words");
  EXPECT_EQ(f.workspace().open_conversation()->id, 100u);

  // Opening an unknown or archived id still selects it and empties the composer.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.find(3)->archived = true; }); });
  // 77 is in no conversation of the workspace, and 3 has just been archived.
  for (std::uint64_t id : {77u, 3u}) {
    SCOPED_TRACE(id);
    // Opens the drawer and a menu first, so the checks after open can tell that it closed them.
    f.act([&] {
      f.ui->sidebar_open.set(true);
      f.ui->menu.set(2);
      f.ui->notice.set("old");
    });
    const std::size_t at = f.eval_count();
    f.act([&] { f.ui->open(id); });
    EXPECT_EQ(f.ui->page.peek(), Page::kChats);
    EXPECT_FALSE(f.ui->sidebar_open.peek());
    EXPECT_FALSE(f.ui->menu.peek().has_value());
    // The chats page then starts a conversation of its own.
    const auto labels = f.labels_since(at);
    ASSERT_FALSE(labels.empty());
    // The composer is emptied before any script from the chats page's own new conversation runs.
    EXPECT_EQ(labels[0], "set_composer");
    EXPECT_NE(f.page.evals()[at].src.find("field.value=\"\""), std::string::npos);
  }

  f.act([&] { f.ui->busy.set(true); });
  const state::Workspace before = f.workspace();
  f.act([&] { f.ui->stop(); });
  EXPECT_FALSE(f.ui->busy.peek());
  // Stopping in preview ends the busy state and leaves the conversations as they were.
  EXPECT_EQ(f.workspace(), before);

  // Three kinds of dialog, with and without data of their own, must all be dismissed the same way:
  // the modal returns to None and closing the dialog is the first script to run.
  for (const Modal& m : {Modal(modal::Shortcuts{}), Modal(modal::Rename{2}), Modal(modal::Media{{{"a", "b"}}, 0})}) {
    f.act([&] { f.ui->open_dialog(m); });
    const std::size_t at = f.eval_count();
    f.act([&] { f.ui->dismiss(); });
    EXPECT_EQ(f.ui->modal.peek(), Modal(modal::None{}));
    ASSERT_FALSE(f.labels_since(at).empty());
    EXPECT_EQ(f.labels_since(at)[0], "close_dialog");
  }
}

}  // namespace
}  // namespace ostrel_vovi::app
