/*
 * Runs a GTK window around one WebKit view and connects it to the program through messages,
 * scripts and posted work. `Host::create` builds the pieces, the setters install callbacks, and
 * `run` loads the index page and blocks in the GLib loop until the window is destroyed or the loop
 * is quit. Page messages arrive through `on_message` and scripts leave through the channel, while
 * `vovi` requests are read on the blocking pool and answered on the interface thread. The queue
 * state is reference counted, so a job may finish after the host has gone. Create, run and destroy
 * the host on one thread, after `init_toolkit`.
 */
#include "platform/desktop/host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <platform/log/log.hpp>

#include "platform/desktop/compositing.hpp"
#include "platform/desktop/resources.hpp"

namespace platform::desktop {

namespace {

const log::Logger kLog{"platform::desktop"};

// The interface thread's executor over the GLib main loop. One idle source is
// scheduled per burst of posts; its dispatch drains every post queued so far
// and runs them through the host's dispatch (one reactive batch).
class GlibMainThread final : public async::MainThread {
 public:
  struct State {
    std::mutex mutex;
    // Guarded by mutex.
    std::deque<async::UniqueFunction<void()>> queue;
    // True from the first post of a burst until its drain takes the queue. It keeps one idle
    // source pending instead of one for each post.
    bool scheduled = false;
    // Set once by `stop` and not cleared again, so an executor cannot be restarted.
    bool stopped = false;
    // Interface thread only.
    std::function<void(async::UniqueFunction<void()>&)> dispatch;
  };

  // The constructing thread becomes the owner that `is_current` compares against, so construct
  // this on the thread that runs the loop.
  GlibMainThread() : owner_(std::this_thread::get_id()), state_(std::make_shared<State>()) {}

  void post(async::UniqueFunction<void()> fn) override { post_to(state_, std::move(fn)); }

  // Posting through the shared state works after the executor has gone (the
  // work is then dropped), for blocking jobs that may outlive the host.
  static void post_to(const std::shared_ptr<State>& state, async::UniqueFunction<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) return;
      state->queue.push_back(std::move(fn));
      // `exchange` returns the old flag. With three posts before a drain, the first sees false and
      // schedules, while the other two see true and just queue their work.
      schedule = !std::exchange(state->scheduled, true);
    }
    if (!schedule) return;
    // The idle source gets its own heap-held reference, so the state outlives the executor if the
    // source is still pending. The destroy notify releases it whether or not the drain has run.
    auto* held = new std::shared_ptr<State>(state);
    // GLib allows this call from other threads. The default priority is above the usual idle
    // priority, so posted work does not wait behind GTK's redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainThread::drain, held,
                    [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }

  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  const std::shared_ptr<State>& state() const { return state_; }

  // Takes no lock because `drain` reads `dispatch` without one. Call it on the interface thread,
  // outside a running dispatch.
  void set_dispatch(std::function<void(async::UniqueFunction<void()>&)> dispatch) {
    state_->dispatch = std::move(dispatch);
  }

  // Later posts are dropped; what is queued goes unrun.
  void stop() {
    // Declared outside the lock scope so that the dropped functions are destroyed after the mutex
    // is released. A captured object whose destructor posts again would otherwise deadlock on it.
    std::deque<async::UniqueFunction<void()>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
      dropped.swap(state_->queue);
    }
  }

 private:
  // Takes the queue under the lock and runs it after unlocking, so that work may itself post.
  static gboolean drain(gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    std::deque<async::UniqueFunction<void()>> work;
    {
      std::lock_guard lock(state.mutex);
      // Swapping the queue and clearing the flag in one locked step means a post made while this
      // batch runs goes to the next batch and schedules a new source. Work that keeps reposting
      // itself therefore cannot trap the loop in one drain.
      work.swap(state.queue);
      state.scheduled = false;
      // A drain scheduled before `stop` can still run while the host is torn
      // down: by then what the dispatch wraps (the reactor) may be gone.
      if (state.stopped) return G_SOURCE_REMOVE;
    }
    if (work.empty()) return G_SOURCE_REMOVE;
    // Refers to the local `work`, so the dispatch has to run it before returning and must not keep
    // it for later.
    async::UniqueFunction<void()> run = [&work] {
      for (auto& fn : work) fn();
    };
    if (state.dispatch) {
      state.dispatch(run);
    } else {
      run();
    }
    return G_SOURCE_REMOVE;
  }

  std::thread::id owner_;
  std::shared_ptr<State> state_;
};

