/*
 * Fills the composer's set of memory actions with captureless lambdas that forward to the
 * live-memory and creation functions, so all they work on comes in as arguments.
 */
#include "ostrel_vovi/memory_ui/composer_actions.hpp"

#include <string>
#include <utility>

#include "ostrel_vovi/memory_live/apply.hpp"
#include "ostrel_vovi/memory_ui/creation.hpp"

namespace ostrel_vovi::memory_ui {

conversation::ComposerMemoryActions composer_actions() {
  conversation::ComposerMemoryActions actions;
  actions.set_model = [](const app::Ui& ui, const std::string& model) { memory_live::set_model(ui, model); };
  actions.set_effort = [](const app::Ui& ui, const std::string& effort) { memory_live::set_effort(ui, effort); };
  actions.set_default_memory = [](platform::reactive::TaskLink& link, const app::Ui& ui, const std::string& id) {
    make_default(link, ui, id);
  };
  actions.create_memory = [](const app::Ui& ui, const std::string& name, platform::reactive::Signal<bool> creating,
                             platform::reactive::Signal<bool> menu_open, platform::reactive::Signal<bool> form_open,
                             platform::reactive::Signal<std::string> name_text) {
    // The signals are matched to the form's fields by position. The first three share one type, so
    // swapping them would still compile but drive the wrong part of the form.
    create_memory(ui, name, CreationForm{std::move(creating), std::move(menu_open), std::move(form_open),
                                         std::move(name_text)});
  };
  return actions;
}

}  // namespace ostrel_vovi::memory_ui
