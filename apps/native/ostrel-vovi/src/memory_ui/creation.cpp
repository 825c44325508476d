/*
 * Creates memories and changes the default one from tasks on the reactor's root scope. The runtime
 * calls run in the task, while signals are read and set in callbacks handed to the task link.
 * Creation ends by loading the new memory, and a default change ends by replacing the catalogue in
 * the memory state. Runtime errors reach the user through the notice signal.
 */
#include "ostrel_vovi/memory_ui/creation.hpp"

#include <memory>
#include <utility>

#include <platform/text/utf8.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi::memory_ui {

void create_memory(const app::Ui& ui, std::string name, CreationForm form) {
  std::string trimmed(platform::text::trim(name));
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  // With a blank name, no connection or no reactor no task starts, so nothing later would clear
  // the busy flag.
  if (trimmed.empty() || !connection || ui.reactor == nullptr) {
    form.busy.set(false);
    return;
  }
  remember_draft(ui);
  ui.reactor->root().spawn(
      "memory create", [ui, form = std::move(form), config = connection->config, name = std::move(trimmed),
                        runtime = connection->runtime](platform::reactive::TaskLink& link) mutable {
        auto created = runtime->create_memory(name, link.token());
        if (link.token().is_cancelled()) return;
        // A failed creation leaves the form open and the typed name in place, so the user can try
        // again.
        if (!created) {
          link.post([ui, form, error = std::move(created.error())]() mutable {
            ui.notice.set(std::move(error));
            form.busy.set(false);
          });
          return;
        }
        // The memory exists whether or not its models can be set up.
        auto configured = runtime->configure(*created, std::move(config), link.token());
        link.post([ui, form, id = std::move(*created), configured = std::move(configured)]() mutable {
          if (!configured) ui.notice.set(std::string(kModelSetupFailed) + configured.error());
          form.busy.set(false);
          form.menu_open.set(false);
          form.form_open.set(false);
          form.name.set(std::string());
          load(ui, std::move(id), std::nullopt);
        });
      });
}

void set_default_memory(const app::Ui& ui, std::string memory_id) {
  if (ui.reactor == nullptr) return;
  ui.reactor->root().spawn("memory default", [ui, memory_id = std::move(memory_id)](platform::reactive::TaskLink& link) {
    make_default(link, ui, memory_id);
  });
}

void make_default(const platform::reactive::TaskLink& link, const app::Ui& ui, const std::string& memory_id) {
  auto connection = link.call([ui] { return ui.memory.peek(); });
  if (!connection || !*connection) return;
  // This copy of the shared pointer keeps the runtime alive through the calls below, even if the
  // connection signal changes meanwhile.
  const std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime = (*connection)->runtime;
  // Refuses an unknown id; the live selection changes only once the saved
  // copy is written.
  if (auto made = runtime->make_default(memory_id, link.token()); !made) {
    link.post([ui, error = std::move(made.error())]() mutable { ui.notice.set(std::move(error)); });
    return;
  }
  // The default has already changed here: if this read fails, the notice is set and the UI keeps
  // its old catalogue.
  auto catalogue = runtime->catalogue(link.token());
  if (link.token().is_cancelled()) return;
  link.post([ui, catalogue = std::move(catalogue)]() mutable {
    if (!catalogue) {
      ui.notice.set(std::move(catalogue.error()));
      return;
    }
    ui.memory_state.update([&](MemoryUiState& s) { s.catalogue = std::move(*catalogue); });
  });
}

}  // namespace ostrel_vovi::memory_ui
