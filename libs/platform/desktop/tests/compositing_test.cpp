/*
 * Checks the compositing choice in two ways. One test feeds made-up environments and device
 * folders to `compositing_for`, so the machine's own graphics do not matter. The other changes the
 * real process variables to check `rendering_environment`, then puts them back, so it must not run
 * beside threads that read the environment.
 */
#include "platform/desktop/compositing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <testing_support/temp_dir.hpp>

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Compositing, OffWhereGlRendersOnTheProcessor) {
  // The states a device folder can be in. A card without a render node is separate because the
  // code looks for names starting with renderD, and card0 must not pass.
  enum class Devices { kNoFolder, kEmpty, kCardOnly, kRenderNode };
  const struct {
    std::string_view name;
    Devices devices;
    std::optional<std::string> software;
    bool webkit_choice;
    Compositing want;
  } cases[] = {
      {"a render node", Devices::kRenderNode, std::nullopt, false, Compositing::kEngineDefault},
      {"no device folder", Devices::kNoFolder, std::nullopt, false, Compositing::kOff},
      {"an empty device folder", Devices::kEmpty, std::nullopt, false, Compositing::kOff},
      {"a display card without a render node", Devices::kCardOnly, std::nullopt, false, Compositing::kOff},
      {"software GL asked for", Devices::kRenderNode, "1", false, Compositing::kOff},
      {"software GL in words", Devices::kRenderNode, "Yes", false, Compositing::kOff},
      {"software GL as TRUE", Devices::kRenderNode, "TRUE", false, Compositing::kOff},
      {"software GL refused", Devices::kRenderNode, "0", false, Compositing::kEngineDefault},
      {"software GL as false", Devices::kRenderNode, "false", false, Compositing::kEngineDefault},
      {"software GL empty", Devices::kRenderNode, "", false, Compositing::kEngineDefault},
      {"WebKit's variable wins over no render node", Devices::kNoFolder, std::nullopt, true,
       Compositing::kEngineDefault},
      {"WebKit's variable wins over software GL", Devices::kRenderNode, "1", true, Compositing::kEngineDefault},
  };
  // Each case gets a fresh temporary folder, so device files from one case cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    testing_support::TempDir temp;
    const fs::path dri = temp.path() / "dri";
    if (c.devices != Devices::kNoFolder) temp.make_dir("dri");
    // A render node case gets card0 as well, so the search has to look past a name that does not
    // match.
    if (c.devices == Devices::kCardOnly || c.devices == Devices::kRenderNode) temp.write_file("dri/card0", "");
    if (c.devices == Devices::kRenderNode) temp.write_file("dri/renderD128", "");
    RenderingEnvironment environment;
    environment.libgl_always_software = c.software;
    environment.webkit_choice = c.webkit_choice;
    environment.dri_folder = dri;
    EXPECT_EQ(compositing_for(environment), c.want);
  }
}

TEST(Compositing, ReadsTheProcessEnvironment) {
  const char* const names[] = {"LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                               "WEBKIT_FORCE_COMPOSITING_MODE"};
  // An unset variable is saved as no value, which keeps it distinct from one set to an empty
  // string when restoring.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }

  EXPECT_EQ(rendering_environment().libgl_always_software, std::nullopt);
  EXPECT_FALSE(rendering_environment().webkit_choice);
  EXPECT_EQ(rendering_environment().dri_folder, fs::path("/dev/dri"));
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "y", 1);
  EXPECT_EQ(rendering_environment().libgl_always_software, "y");
  // Tries the two WebKit variables one at a time with an empty value, since being set is what
  // counts. Each is unset again so that it cannot answer for the other.
  for (const char* name : {names[1], names[2]}) {
    SCOPED_TRACE(name);
    ::setenv(name, "", 1);
    EXPECT_TRUE(rendering_environment().webkit_choice);
    ::unsetenv(name);
  }

  // The saved values are in the same order as `names`, so the index pairs them. The checks above
  // do not stop the test on failure, so this restore is still reached.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace platform::desktop