// Sends scripts to the page. `Impl::build` sets the view and `Impl::destroyed` clears it, after
// which scripts are dropped without an error.
class ViewChannel final : public reactive::PageChannel {
 public:
  WebKitWebView* view = nullptr;

  void send(std::string script) override {
    if (view == nullptr) return;
    // The length is passed explicitly, so the script is not cut at an embedded null byte. The call
    // returns before the script has run, and failures reach `sent`.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &ViewChannel::sent, nullptr);
  }

 private:
  static void sent(GObject* object, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // The finish call hands over either a value or an error, and this callback must release
    // whichever it gets. The script's result itself is discarded.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
      kLog.warn("A page script failed", {{"error", error->message}});
      g_error_free(error);
    }
  }
};

// The fallback that `Host::create` installs when the view spec has no `open_externally`. A failure
// is logged and not reported to the caller.
void open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    kLog.warn("Could not open a link in the default browser", {{"error", error != nullptr ? error->message : ""}});
    if (error != nullptr) g_error_free(error);
  }
}

// Lists the stock menu actions that stay in the context menu. Anything else, such as opening a
// link, reloading or a custom item, falls to the default and is removed, so a new action stays
// hidden until it is added here.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Builds a small argument vector because GTK takes pointers to both values and may change them.
// The check variant returns false when no display can be opened, where `gtk_init` would end the
// process.
bool init_toolkit(const char* program_name) {
  int argc = 1;
  char* args[] = {const_cast<char*>(program_name), nullptr};
  char** argv = args;
  return gtk_init_check(&argc, &argv) != FALSE;
}

// Holds the state behind `Host`. Its address is handed to GTK, WebKit and GLib as callback data,
// so it must stay in place, which the heap allocation in `Host::create` ensures.
struct Host::Impl {
  WindowSpec window_spec;
  ViewSpec view_spec;
  async::RuntimeHandle runtime;
  GlibMainThread main;
  ViewChannel channel;
  std::function<void(std::string_view)> on_message;
  std::function<void()> on_web_process_lost;

  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  // Borrowed: the window's container holds the view, so this pointer is good until the window is
  // destroyed.
  WebKitWebView* view = nullptr;
  // Holds a reference of its own, released in the destructor.
  WebKitWebContext* context = nullptr;
  std::vector<guint> signal_sources;
  bool running = false;

  explicit Impl(async::RuntimeHandle r) : runtime(std::move(r)) {}

  ~Impl() {
    // Comes first because the loop iterations below can still dispatch a pending drain, and by now
    // the objects its work refers to may be gone.
    main.stop();
    // These sources carry `this`, and `quit_on_signal` keeps them installed, so they must be
    // removed before the object goes.
    for (guint id : signal_sources) g_source_remove(id);
    if (window != nullptr) {
      // Emits "destroy", so `destroyed` runs here and clears the view pointers while the members
      // still exist.
      gtk_widget_destroy(window);
      window = nullptr;
    }
    if (context != nullptr) g_object_unref(context);
    // Runs what is already pending without blocking, so that callbacks left over from the teardown
    // find this object still alive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (loop != nullptr) g_main_loop_unref(loop);
  }

  // Serves both the first load and the reload after a lost web process. Relative links in the HTML
  // resolve against `base_uri`, the same prefix that `decide` treats as the app.
  void load_index() {
    webkit_web_view_load_html(view, view_spec.index_html.c_str(), view_spec.base_uri.c_str());
  }

