#include "ostrel_vovi/memory_browser/provenance.hpp"

#include <utility>

#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_browser {

namespace {

using platform::reactive::el;
using platform::reactive::VNode;

VNode status_line(std::string_view text) { return el("p").attr("class", "prov-loading").text(text); }

VNode step(std::string_view heading, const std::vector<std::string>& texts) {
  auto div = el("div");
  div.attr("class", "prov-step").child(el("strong").text(heading));
  for (const std::string& t : texts) div.child(el("p").text(t));
  return div;
}

}  // namespace

ClaimProvenance::ClaimProvenance(platform::reactive::Scope& scope)
    : scope_(&scope), trace_(scope.signal(std::optional<Trace>())) {}

VNode ClaimProvenance::render(const ClaimProvenanceProps& props) {
  if (!started_) {
    // Traced once, with this first render's fact; a later opening of the
    // fact is a new component and traces again.
    started_ = true;
    const std::shared_ptr<const memory_ui::MemoryConnection> connection = app::ui_of(*scope_).memory.peek();
    std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime = connection ? connection->runtime : nullptr;
    // The task holds no signal (a signal must go on the interface thread);
    // its result reaches the view only while the view lives.
    scope_->spawn("claim provenance", [this, runtime = std::move(runtime), props](platform::reactive::TaskLink& link) {
      // No connection: no trace, without asking the runtime.
      Trace result;
      if (runtime) {
        if (auto traced = runtime->trace(props.memory_id, props.claim_id, link.token())) result = std::move(*traced);
      }
      link.post([this, result = std::move(result)]() mutable { trace_.set(std::move(result)); });
    });
  }
  auto pop = el("div");
  pop.attr("class", "prov-pop");
  const std::optional<Trace>& state = trace_.get();
  if (!state) return pop.child(status_line("Tracing…"));
  if (!*state) return pop.child(status_line("Provenance unavailable."));
  const vovi_memory_runtime::commands::TraceView& view = **state;
  if (!view.reflections.empty()) pop.child(step("Reflected", view.reflections));
  if (!view.observations.empty()) pop.child(step("Observed", view.observations));
  if (!view.messages.empty()) {
    auto div = el("div");
    div.attr("class", "prov-step").child(el("strong").text("From your messages"));
    for (const auto& m : view.messages) {
      div.child(el("p").attr("class", "prov-msg").child(el("span").attr("class", "prov-who").text(m.role)).text(m.content));
    }
    pop.child(std::move(div));
  }
  if (view.reflections.empty() && view.observations.empty() && view.messages.empty()) {
    pop.child(status_line("No recorded provenance."));
  }
  return pop;
}

}  // namespace ostrel_vovi::memory_browser
