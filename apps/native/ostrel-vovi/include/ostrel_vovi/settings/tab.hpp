#pragma once
// The settings page's sections and the operation that shows the page at one.
// The frame provides a Signal<SettingsTab> (initially kGeneral) to the tree.
//
// Interface thread only.

#include <cstdint>

#include <platform/reactive/signal.hpp>

namespace ostrel_vovi::app {
struct Ui;
}

namespace ostrel_vovi::settings {

enum class SettingsTab : std::uint8_t { kGeneral, kAccess, kMemory, kTools, kDeveloper };

// Sets the section signal (when there is one) to `tab`, `page` to Settings and
// closes the drawer.
void open_settings(const app::Ui& ui, platform::reactive::Signal<SettingsTab>* tab, SettingsTab section);

}  // namespace ostrel_vovi::settings
