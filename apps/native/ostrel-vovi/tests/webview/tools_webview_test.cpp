// The tool views in the real engine: the quick tools menu's switch keeps the
// keyboard focus across the re-render and Escape gives the focus back to the
// trigger (a real native session holds the selection); a SourceBook takes a
// dropped link list and a PDF chosen with its picker (a real SourceBooks
// library, a page from a loopback server).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/memory_ui/connection.hpp>
#include <ostrel_vovi/native_session/native_session.hpp>
#include <ostrel_vovi/tools_ui/dialog.hpp>
#include <ostrel_vovi/tools_ui/sourcebooks.hpp>
#include <platform/crypto/base64.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/webview.hpp>

namespace {

using namespace platform::reactive;
using ostrel_vovi::native_session::NativeSession;
using testing_support::WebView;

// Set by main for the length of the test run and not owned here. The fixtures share this one view
// in turn.
WebView* g_view = nullptr;

// A one-page PDF with `text` in Helvetica, written by hand: the cairo-based
// fixture resets cairo's caches at exit, which the web view still holds.
std::string one_page_pdf(const std::string& text) {
  // The text goes straight into a PDF string between parentheses, so pass it without backslashes
  // or unbalanced parentheses. The operators choose font F1 at 24 points and start 72 points from
  // the left and 700 from the bottom of a 612 by 792 page.
  const std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
  // An object's number is its place in this array plus one, and references such as `4 0 R` count
  // on that. Moving or inserting an entry means renumbering the references, the xref count and the
  // trailer's Size.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // The offset is noted before the object is appended, so it points at the object's first byte.
    // The header line is 9 bytes long, which puts object 1 at offset 9.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Six entries: the fixed free entry 0 and the five objects.
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes, hence the zero padding and the space
    // before the newline: 10 digits, a space, 5 digits, a space, `n`, a space and a newline.
    // Object 1 gives `0000000009 00000 n`.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The interface context's signals, made at the root as the frame makes them.
ostrel_vovi::app::Ui root_context(Reactor& reactor) {
  Scope& root = reactor.root();
  ostrel_vovi::app::Ui ui;
  // Pointers start null and lists empty. The derived fixtures then fill in just the signals that
  // their own view needs.
  ui.memory = root.signal(std::shared_ptr<const ostrel_vovi::memory_ui::MemoryConnection>());
  ui.memory_state = root.signal(ostrel_vovi::memory_ui::MemoryUiState{});
  ui.workspace = root.signal(ostrel_vovi::state::Workspace{});
  ui.page = root.signal(ostrel_vovi::app::Page::kChats);
  ui.search = root.signal(std::string());
  ui.sidebar_open = root.signal(false);
  ui.sidebar_folded = root.signal(false);
  ui.menu = root.signal(std::optional<std::uint64_t>());
  ui.modal = root.signal(ostrel_vovi::app::Modal(ostrel_vovi::app::modal::None{}));
  ui.notice = root.signal(std::string());
  ui.busy = root.signal(false);
  ui.native = root.signal(std::shared_ptr<const ostrel_vovi::native_bridge::NativeConfig>());
  ui.access = root.signal(std::shared_ptr<ostrel_vovi::native_access::AccessProfile>());
  ui.connections = root.signal(std::shared_ptr<const std::vector<ostrel_vovi::native_access::Connection>>());
  ui.generation = root.signal(std::uint64_t{0});
  ui.session_view = root.signal(std::shared_ptr<const ostrel_vovi::native_session::View>());
  ui.sessions = root.signal(std::vector<std::shared_ptr<NativeSession>>());
  ui.session = root.signal(std::shared_ptr<NativeSession>());
  ui.reactor = &reactor;
  return ui;
}

// Common ground for the tool views: a reactor joined to the shared web view, and an interface
// context on its root. A derived fixture fills its signals in its constructor and calls show last,
// so the first render already sees them.
struct InView : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::TempDir profile{"ov-tools-webview-"};
  std::unique_ptr<Reactor> reactor;
  ostrel_vovi::app::Ui ui;

  InView() {
    reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
    // Messages from the page go to this fixture's reactor. The lambda holds `this`, so the
    // destructor has to take it off the shared view.
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    ui = root_context(*reactor);
    reactor->root().provide(ui);
  }
  // Mounts before loading the page, then waits until the first render has been applied. Call it
  // once the context's signals are set.
  void show(VNode node) {
    reactor->mount(std::move(node));
    g_view->load();
    settle();
  }
  // The handler is emptied so that the next fixture's page cannot call into this one.
  ~InView() override {
    reactor.reset();
    g_view->on_message({});
  }

  // Waits until the page is ready and the last update sent is also the last one applied, running
  // interface work on each pass. A timeout ends settle but not its caller.
  void settle() {
    Reactor& r = *reactor;
    ASSERT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    }));
  }
  // Gives the JSON text of the result, so strings come back in quotes and booleans bare. A script
  // error becomes part of the returned text and turns up in the failed comparison.
  std::string value(const std::string& expression) {
    settle();
    auto got = g_view->evaluate(expression);
    return got ? *got : "error: " + got.error();
  }
  // Whether `expression` comes to give `want` (the page's focus moves after a
  // zero-delay timer), with the interface's work run meanwhile.
  bool eventually(const std::string& expression, const std::string& want) {
    std::string last;
    // `last` is overwritten on each pass, so a timeout can report the newest answer and not merely
    // that the wait failed.
    const bool ok = g_view->run_until([&] {
      main.run_pending();
      auto got = g_view->evaluate(expression);
      last = got ? *got : got.error();
      return last == want;
    });
    if (!ok) ADD_FAILURE() << expression << " gave " << last << ", not " << want;
    return ok;
  }
};