  // Receives what the page posts to the `vovi` message handler. A string arrives as it is and
  // other values as JSON, so posting {a: 1} gives {"a":1}. The view passed on points into a local
  // copy, so the callback must copy what it wants to keep.
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, gives a null text, which is passed on as an
    // empty message.
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    if (self->on_message) self->on_message(copy);
  }

  // Applies `decide_navigation` to link clicks, page loads and new windows. Returning TRUE tells
  // WebKit the decision has been made here, while FALSE leaves it to WebKit's default.
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Response decisions go to WebKit. They are also not navigation decisions, so the cast below
    // would not fit them.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    // A missing address becomes empty text, which has no scheme and is therefore refused.
    const std::string uri = raw != nullptr ? raw : "";
    const auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::kNewWindow
                                                                            : NavigationKind::kNavigation;
    const auto decided = decide_navigation(uri, kind, self->view_spec.base_uri, self->view_spec.allowed);
    switch (decided) {
      case NavigationDecision::kLoad:
        webkit_policy_decision_use(decision);
        return TRUE;
      case NavigationDecision::kOpenInBrowser:
        // The view must drop the navigation as well, or the link would open both here and in the
        // browser.
        webkit_policy_decision_ignore(decision);
        kLog.debug("Link handed to the default browser");
        if (self->view_spec.open_externally) self->view_spec.open_externally(uri);
        return TRUE;
      case NavigationDecision::kRefuse:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
  }

  // Returning null means no second view is made for a new window request. Where such a link goes
  // has been settled in `decide`.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Cuts WebKit's menu down to editing commands in two passes, first the items and then the
  // separators they leave behind.
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removing an item changes the menu's own list, so the loop walks a shallow copy. The items
    // still belong to the menu, and just the copied list is freed.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      if (webkit_context_menu_item_is_separator(item)) continue;
      if (!editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // Separators left at the ends or doubled go too.
    bool previous_separator = true;
    GList* rest = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = rest; it != nullptr; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      if (separator && (previous_separator || it->next == nullptr)) {
        webkit_context_menu_remove(menu, item);
        continue;
      }
      previous_separator = separator;
    }
    g_list_free(rest);
    // TRUE stops WebKit from showing the menu, so an empty one does not pop up.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  static void process_lost(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    kLog.warn("The web process ended; reloading the page",
              {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other"}});
    // Told before the reload, so the owner can reset its page state before the new page starts
    // sending messages.
    if (self->on_web_process_lost) self->on_web_process_lost();
    self->load_index();
  }

  // Runs when the user closes the window and when `quit` or the destructor destroys it. Clearing
  // the pointers makes later scripts no-ops, and quitting the loop lets `Host::run` return.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    self->channel.view = nullptr;
    if (self->loop != nullptr) g_main_loop_quit(self->loop);
  }

  // --- The vovi scheme ---

  struct Request {
    // Holds a counted reference, because the answer is given after the scheme callback has
    // returned and WebKit's request must live until then. Moving leaves null behind, so the
    // reference is released once.
    WebKitURISchemeRequest* request;
    explicit Request(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    Request(Request&& other) noexcept : request(std::exchange(other.request, nullptr)) {}
    Request& operator=(Request&&) = delete;
    ~Request() {
      if (request != nullptr) g_object_unref(request);
    }
  };

  static void scheme(WebKitURISchemeRequest* raw, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path_text = webkit_uri_scheme_request_get_path(raw);
    std::string path = path_text != nullptr ? path_text : "";
    auto request = std::make_shared<Request>(raw);
    // The job gets copies of the queue state, root and path instead of `this`, since it may still
    // be reading when the host is destroyed. Its post is then dropped.
    auto main = self->main.state();
    auto root = self->view_spec.resources;
    // Reads go to the blocking pool; the answer is given on this thread.
    (void)self->runtime.spawn_blocking("vovi resource", [request, main, root, path]() mutable {
      auto file = read_resource(root, path);
      GlibMainThread::post_to(main, [request, file = std::move(file)]() mutable { finish(request->request, std::move(file)); });
    });
  }

  // Must run on the interface thread, since it calls WebKit. Refused, missing and oversized files
  // look the same to the page: each becomes a "Not found" error.
  static void finish(WebKitURISchemeRequest* request, tl::expected<ResourceFile, ResourceError> file) {
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Read before the bytes are moved out in the next step, which would leave the size
    // unspecified.
    const auto size = static_cast<gint64>(file->bytes.size());
    // Moves the contents to a heap string that the `GBytes` points into and deletes through its
    // free function. The file is thus not copied a second time, and the buffer lives as long as
    // the stream needs it.
    auto* copy = new std::string(std::move(file->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream has taken its own reference, so dropping this one leaves the stream as the owner.
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, size, file->mime.c_str());
    g_object_unref(stream);
  }

  // --- Automation ---

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->view_spec.application_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automation_view), self);
  }

  // GLib calls this from the main loop and not inside the signal handler, so destroying widgets
  // here is allowed. Keeping the source installed also keeps its id valid for the destructor.
  static gboolean quit_on_signal(gpointer data) {
    static_cast<Impl*>(data)->quit();
    return G_SOURCE_CONTINUE;
  }

  // Destroying the window ends the loop through `destroyed`. The direct path serves when the
  // window is already gone or not yet built.
  void quit() {
    if (window != nullptr) {
      gtk_widget_destroy(window);
      return;
    }
    if (loop != nullptr) g_main_loop_quit(loop);
  }

  // Builds from the outside in: web context, content manager, view, then window. The context and
  // content manager are fixed when the view is constructed, so the scheme and message handler are
  // set up before it.
  tl::expected<void, std::string> build() {
    // First, so that a stop request from here on ends the loop cleanly.
    loop = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGTERM, SIGINT}) signal_sources.push_back(g_unix_signal_add(sig, &Impl::quit_on_signal, this));
    const auto data = view_spec.data_folder / "data";
    const auto cache = view_spec.data_folder / "cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "vovi", &Impl::scheme, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "vovi");
    if (view_spec.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::automation_started), this);
    }

    WebKitUserContentManager* contents = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no early message is missed. The suffix
    // after the colons must match the registered name.
    g_signal_connect(contents, "script-message-received::vovi", G_CALLBACK(&Impl::message), this);
    webkit_user_content_manager_register_script_message_handler(contents, "vovi");
    if (!view_spec.document_start_script.empty()) {
      // Runs in the top frame before the page's own scripts. Embedded frames do not get it.
      WebKitUserScript* script = webkit_user_script_new(
          view_spec.document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(contents, script);
      webkit_user_script_unref(script);
    }
    // Made through `g_object_new` because these three properties can be set at construction and
    // not afterwards.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", contents,
                                        "is-controlled-by-automation", view_spec.automation ? TRUE : FALSE, nullptr));
    g_object_unref(contents);
    // The engine default leaves WebKit's own policy untouched, so the setting is written just for
    // the off case.
    if (compositing_for(rendering_environment()) == Compositing::kOff) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      kLog.debug("GL renders on the processor: the web view paints without compositing");
    }
    channel.view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::create), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::context_menu), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::process_lost), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), window_spec.width, window_spec.height);
    // The hint mask names the minimum size alone, so GTK ignores the other, zeroed fields.
    GdkGeometry geometry{};
    geometry.min_width = window_spec.min_width;
    geometry.min_height = window_spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // The container takes over the view's floating reference, which ties the view's life to the
    // window's.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::destroyed), this);
    return {};
  }
};

