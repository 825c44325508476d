// The desktop program: resources and profile folders, logging, the window with
// its web view, the component tree with Root, and the main loop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <live_memory_desktop/startup.hpp>
#include <ostrel_vovi/app/memory_browser.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/citations_ui/slots.hpp>
#include <ostrel_vovi/tools_ui/dialog.hpp>
#include <ostrel_vovi/memory_live/opener.hpp>
#include <ostrel_vovi/memory_live_root/root.hpp>
#include <ostrel_vovi/memory_ui/composer_actions.hpp>
#include <ostrel_vovi/memory_ui/operations.hpp>
#include <ostrel_vovi/native_access/access_profile.hpp>
#include <ostrel_vovi/native_access/profile.hpp>
#include <ostrel_vovi/native_bridge/native_bridge.hpp>
#include <ostrel_vovi/native_session/profile_tools.hpp>
#include <ostrel_vovi/login.hpp>
#include <ostrel_vovi/native_access_ui.hpp>
#include <ostrel_vovi_citations/citations.hpp>
#include <ostrel_vovi_diagnostics/views.hpp>
#include <ostrel_vovi_crash_reporting/crash_reporting.hpp>
#include <ostrel_vovi_updater_host/release_repository.hpp>
#include <ostrel_vovi_updater_host/updater_host.hpp>
#include <ostrel_vovi_updates/views.hpp>
#include <ostrel_services/overrides.hpp>
#include <platform/async/runtime.hpp>
#include <platform/desktop/host.hpp>
#include <platform/log/log.hpp>
#include <platform/process/memory.hpp>
#include <platform/reactive/reactor.hpp>

// The page runtime, injected at document start.
__asm__(".section .rodata\n.global ov_page_runtime_start\n.global ov_page_runtime_end\n"
        "ov_page_runtime_start:\n.incbin \"" OV_PAGE_RUNTIME "\"\nov_page_runtime_end:\n.byte 0\n.previous\n");
extern "C" {
extern const char ov_page_runtime_start[], ov_page_runtime_end[];
}

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace profile = ostrel_vovi::native_access::profile;

const platform::log::Logger kLog{"live_memory_desktop"};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

// What every exit after the crash reporter's install does, once: end the
// session (a clean exit, so the next start reports no crash), then send the
// spans still queued for export and flush the log.
class ExitSteps {
 public:
  explicit ExitSteps(live_memory_desktop::CrashReporter& crash) : crash_(crash) {}
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;
  ~ExitSteps() {
    end_session();
    live_memory_desktop::flush_telemetry(std::chrono::seconds{2});
  }

  void end_session() {
    if (ended_) return;
    ended_ = true;
    crash_.end_session();
  }

 private:
  live_memory_desktop::CrashReporter& crash_;
  bool ended_ = false;
};

// What the program places in the frame: the script error watch (its notices
// go to the frame's notice) and a boundary around each page, the sign-in
// overlay and the account views, and the update views.
ostrel_vovi::app::Slots frame_slots(ostrel_vovi::tools_ui::sourcebooks::BookCount books) {
  namespace diagnostics = ostrel_vovi_diagnostics;
  ostrel_vovi::app::Slots slots;
  slots.error_watch = [](platform::reactive::Callback<void(std::string)> on_error) {
    return platform::reactive::component<diagnostics::ErrorWatch>(
        diagnostics::ErrorWatchProps{[on_error](const std::string& text) { on_error(text); }});
  };
  slots.page_boundary = [](std::string_view page_name, platform::reactive::VNode page) {
    return platform::reactive::component<diagnostics::PageBoundary>(
        diagnostics::PageBoundaryProps{std::string(page_name), std::move(page)});
  };
  slots.login_overlay = [] { return platform::reactive::component<ostrel_vovi::login::LoginOverlay>(); };
  slots.access_settings = [] {
    return platform::reactive::component<ostrel_vovi::native_access_ui::AccessSettings>();
  };
  slots.connection_choice = [] {
    return platform::reactive::component<ostrel_vovi::native_access_ui::ConnectionChoice>();
  };
  slots.update_prompt = [] { return platform::reactive::component<ostrel_vovi_updates::UpdatePrompt>(); };
  slots.check_for_updates = [] { return platform::reactive::component<ostrel_vovi_updates::CheckForUpdates>(); };
  ostrel_vovi::citations_ui::add_answer_views(slots);
  ostrel_vovi::tools_ui::add_tools_views(slots, books);
  ostrel_vovi::app::add_memory_views(slots);
  return slots;
}

