/*
 * Checks how a Wiki becomes a folder of Markdown files: which file each page lands in, which slugs
 * are refused, and how the old folder is replaced. `wiki_of` builds a Wiki from short specs,
 * `write_wiki_dir` writes it under a TempDir, and `tree` lists the result for comparison with the
 * expected names. File contents are compared with what the Wiki itself renders, so these tests pin
 * placement and not the Markdown.
 */
#include "memory_storage/wiki_files.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory_domain/wiki/records.hpp>
#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

namespace memory_storage::wiki_files {
namespace {

using memory_domain::models::WikiPage;
using memory_domain::wiki::Wiki;
using testing_support::read_file;
using testing_support::TempDir;

// `part_of` holds the slug of the page this one is a part of; having parts is what moves that page
// into a folder of its own.
struct PageSpec {
  std::string slug;
  std::optional<std::string> part_of;
};

// Pages are keyed by slug, so of two specs with the same slug the later one would remain.
Wiki wiki_of(const std::vector<PageSpec>& pages) {
  Wiki wiki;
  for (const auto& p : pages) {
    WikiPage page = WikiPage::make(p.slug, "Title of " + p.slug, "About " + p.slug, 1);
    page.part_of = p.part_of;
    wiki.pages.insert_or_assign(p.slug, std::move(page));
  }
  return wiki;
}

// Every file below `root`, as sorted relative paths.
std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  // Directory iteration has no fixed order. Sorted by bytes, "index.md" comes before
  // "index\page.md", because '.' is lower than '\', and the tables list files that way.
  std::sort(out.begin(), out.end());
  return out;
}

// A page with parts is written as index.md in its folder; other folders get a generated index
// there. A page whose own slug ends in "index" would collide with either, so it moves to
// "index\page.md", a name no page can claim because a backslash in a slug is refused. Beside a
// page x without parts there is no collision, and "x/index" keeps x/index.md.
TEST(WikiFiles, TreesTable) {
  const struct {
    std::string_view name;
    std::vector<PageSpec> pages;
    std::vector<std::string> files;
    // file → the page slug whose Markdown it holds ("" for none: a folder index)
    std::vector<std::pair<std::string, std::string>> contents;
  } cases[] = {
      {"no pages", {}, {"index.md"}, {{"index.md", ""}}},
      {"two pages in a folder",
       {{"people/alice", {}}, {"people/bob", {}}},
       {"index.md", "people/alice.md", "people/bob.md", "people/index.md"},
       {{"people/alice.md", "people/alice"}, {"people/bob.md", "people/bob"}}},
      {"a page with parts",
       {{"guide", {}}, {"guide/intro", "guide"}, {"guide/usage", "guide"}},
       {"guide/index.md", "guide/intro.md", "guide/usage.md", "index.md"},
       {{"guide/index.md", "guide"}, {"guide/intro.md", "guide/intro"}}},
      {"a page named index at the top",
       {{"index", {}}, {"notes", {}}},
       {"index.md", "index\\page.md", "notes.md"},
       {{"index\\page.md", "index"}, {"index.md", ""}}},
      {"x/index beside a page x with parts",
       {{"x", {}}, {"x/a", "x"}, {"x/index", {}}},
       {"index.md", "x/a.md", "x/index.md", "x/index\\page.md"},
       {{"x/index.md", "x"}, {"x/index\\page.md", "x/index"}}},
      {"f/index in a folder that is no page",
       {{"f/index", {}}, {"f/a", {}}},
       {"f/a.md", "f/index.md", "f/index\\page.md", "index.md"},
       {{"f/index\\page.md", "f/index"}, {"f/index.md", ""}}},
      {"x/index beside a page x without parts", {{"x", {}}, {"x/index", {}}}, {"index.md", "x.md", "x/index.md"},
       {{"x/index.md", "x/index"}, {"x.md", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Wiki wiki = wiki_of(c.pages);
    ASSERT_TRUE(write_wiki_dir(dir.path(), wiki).has_value());
    EXPECT_EQ(tree(dir / "wiki"), c.files);
    for (const auto& [file, slug] : c.contents) {
      SCOPED_TRACE(file);
      if (slug.empty()) {
        // The folder is taken from the file's path: "f/index.md" gives "f", and the top "index.md"
        // gives an empty string.
        const auto folder = std::filesystem::path(file).parent_path().string();
        EXPECT_EQ(read_file(dir / "wiki" / file), wiki.render_folder_index(folder, true));
      } else {
        EXPECT_EQ(read_file(dir / "wiki" / file), wiki.to_markdown(slug));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "wiki.tmp"));
  }
}

// A slug that cannot be a file path is left out with one warning, while the write still succeeds
// and the other pages are written.
TEST(WikiFiles, UnsafeSlugsAreSkippedWithOneWarningEach) {
  const std::string long_segment(300, 'n');
  // The last two are refused for length: 253 bytes plus ".md" is 256, one over the 255 that common
  // file systems allow for a name, whereas 252 just fits.
  const std::vector<std::string> unsafe = {"a/../b", "a//b", "/a", "a/", "./a", "a\\b", "", "..",
                                           "deep/" + long_segment, std::string(253, 'm')};
  std::vector<PageSpec> pages = {{"good", {}}};
  for (const auto& s : unsafe) pages.push_back({s, {}});
  TempDir dir;
  platform::log::Capture capture(platform::log::Level::kWarn);
  ASSERT_TRUE(write_wiki_dir(dir.path(), wiki_of(pages)).has_value());
  std::vector<std::string> warned;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message, "wiki page slug is not a safe file name; not written to wiki/");
    EXPECT_EQ(r.target, "memory_storage::wiki_files");
    warned.push_back(*r.field("slug"));
  }
  // The list is not in sorted order, so this also pins that pages are visited in the order they
  // were inserted.
  EXPECT_EQ(warned, unsafe);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "wiki" / "good.md"));
  // A name of 252 bytes still fits with ".md".
  ASSERT_TRUE(write_wiki_dir(dir.path(), wiki_of({{std::string(252, 'k'), {}}})).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "wiki" / (std::string(252, 'k') + ".md")));
}

