/*
 * Draws the dialogs that rename, forget and absorb a memory, and runs what they confirm. A form's
 * handler gives `start` two functions: the call on the memory runtime and what follows a success.
 * `start` runs the call on a task of the root scope and posts the result back to the interface
 * thread, where an error becomes a notice and a success leads to a refresh and a sync pass.
 * Rendering reads signals with get() where a change should redraw the form, and with peek() where
 * it should not.
 */
#include "ostrel_vovi/memory_manage/forms.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <platform/async/cancellation.hpp>
#include <platform/async/unique_function.hpp>
#include <platform/text/utf8.hpp>
#include <vovi_memory_runtime/manage/forgetting.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_manage/switcher.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi::memory_manage {

namespace {

using memory_domain::memory::MemoryMeta;
using platform::async::CancellationToken;
using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::Signal;
using platform::reactive::TaskLink;
using platform::reactive::VNode;
using vovi_memory_runtime::MemoryRuntime;
using vovi_memory_runtime::Result;

constexpr std::string_view kOpen = "\u201C";
constexpr std::string_view kClose = "\u201D";

std::string in_quotes(std::string_view name) { return std::string(kOpen) + std::string(name) + std::string(kClose); }

VNode heading(const app::Ui& ui, std::string title) {
  return el("div")
      .attr("class", "dialog-heading")
      .child(el("h2").text(title))
      .child(el("button")
                 .attr("class", "icon-button")
                 .attr("type", "button")
                 .attr("aria-label", "Close dialog")
                 .on("click", [ui](const Event&) { ui.dismiss(); })
                 .child(icons::icon("close")));
}

// "Cancel" (focused first where asked) and the confirming button.
VNode actions(const app::Ui& ui, bool cancel_autofocus, VNode confirm) {
  // The caller builds the confirming button, because its id, type, disabled state and handler
  // differ between the forms; Cancel is the same for them and simply dismisses the dialog.
  auto cancel = el("button");
  cancel.attr("class", "button secondary").attr("type", "button");
  cancel.attr_if(cancel_autofocus, "autofocus");
  cancel.on("click", [ui](const Event&) { ui.dismiss(); }).text("Cancel");
  return el("div").attr("class", "dialog-actions").child(std::move(cancel)).child(std::move(confirm));
}

// What a successful call does besides the refresh and the sync pass; told
// whether the form is still open.
using Succeeded = platform::async::UniqueFunction<void(const app::Ui& ui, bool form_open)>;
using Call = platform::async::UniqueFunction<Result<void>(MemoryRuntime& runtime)>;

// The forms' common task. Ignored without a connection or while `working`.
// The call runs in the root scope with no token, so closing the dialog never
// cuts it short (an absorb stopped part-way would leave its record behind).
// The task holds no signal of the form (a signal must go on the interface
// thread): `working` is reached through the form, and only while the form's
// token, cancelled on this thread when the form goes, is not.
void start(platform::reactive::Scope& form, Signal<bool>* working, std::string name, Call call,
           Succeeded succeeded) {
  const app::Ui& ui = app::ui_of(form);
  const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.peek();
  // `working` is tested here as well as in the button's disabled state, so a second click that
  // arrives before the redraw starts no second call.
  if (!connection || !connection->runtime || working->peek()) return;
  // Set before the task is spawned, while still on the interface thread, so the form is marked
  // busy from the moment the click is handled.
  working->set(true);
  platform::reactive::Scope& root = form.reactor().root();
  // The link belongs to the root scope, so the result can still be posted after the form has
  // closed.
  const TaskLink back = root.link();
  // What the task needs is captured now: a share of the runtime, which keeps it alive if the
  // interface switches connection, and the sync function, which is looked up through a form that
  // may be gone by the end.
  root.spawn(std::move(name), [ui, back, form_life = form.token(), working, runtime = connection->runtime,
                               call = std::move(call), succeeded = std::move(succeeded),
                               sync = app::slots_of(form).sync_once](TaskLink&) mutable {
    Result<void> done = call(*runtime);
    back.post([ui, form_life, working, done = std::move(done), succeeded = std::move(succeeded),
               sync = std::move(sync)]() mutable {
      // Read on the interface thread, where the form is also torn down, so the answer cannot
      // change between this test and the use of `working`.
      const bool form_open = !form_life.is_cancelled();
      if (form_open) working->set(false);
      // After an error the dialog stays open with its button enabled again, so the user can retry.
      // Neither the success step, the refresh nor the sync pass runs.
      if (!done) {
        ui.notice.set(std::move(done.error()));
        return;
      }
      // The form's own step comes first: absorb uses it to load the receiving memory before the
      // refresh below.
      succeeded(ui, form_open);
      memory_ui::refresh(ui);
      // The sync slot may be empty; the change then stands on this device without an immediate
      // pass.
      if (sync) sync(ui);
    });
  });
}

// The other memories as (id, name), sorted by lower-cased name, stably.
std::vector<std::pair<std::string, std::string>> candidates(const app::Ui& ui, const std::string& memory_id,
                                                           bool tracked) {
  // A tracked read subscribes the rendering form to the catalogue, so the list follows later
  // changes. The untracked read serves a choice that is made once.
  const auto& state = tracked ? ui.memory_state.get() : ui.memory_state.peek();
  std::vector<std::pair<std::string, std::string>> out;
  if (!state.catalogue) return out;
  for (const MemoryMeta* meta : sorted_by_name(state.catalogue->memories)) {
    // Ids and names are copied out, because the sorted list holds pointers into the catalogue.
    // With Alpha, beta and Gamma, and beta as the memory in hand, the result is Alpha, Gamma.
    if (meta->id != memory_id) out.emplace_back(meta->id, meta->name);
  }
  return out;
}

}  // namespace

