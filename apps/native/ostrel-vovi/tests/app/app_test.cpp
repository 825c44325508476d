// The installed program end to end: the tree `cmake --install` lays out (once
// per run, into a folder named as the updater wants), its arguments, its one
// line on standard error, a clean exit, a second start on the same profile,
// the log's rotation, span export to a collector, exits without a display,
// the preview without a keyring, and through WebDriver the page, its
// resources, local storage across a
// restart and links handed to the default browser. Run by run_in_keyring.sh
// (a private bus with a keyring).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/process/process.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <testing_support/webdriver.hpp>

namespace {

namespace fs = std::filesystem;
using platform::async::CancellationToken;
using platform::async::Clock;
using platform::async::Deadline;
using platform::json::Value;
using testing_support::WebDriver;
using testing_support::Xvfb;

Xvfb* g_x = nullptr;
// The installed tree and its program, set by main.
fs::path g_tree;
std::string g_app;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits (a generous guard only) until `path` holds `text`.
bool wait_for_text(const fs::path& path, const std::string& text, std::chrono::seconds guard = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct AppTest : ::testing::Test {
  testing_support::TempDir temp;
  fs::path profile = temp.path() / "profile";
  fs::path opened = temp.path() / "opened.txt";
  // Keeps the window on the local preview workspace (no model access).
  bool preview = false;

  // The environment of the program: the private display, a fake default
  // browser for http, https and mailto that appends each URL to a file.
  std::vector<std::pair<std::string, std::string>> env() {
    const fs::path data = temp.path() / "data";
    const fs::path config = temp.path() / "config";
    if (!fs::exists(data / "applications")) {
      fs::create_directories(data / "applications");
      fs::create_directories(config);
      const fs::path script = temp.path() / "fake-browser.sh";
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
      fs::permissions(script, fs::perms::owner_all);
      std::ofstream(data / "applications" / "fake-browser.desktop")
          << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
          << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
      std::ofstream(config / "mimeapps.list")
          << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
             "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n";
    }
    std::vector<std::pair<std::string, std::string>> vars = {{"DISPLAY", g_x->display()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_STATE_HOME", (temp.path() / "state").string()},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"},
            {"OSTREL_VOVI_AUTOMATION", "1"}};
    if (preview) vars.emplace_back("OSTREL_VOVI_PREVIEW", "1");
    return vars;
  }

  platform::process::Child start(std::vector<std::string> args, bool display = true,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    platform::process::Command command(g_app, std::move(args));
    if (display) {
      command.env = env();
    } else {
      command.env_remove = {"DISPLAY"};
    }
    for (auto& variable : extra) command.env.push_back(std::move(variable));
    auto child = platform::process::Child::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  // The program's whole environment but no display: it gets as far as the
  // window and stops there.
  platform::process::Child start_without_display() {
    platform::process::Command command(g_app, {"--profile", profile.string()});
    for (auto& variable : env()) {
      if (variable.first != "DISPLAY") command.env.push_back(std::move(variable));
    }
    command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto child = platform::process::Child::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  // Crash-reporting files (session markers and reports) under the state folder.
  std::vector<std::string> crash_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(temp.path() / "state", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().parent_path().filename() == "crashes") {
        names.push_back(it->path().filename().string());
      }
    }
    return names;
  }

  static platform::process::ExitStatus finish(platform::process::Child& child) {
    auto status = child.wait(CancellationToken::none(), Deadline::after(Clock::real(), std::chrono::seconds(60)));
    EXPECT_TRUE(status.has_value());
    return status ? *status : platform::process::ExitStatus{};
  }
};

// Runs `program` to its end; its exit status and standard output and error.
std::pair<platform::process::ExitStatus, std::string> run(std::string program, std::vector<std::string> args) {
  platform::process::Command command(std::move(program), std::move(args));
  auto child = platform::process::Child::spawn(command);
  if (!child) return {platform::process::ExitStatus{}, child.error().message()};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string text = out->read_to_end(1 << 20, CancellationToken::none()).value_or("");
  text += err->read_to_end(1 << 20, CancellationToken::none()).value_or("");
  auto status = child->wait(CancellationToken::none(), Deadline::after(Clock::real(), std::chrono::seconds(120)));
  return {status.value_or(platform::process::ExitStatus{}), std::move(text)};
}

TEST_F(AppTest, TheInstalledTreeHoldsTheProgramItsPartsAndADesktopEntry) {
  for (const char* file : {"bin/ostrel-vovi", "bin/ostrel-vovi-extract"}) {
    SCOPED_TRACE(file);
    const auto perms = fs::status(g_tree / file).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  }
  for (const char* file : {"lib/ostrel-vovi/libonnxruntime.so.1", "share/ostrel-vovi/release.json",
                           "share/ostrel-vovi/assets/fonts/inter/InterVariable.ttf",
                           "share/icons/hicolor/128x128/apps/ai.ostrel.vovi.png"}) {
    EXPECT_TRUE(fs::is_regular_file(g_tree / file)) << file;
  }
  EXPECT_NE(read_file(g_tree / "share/ostrel-vovi/release.json").find("\"bundle_identifier\":\"ai.ostrel.vovi\""),
            std::string::npos);

  const fs::path entry = g_tree / "share/applications/ai.ostrel.vovi.desktop";
  const auto [status, said] = run("desktop-file-validate", {entry.string()});
  EXPECT_EQ(status.code, 0) << said;
  EXPECT_EQ(said, "");
  // The entry starts this tree's program, whose folder name is quoted.
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + (g_tree / "bin/ostrel-vovi").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + (g_tree / "share/icons/hicolor/128x128/apps/ai.ostrel.vovi.png").string() + "\n"),
            std::string::npos)
      << text;
}