// `relative_path` refuses empty, "." and ".." segments, backslashes and NUL. Spaces are fine, and
// "..." is an ordinary name.
TEST(WikiFiles, RelativePathTable) {
  EXPECT_EQ(relative_path("a/b c/d"), std::filesystem::path("a/b c/d"));
  EXPECT_EQ(relative_path("..."), std::filesystem::path("..."));
  for (const std::string_view bad : {"", "a//b", "/a", "a/", ".", "..", "a/./b", "x\\y"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(relative_path(bad), std::nullopt);
  }
  EXPECT_EQ(relative_path(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(WikiFiles, LeftoverTemporaryIsReplacedAndAFailedWriteKeepsTheOldWiki) {
  TempDir dir;
  // Stands in for an interrupted earlier write; stale.md must not end up in the new wiki.
  dir.write_file("wiki.tmp/stale.md", "old run");
  ASSERT_TRUE(write_wiki_dir(dir.path(), wiki_of({{"keep", {}}})).has_value());
  EXPECT_EQ(tree(dir / "wiki"), (std::vector<std::string>{"index.md", "keep.md"}));

  // "a.md" is written as a page, then needed as a folder for "a.md/b".
  const auto r = write_wiki_dir(dir.path(), wiki_of({{"a", {}}, {"a.md/b", {}}}));
  ASSERT_FALSE(r.has_value());
  // The path that failed lies in wiki.tmp, so the error came while building the new tree, before
  // the finished wiki was touched.
  EXPECT_EQ(r.error().subject(), (dir / "wiki.tmp" / "a.md").string());
  EXPECT_EQ(tree(dir / "wiki"), (std::vector<std::string>{"index.md", "keep.md"}));
}

}  // namespace
}  // namespace memory_storage::wiki_files
