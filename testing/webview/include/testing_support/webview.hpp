#pragma once
// One real WebKitGTK web view in the test process, for tests that need the
// real engine. `start()` launches a private X server (Xvfb on a display it
// picks, no TCP), points HOME and the XDG folders at a temporary folder,
// initialises GTK and loads the page runtime under <main id="main">. The view
// is the PageChannel of a Reactor; the page's messages go to `on_message`.
//
// Run the test program under `dbus-run-session --` (its ctest command does),
// or GTK starts a session bus of its own that outlives the test.
//
// Everything runs on the test's thread: `run_until` turns the GLib main loop.
// One view per process; `load()` reloads it between cases.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/reactive/reactor.hpp>

namespace testing_support {

class WebView final : public platform::reactive::PageChannel {
 public:
  static tl::expected<std::unique_ptr<WebView>, std::string> start();
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Evaluates a reactor's script (the result is ignored; failures are logged).
  void send(std::string script) override;

  // Where the page's messages go, in order.
  void on_message(std::function<void(const std::string&)> fn);
  // (Re)loads the page; it posts {"t":"ready"} when its runtime is up.
  void load();
  // Loads a document of the caller's own instead (a bench's baseline); its
  // scripts post to the same handler. `load()` brings the runtime's page back.
  void load_html(const std::string& document);

  // Turns the main loop until `done()` holds or `guard` passes; false on the guard.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds{30});

  // Evaluates a test script and waits for its value as JSON text (a script
  // whose value is a string gives that string's JSON).
  tl::expected<std::string, std::string> evaluate(std::string_view script);

  // Writes what the view shows as a PNG file, to look at a page.
  tl::expected<void, std::string> snapshot(const std::string& png_path);

  // How many scripts sent through `send` failed in the engine.
  int send_failures() const;

  struct Impl;

 private:
  WebView();
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
