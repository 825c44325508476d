#pragma once
// The desktop host: one GTK window holding one WebKitGTK web view, on the
// thread that creates it (the interface thread), whose GLib main loop is the
// interface's executor.
//
//   auto host = Host::create(window, view, runtime.handle());
//   Reactor reactor(host->main_thread(), runtime.handle(), host->page());
//   host->on_message([&](std::string_view m) { reactor.receive(m); });
//   host->set_dispatch([&](auto& drain) { reactor.batch(drain); });
//   host->run();   // until the window closes or quit()
//
// The view: its website data under `data_folder`/{data,cache}; the `vovi`
// scheme serving `resources` (registered secure; reads on the blocking pool);
// `index_html` loaded with `base_uri`; `document_start_script` injected at
// document start in the top frame; the page's messages on handler "vovi";
// navigation by `decide_navigation`; a context menu of editing items only; a
// web process that dies is logged and the index reloaded; no accelerated
// compositing where GL renders on the processor (compositing.hpp).
//
// Interface thread only, except `main_thread().post`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/unique_function.hpp>
#include <platform/reactive/reactor.hpp>

#include "platform/desktop/navigation.hpp"

namespace platform::desktop {

struct WindowSpec {
  std::string title;
  int width = 1280;
  int height = 860;
  int min_width = 360;
  int min_height = 540;
};

struct ViewSpec {
  std::string index_html;
  std::string base_uri = "vovi://app/";
  std::filesystem::path resources;
  std::filesystem::path data_folder;
  std::string document_start_script;
  NavigationTest allowed;
  // Opens a URI in the system's default handler; by default GIO's
  // g_app_info_launch_default_for_uri.
  std::function<void(const std::string& uri)> open_externally;
  // WebDriver: the view is controlled by automation and the context lets an
  // automation session (WEBKIT_INSPECTOR_SERVER) take it.
  bool automation = false;
  std::string application_name;
  std::string application_version;
};

// The program name given to gtk_init (nothing else of the command line).
// False when no display can be opened.
bool init_toolkit(const char* program_name);

class Host {
 public:
  static tl::expected<std::unique_ptr<Host>, std::string> create(WindowSpec window, ViewSpec view,
                                                                 async::RuntimeHandle runtime);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The interface thread's executor: posts run on the GLib main loop; one
  // dispatch drains everything posted so far.
  async::MainThread& main_thread();
  // Evaluates scripts in the view (results are ignored; failures logged).
  reactive::PageChannel& page();

  // How a dispatch runs its drained posts (the reactor wraps them in one batch).
  void set_dispatch(std::function<void(async::UniqueFunction<void()>& drain)> dispatch);
  // Where the page's messages go, in order.
  void on_message(std::function<void(std::string_view)> fn);
  // Called once the web process died and the index is being reloaded.
  void on_web_process_lost(std::function<void()> fn);

  // Loads the index, shows the window and turns the main loop until the
  // window closes, quit() is called or SIGTERM/SIGINT arrives. Posts after
  // the loop ended are dropped.
  void run();
  void quit();

  // A native folder chooser; none when cancelled.
  std::optional<std::filesystem::path> choose_folder(const std::string& title);

  struct Impl;

 private:
  Host();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