Host::Host() = default;
Host::~Host() = default;

// Moves the specs into place before `build`, which reads them. On failure the partly built host is
// destroyed on return, which works because the destructor checks the window, context and loop for
// null.
tl::expected<std::unique_ptr<Host>, std::string> Host::create(WindowSpec window, ViewSpec view,
                                                              async::RuntimeHandle runtime) {
  std::unique_ptr<Host> host(new Host());
  host->impl_ = std::make_unique<Impl>(std::move(runtime));
  host->impl_->window_spec = std::move(window);
  host->impl_->view_spec = std::move(view);
  if (!host->impl_->view_spec.open_externally) host->impl_->view_spec.open_externally = open_with_default_handler;
  // Checked before `build` makes widgets, which need a display. It also catches a caller that
  // skipped `init_toolkit`.
  if (gdk_display_get_default() == nullptr) return tl::unexpected(std::string("No display is open"));
  if (auto built = host->impl_->build(); !built) return tl::unexpected(built.error());
  return host;
}

async::MainThread& Host::main_thread() { return impl_->main; }
reactive::PageChannel& Host::page() { return impl_->channel; }

// Wraps each drained batch of posts. Without a dispatch the batch runs directly.
void Host::set_dispatch(std::function<void(async::UniqueFunction<void()>&)> dispatch) {
  impl_->main.set_dispatch(std::move(dispatch));
}
void Host::on_message(std::function<void(std::string_view)> fn) { impl_->on_message = std::move(fn); }
void Host::on_web_process_lost(std::function<void()> fn) { impl_->on_web_process_lost = std::move(fn); }

// Blocks until the loop ends, then stops the executor, so posts after that are dropped and a host
// runs once. Returns at once if the window was destroyed beforehand, for example by an early
// `quit`.
void Host::run() {
  if (impl_->window == nullptr) return;
  impl_->load_index();
  gtk_widget_show_all(impl_->window);
  impl_->running = true;
  g_main_loop_run(impl_->loop);
  impl_->running = false;
  impl_->main.stop();
}

void Host::quit() { impl_->quit(); }

// Shows a modal folder dialog and gives no value on cancel or when the choice has no local file
// name. The dialog runs a nested main loop, so posted work and page messages can still be handled
// before this returns.
std::optional<std::filesystem::path> Host::choose_folder(const std::string& title) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (name != nullptr) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // A native chooser is not owned by its parent window, so the reference from its creation is
  // released here.
  g_object_unref(chooser);
  return chosen;
}

}  // namespace platform::desktop
