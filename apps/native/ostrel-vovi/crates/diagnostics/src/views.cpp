/*
 * Turns web view script errors and failed pages into interface error reports, and draws the
 * settings section for stored reports. The watch evaluates one script, whose messages pass through
 * the reader before they are recorded. The boundary takes a failure's text from its fallback
 * instead and records it with an empty stack. Each view finds its callbacks through its scope and
 * copies the ones its handlers use later. Values that change between renders sit in shared cells,
 * so handlers made earlier still see the current ones.
 */
#include "ostrel_vovi_diagnostics/views.hpp"

#include <memory>

#include <platform/reactive/scope.hpp>

namespace ostrel_vovi_diagnostics {

namespace json = platform::json;
namespace reactive = platform::reactive;
using reactive::el;
using reactive::VNode;

// The text begins with a bare `return`, so it has to run as a function body. The flag lives on
// `window`, which makes a second evaluation in the same page leave before adding listeners. `send`
// swallows its own failures, so reporting an error cannot raise another one. An error without a
// stack gets its position instead, such as "app.js:12", and an empty message becomes "unknown
// error". A promise rejected with 'plain words' is sent as "unhandled rejection: plain words" with
// an empty stack.
std::string_view error_script() {
  return R"JS(if (window.__voviErrors) return;
window.__voviErrors = true;
const send = (surface, message, stack) => {
  try {
    const text = message === undefined || message === null ? "" : String(message);
    vovi.send({ surface: surface, message: text === "" ? "unknown error" : text,
                stack: stack === undefined || stack === null ? "" : String(stack) });
  } catch (_) {}
};
window.addEventListener("error", (e) => {
  const stack = e.error && e.error.stack ? e.error.stack : (e.filename || "") + ":" + (e.lineno || 0);
  send("webview", e.message, stack);
});
window.addEventListener("unhandledrejection", (e) => {
  const r = e.reason;
  const what = r && r.message ? r.message : r;
  send("webview", "unhandled rejection: " + what, r && r.stack ? r.stack : "");
});)JS";
}

std::optional<WebviewError> read_webview_error(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* surface = value.find("surface");
  const json::Value* message = value.find("message");
  const json::Value* stack = value.find("stack");
  // An empty string passes, since only presence and type count; the script itself sends an empty
  // stack for plain rejections.
  if (surface == nullptr || message == nullptr || stack == nullptr) return std::nullopt;
  if (!surface->is_string() || !message->is_string() || !stack->is_string()) return std::nullopt;
  return WebviewError{surface->string(), message->string(), stack->string()};
}

std::string count_text(std::size_t count) {
  if (count == 0) return "No crash reports on this device.";
  if (count == 1) return "1 crash report on this device.";
  return std::to_string(count) + " crash reports on this device.";
}

ErrorWatch::ErrorWatch(reactive::Scope& scope) : scope_(&scope) {}

// Only the first render does any work. `started_` is set before the context lookup, so the context
// must be provided before mounting: a watch that finds none does not look again.
VNode ErrorWatch::render(const ErrorWatchProps& props) {
  if (started_) return VNode();
  started_ = true;
  const Diagnostics* diagnostics = scope_->use<Diagnostics>();
  if (diagnostics == nullptr) return VNode();
  if (diagnostics->notice && props.on_notice) {
    // Told after this render, not inside it.
    scope_->link().post([notify = props.on_notice] { notify(std::string(kStartNotice)); });
  }
  auto record = diagnostics->record_ui_error;
  // The flag is shared because a `std::function` may be copied, and every copy must see that the
  // watch has ended.
  auto ended = std::make_shared<bool>(false);
  reactive::EvalCallbacks callbacks;
  callbacks.on_reply = [record, ended](const json::Value& value) {
    if (*ended) return;
    auto error = read_webview_error(value);
    if (!error) {
      // A message that is not an error report ends the watch.
      *ended = true;
      return;
    }
    if (record) record(error->surface, error->message, error->stack);
  };
  scope_->eval("error_watch", std::string(error_script()), std::move(callbacks));
  return VNode();
}

// The context is read once, here; without one `record` is an empty function and the fallback still
// draws. The fallback holds the `surface_` cell rather than its text, so it names the surface of
// the latest render.
PageBoundary::PageBoundary(reactive::Scope& scope) {
  const Diagnostics* diagnostics = scope.use<Diagnostics>();
  auto record = diagnostics != nullptr ? diagnostics->record_ui_error : nullptr;
  fallback_ = [record, surface = surface_](const std::vector<std::string>& errors,
                                            reactive::Callback<void()> clear) -> VNode {
    const std::string message = errors.empty() ? "unknown error" : errors.front();
    if (record) record(*surface, message, "");
    return el("div")
        .attr("class", "utility-page page-error")
        .attr("role", "alert")
        .child(el("div")
                   .attr("class", "utility-empty")
                   .child(el("h2").text("This view stopped working"))
                   .child(el("p").text("A report was saved on this device. Your conversations are not affected."))
                   .child(el("button")
                              .attr("class", "button secondary")
                              .attr("type", "button")
                              .on("click", [clear](const reactive::Event&) { clear(); })
                              .text("Try again")));
  };
}

VNode PageBoundary::render(const PageBoundaryProps& props) {
  *surface_ = props.surface;
  return reactive::error_boundary(props.children, fallback_, std::string("page"));
}

DiagnosticsSection::DiagnosticsSection(reactive::Scope& scope) : scope_(&scope) {}

// The cell is refilled on each render, so a save begun under an earlier render reports through the
// newest `on_notice`. The count is also read anew each time, and a missing `crash_count` shows as
// 0.
VNode DiagnosticsSection::render(const DiagnosticsSectionProps& props) {
  *on_notice_ = props.on_notice;
  const Diagnostics* diagnostics = scope_->use<Diagnostics>();
  if (diagnostics == nullptr) return VNode();
  const std::size_t count = diagnostics->crash_count ? diagnostics->crash_count() : 0;
  auto save = diagnostics->save_support_bundle;
  auto notify = on_notice_;
  reactive::Scope* scope = scope_;
  auto on_save = [scope, save, notify](const reactive::Event&) {
    if (!save) return;
    // The bundle is written on a runtime thread, not the interface thread.
    scope->spawn("save support bundle", [save, notify](reactive::TaskLink& link) {
      auto saved = save();
      const std::string text = saved ? "Support bundle saved to " + *saved
                                     : "Could not save a support bundle: " + saved.error();
      // Posting brings the text back from the task, so `*notify` is read on the thread where
      // `render` writes it.
      link.post([notify, text] {
        if (*notify) (*notify)(text);
      });
    });
  };
  return el("section")
      .attr("class", "settings-section")
      .attr("aria-labelledby", "diagnostics-heading")
      .child(el("h2").attr("id", "diagnostics-heading").text("Diagnostics"))
      .child(el("p")
                 .attr("class", "settings-description")
                 .text("Crash reports stay on this device. A support bundle collects them with recent logs, with "
                       "keys and tokens removed, so you can send it to us. It never includes your conversations or "
                       "memory."))
      .child(el("div")
                 .attr("class", "preference-row")
                 .child(el("div")
                            .child(el("strong").text(count_text(count)))
                            .child(el("p").attr("class", "diagnostics-folder").text(diagnostics->crash_folder)))
                 .child(el("button")
                            .attr("class", "button secondary small")
                            .attr("type", "button")
                            .attr("id", "save-support-bundle")
                            .on("click", on_save)
                            .text("Save a support bundle")));
}

}  // namespace ostrel_vovi_diagnostics