TEST_F(AppTest, BadArgumentsPrintTheUsageAndDoNothing) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
  } cases[] = {
      {"switch alone", {"--profile"}},
      {"joined by an equals sign", {"--profile=" + profile.string()}},
      {"extra argument", {"--profile", profile.string(), "more"}},
      {"another switch", {"--verbose"}},
      {"automation is not an argument", {"--automation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto child = start(c.args, false);
    auto err = child.take_stderr();
    auto out = child.take_stdout();
    EXPECT_EQ(finish(child).code, 2);
    EXPECT_EQ(*err->read_to_end(4096, CancellationToken::none()),
              "Use --profile <absolute directory> or no arguments\n");
    EXPECT_EQ(*out->read_to_end(4096, CancellationToken::none()), "");
    EXPECT_FALSE(fs::exists(profile));
  }
}

TEST_F(AppTest, NoDataFolderPrintsTheUsage) {
  platform::process::Command command(g_app);
  command.env_remove = {"DISPLAY", "HOME", "XDG_DATA_HOME"};
  auto child = platform::process::Child::spawn(command);
  ASSERT_TRUE(child.has_value());
  auto err = child->take_stderr();
  EXPECT_EQ(finish(*child).code, 2);
  EXPECT_EQ(*err->read_to_end(4096, CancellationToken::none()), "Use --profile <absolute directory> or no arguments\n");
}

TEST_F(AppTest, UnwritableLogTurnsTelemetryOffAndGoesOn) {
  preview = true;
  // A file where the log folder would be: no log, but the program goes on.
  fs::create_directories(profile);
  std::ofstream(profile / "logs") << "not a folder";
  auto child = start({"--profile", profile.string()});
  auto err = child.take_stderr();
  auto line = err->read_line(4096, CancellationToken::none(), Deadline::after(Clock::real(), std::chrono::seconds(60)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("Telemetry is off: ", 0), 0u) << *line;
  // The web view's data folder shows that the window exists.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(profile / "webview" / "data") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(profile / "webview" / "data"));
  kill(child.pid(), SIGTERM);
  const auto status = finish(child);
  // What the program said after its first line tells why it did not end cleanly.
  EXPECT_EQ(status.code, 0) << status.describe() << "\n"
                            << err->read_to_end(1 << 16, CancellationToken::none()).value_or("");
}

TEST_F(AppTest, StartsWithOneLineRefusesASecondWriterAndExitsCleanly) {
  auto first = start({"--profile", profile.string()});
  auto err = first.take_stderr();
  const fs::path log = profile / "logs" / "vovi.log";
  auto line = err->read_line(4096, CancellationToken::none(), Deadline::after(Clock::real(), std::chrono::seconds(60)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Ostrel Vovi log: " + log.string());
  ASSERT_TRUE(wait_for_text(log, "Profile open"));
  // SourceBooks embed with the tree's own ONNX Runtime.
  EXPECT_TRUE(wait_for_text(log, "ONNX Runtime loaded"));
  {
    const std::string text = read_file(log);
    const auto at = text.find("ONNX Runtime loaded");
    const std::string line = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find((g_tree / "lib/ostrel-vovi/libonnxruntime.so.1").string()), std::string::npos) << line;
  }
  ASSERT_TRUE(wait_for_text(log, "First page message"));
  // The page acknowledged the first batch; the line is in the file while the
  // program still runs.
  ASSERT_TRUE(wait_for_text(log, "Frame shown"));
  EXPECT_NE(read_file(log).find("Ostrel Vovi started profile=" + profile.string()), std::string::npos);

  auto second = start({"--profile", profile.string()});
  auto second_err = second.take_stderr();
  ASSERT_TRUE(wait_for_text(log, "error=\"This Vovi memory profile already has a writer\""));
  kill(second.pid(), SIGTERM);
  const auto second_status = finish(second);
  EXPECT_EQ(second_status.code, 0) << second_status.describe() << "\n"
                                   << *second_err->read_to_end(1 << 20, CancellationToken::none());

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(finish(first).code, 0);
  EXPECT_EQ(*err->read_to_end(1 << 20, CancellationToken::none()), "");
  const std::string text = read_file(log);
  EXPECT_EQ(count(text, "Session ended"), 2u);
  EXPECT_EQ(count(text, "Ostrel Vovi stopped"), 2u);
}

// The log is moved aside at start only when it has grown above 20 MiB; either
// way the start is logged in vovi.log. A start without a display is enough.
TEST_F(AppTest, TheLogIsRotatedAtStartOnlyAboveTwentyMebibytes) {
  const std::uintmax_t limit = 20'971'520;
  const struct {
    std::string_view name;
    std::uintmax_t size;
    bool rotated;
  } cases[] = {
      {"one byte above", limit + 1, true},
      {"exactly the limit", limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    fs::remove_all(profile);
    const fs::path log = profile / "logs" / "vovi.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log.string() + ".1") << "an older generation\n";
    { std::ofstream(log) << "the previous run\n"; }
    fs::resize_file(log, c.size);
    auto child = start_without_display();
    auto err = child.take_stderr();
    EXPECT_EQ(finish(child).code, 1);
    EXPECT_EQ(*err->read_to_end(4096, CancellationToken::none()),
              "Ostrel Vovi log: " + log.string() + "\nOstrel Vovi could not open a display\n");
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Ostrel Vovi started profile=" + profile.string()), std::string::npos);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(log.string() + ".1"), c.size) << "the older generation is replaced";
      EXPECT_EQ(text.find("the previous run"), std::string::npos) << "a fresh file";
      EXPECT_LT(fs::file_size(log), std::uintmax_t{1} << 20);
    } else {
      EXPECT_TRUE(text.starts_with("the previous run\n")) << "appended to";
      EXPECT_GT(fs::file_size(log), c.size);
      EXPECT_EQ(read_file(log.string() + ".1"), "an older generation\n");
    }
  }
}

// Only a crash leaves the session marker: after a start without a display
// the next start reports no unclean exit. That start, told to export spans to
// a collector under another service name, exports them as "ostrel-vovi".
TEST_F(AppTest, ANoDisplayExitIsCleanAndTheNextStartExportsItsSpansAsOstrelVovi) {
  {
    auto child = start_without_display();
    EXPECT_EQ(finish(child).code, 1);
  }
  EXPECT_EQ(crash_files(), std::vector<std::string>{}) << "no session marker is left behind";

  testing_support::HttpServer collector;
  collector.route("POST", "/v1/traces", testing_support::Reply::json("{}"));
  auto child = start({"--profile", profile.string()}, true,
                     {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("")}, {"OTEL_SERVICE_NAME", "someone-else"}});
  const fs::path log = profile / "logs" / "vovi.log";
  ASSERT_TRUE(wait_for_text(log, "Profile open"));
  ASSERT_TRUE(wait_for_text(log, "Frame shown"));
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(finish(child).code, 0);
  const std::string text = read_file(log);
  EXPECT_EQ(text.find("the previous run did not shut down"), std::string::npos);
  EXPECT_EQ(crash_files(), std::vector<std::string>{});

  // What was queued for export was sent before the program ended.
  ASSERT_GE(collector.request_count(), 1u);
  std::size_t spans = 0;
  for (const auto& request : collector.requests()) {
    auto body = platform::json::parse(request.body);
    ASSERT_TRUE(body.has_value()) << request.body;
    for (const auto& resource : body->find("resourceSpans")->array()) {
      const auto* attributes = resource.find("resource")->find("attributes");
      ASSERT_NE(attributes, nullptr);
      std::string service;
      for (const auto& a : attributes->array()) {
        if (a.find("key")->string() == "service.name") service = std::string(a.find("value")->find("stringValue")->string());
      }
      EXPECT_EQ(service, "ostrel-vovi");
      for (const auto& scope : resource.find("scopeSpans")->array()) spans += scope.find("spans")->array().size();
    }
  }
  EXPECT_GT(spans, 0u);
}

// The preview needs no credentials: it opens with no session bus at all, so
// no keyring can be reached.
TEST_F(AppTest, ThePreviewOpensWithoutAKeyring) {
  preview = true;
  auto child = start({"--profile", profile.string()}, true,
                     {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string()}});
  const fs::path log = profile / "logs" / "vovi.log";
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        const std::string text = read_file(log);
        return text.find("Profile open") != std::string::npos || text.find("Profile did not open") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(read_file(log).find("Profile did not open"), std::string::npos) << read_file(log);
  ASSERT_TRUE(wait_for_text(log, "Frame shown"));
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(finish(child).code, 0);
}

TEST_F(AppTest, WebDriverSeesThePageStorageAndLinks) {
  preview = true;
  auto driver = WebDriver::start(env());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  WebDriver& d = **driver;
  auto session = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(*d.url(), "vovi://app/");
  // The page runtime is up (its first message was `ready`) and Root mounted the frame.
  EXPECT_TRUE(d.wait_for("return !!window.__vovi && !!document.querySelector('.app')", Value(true)));
  // The page's pictures come from the installed tree's resources.
  ASSERT_TRUE(d.execute("const i = new Image(); window.__picture = -1;"
                        "i.onload = () => { window.__picture = i.naturalWidth; };"
                        "i.onerror = () => { window.__picture = 0; }; i.src = 'assets/study-01.png'; return true;")
                  .has_value());
  EXPECT_TRUE(d.wait_for("return window.__picture > 0", Value(true)));
  ASSERT_TRUE(d.execute("localStorage.setItem('kept', 'across restarts'); return true;").has_value());

  // Links: https and mailto go to the default browser; the page stays.
  ASSERT_TRUE(d.execute("document.body.insertAdjacentHTML('beforeend', '<a id=\"web\" href=\"https://example.com/page\">"
                        "web</a> <a id=\"mail\" href=\"mailto:someone@example.com\">mail</a>'); return true;")
                  .has_value());
  ASSERT_TRUE(d.click("#web").has_value());
  ASSERT_TRUE(d.click("#mail").has_value());
  ASSERT_TRUE(wait_for_text(opened, "mailto:someone@example.com"));
  EXPECT_TRUE(wait_for_text(opened, "https://example.com/page"));
  EXPECT_EQ(*d.url(), "vovi://app/");
  ASSERT_TRUE(d.delete_session().has_value());

  auto again = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(d.wait_for("return localStorage.getItem('kept')", Value("across restarts")));
  EXPECT_TRUE(fs::exists(profile / "webview" / "data"));
}

// Runs `script` (a function body) and expects it to give true.
#define EXPECT_SCRIPT(d, script) EXPECT_TRUE((d).wait_for(script, Value(true))) << (script)

// The frame in the real page: the new-conversation shortcut and the stored
// workspace across a restart, a row menu's keys, the drawer of narrow windows
// and the storage notice.
TEST_F(AppTest, FrameShortcutsMenusDrawerAndStorage) {
  preview = true;
  auto driver = WebDriver::start(env());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  WebDriver& d = **driver;
  auto session = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_SCRIPT(d, "return document.querySelectorAll('.chat-row').length === 4");
  EXPECT_SCRIPT(d, "return document.title === 'Ostrel Vovi'");

  // Ctrl+Shift+N starts a conversation at the top, and the save keeps it.
  ASSERT_TRUE(d.execute("document.dispatchEvent(new KeyboardEvent('keydown',{key:'N',code:'KeyN',ctrlKey:true,"
                        "shiftKey:true,bubbles:true,cancelable:true})); return true;")
                  .has_value());
  EXPECT_SCRIPT(d, "return document.querySelectorAll('.chat-row').length === 5 && "
                   "document.querySelector('.chat-link').getAttribute('aria-label') === 'Open New conversation'");
  EXPECT_SCRIPT(d, "return (localStorage.getItem('ostrel-vovi-preview-v2') || '').includes('{\"id\":100,')");

  // A row menu: the first item takes the focus, ArrowUp wraps to the last,
  // Escape gives the focus back to the row's button.
  ASSERT_TRUE(d.click("#chat-actions-3").has_value());
  EXPECT_SCRIPT(d, "return document.activeElement?.textContent === 'Rename'");
  const std::string key = "document.activeElement.dispatchEvent(new KeyboardEvent('keydown',{key:'%',bubbles:true,"
                          "cancelable:true})); return true;";
  ASSERT_TRUE(d.execute(key.substr(0, key.find('%')) + "ArrowUp" + key.substr(key.find('%') + 1)).has_value());
  EXPECT_SCRIPT(d, "return document.activeElement?.textContent === 'Delete\u2026'");
  ASSERT_TRUE(d.execute(key.substr(0, key.find('%')) + "Escape" + key.substr(key.find('%') + 1)).has_value());
  EXPECT_SCRIPT(d, "return document.activeElement?.id === 'chat-actions-3' && !document.getElementById('menu-3')");

  // At 700 pixels the sidebar is a drawer that the top bar's toggle opens.
  ASSERT_TRUE(d.set_window_size(1100, 800).has_value());
  EXPECT_SCRIPT(d, "return getComputedStyle(document.getElementById('sidebar-toggle')).display === 'none'");
  ASSERT_TRUE(d.set_window_size(700, 800).has_value());
  EXPECT_SCRIPT(d, "return window.innerWidth <= 760 && "
                   "getComputedStyle(document.getElementById('sidebar-toggle')).display !== 'none'");
  EXPECT_SCRIPT(d, "return getComputedStyle(document.getElementById('conversation-sidebar')).visibility === 'hidden'");
  ASSERT_TRUE(d.click("#sidebar-toggle").has_value());
  EXPECT_SCRIPT(d, "const s=document.querySelector('.sidebar.open');return !!s && "
                   "getComputedStyle(s).visibility === 'visible' && !!document.querySelector('.drawer-scrim')");
  ASSERT_TRUE(d.click(".drawer-scrim").has_value());
  EXPECT_SCRIPT(d, "return !document.querySelector('.sidebar.open')");
  ASSERT_TRUE(d.set_window_size(1280, 860).has_value());

  // Storage that throws: the notice shows, and goes about 7 s later.
  ASSERT_TRUE(d.execute("Storage.prototype.setItem=function(){throw new Error('full')}; return true;").has_value());
  ASSERT_TRUE(d.click("#chat-actions-2").has_value());
  // Timed from before the click, so a late look at the page under load cannot
  // make the notice seem to go early.
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.click("#menu-2 button:nth-child(2)").has_value());
  EXPECT_SCRIPT(d, "return document.querySelector('.toast p')?.textContent === 'Device storage is unavailable or "
                   "full. Changes will last for this session only.'");
  EXPECT_TRUE(d.wait_for("return !document.querySelector('.toast')", Value(true), std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, std::chrono::seconds(5));
  ASSERT_TRUE(d.delete_session().has_value());

  // After a restart the new conversation is still listed.
  auto again = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_SCRIPT(d, "return !!document.querySelector('[aria-label=\"Open New conversation\"]') && "
                   "document.querySelectorAll('.chat-row').length === 5");
}

// With model access on, a fresh profile opens on the sign-in screen, which
// covers the window until a connection is saved.
TEST_F(AppTest, AFreshProfileOpensOnTheSignInScreen) {
  auto driver = WebDriver::start(env());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  WebDriver& d = **driver;
  auto session = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_SCRIPT(d, "const s=document.querySelector('.login-screen');return !!s && !!s.querySelector('#login-email') "
                   "&& getComputedStyle(s).position === 'fixed' && document.querySelectorAll('.chat-row').length === 0");
  EXPECT_SCRIPT(d, "return document.querySelector('.login-title')?.textContent === 'Sign in to Ostrel Vovi'");
  ASSERT_TRUE(d.delete_session().has_value());
}

// Whether a file under `folder` holds `text`.
bool some_file_holds(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && read_file(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// A run killed without shutting down is told at the next start, and a script
// error in the page is kept as a report.
TEST_F(AppTest, AKilledRunIsNoticedAndScriptErrorsAreReported) {
  auto first = start({"--profile", profile.string()});
  ASSERT_TRUE(wait_for_text(profile / "logs" / "vovi.log", "Profile open"));
  kill(first.pid(), SIGKILL);
  finish(first);

  auto driver = WebDriver::start(env());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  WebDriver& d = **driver;
  auto session = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_SCRIPT(d, "return (document.querySelector('.toast p')?.textContent ?? '')"
                   ".startsWith('Ostrel Vovi closed unexpectedly last time.')");

  ASSERT_TRUE(d.execute("setTimeout(() => { throw new Error('page went wrong 7f3a'); }, 0); return true;").has_value());
  EXPECT_TRUE(testing_support::wait_until([&] { return some_file_holds(temp.path() / "state", "page went wrong 7f3a"); },
                                          std::chrono::seconds(60)));
  ASSERT_TRUE(d.delete_session().has_value());
}

// The chats page in the real page: Enter and Shift+Enter typed for real, a
// picture given to the file input, the copy button and the X clipboard, and
// the scroll button of a long conversation.
TEST_F(AppTest, ChatsPageKeysFilesClipboardAndScroll) {
  preview = true;
  auto driver = WebDriver::start(env());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  WebDriver& d = **driver;
  auto session = d.new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(d.set_window_size(1280, 700).has_value());
  EXPECT_SCRIPT(d, "return !!document.getElementById('message-input') && !!document.querySelector('.message')");
  const auto count = d.execute("return document.querySelectorAll('.message').length");
  ASSERT_TRUE(count.has_value() && count->is_number());
  const std::int64_t before = count->as_i64().value_or(0);

  // Shift+Enter adds a line; Enter sends.
  ASSERT_TRUE(d.send_keys("#message-input", "line one\xEE\x80\x88\xEE\x80\x87\xEE\x80\x88line two").has_value());
  EXPECT_SCRIPT(d, "return document.getElementById('message-input').value === 'line one\\nline two'");
  EXPECT_SCRIPT(d, "return document.querySelectorAll('.message').length === " + std::to_string(before));
  ASSERT_TRUE(d.send_keys("#message-input", "\xEE\x80\x87").has_value());
  EXPECT_SCRIPT(d, "return document.querySelectorAll('.message').length === " + std::to_string(before + 1));
  EXPECT_SCRIPT(d, "const b=[...document.querySelectorAll('.user-bubble')].pop();"
                   "return b?.textContent === 'line one\\nline two'");
  EXPECT_SCRIPT(d, "return document.getElementById('message-input').value === ''");

  // The copy button of that message puts its text on the X clipboard. The
  // send scrolls the list to its end smoothly, and a click while the list
  // moves finds the button out of view: the click waits until the list has
  // kept its place over three looks.
  ASSERT_TRUE(d.execute("const b=[...document.querySelectorAll('.user-turn .copy-button')].pop();"
                        "b.id='copy-last';return true;")
                  .has_value());
  EXPECT_SCRIPT(d, "const t=document.getElementById('message-scroll').scrollTop;"
                   "window.__still=window.__top===t?(window.__still||0)+1:0;window.__top=t;return window.__still>=3");
  const auto copied = d.click("#copy-last");
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_SCRIPT(d, "return document.getElementById('copy-last')?.dataset.copied === 'true'");
  platform::process::Command xclip("xclip", {"-o", "-selection", "clipboard"});
  xclip.env = {{"DISPLAY", g_x->display()}};
  auto reader = platform::process::Child::spawn(xclip);
  ASSERT_TRUE(reader.has_value());
  auto out = reader->take_stdout();
  auto text = out->read_to_end(1 << 16, CancellationToken::none());
  EXPECT_EQ(finish(*reader).code, 0);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "line one\nline two");

  // A picture given to the file input becomes a chip; its bytes are read
  // afterwards, through the page's file store, into a data URL.
  ASSERT_TRUE(d.execute("const bytes=Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
                        "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='),c=>c.charCodeAt(0));"
                        "const dt=new DataTransfer();dt.items.add(new File([bytes],'dot.png',{type:'image/png'}));"
                        "const i=document.getElementById('file-picker');i.files=dt.files;"
                        "i.dispatchEvent(new Event('change',{bubbles:true}));return true;")
                  .has_value());
  EXPECT_SCRIPT(d, "const c=document.querySelector('.file-chip');return !!c && c.textContent === 'dot.png'");
  EXPECT_SCRIPT(d, "return (localStorage.getItem('ostrel-vovi-preview-v2')||'')"
                   ".includes('\"image\":\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg')");

  // A long message makes the list scroll; 200 pixels up shows the button.
  ASSERT_TRUE(d.execute("const t=document.getElementById('message-input');"
                        "t.value=Array.from({length:80},(_, i)=>'row '+i).join('\\n');"
                        "t.dispatchEvent(new Event('input',{bubbles:true}));return true;")
                  .has_value());
  ASSERT_TRUE(d.click(".send-button").has_value());
  EXPECT_SCRIPT(d, "return document.querySelectorAll('.message').length === " + std::to_string(before + 2));
  EXPECT_SCRIPT(d, "const s=document.getElementById('message-scroll');s.scrollTop=s.scrollHeight;"
                   "return s.scrollHeight-s.clientHeight>400 && "
                   "!document.getElementById('scroll-to-end').classList.contains('visible')");
  EXPECT_SCRIPT(d, "const s=document.getElementById('message-scroll');"
                   "s.scrollTop=s.scrollHeight-s.clientHeight-200;"
                   "return document.getElementById('scroll-to-end').classList.contains('visible')");
  ASSERT_TRUE(d.click("#scroll-to-end").has_value());
  EXPECT_SCRIPT(d, "return !document.getElementById('scroll-to-end').classList.contains('visible')");
}

TEST_F(AppTest, SecondStartShowsAlreadyOpen) {
  auto first = start({"--profile", profile.string()});
  ASSERT_TRUE(wait_for_text(profile / "logs" / "vovi.log", "Profile open"));
  auto driver = WebDriver::start(env());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  auto session = (*driver)->new_session(g_app, {"--profile", profile.string()});
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_TRUE((*driver)->wait_for("return document.querySelector('h1')?.textContent ?? ''",
                                  Value("Ostrel Vovi is already open")));
  EXPECT_TRUE((*driver)->wait_for("return !!document.getElementById('profile-retry')", Value(true)));
  ASSERT_TRUE((*driver)->delete_session().has_value());
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(finish(first).code, 0);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The tree as users and the updater have it: a folder named "ostrel-vovi…",
  // with a space in its path, which the desktop entry must quote.
  const testing_support::TempDir install("ov-install-");
  g_tree = install.path() / "ostrel-vovi tree";
  g_app = (g_tree / "bin" / "ostrel-vovi").string();
  const auto [installed, said] = run(OV_CMAKE_COMMAND, {"--install", OV_BUILD_TREE, "--prefix", g_tree.string()});
  if (installed.code != 0) {
    std::fprintf(stderr, "cmake --install failed:\n%s\n", said.c_str());
    return 1;
  }
  auto x = Xvfb::start();
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    return 1;
  }
  g_x = x->get();
  const int rc = RUN_ALL_TESTS();
  g_x = nullptr;
  return rc;
}
