/*
 * Pins down three layers of the resource lookup, from a URL path to its decoded segments, from a
 * name to its MIME type, and from a root folder and path to a file's bytes. The first two are
 * plain tables of inputs and results. The last builds a real folder tree with symbolic links in a
 * temporary directory, and checks both what is served and which error each refusal carries.
 */
#include "platform/desktop/resources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <testing_support/temp_dir.hpp>

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ResourceSegments, DecodesAndRefuses) {
  using V = std::vector<std::string>;
  // A want of nullopt means the whole path is refused; no case expects a partial list of segments.
  const struct {
    std::string_view name;
    std::string_view path;
    std::optional<V> want;
  } cases[] = {
      {"plain", "/assets/fonts/Inter.ttf", V{"assets", "fonts", "Inter.ttf"}},
      {"without a leading slash", "index.css", V{"index.css"}},
      {"percent-decoded", "/a%20b/c%2Ed.png", V{"a b", "c.d.png"}},
      {"lower-case escapes", "/%7e.png", V{"~.png"}},
      {"empty path", "/", std::nullopt},
      {"nothing", "", std::nullopt},
      {"empty segment", "/assets//x.png", std::nullopt},
      {"trailing slash", "/assets/", std::nullopt},
      {"dot", "/./x.png", std::nullopt},
      {"dot dot", "/assets/../x.png", std::nullopt},
      {"encoded dot dot", "/%2e%2E/x.png", std::nullopt},
      {"encoded slash", "/a%2Fb.png", std::nullopt},
      {"encoded NUL", "/a%00.png", std::nullopt},
      {"short escape", "/a%2", std::nullopt},
      {"bad escape", "/a%zz.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(resource_segments(c.path), c.want);
  }
}

TEST(ResourceMime, ByExtension) {
  // Upper case in the extension must not matter.
  EXPECT_EQ(resource_mime("a.CSS"), "text/css");
  EXPECT_EQ(resource_mime("Inter.ttf"), "font/ttf");
  EXPECT_EQ(resource_mime("study-01.png"), "image/png");
  EXPECT_EQ(resource_mime("x.woff2"), "font/woff2");
  EXPECT_EQ(resource_mime("binary.exe"), std::nullopt);
  EXPECT_EQ(resource_mime("noextension"), std::nullopt);
  // A final dot leaves an empty extension, which has no type either.
  EXPECT_EQ(resource_mime("dot."), std::nullopt);
}

// Creates missing parent folders first, because an ofstream does not make them.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadResource, ServesFilesAndFollowsNoLink) {
  testing_support::TempDir temp;
  const fs::path root = temp.path() / "share";
  const fs::path outside = temp.path() / "secret";
  write(root / "assets" / "a b.css", "body{}");
  write(root / "index.json", "{}");
  write(root / "tool.exe", "MZ");
  // A servable type outside the root, so its refusals below come from the path and not from the
  // extension.
  write(outside / "key.css", "secret");
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(outside / "key.css", root / "assets" / "link.css");
  // The name ends in a known extension, so only being a folder can make it not found.
  fs::create_directories(root / "folder.css");

  auto css = read_resource(root, "/assets/a%20b.css");
  // Stops here on failure, since the next lines dereference the result.
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->bytes, "body{}");
  EXPECT_EQ(css->mime, "text/css");

  const struct {
    std::string_view name;
    std::string_view path;
    ResourceError want;
  } refusals[] = {
      {"missing", "/assets/none.css", ResourceError::kNotFound},
      {"unknown type", "/tool.exe", ResourceError::kNotFound},
      {"a folder", "/folder.css", ResourceError::kNotFound},
      {"through a linked folder", "/linked/key.css", ResourceError::kRefused},
      {"a linked file", "/assets/link.css", ResourceError::kRefused},
      {"climbing out", "/../secret/key.css", ResourceError::kRefused},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.name));
    auto got = read_resource(root, c.path);
    // Must hold before error() is read, as a result with a value has none.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace platform::desktop
