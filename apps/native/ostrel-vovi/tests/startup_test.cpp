/*
 * Pins down three parts of startup: which folder the resources are read from, which folder holds
 * the profile, and a few fixed values. The two folder tests are tables of inputs and expected
 * results, with each row run under a trace that names it. The resource rows need real folders, so
 * a temporary tree is built before the table refers to it. The profile rows are compared purely as
 * paths.
 */
#include "live_memory_desktop/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <testing_support/temp_dir.hpp>

namespace live_memory_desktop {
namespace {

namespace fs = std::filesystem;

TEST(ResourcesFolder, FollowsTheLayoutRules) {
  testing_support::TempDir temp;
  const fs::path installed = temp.path() / "prefix";
  fs::create_directories(installed / "bin");
  fs::create_directories(installed / "share" / "ostrel-vovi");
  const fs::path bare = temp.path() / "bare";
  fs::create_directories(bare / "bin");
  // A file, not a folder, where the shared resources would be.
  const fs::path odd = temp.path() / "odd";
  fs::create_directories(odd / "bin");
  fs::create_directories(odd / "share");
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before any row looks at it.
  std::ofstream(odd / "share" / "ostrel-vovi") << "x";

  const struct {
    std::string_view name;
    // An unset variable and an empty one differ here: nullopt falls through to the executable's
    // location, while "" is returned as an empty path.
    std::optional<std::string> env;
    std::optional<fs::path> exe;
    fs::path want;
  } cases[] = {
      {"environment wins", "/nowhere/at/all", installed / "bin" / "ostrel-vovi", "/nowhere/at/all"},
      {"empty environment value is used", "", installed / "bin" / "ostrel-vovi", ""},
      {"installed layout", std::nullopt, installed / "bin" / "ostrel-vovi", installed / "share" / "ostrel-vovi"},
      {"bare executable", std::nullopt, bare / "bin" / "ostrel-vovi", bare / "bin"},
      {"share entry that is a file", std::nullopt, odd / "bin" / "ostrel-vovi", odd / "bin"},
      {"missing executable folder", std::nullopt, temp.path() / "gone" / "bin" / "x", "."},
      {"executable in the root folder", std::nullopt, fs::path("/ostrel-vovi"), "."},
      {"no executable path", std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(resources_folder(c.env, c.exe), c.want);
  }
}

TEST(ProfileFolder, FromTheEnvironmentAndArguments) {
  // Unlike the resources variable, an empty data folder counts as unset: "" with home "/home/a"
  // gives the same path under .local/share as nullopt does.
  EXPECT_EQ(default_profile_folder("/x/data", "/home/a"), fs::path("/x/data/ai.ostrel.vovi"));
  EXPECT_EQ(default_profile_folder("", "/home/a"), fs::path("/home/a/.local/share/ai.ostrel.vovi"));
  EXPECT_EQ(default_profile_folder(std::nullopt, "/home/a"), fs::path("/home/a/.local/share/ai.ostrel.vovi"));
  EXPECT_EQ(default_profile_folder(std::nullopt, std::nullopt), std::nullopt);

  using Args = std::vector<std::string>;
  const std::optional<fs::path> fallback = fs::path("/d/ai.ostrel.vovi");
  const struct {
    std::string_view name;
    Args args;
    std::optional<fs::path> fallback;
    // Nullopt stands for arguments that are refused, even though a fallback exists, or for no
    // arguments and no fallback.
    std::optional<fs::path> want;
  } cases[] = {
      {"none", {}, fallback, fallback},
      {"none without a data folder", {}, std::nullopt, std::nullopt},
      {"profile and folder", {"--profile", "/p"}, fallback, fs::path("/p")},
      {"relative folder is taken as given", {"--profile", "rel"}, fallback, fs::path("rel")},
      {"switch alone", {"--profile"}, fallback, std::nullopt},
      {"joined by an equals sign", {"--profile=/p"}, fallback, std::nullopt},
      {"extra argument", {"--profile", "/p", "x"}, fallback, std::nullopt},
      {"another switch", {"--automation"}, fallback, std::nullopt},
      {"switch in capitals", {"--PROFILE", "/p"}, fallback, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = profile_from_arguments(c.args, c.fallback);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // A mismatch in presence is already recorded above; this guard keeps an empty optional from
    // being dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Startup, FixedTexts) {
  EXPECT_EQ(kIndexHtml.size(), 208u);
  EXPECT_EQ(version(), "0.1.10");
  EXPECT_EQ(log_file("/p"), fs::path("/p/logs/vovi.log"));
}

}  // namespace
}  // namespace live_memory_desktop