// ---- RenameMemoryForm ------------------------------------------------------------------

RenameMemoryForm::RenameMemoryForm(platform::reactive::Scope& scope)
    : scope_(&scope), new_name_(scope.signal(std::string())), working_(scope.signal(false)) {}

// The first render fills the field, since the memory's id arrives with the props and is not known
// to the constructor. Later renders take the text from the signal that typing updates.
VNode RenameMemoryForm::render(const RenameMemoryFormProps& props) {
  const app::Ui& ui = app::ui_of(*scope_);
  if (!started_) {
    // The name at opening only; later catalogue changes leave the field alone.
    started_ = true;
    // Stays empty if the catalogue is absent or does not list the memory; Save is then disabled
    // until something is typed.
    std::string name;
    if (const auto& catalogue = ui.memory_state.peek().catalogue) {
      for (const MemoryMeta& meta : catalogue->memories) {
        if (meta.id == props.memory_id) {
          name = meta.name;
          break;
        }
      }
    }
    new_name_.set(std::move(name));
  }
  // Reading with get() redraws the form as the user types, which switches Save off for a name of
  // spaces alone.
  const bool blank = platform::text::is_blank(new_name_.get());
  const bool working = working_.get();
  auto save = el("button");
  // Save has no click handler: as a submit button it raises the form's submit event, and so does
  // Enter in the field.
  save.attr("class", "button primary").attr("id", "memory-rename-save").attr("type", "submit");
  save.attr_if(blank || working, "disabled");
  save.text("Save");
  // The default submit action is prevented, because it would navigate the page away instead of
  // leaving the work to the handler.
  return el("form")
      .attr("class", "dialog-content")
      .on(
          "submit",
          [this, id = props.memory_id](const Event&) {
            // The name is trimmed at submit, so "  Work " is saved as "Work" while the field keeps
            // what was typed.
            std::string trimmed(platform::text::trim(new_name_.peek()));
            // The handler repeats the blank test on the current text and does not rely on the
            // button as last drawn.
            if (trimmed.empty()) return;
            start(
                *scope_, &working_, "rename memory",
                [id, trimmed](MemoryRuntime& runtime) {
                  return runtime.rename(id, trimmed, CancellationToken::none());
                },
                [](const app::Ui& ui, bool form_open) {
                  // If the form has already closed, a dismiss here could close another dialog that
                  // was opened since.
                  if (form_open) ui.dismiss();
                });
          },
          EventRules{.prevent = {Match::always()}, .stop = {}, .only = {}})
      .child(heading(ui, "Rename memory"))
      .child(el("label").attr("class", "field-label").attr("for", "memory-name").text("Name"))
      .child(el("input")
                 .attr("class", "text-input")
                 .attr("id", "memory-name")
                 .attr("name", "memory-name")
                 .attr("autofocus", "")
                 .attr("maxlength", "80")
                 .initial_value(new_name_.peek())
                 .on("input", [name = new_name_](const Event& e) { name.set(std::string(e.value())); }))
      .child(el("p").attr("class", "field-hint").text("The new name shows on every device signed in to your account."))
      .child(actions(ui, false, std::move(save)));
}

// ---- ForgetMemoryForm ------------------------------------------------------------------

ForgetMemoryForm::ForgetMemoryForm(platform::reactive::Scope& scope)
    : scope_(&scope), working_(scope.signal(false)) {}

// Asks before the memory is deleted. Cancel takes the focus on opening, so pressing Enter straight
// away backs out and does not delete.
VNode ForgetMemoryForm::render(const ForgetMemoryFormProps& props) {
  const app::Ui& ui = app::ui_of(*scope_);
  const std::string source = name_of(ui, props.memory_id);
  auto confirm = el("button");
  confirm.attr("class", "button destructive").attr("id", "memory-forget-confirm").attr("type", "button");
  // While the call runs the button is disabled; an error enables it again through `working`.
  confirm.attr_if(working_.get(), "disabled");
  confirm
      .on("click",
          [this, id = props.memory_id](const Event&) {
            start(
                *scope_, &working_, "forget memory",
                [id](MemoryRuntime& runtime) {
                  // The memory's id is captured by value, as the call may outlast the form and its
                  // props.
                  return vovi_memory_runtime::manage::forget(runtime, id, CancellationToken::none());
                },
                [](const app::Ui& ui, bool form_open) {
                  if (form_open) ui.dismiss();
                  // The notice is set even when the dialog was closed early, so the user still
                  // learns that the deletion finished.
                  ui.notice.set(std::string(kMemoryForgotten));
                });
          })
      .text("Forget memory");
  return el("div")
      .attr("class", "dialog-content")
      .child(heading(ui, "Forget " + in_quotes(source) + "?"))
      .child(el("p").text(
          "This deletes the memory's chats, everything it learned and its history, on this device and on every "
          "device signed in to your account. It cannot be undone."))
      .child(el("p").attr("class", "field-hint").text("Export it from the memory menu first if you may want it back."))
      .child(actions(ui, true, std::move(confirm)));
}

