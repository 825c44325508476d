/*
 * Updates the live memory connection after a change of model, effort or account. The work runs in
 * a task on a copy of the connection taken on the interface thread; the finished copy then
 * replaces the one in the cell as a whole. An early return therefore leaves the cell as it was,
 * and most failures are shown as a notice. The `set_` functions are the interface-side entries
 * that start such a task, while `change_model`, `change_effort` and `apply` must already be
 * running in one.
 */
#include "ostrel_vovi/memory_live/apply.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_live/sourcebooks.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::memory_live {

namespace {

using platform::reactive::TaskLink;
using Copy = std::optional<memory_ui::MemoryConnection>;

// A copy of the connection in the cell, read on the interface thread.
Copy read_connection(const TaskLink& link, const app::Ui& ui) {
  // By value: the call may still run after a cancelled wait has returned.
  auto read = link.call([ui]() -> Copy {
    // The cell holds a pointer to a const connection, so changes are made on a clone.
    const std::shared_ptr<const memory_ui::MemoryConnection> current = ui.memory.peek();
    if (!current) return std::nullopt;
    return current->clone();
  });
  // A call that did not complete and a cell without a connection look the same to callers, which
  // then stop without a notice.
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The account connection of the profile; a failure counts as none.
std::optional<native_access::Connection> account_of(const native_access::AccessProfile& profile,
                                                    const platform::async::CancellationToken& token) {
  auto active = profile.active_ostrel_connection(token);
  if (!active || !*active) return std::nullopt;
  return std::move(**active);
}

// Posts without waiting, as the task has nothing left to do after a notice; the connection writes
// use `call` instead.
void show(const TaskLink& link, const app::Ui& ui, std::string text) {
  link.post([ui, text = std::move(text)]() mutable { ui.notice.set(std::move(text)); });
}

// Writes the connection into the cell and reloads the memory views.
void write_and_refresh(const app::Ui& ui, memory_ui::MemoryConnection connection) {
  // Puts in a new object instead of altering the old one, so code still holding the earlier
  // pointer keeps a consistent connection. Must run on the interface thread, and before the
  // refresh, so that the views reload against the new connection.
  ui.memory.set(std::make_shared<const memory_ui::MemoryConnection>(std::move(connection)));
  memory_ui::refresh(ui);
}

}  // namespace

// Starts the task at the reactor's root, not in the scope of a view. Without a profile or a
// reactor the choice is dropped.
void set_model(const app::Ui& ui, std::string model) {
  std::shared_ptr<native_access::AccessProfile> profile = ui.access.peek();
  if (!profile || ui.reactor == nullptr) return;
  ui.reactor->root().spawn("memory model", [ui, profile = std::move(profile), model = std::move(model)](
                                                TaskLink& link) { change_model(link, ui, profile, model); });
}

void set_effort(const app::Ui& ui, std::string effort) {
  const auto& catalogue = ui.memory_state.peek().catalogue;
  if (!catalogue || ui.reactor == nullptr) return;
  // The selected id is copied now, so the effort goes to the memory that was selected at this
  // moment even if the selection changes before the task runs.
  ui.reactor->root().spawn("memory effort",
                           [ui, memory_id = catalogue->selected_memory, effort = std::move(effort)](TaskLink& link) {
                             change_effort(link, ui, memory_id, effort);
                           });
}

void change_model(const TaskLink& link, const app::Ui& ui,
                  const std::shared_ptr<native_access::AccessProfile>& profile, const std::string& model) {
  const auto& token = link.token();
  Copy copy = read_connection(link, ui);
  if (!copy) return;
  std::optional<native_access::Connection> account = account_of(*profile, token);
  if (!account) return;
  const bool offered = std::any_of(account->models.begin(), account->models.end(),
                                   [&](const auto& offer) { return offer.id == model; });
  // A model the account does not list is ignored without a notice.
  if (!offered) return;
  // Built before the copy is altered; on an error the notice is shown and the connection in use
  // stays.
  auto execution = build_execution(profile, *account, model, token);
  if (!execution) return show(link, ui, std::move(execution.error()));
  // Only the answering stage changes; the memories keep what they store.
  copy->config.responder.model = model;
  copy->execution = std::move(*execution);
  (void)link.call([ui, connection = std::move(*copy)]() mutable { write_and_refresh(ui, std::move(connection)); });
}

void change_effort(const TaskLink& link, const app::Ui& ui, const std::string& memory_id, const std::string& effort) {
  Copy copy = read_connection(link, ui);
  if (!copy) return;
  auto& config = copy->config;
  // Effort is set on all five stages, whereas a model change touches the responder alone.
  for (auto* stage : {&config.observer, &config.reflector, &config.promoter, &config.responder, &config.summariser}) {
    stage->effort = effort;
  }
  // The runtime has to accept the settings before the cell is written; if it refuses, the cell
  // keeps the old ones. `config` refers into the copy, so the connection written below carries the
  // new effort.
  auto configured = copy->runtime->configure(memory_id, config, link.token());
  if (!configured) return show(link, ui, std::move(configured.error()));
  (void)link.call([ui, connection = std::move(*copy)]() mutable { write_and_refresh(ui, std::move(connection)); });
}

// Brings the connection in line with the profile's current account. With an account, it derives
// the stage settings, configures the memories, builds the execution and then writes; without one,
// it only drops the execution.
void apply(const TaskLink& link, const app::Ui& ui, const std::shared_ptr<native_access::AccessProfile>& profile) {
  if (!profile) return;
  const auto& token = link.token();
  Copy copy = read_connection(link, ui);
  if (!copy) return;
  std::optional<native_access::Connection> account = account_of(*profile, token);
  if (!account) {
    // Signed out: memory chats lose their execution, nothing else changes.
    if (!copy->execution) return;
    // Reached only when there is an execution to drop, so repeated calls while signed out do not
    // write the cell again.
    copy->execution.reset();
    (void)link.call([ui, connection = std::move(*copy)]() mutable {
      ui.memory.set(std::make_shared<const memory_ui::MemoryConnection>(std::move(connection)));
    });
    return;
  }
  auto config = stage_policy(*account);
  if (!config) return show(link, ui, std::move(config.error()));
  if (auto configured = configure_memories(copy->runtime, *config, token); !configured) {
    return show(link, ui, std::move(configured.error()));
  }
  auto execution = build_execution(profile, *account, config->responder.model, token);
  if (!execution) return show(link, ui, std::move(execution.error()));
  // Moved only now, because building the execution above still needed the responder model from it.
  copy->config = std::move(*config);
  copy->execution = std::move(*execution);
  // Works on the copy once its settings and execution are in place, and before it is moved into
  // the cell.
  bind_sourcebooks(*copy);
  // Waited for, so that the caller sees the new connection once this returns.
  (void)link.call([ui, connection = std::move(*copy)]() mutable {
    write_and_refresh(ui, std::move(connection));
    // Runs after the write, so the route finds the new connection in the cell; there may be no
    // route at all.
    if (ui.memory_route) ui.memory_route->sync_once(ui);
  });
}

}  // namespace ostrel_vovi::memory_live
