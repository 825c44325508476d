#include "testing_support/webview.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing_support/webdriver.hpp"

namespace testing_support {

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

struct WebView::Impl {
  std::unique_ptr<Xvfb> xvfb;
  std::filesystem::path home;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string page;
  std::function<void(const std::string&)> on_message;
  int send_failures = 0;

  ~Impl() {
    if (window != nullptr) gtk_widget_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    xvfb.reset();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }

  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    if (self->on_message) self->on_message(copy);
  }
};

WebView::WebView() : impl_(std::make_unique<Impl>()) {}

WebView::~WebView() = default;

tl::expected<std::unique_ptr<WebView>, std::string> WebView::start() {
  std::unique_ptr<WebView> self(new WebView());
  Impl& impl = *self->impl_;

  char folder[] = "/tmp/ov-webview-XXXXXX";
  if (mkdtemp(folder) == nullptr) return tl::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  impl.home = folder;
  for (const char* sub : {"config", "cache", "data", "runtime"}) {
    std::filesystem::create_directories(impl.home / sub);
  }
  chmod((impl.home / "runtime").c_str(), 0700);
  setenv("HOME", folder, 1);
  setenv("XDG_CONFIG_HOME", (impl.home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (impl.home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (impl.home / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (impl.home / "runtime").c_str(), 1);
  // No accessibility bus or other desktop services for a test window.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);

  auto x = Xvfb::start("1280x860x24");
  if (!x) return tl::unexpected(x.error());
  impl.xvfb = std::move(*x);
  setenv("DISPLAY", impl.xvfb->display().c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected("GTK could not open " + impl.xvfb->display());

  const std::string runtime = read_all(OV_PAGE_RUNTIME);
  if (runtime.empty()) return tl::unexpected(std::string("the page runtime is missing: ") + OV_PAGE_RUNTIME);
  impl.page = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><main id=\"main\"></main><script>" +
              runtime + "</script></body></html>";

  WebKitUserContentManager* contents = webkit_user_content_manager_new();
  g_signal_connect(contents, "script-message-received::vovi", G_CALLBACK(Impl::message), &impl);
  webkit_user_content_manager_register_script_message_handler(contents, "vovi");
  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", contents, nullptr));
  g_object_unref(contents);
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(impl.window), 1024, 768);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  gtk_widget_show_all(impl.window);
  return self;
}

void WebView::on_message(std::function<void(const std::string&)> fn) { impl_->on_message = std::move(fn); }

void WebView::load() { webkit_web_view_load_html(impl_->view, impl_->page.c_str(), "vovi://app/"); }

void WebView::load_html(const std::string& document) {
  webkit_web_view_load_html(impl_->view, document.c_str(), "vovi://app/");
}

namespace {
void sent(GObject* object, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    g_printerr("webview: a script failed: %s\n", error->message);
    g_error_free(error);
    ++*static_cast<int*>(data);
  }
}

struct Evaluation {
  bool done = false;
  tl::expected<std::string, std::string> result = tl::unexpected(std::string("not finished"));
};

void evaluated(GObject* object, GAsyncResult* result, gpointer data) {
  auto* e = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (error != nullptr) {
    e->result = tl::unexpected(std::string(error->message));
    g_error_free(error);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    e->result = std::string(json != nullptr ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  e->done = true;
}
}  // namespace

void WebView::send(std::string script) {
  webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, sent, &impl_->send_failures);
}

int WebView::send_failures() const { return impl_->send_failures; }

bool WebView::run_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

tl::expected<std::string, std::string> WebView::evaluate(std::string_view script) {
  Evaluation e;
  webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, evaluated, &e);
  if (!run_until([&] { return e.done; })) return tl::unexpected(std::string("the script did not finish"));
  return e.result;
}

namespace {
struct Snapshot {
  bool done = false;
  std::string error;
  std::string path;
};

void snapped(GObject* object, GAsyncResult* result, gpointer data) {
  auto* shot = static_cast<Snapshot*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (error != nullptr) {
    shot->error = error->message;
    g_error_free(error);
  } else if (cairo_surface_write_to_png(surface, shot->path.c_str()) != CAIRO_STATUS_SUCCESS) {
    shot->error = "could not write " + shot->path;
  }
  if (surface != nullptr) cairo_surface_destroy(surface);
  shot->done = true;
}
}  // namespace

tl::expected<void, std::string> WebView::snapshot(const std::string& png_path) {
  Snapshot shot;
  shot.path = png_path;
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapped, &shot);
  if (!run_until([&] { return shot.done; })) return tl::unexpected(std::string("the snapshot did not finish"));
  if (!shot.error.empty()) return tl::unexpected(shot.error);
  return {};
}

}  // namespace testing_support