int run(int argc, char** argv) {
  // Every task has a thread of its own: with an arena for each thread, or
  // even two arenas, what the tasks of each turn free is scattered among
  // arenas the next tasks may not use, and the program grows. One arena
  // lets what one task freed serve the next.
  platform::process::share_allocator_arenas(1);
  const fs::path resources = live_memory_desktop::resources_folder(env("OSTREL_VOVI_RESOURCES"), executable());
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto folder = live_memory_desktop::profile_from_arguments(
      arguments, live_memory_desktop::default_profile_folder(
                     env("XDG_DATA_HOME"), env("HOME"),
                     ostrel_vovi_updater_host::release_repository::profile_folder(resources)));
  if (!folder) {
    std::fprintf(stderr, "%s\n", std::string(live_memory_desktop::kUsage).c_str());
    return 2;
  }
  const fs::path profile_folder = *folder;
  const fs::path log = live_memory_desktop::log_file(profile_folder);

  live_memory_desktop::CrashReporter crash;
  const auto previous = crash.previous_log(log);
  live_memory_desktop::install_telemetry(profile_folder);
  // A test build takes the service addresses of the override file, before
  // anything reads them; a file it cannot use ends the start.
  const auto overridden = ostrel_services::overrides::apply_from_environment();
  if (!overridden) {
    kLog.error("The service override file could not be used", {{"error", overridden.error()}});
    std::fprintf(stderr, "Ostrel Vovi could not start: %s\n", overridden.error().c_str());
    platform::log::flush();
    return 1;
  }
  if (*overridden) {
    const ostrel_services::Services& services = ostrel_services::current();
    kLog.info("Service addresses from the override file",
              {{"hosted_endpoint", services.hosted_endpoint}, {"signin_base", services.signin_base},
               {"search_origin", services.search_origin}, {"model_hub", services.model_hub},
               {"video_origin", services.video_origin}, {"ca_file", services.ca_file}});
  }
  crash.install(log, previous, live_memory_desktop::version());
  // Every return from here on is a clean exit, whichever way it leaves: only
  // a crash may leave this run's session marker behind.
  ExitSteps exit_steps{crash};

  if (!desktop::init_toolkit(argc > 0 ? argv[0] : "ostrel-vovi")) {
    kLog.error("No display could be opened");
    std::fprintf(stderr, "Ostrel Vovi could not open a display\n");
    return 1;
  }

  platform::async::Runtime runtime;
  desktop::WindowSpec window;
  window.title = std::string(live_memory_desktop::kWindowTitle);
  desktop::ViewSpec view;
  view.index_html = std::string(live_memory_desktop::kIndexHtml);
  view.base_uri = std::string(live_memory_desktop::kAppBase);
  view.resources = resources;
  std::error_code ec;
  view.data_folder = fs::absolute(profile_folder / "webview", ec);
  if (ec) view.data_folder = profile_folder / "webview";
  view.document_start_script.assign(ov_page_runtime_start,
                                    static_cast<std::size_t>(ov_page_runtime_end - ov_page_runtime_start));
  view.allowed = [](std::string_view uri) { return ostrel_vovi_citations::stays_in_app(uri); };
  view.automation = env("OSTREL_VOVI_AUTOMATION").has_value() && env("WEBKIT_INSPECTOR_SERVER").has_value();
  view.application_name = "ostrel-vovi";
  view.application_version = std::string(live_memory_desktop::version());

  auto host = desktop::Host::create(window, std::move(view), runtime.handle());
  if (!host) {
    kLog.error("The window could not be made", {{"error", host.error()}});
    std::fprintf(stderr, "Ostrel Vovi could not start: %s\n", host.error().c_str());
    return 1;
  }

  auto reactor = std::make_unique<platform::reactive::Reactor>((*host)->main_thread(), runtime.handle(),
                                                               (*host)->page());
  bool first_message = true;
  (*host)->on_message([&](std::string_view message) {
    if (first_message) {
      first_message = false;
      kLog.info("First page message", {{"message", std::string(message.substr(0, 64))}});
      // The start-up milestones reach the file at once, for anyone tailing it.
      platform::log::flush();
    }
    reactor->receive(message);
  });
  if (crash.diagnostics) reactor->root().provide(*crash.diagnostics);
  // Updates: the Updater only when release.json turns them on; the views in their slots.
  ostrel_vovi_updater_host::HostOptions update_options;
  update_options.resume_session = [] { ostrel_vovi_crash_reporting::begin_session(); };
#if OV_SERVICE_OVERRIDES
  // A test build may check at once instead of a minute after start.
  if (const std::string& first = ostrel_services::current().first_update_check_seconds; !first.empty()) {
    update_options.first_check = std::chrono::seconds(std::stoll(first));
  }
#endif
  if (auto updater = ostrel_vovi_updater_host::updater_with(
          resources, [] { ostrel_vovi_crash_reporting::end_session(); }, std::move(update_options))) {
    ostrel_vovi_updates::provide(reactor->root(), std::move(*updater));
  }
  reactor->root().provide(frame_slots(ostrel_vovi::tools_ui::sourcebooks::provide_book_count(reactor->root())));
  (*host)->set_dispatch([&](platform::async::UniqueFunction<void()>& drain) { reactor->batch([&] { drain(); }); });

  const auto handle = runtime.handle();
  // What a burst of work frees (a turn and the memory stages after it, a page
  // read into a SourceBook) goes back to the system within seconds, instead
  // of staying with the allocator at the size of the busiest moment so far.
  (void)runtime.spawn("memory.release", [&clock = runtime.clock()](const platform::async::CancellationToken& token) {
    while (!token.cancelled(platform::async::Deadline::after(clock, std::chrono::seconds{5}))) {
      platform::process::release_free_memory();
    }
  });
  // Model access: the profile's saved connections and keys, and native
  // conversations on them. OSTREL_VOVI_PREVIEW keeps the window on the local
  // preview workspace, where nothing reaches a model.
  const bool preview = env("OSTREL_VOVI_PREVIEW").has_value();
  const auto connector = std::make_shared<profile::ProfileConnector>(preview ? profile::ProfileConnector::preview()
                                                                             : profile::ProfileConnector::empty());
  if (preview) {
    kLog.info("Preview workspace: model access is off");
  } else {
    ostrel_vovi::native_access::connect_openers(*connector, handle);
    // The profile's memory: its runtime and the memory connection chats run
    // on, with the profile's SourceBooks, which read pages and PDFs in the
    // extraction program installed beside this one.
    ostrel_vovi::memory_live::SourcebookSetup sourcebooks;
    if (const auto self = executable(); self && self->has_parent_path()) {
      sourcebooks.extract_program = self->parent_path() / "ostrel-vovi-extract";
    }
    ostrel_vovi::memory_live::connect_memory(*connector, handle, std::move(sourcebooks));
    // The window's conversations get media, search and those SourceBooks from
    // one configuration of the profile.
    ostrel_vovi::native_session::connect_tools(*connector, handle);
  }
  reactor->root().provide(ostrel_vovi::app::Routes{ostrel_vovi::native_bridge::route(), ostrel_vovi::memory_ui::route()});
  reactor->root().provide(ostrel_vovi::memory_ui::composer_actions());
  reactor->root().provide(ostrel_vovi::memory_live_root::ProfileOpener{
      [profile_folder, handle, connector](const platform::async::CancellationToken& token) {
        auto opened = profile::open(profile_folder, *connector, handle, token);
        if (opened) {
          kLog.info("Profile open");
        } else {
          kLog.info("Profile did not open", {{"error", opened.error()}});
        }
        platform::log::flush();
        return opened;
      }});
  desktop::Host* window_host = host->get();
  reactor->root().provide(ostrel_vovi::app::FolderChooser{
      [window_host](const std::string& title) { return window_host->choose_folder(title); }});
  reactor->mount(platform::reactive::component<ostrel_vovi::memory_live_root::Root>());

  (*host)->run();

  exit_steps.end_session();
  reactor.reset();
  const auto report = runtime.shutdown(platform::async::Deadline::after(runtime.clock(), std::chrono::seconds{2}));
  if (!report.complete()) kLog.warn("Work still running at exit", {{"tasks", report.unfinished_tasks.size()}});
  host->reset();
  kLog.info("Ostrel Vovi stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
