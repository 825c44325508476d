/*
 * Chooses whether the web view should composite, from environment variables and the graphics
 * device folder. `rendering_environment` gathers the variables and `compositing_for` decides from
 * that snapshot, so a test can pass its own values. The first matching rule wins: a WebKit
 * variable, then software GL, then the presence of a render node.
 */
#include "platform/desktop/compositing.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace platform::desktop {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Mesa's reading of a true value: "1", "true", "y" or "yes", in any case.
bool mesa_true(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "true" || value == "y" || value == "yes";
}

bool has_render_node(const std::filesystem::path& folder) {
  std::error_code ec;
  // A missing or unreadable folder sets `ec`, so the loop is skipped and the answer is false, as
  // for an empty folder.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

RenderingEnvironment rendering_environment() {
  RenderingEnvironment environment;
  environment.libgl_always_software = env("LIBGL_ALWAYS_SOFTWARE");
  // Presence alone counts: a variable set to an empty string is still a choice.
  environment.webkit_choice =
      env("WEBKIT_DISABLE_COMPOSITING_MODE").has_value() || env("WEBKIT_FORCE_COMPOSITING_MODE").has_value();
  return environment;
}

Compositing compositing_for(const RenderingEnvironment& environment) {
  if (environment.webkit_choice) return Compositing::kEngineDefault;
  if (environment.libgl_always_software && mesa_true(*environment.libgl_always_software)) return Compositing::kOff;
  return has_render_node(environment.dri_folder) ? Compositing::kEngineDefault : Compositing::kOff;
}

}  // namespace platform::desktop
