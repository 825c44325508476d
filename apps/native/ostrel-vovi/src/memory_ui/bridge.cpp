/*
 * Draws nothing; it ties the background work for memories to the scope it is mounted in. The
 * constructor starts loading the catalogue and, if none are listed, the saved connections. Once
 * the catalogue is stored and the memory loaded, the memo yields the selected id and the effect
 * starts a subscription for it. Tasks hand their results back through `link.post`, where the UI
 * signals are set.
 */
#include "ostrel_vovi/memory_ui/bridge.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/async/cancellation.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"
#include "ostrel_vovi/memory_ui/subscription.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::memory_ui {

namespace {

using platform::reactive::Scope;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

}  // namespace

std::string set_aside_notice(const std::vector<vovi_memory_runtime::SetAside>& memories) {
  if (memories.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    // The last name is joined with "and", earlier ones with commas: `"A", "B" and "C"`. A memory
    // with no name, or an empty one, appears as its bare id.
    if (i > 0) names += i + 1 == memories.size() ? " and " : ", ";
    const auto& name = memories[i].name;
    names += name && !name->empty() ? "\"" + *name + "\"" : memories[i].id;
  }
  if (memories.size() == 1) return "The memory " + names + " could not be opened; its files are left as they are.";
  return "The memories " + names + " could not be opened; their files are left as they are.";
}

struct MemoryBridge::State {
  // Cancels the subscription of the memory selected before.
  std::optional<platform::async::CancellationToken> subscription;
  // The subscription runs in the root scope; it ends with the bridge.
  ~State() {
    if (subscription) subscription->cancel();
  }
};

MemoryBridge::MemoryBridge(Scope& scope) : state_(std::make_shared<State>()) {
  const app::Ui ui = app::ui_of(scope);

  // The first load, once per mount: the catalogue, then the selected memory.
  if (const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek()) {
    // The failure branch below clears this itself; on success it is still set when `load` takes
    // over.
    ui.busy.set(true);
    scope.spawn("memory catalogue", [ui, runtime = connection->runtime](TaskLink& link) {
      auto catalogue = runtime->catalogue(link.token());
      link.post([ui, runtime, catalogue = std::move(catalogue)]() mutable {
        if (!catalogue) {
          ui.notice.set(std::move(catalogue.error()));
          ui.busy.set(false);
          return;
        }
        // Copied out first, because the next line moves the catalogue into the state.
        std::string selected = catalogue->selected_memory;
        ui.memory_state.update([&](MemoryUiState& s) { s.catalogue = std::move(*catalogue); });
        load(ui, std::move(selected), std::nullopt);
        // The flag lives in the shared memory state, not in the bridge, so mounting again over the
        // same state does not repeat the notice. It is set even when nothing was set aside.
        if (auto& told = ui.memory_state.peek().scratch->told_set_aside; !told) {
          told = true;
          if (std::string notice = set_aside_notice(runtime->set_aside()); !notice.empty()) ui.notice.set(notice);
        }
      });
    });
  }

  // The saved model connections, once per mount and only when none are listed.
  const auto listed = ui.connections.peek();
  if ((!listed || listed->empty()) && ui.access.peek()) {
    scope.spawn("saved connections", [ui, profile = ui.access.peek()](TaskLink& link) {
      auto connections = profile->connections(link.token());
      if (!connections) return;  // the list stays empty; no notice
      link.post([ui, connections = std::move(*connections)]() mutable {
        ui.connections.set(std::make_shared<const std::vector<native_access::Connection>>(std::move(connections)));
      });
    });
  }

  // The selected memory: changes only when its id does.
  auto selected = scope.memo([ui]() -> std::optional<std::string> {
    const MemoryUiState& s = ui.memory_state.get();
    // No id until a memory is loaded as well as listed; the effect then cancels the old
    // subscription and starts none.
    if (!s.loaded() || !s.catalogue) return std::nullopt;
    return s.catalogue->selected_memory;
  });

  // The live subscription follows the selected memory.
  std::weak_ptr<State> weak = state_;
  // The effect holds the state weakly: a strong reference would keep it alive past the bridge and
  // delay the cancel in its destructor.
  scope.effect([ui, selected, weak] {
    std::optional<std::string> memory_id = selected.get();
    auto state = weak.lock();
    if (!state) return;
    // The old subscription is cancelled before the early return, so it also ends when no memory is
    // selected.
    if (state->subscription) state->subscription->cancel();
    state->subscription.reset();
    const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
    if (!memory_id || !connection) return;
    // The token is kept so that the next change of memory, or the destructor, can cancel this
    // subscription.
    state->subscription = subscription::start(ui, std::move(*memory_id));
  });
}

VNode MemoryBridge::render(const platform::reactive::NoProps&) { return {}; }

}  // namespace ostrel_vovi::memory_ui
