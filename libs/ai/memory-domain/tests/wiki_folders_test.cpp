/*
 * Derives folders from the slugs of pages and checks what is built on them: child lists,
 * summaries, stored summaries, the rendered index and its JSON entries. Most tests start from the
 * wiki made by people(), whose titles and depths make ordering visible. Derived summaries are
 * computed from the pages, while stored ones change only when refresh_folder_summaries runs, so a
 * test has to refresh after it edits pages. A last test compares the derivation with a plain
 * second implementation on random wikis.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "memory_domain/text.hpp"
#include "memory_domain/wiki/records.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using models::ClaimStatus;
using models::EntityKind;
using models::WikiClaim;
using models::WikiPage;
using wiki::Wiki;

void add_folder_page(Wiki& w, std::string slug, std::string title, std::string summary = "") {
  w.pages.insert_or_assign(slug, WikiPage::make(slug, std::move(title), std::move(summary), 0));
}

// "people" with two pages and a subfolder two levels deep; Ann has parts.
Wiki people() {
  Wiki w;
  // Pages go in out of order, so the sorted results below cannot come from insertion order.
  add_folder_page(w, "people/team/a/y", "Y");
  add_folder_page(w, "people/bob", "Bob", "Bob's page");
  add_folder_page(w, "people/ann", "Ann", "A friend");
  add_folder_page(w, "people/team/x", "X");
  add_folder_page(w, "people/ann/work", "Ann: work");
  add_folder_page(w, "people/ann/home", "Ann: home");
  w.page("people/ann/work")->part_of = "people/ann";
  w.page("people/ann/home")->part_of = "people/ann";
  add_folder_page(w, "tea", "Tea");
  WikiClaim c;
  c.id = "clm_1";
  c.text = "t";
  w.page("people/ann")->claims = {c, c};
  // One live and one deleted claim: the index must show "1 claims" for Ann, not 2.
  w.page("people/ann")->claims[1].status = ClaimStatus::kDeleted;
  return w;
}

TEST(WikiFoldersTest, FoldersChildrenAndSummaries) {
  const Wiki w = people();
  // Runs from the root "" down to the direct parent and leaves out the slug itself.
  EXPECT_EQ(wiki::ancestors("people/ann/work"), (std::vector<std::string>{"", "people", "people/ann"}));
  EXPECT_EQ(wiki::ancestors("tea"), std::vector<std::string>{""});
  EXPECT_EQ(w.folders(), (std::vector<std::string>{"", "people", "people/ann", "people/team", "people/team/a"}));
  EXPECT_EQ(Wiki{}.folders(), std::vector<std::string>{""});

  // "people/ann" is a folder but, being a page, not a subfolder of "people".
  const auto kids = w.children("people");
  EXPECT_EQ(kids.folders, std::vector<std::string>{"people/team"});
  ASSERT_EQ(kids.pages.size(), 2u);
  EXPECT_EQ(kids.pages[0]->slug, "people/ann");
  // The root gives nothing here; its pages are reached through children("").
  EXPECT_TRUE(w.pages_below("").empty());
  EXPECT_EQ(w.pages_below("people/team").size(), 2u);
  // Folders match by whole segments, so "peop" does not take in "people/...".
  EXPECT_TRUE(w.pages_below("peop").empty());

  // Deeper pages come after shallower ones below a subfolder.
  EXPECT_EQ(w.derive_folder_summary("people"), "Ann, Bob; team/: X, Y");
  EXPECT_EQ(w.derive_folder_summary("nowhere"), "(empty)");
  // Nothing is stored yet, so this falls back to the derived text.
  EXPECT_EQ(w.folder_summary("people"), "Ann, Bob; team/: X, Y");

  // Long summaries clip to 200 characters (199 and "…").
  Wiki big;
  // 40 titles of 8 characters and 39 separators of 2 make 398 characters, well over the limit.
  for (int i = 0; i < 40; ++i) add_folder_page(big, "f/p" + std::to_string(100 + i), "Title" + std::to_string(100 + i));
  const std::string derived = big.derive_folder_summary("f");
  EXPECT_EQ(text::char_len(derived), 200u);
  // The ellipsis is one character but three bytes in UTF-8, hence the last 3 bytes.
  EXPECT_EQ(derived.substr(derived.size() - 3), "…");
}

TEST(WikiFoldersTest, RefreshStoresChangesAndDropsGoneFolders) {
  Wiki w = people();
  w.folder_summaries.insert_or_assign("people/team", "");  // empty counts as none
  w.folder_summaries.insert_or_assign("stale", "old");
  // The slugs are changed pages; the folders above them are refreshed, and those whose stored text
  // changed are returned.
  EXPECT_EQ(w.refresh_folder_summaries(std::vector<std::string>{"people/team/x", "people/bob"}),
            (std::vector<std::string>{"", "people", "people/team"}));
  EXPECT_EQ(*w.folder_summaries.find("people/team"), "X; a/: Y");
  EXPECT_EQ(w.folder_summaries.at(0).first, "people/team");  // kept its place
  // The folders above Bob were stored just now and derive to the same text, so nothing is
  // reported.
  EXPECT_TRUE(w.refresh_folder_summaries(std::vector<std::string>{"people/bob"}).empty());

  // Without a list every current folder is refreshed; a gone one is no target.
  EXPECT_EQ(w.refresh_folder_summaries(), (std::vector<std::string>{"people/ann", "people/team/a"}));
  EXPECT_EQ(*w.folder_summaries.find("stale"), "old");

  // The last page below a folder goes: its stored summary goes too, once.
  w.pages.erase("people/team/a/y");
  // Passing the slug of the erased page is what leads to its old folder. The result holds the
  // dropped folder as well as the three whose text changed.
  EXPECT_EQ(w.refresh_folder_summaries(std::vector<std::string>{"people/team/a/y"}),
            (std::vector<std::string>{"", "people", "people/team", "people/team/a"}));
  EXPECT_FALSE(w.folder_summaries.contains("people/team/a"));
  EXPECT_TRUE(w.refresh_folder_summaries(std::vector<std::string>{"people/team/a/y"}).empty());
  // "stale" lies above none of the slugs passed in, so it is left alone.
  EXPECT_TRUE(w.folder_summaries.contains("stale"));
}

TEST(WikiFoldersTest, FolderIndexRenderings) {
  const Wiki w = people();
  EXPECT_EQ(*Wiki{}.render_folder_index("", false), "# Wiki/\n\n> (empty)\n\n_Empty._\n");
  // Slashes around the folder name are ignored. The flag chooses between [[slug]] and [slug] for
  // page links.
  EXPECT_EQ(*w.render_folder_index("/people/", true), *w.render_folder_index("people", true));
  EXPECT_FALSE(w.render_folder_index("peop", false));
  EXPECT_FALSE(w.folder_index("peop"));

  EXPECT_EQ(*w.render_folder_index("people", true),
            "# people/\n\n> Ann, Bob; team/: X, Y\n\n## Folders\n\n- people/team/ (2 pages): X; a/: Y\n\n"
            "## Pages\n\n- [[people/ann]] Ann (1 claims): A friend\n- [[people/bob]] Bob (0 claims): Bob's page\n");
  // The 6 pages below people include Ann's two parts. The root's own summary lists their titles
  // too, by depth and then slug, while the people line uses that folder's summary, which leaves
  // them out.
  EXPECT_EQ(*w.render_folder_index("", false),
            "# Wiki/\n\n> Tea; people/: Ann, Bob, Ann: home, Ann: work, X, Y\n\n## Folders\n\n"
            "- people/ (6 pages): Ann, Bob; team/: X, Y\n\n## Pages\n\n- [tea] Tea (0 claims):\n");
  EXPECT_EQ(*w.render_folder_index("people/team", false),
            "# people/team/\n\n> X; a/: Y\n\n## Folders\n\n- people/team/a/ (1 pages): Y\n\n## Pages\n\n"
            "- [people/team/x] X (0 claims):\n");
  // Without subfolders the "Folders" section is dropped, heading included.
  EXPECT_EQ(*w.render_folder_index("people/team/a", false),
            "# people/team/a/\n\n> Y\n\n## Pages\n\n- [people/team/a/y] Y (0 claims):\n");
  // Subfolders only: ends with the last folder line and one newline.
  Wiki only_folders;
  add_folder_page(only_folders, "a/b/c", "C");
  EXPECT_EQ(*only_folders.render_folder_index("a", false), "# a/\n\n> b/: C\n\n## Folders\n\n- a/b/ (1 pages): C\n");
}

TEST(WikiFoldersTest, IndexEntriesAsJson) {
  Wiki w = people();
  WikiPage& ann = *w.page("people/ann");
  ann.kind = EntityKind::kPerson;
  ann.aliases = {"Annie"};
  ann.disambiguation = "d";
  ann.sensitive = true;
  const auto index = w.index();
  ASSERT_EQ(index.size(), w.pages.size());
  EXPECT_EQ(index[0].slug, "people/ann");
  // Slug, title, summary and claims are written even when empty or zero, as the next two entries
  // show; the other members appear only when there is something to say.
  EXPECT_EQ(json::write_text(index[0]),
            R"({"slug":"people/ann","title":"Ann","summary":"A friend","claims":1,"kind":"person",)"
            R"("aliases":["Annie"],"disambiguation":"d","sensitive":true,"parts":2})");
  EXPECT_EQ(json::write_text(index[1]),
            R"({"slug":"people/ann/home","title":"Ann: home","summary":"","claims":0,"part_of":"people/ann"})");
  EXPECT_EQ(json::write_text(index.back()), R"({"slug":"tea","title":"Tea","summary":"","claims":0})");
}

}  // namespace
}  // namespace memory_domain

namespace memory_domain {
namespace {

// The derived summary spelled out from the folder's children and the pages
// below each subfolder, without stopping early.
std::string reference_summary(const wiki::Wiki& w, const std::string& folder) {
  const auto kids = w.children(folder);
  std::vector<std::string> items;
  auto titles = [](const std::vector<const models::WikiPage*>& pages) {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) out += (i > 0 ? ", " : "") + pages[i]->title;
    return out;
  };
  if (!kids.pages.empty()) items.push_back(titles(kids.pages));
  for (const std::string& sub : kids.folders) {
    auto below = w.pages_below(sub);
    // Depth first, then slug. Slugs are unique within a wiki, so the order is total and the result
    // does not depend on how std::sort treats ties.
    std::sort(below.begin(), below.end(), [](const models::WikiPage* a, const models::WikiPage* b) {
      const auto da = std::count(a->slug.begin(), a->slug.end(), '/');
      const auto db = std::count(b->slug.begin(), b->slug.end(), '/');
      return da != db ? da < db : a->slug < b->slug;
    });
    // Labels the subfolder by its last segment: in "people/team" the slash is at 6, so the label
    // starts at 7 and gives "team/: ". A top-level folder has no slash and is used whole.
    items.push_back(sub.substr(sub.rfind('/') == std::string::npos ? 0 : sub.rfind('/') + 1) + "/: " + titles(below));
  }
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) joined += (i > 0 ? "; " : "") + items[i];
  return text::clip(joined.empty() ? "(empty)" : joined, 200);
}

TEST(WikiFoldersTest, DerivedSummariesMatchTheLongHandOnRandomWikis) {
  // A fixed seed makes each run build the same wikis, so a failure can be repeated. Unsigned
  // arithmetic wraps by definition.
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    // Uses the upper 16 bits, since the low bits of a generator with a power-of-two modulus repeat
    // after a short cycle. n must not be 0.
    return (state >> 16) % n;
  };
  // "-" sorts before "/", so "b-2" lands between "b" and "b/...", and "ab" shares a prefix with
  // "a". Both would upset code that takes string prefixes or neighbouring slugs for folders.
  const char* segments[] = {"a", "b", "ab", "b-2", "c"};
  // Four of the 60-character titles already pass the 200 limit, so clipping gets tested as well;
  // the multi-byte title checks that characters are counted, not bytes.
  const char* titles[] = {"", "T", "Ünïcode title", "A much longer title that takes up a fair part of the summary"};
  for (int round = 0; round < 100; ++round) {
    wiki::Wiki w;
    const int count = static_cast<int>(next(30));
    for (int i = 0; i < count; ++i) {
      std::string slug = segments[next(5)];
      // Adds zero to three segments. A slug drawn twice replaces the earlier page.
      for (std::uint32_t d = next(4); d > 0; --d) slug += std::string("/") + segments[next(5)];
      w.pages.insert_or_assign(slug, models::WikiPage::make(slug, titles[next(4)], "", 0));
    }
    for (const std::string& folder : w.folders()) {
      SCOPED_TRACE(std::to_string(round) + " " + folder);
      EXPECT_EQ(w.derive_folder_summary(folder), reference_summary(w, folder));
    }
    w.refresh_folder_summaries();
    // Dereferencing find relies on the refresh having stored an entry for every folder, including
    // "(empty)" for the root of a wiki without pages.
    for (const std::string& folder : w.folders()) EXPECT_EQ(*w.folder_summaries.find(folder), reference_summary(w, folder));
  }
}

}  // namespace
}  // namespace memory_domain
