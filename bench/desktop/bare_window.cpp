// The baseline of the desktop benchmark: the same host (window, vovi scheme,
// data manager under <folder>/webview) with a page that posts once on load.
// Prints "message" on standard output when the page's message arrives, and
// quits on SIGTERM. Usage: desktop_bare_window <folder>
#include <cstdio>
#include <filesystem>

#include <platform/async/runtime.hpp>
#include <platform/desktop/host.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace desktop = platform::desktop;
  if (!desktop::init_toolkit(argv[0])) return 1;
  platform::async::Runtime runtime;
  desktop::WindowSpec window;
  window.title = "Bare window";
  desktop::ViewSpec view;
  view.index_html =
      "<!doctype html><html><body><div id=\"main\"></div><script>addEventListener('load',()=>"
      "window.webkit.messageHandlers.vovi.postMessage('{\"t\":\"ready\"}'))</script></body></html>";
  view.resources = std::filesystem::path(argv[1]);
  view.data_folder = std::filesystem::absolute(std::filesystem::path(argv[1]) / "webview");
  auto host = desktop::Host::create(window, std::move(view), runtime.handle());
  if (!host) return 1;
  bool first = true;
  (*host)->on_message([&](std::string_view) {
    if (!first) return;
    first = false;
    std::printf("message\n");
    std::fflush(stdout);
  });
  (*host)->run();
  (void)runtime.shutdown(platform::async::Deadline::after(runtime.clock(), std::chrono::seconds(2)));
  host->reset();
  return 0;
}