// ---- AbsorbMemoryForm ------------------------------------------------------------------

AbsorbMemoryForm::AbsorbMemoryForm(platform::reactive::Scope& scope)
    : scope_(&scope), into_(scope.signal(std::string())), working_(scope.signal(false)) {}

// Lets the user pick the memory that receives the chats of this one. `into_` holds the receiver's
// id; names are looked up from it for display, since two memories may share a name.
VNode AbsorbMemoryForm::render(const AbsorbMemoryFormProps& props) {
  const app::Ui& ui = app::ui_of(*scope_);
  if (!started_) {
    // The first candidate at opening; a catalogue that arrives later does not
    // choose for the user.
    started_ = true;
    const auto first = candidates(ui, props.memory_id, false);
    // With no other memory the id stays empty, which keeps Absorb disabled. With Alpha, beta and
    // Gamma, absorbing beta starts with Alpha chosen.
    into_.set(first.empty() ? std::string() : first.front().first);
  }
  const std::string source = name_of(ui, props.memory_id);
  // This second list is tracked, so the options and the texts below follow the catalogue while the
  // choice itself stays as it was.
  const std::vector<std::pair<std::string, std::string>> listed = candidates(ui, props.memory_id, true);
  const std::string& into = into_.get();
  std::string target;
  std::vector<VNode> options;
  options.reserve(listed.size());
  for (const auto& [id, name] : listed) {
    // Finds the display name of the chosen id in the same pass that builds the options.
    if (target.empty() && id == into) target = name;
    auto option = el("option");
    // The id as key ties an option to its memory, so a rename that changes the sort order moves
    // the option and does not turn it into another.
    option.key(id).attr("value", id);
    option.attr_if(id == into, "selected");
    options.push_back(std::move(option.text(name)));
  }
  auto confirm = el("button");
  confirm.attr("class", "button primary").attr("id", "memory-absorb-confirm").attr("type", "button");
  confirm.attr_if(working_.get() || into.empty(), "disabled");
  confirm
      .on("click",
          [this, id = props.memory_id](const Event&) {
            // Copied out of the signal at the click, so the call and the later steps keep to this
            // receiver even if the selection changes while they run.
            const std::string receiver = into_.peek();
            if (receiver.empty()) return;
            const app::Ui& ui = app::ui_of(*scope_);
            // The text is composed before the call starts, while both names can be looked up from
            // the form's scope; the success step receives it ready-made.
            std::string notice = "Absorbing " + in_quotes(name_of(ui, id)) + ". It is forgotten once " +
                                 in_quotes(name_of(ui, receiver)) + " has learned its chats.";
            start(
                *scope_, &working_, "absorb memory",
                [id, receiver](MemoryRuntime& runtime) {
                  // The order of the ids matters: the first memory is absorbed and later
                  // forgotten, the second receives its chats.
                  return vovi_memory_runtime::manage::absorb(runtime, id, receiver, CancellationToken::none());
                },
                [receiver, notice = std::move(notice)](const app::Ui& ui, bool form_open) {
                  if (form_open) ui.dismiss();
                  // The interface moves to the receiving memory before it says so.
                  memory_ui::load(ui, receiver, std::nullopt);
                  // Set after the load, and also when the dialog is already closed. It speaks of
                  // the forgetting as still to come, because a successful call here means that the
                  // absorb has begun, not that the receiver has learned the chats.
                  ui.notice.set(notice);
                });
          })
      .text("Absorb");
  return el("div")
      .attr("class", "dialog-content")
      .child(heading(ui, "Absorb " + in_quotes(source)))
      .child(el("label").attr("class", "field-label").attr("for", "memory-absorb-into").text("Into"))
      .child(el("select")
                 .attr("class", "text-input")
                 .attr("id", "memory-absorb-into")
                 .attr("name", "memory-absorb-into")
                 .on("change", [into = into_](const Event& e) { into.set(std::string(e.value())); })
                 .children(std::move(options)))
      .child(el("p").text("The chats in " + in_quotes(source) + " move to " + in_quotes(target) +
                          ", which learns from them again and keeps its name. New chats start in " + in_quotes(target) +
                          " right away."))
      .child(el("p").text("Once " + in_quotes(target) + " has learned every chat and synced, " + in_quotes(source) +
                          " is forgotten on every device signed in to your account. Until then both stay on this "
                          "device."))
      .child(el("p")
                 .attr("class", "field-hint")
                 .text("Learning from the chats again uses your model and can take a while."))
      .child(actions(ui, true, std::move(confirm)));
}

}  // namespace ostrel_vovi::memory_manage
