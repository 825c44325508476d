#pragma once
// Memory creation from a name typed into a form, and making a memory the one
// new chats start in. Both run their runtime calls in a task of the root
// scope (closing the form does not stop a creation) and report failures in
// the notice.
//
// Interface thread only.

#include <string>

#include <platform/reactive/scope.hpp>
#include <platform/reactive/signal.hpp>

namespace ostrel_vovi::app {
struct Ui;
}

namespace ostrel_vovi::memory_ui {

inline constexpr std::string_view kModelSetupFailed = "Memory created; model setup failed: ";

// The calling form's cells; the caller sets `busy` before calling.
struct CreationForm {
  platform::reactive::Signal<bool> busy;
  platform::reactive::Signal<bool> menu_open;
  platform::reactive::Signal<bool> form_open;
  platform::reactive::Signal<std::string> name;
};

// Creates a memory named `name` (trimmed), gives it the connection's memory
// configuration and loads it. A blank name or no connection only clears
// `busy`; a failed creation sets the notice and clears `busy`, the form kept;
// a success clears `busy` and both flags and empties the name.
void create_memory(const app::Ui& ui, std::string name, CreationForm form);

// Makes `memory_id` the default memory and writes the fresh catalogue into
// the memory state; nothing else of the state changes and nothing loads.
void set_default_memory(const app::Ui& ui, std::string memory_id);
// Its work, as the body of a task of the root scope.
void make_default(const platform::reactive::TaskLink& link, const app::Ui& ui, const std::string& memory_id);

}  // namespace ostrel_vovi::memory_ui
