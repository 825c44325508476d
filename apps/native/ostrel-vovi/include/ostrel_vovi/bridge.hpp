#pragma once
// The small scripts the interface runs in the web view: focus, dialogs, menu
// steps, links, the composer, fonts, theme, fields and a pause. `script::…`
// builds each exact text (values go in as JSON string literals through the one
// JSON escaper); the operations hand it to the reactor with its label and do
// not wait, except `pause`, which calls `done` once the page answers (or the
// page goes away).
//
// Interface thread only (the texts are pure and may be built anywhere).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <platform/reactive/reactor.hpp>
#include <platform/reactive/scope.hpp>

namespace ostrel_vovi::bridge {

namespace script {
std::string focus(std::string_view id);
std::string hold_focus(std::string_view id);
std::string open_dialog(std::string_view id);
std::string close_dialog(std::string_view id);
std::string focus_menu(std::string_view id);
std::string menu_step(bool forward);
std::string open_url(std::string_view url);
std::string set_composer(std::string_view text);
// The three embedded fonts as base64 data URLs (about 1 MB, built at each call).
std::string install_fonts();
// Only "dark" and "light" pass; anything else removes data-theme.
std::string set_theme(std::string_view theme);
std::string set_field(std::string_view id, std::string_view value);
std::string pause(std::uint32_t milliseconds);
}  // namespace script

// The embedded fonts, in the order Inter, Bodoni Moda, JetBrains Mono.
struct EmbeddedFont {
  std::string_view family;
  std::string_view weights;
  std::string_view base64;  // the TrueType file, standard base64 with padding
};
const EmbeddedFont* embedded_fonts(std::size_t* count);

// Runs `script` as given; its replies reach `callbacks` while the handle lives.
[[nodiscard]] platform::reactive::EvalHandle eval(platform::reactive::Reactor& reactor, std::string label,
                                                  std::string script,
                                                  platform::reactive::EvalCallbacks callbacks = {});

void focus(platform::reactive::Reactor& reactor, std::string_view id);
void hold_focus(platform::reactive::Reactor& reactor, std::string_view id);
void open_dialog(platform::reactive::Reactor& reactor, std::string_view id);
void close_dialog(platform::reactive::Reactor& reactor, std::string_view id);
void focus_menu(platform::reactive::Reactor& reactor, std::string_view id);
void menu_step(platform::reactive::Reactor& reactor, bool forward);
void open_url(platform::reactive::Reactor& reactor, std::string_view url);
void set_composer(platform::reactive::Reactor& reactor, std::string_view text);
void install_fonts(platform::reactive::Reactor& reactor);
void set_theme(platform::reactive::Reactor& reactor, std::string_view theme);
void set_field(platform::reactive::Reactor& reactor, std::string_view id, std::string_view value);
// `done` runs once, on the first reply or when the script's channel ends. The
// wait belongs to `scope` (it ends unreported when the scope goes).
void pause(platform::reactive::Scope& scope, std::uint32_t milliseconds, std::function<void()> done);

}  // namespace ostrel_vovi::bridge