struct QuickMenuInView : InView {
  std::shared_ptr<NativeSession> session;
  QuickMenuInView() {
    auto opened = NativeSession::open(profile.path(), {"openai", "connection_1"}, std::nullopt, runtime.handle());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) session = *opened;
    // The session and its view are published together, so the button is not drawn with a session
    // that has no view yet.
    reactor->batch([&] {
      ui.session.set(session);
      // The signal holds a copy of the view as it is now. A later change inside the session does
      // not alter it.
      ui.session_view.set(std::make_shared<const ostrel_vovi::native_session::View>(session->view()));
    });
    show(component<ostrel_vovi::tools_ui::ToolsButton>(ostrel_vovi::tools_ui::ToolsButtonProps{}));
  }
};

TEST_F(QuickMenuInView, AWebSearchSwitchAndEscapeBackToTheTrigger) {
  // click() yields undefined, so the script ends in `true` to have a definite value to compare.
  ASSERT_EQ(value("document.getElementById('tools-trigger').click(); true"), "true");
  settle();
  ASSERT_TRUE(eventually("!!document.getElementById('quick-tools')", "true"));
  ASSERT_EQ(value("document.getElementById('quick-tool-web_search').click(); true"), "true");
  // Waits for the session itself to record the switch, before looking at anything on the page.
  ASSERT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return session->view().tools.web_search;
  }));
  // This fixture has nothing that forwards session changes to the interface, so the test publishes
  // a fresh view itself. That causes the re-render which the focus must survive.
  reactor->batch([&] { ui.session_view.set(std::make_shared<const ostrel_vovi::native_session::View>(session->view())); });
  settle();
  // An attribute is a string, so the expected text has quotes, unlike the bare booleans above.
  EXPECT_TRUE(eventually("document.getElementById('quick-tool-web_search').getAttribute('aria-checked')", "\"true\""));
  EXPECT_TRUE(eventually("document.activeElement.id", "\"quick-tool-web_search\""));

  // defaultPrevented can turn true only for a cancelable event whose handler called
  // preventDefault, so it tells whether the menu took the key. The event goes to the focused
  // element and bubbles up from there.
  EXPECT_EQ(value("(()=>{const e=new KeyboardEvent('keydown',{key:'Escape',bubbles:true,cancelable:true});"
                  "document.activeElement.dispatchEvent(e);return e.defaultPrevented;})()"),
            "true");
  settle();
  EXPECT_TRUE(eventually("!!document.getElementById('quick-tools')", "false"));
  EXPECT_TRUE(eventually("document.activeElement.id", "\"tools-trigger\""));
  // Closed, Escape is left alone.
  EXPECT_EQ(value("(()=>{const e=new KeyboardEvent('keydown',{key:'Escape',bubbles:true,cancelable:true});"
                  "document.getElementById('tools-trigger').dispatchEvent(e);return e.defaultPrevented;})()"),
            "false");
}

// Puts the SourceBooks view over a library opened in its own temporary directory. `library` is
// declared after its runtime and directory, so the fixture's reference to it is released before
// either of them goes.
struct SourceBookInView : InView {
  testing_support::TempDir library_dir{"ov-tools-webview-library-"};
  platform::async::Runtime library_runtime;
  std::shared_ptr<zizo_diruzuzoro_vadivad::SourcebookRuntime> library;

