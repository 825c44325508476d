#pragma once
// Whether the web view composites its layers with GL. WebKitGTK composites
// every page by default; where GL itself runs on the processor (Mesa's
// llvmpipe, when the machine has no GPU render node or software GL is asked
// for) that buys nothing but a GL context, layer tiles and their copies in the
// web process: some 70 MiB and a slower first frame. The view then paints
// without compositing, as WebKit does for any page that needs no layers.
//
// The decision is made from the environment and the device folder alone: asking
// the GL driver for its renderer would load it in the interface process, which
// takes longer than the whole start-up it is meant to save.

#include <filesystem>
#include <optional>
#include <string>

namespace platform::desktop {

enum class Compositing { kEngineDefault, kOff };

struct RenderingEnvironment {
  // LIBGL_ALWAYS_SOFTWARE: Mesa renders on the processor when it reads true.
  std::optional<std::string> libgl_always_software;
  // WEBKIT_DISABLE_COMPOSITING_MODE or WEBKIT_FORCE_COMPOSITING_MODE is set:
  // the user chose, and WebKit reads them itself.
  bool webkit_choice = false;
  // Where GPU render nodes (renderD128, …) appear.
  std::filesystem::path dri_folder = "/dev/dri";
};

// The environment of this process.
RenderingEnvironment rendering_environment();

// kOff when GL renders on the processor (software GL asked for, or no render
// node in `dri_folder`) and the user has not chosen through WebKit's variables.
Compositing compositing_for(const RenderingEnvironment& environment);

}  // namespace platform::desktop