  SourceBookInView() {
    sb_service::config::Settings settings;
    settings.embedder = "hash";
    // The path of the extraction program is a macro that the build has to define.
    settings.extract_program = OV_EXTRACT_PROGRAM;
    auto opened = zizo_diruzuzoro_vadivad::SourcebookRuntime::open(library_dir.path(), settings, nullptr,
                                                                    library_runtime.handle(),
                                                                    library_runtime.handle().clock());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    // Failed steps return before show, so the view is then never mounted.
    if (!opened) return;
    library = *opened;
    auto config = ostrel_vovi_native_resources::native_tool_config::NativeToolConfig::create(profile.path(),
                                                                                             runtime.handle());
    EXPECT_TRUE(config);
    if (!config) return;
    auto connection = std::make_shared<ostrel_vovi::memory_ui::MemoryConnection>();
    // The view works on the same library object that sources() counts, so what the page adds can
    // be checked without asking the page.
    connection->tool_config = (*config)->with_sourcebooks(library);
    connection->execution = ostrel_vovi::memory_ui::MemoryExecution{};
    reactor->batch([&] { ui.memory.set(std::move(connection)); });
    show(component<ostrel_vovi::tools_ui::sourcebooks::SourceBooksView>());
  }
  // Counts the sources of the first book. front() needs a book to exist; the test first calls this
  // after the page has reported an added source.
  std::size_t sources() { return library->sources(library->books().front().id)->size(); }
};

TEST_F(SourceBookInView, ADroppedLinkListAndAPdfFromThePicker) {
  testing_support::HttpServer server;
  server.route("GET", "/page",
               testing_support::Reply{200, {{"Content-Type", "text/html"}},
                                      "<html><head><title>Rocks</title></head><body><p>Granite.</p></body></html>"});
  ASSERT_TRUE(eventually("!!document.querySelector('.sourcebook-drop')", "true"));
  // The drop carries a link list and plain text together. The link must be taken and the words
  // left out, so one source is expected, not two.
  const std::string drop =
      "(()=>{const dt=new DataTransfer();dt.setData('text/uri-list','" + server.url("/page") +
      "');dt.setData('text/plain','ignored words');const e=new DragEvent('drop',{bubbles:true,cancelable:true,"
      "dataTransfer:dt});document.querySelector('.sourcebook-drop').dispatchEvent(e);return e.defaultPrevented;})()";
  // A prevented default means the view handled the drop itself and did not leave it to the engine.
  EXPECT_EQ(value(drop), "true");
  ASSERT_TRUE(eventually("document.querySelector('.library-status')?.textContent ?? ''",
                         "\"Added 1 source. It is being read now.\""));
  // The message appears on the page, but this count comes from the library, so both ends are
  // checked.
  ASSERT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return sources() == 1;
  }));

  const std::string paper = one_page_pdf("Basalt is a volcanic rock.");
  // Base64 carries the file's bytes through a script literal without any escaping. atob gives one
  // character per byte, which the loop copies into a byte array. Setting `files` from script fires
  // no change event, so one is dispatched.
  const std::string pick =
      "(()=>{const b=atob('" + platform::crypto::base64_encode(paper) +
      "');const a=new Uint8Array(b.length);for(let i=0;i<b.length;i++)a[i]=b.charCodeAt(i);"
      "const dt=new DataTransfer();dt.items.add(new File([a],'basalt.pdf',{type:'application/pdf'}));"
      "const input=document.getElementById('sourcebook-file-picker');input.files=dt.files;"
      "input.dispatchEvent(new Event('change',{bubbles:true}));return input.files.length;})()";
  EXPECT_EQ(value(pick), "1");
  // One source from the link and one from the PDF make 2.
  ASSERT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return sources() == 2;
  }));
  // The picker is cleared for the next choice.
  EXPECT_TRUE(eventually("document.getElementById('sourcebook-file-picker').value", "\"\""));
}

}  // namespace

// Starts the web view before any fixture is built, since their constructors use it at once. A view
// that fails to start ends the program with 1.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto view = WebView::start();
  if (!view) {
    std::fprintf(stderr, "web view: %s\n", view.error().c_str());
    return 1;
  }
  g_view = view->get();
  const int rc = RUN_ALL_TESTS();
  // The global is cleared before the view is destroyed, and the tests' result is returned after
  // that.
  g_view = nullptr;
  view->reset();
  return rc;
}
