// The wiki index, folders and their summaries.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory_domain/text.hpp"
#include "memory_domain/wiki/records.hpp"

namespace memory_domain::wiki {

using models::ClaimStatus;
using models::WikiPage;

namespace {

// "a/b/c" gives "a/b", and a slug without a slash gives the empty path, which stands for the root
// folder.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

void sort_by_slug(std::vector<const WikiPage*>& pages) {
  std::sort(pages.begin(), pages.end(), [](const WikiPage* a, const WikiPage* b) { return a->slug < b->slug; });
}

// Only the ends are trimmed: "/a/b/" becomes "a/b", and a path of nothing but slashes becomes the
// root.
std::string strip_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

const json::Record<IndexEntry>& describe(json::Tag<IndexEntry>) {
  using R = IndexEntry;
  // Built once, on the first call, and shared by later ones.
  static const json::Record<R> r{
      "IndexEntry",
      {
          json::field("slug", &R::slug),
          json::field("title", &R::title),
          json::field("summary", &R::summary),
          json::field("claims", &R::claims),
          json::field("kind", &R::kind),
          json::field("aliases", &R::aliases, json::defaulted, json::omit_when_empty),
          json::field("disambiguation", &R::disambiguation),
          json::field("sensitive", &R::sensitive, json::defaulted, json::omit_when_empty),
          json::field("part_of", &R::part_of),
          json::field("parts", &R::parts, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

// Lists the folders that hold the slug, root first and without the slug itself: "a/b/c" gives "",
// "a" and "a/b".
std::vector<std::string> ancestors(std::string_view slug) {
  std::vector<std::string> out{std::string()};
  for (std::size_t i = 0; i < slug.size(); ++i)
    if (slug[i] == '/') out.emplace_back(slug.substr(0, i));
  return out;
}

IndexEntry entry(const Wiki& wiki, const WikiPage& page) {
  IndexEntry e;
  e.slug = page.slug;
  e.title = page.title;
  e.summary = page.summary;
  // Superseded and deleted claims stay on the page but are not counted.
  e.claims = static_cast<std::uint64_t>(std::count_if(
      page.claims.begin(), page.claims.end(), [](const auto& c) { return c.status == ClaimStatus::kActive; }));
  if (page.kind) e.kind = std::string(models::to_string(*page.kind));
  e.aliases = page.aliases;
  e.disambiguation = page.disambiguation;
  e.sensitive = page.sensitive;
  e.part_of = page.part_of;
  e.parts = wiki.parts(page.slug).size();
  return e;
}

std::vector<IndexEntry> Wiki::index() const {
  // Sorting pointers avoids moving whole pages around, and the order no longer depends on that of
  // the map.
  std::vector<const WikiPage*> all;
  for (const auto& [key, page] : pages) all.push_back(&page);
  sort_by_slug(all);
  std::vector<IndexEntry> out;
  out.reserve(all.size());
  for (const WikiPage* p : all) out.push_back(entry(*this, *p));
  return out;
}

std::vector<std::string> Wiki::folders() const {
  // The set removes duplicates and sorts the names, and folder_index relies on that order for its
  // binary search. The root is there even when the wiki has no pages.
  std::set<std::string> set{std::string()};
  for (const auto& [key, page] : pages)
    for (std::string& f : ancestors(key)) set.insert(std::move(f));
  return {set.begin(), set.end()};
}

Wiki::Children Wiki::children(std::string_view folder) const {
  // A folder that has only deeper folders in it still shows up, since folders() holds the
  // ancestors of each page. The root is skipped because its parent path is also empty, which would
  // make it its own child. A path that is also a page appears among the pages only.
  Children out;
  for (std::string& f : folders())
    if (!f.empty() && parent_of(f) == folder && !pages.contains(f)) out.folders.push_back(std::move(f));
  for (const auto& [key, page] : pages)
    if (parent_of(page.slug) == folder) out.pages.push_back(&page);
  sort_by_slug(out.pages);
  return out;
}

std::vector<const WikiPage*> Wiki::pages_below(std::string_view folder) const {
  std::vector<const WikiPage*> out;
  // The root yields an empty list here, not the whole wiki.
  if (folder.empty()) return out;
  // Takes pages at any depth: for "a" both "a/b" and "a/b/c" count, but neither "a" nor "ab".
  for (const auto& [key, page] : pages)
    if (page.slug.size() > folder.size() && page.slug.compare(0, folder.size(), folder) == 0 &&
        page.slug[folder.size()] == '/')
      out.push_back(&page);
  return out;
}

namespace {

// Whether a folder exists and the pages right in it, gathered in one pass
// over the pages for several folders at once.
// The smallest subfolder name seen so far and the pages below it.
struct Smallest {
  // A view into the slug of a page, valid only while the wiki's pages stay unchanged.
  std::string_view name;
  bool found = false;
  std::vector<const WikiPage*> below;
  void offer(std::string_view candidate, const WikiPage* page) {
    // A smaller name discards the pages gathered so far, an equal one adds its page, and a larger
    // one is ignored. Offering "m", "c", "m", "c" leaves "c" with two pages, so a single pass in
    // any order is enough.
    if (!found || candidate < name) {
      name = candidate;
      found = true;
      below.clear();
    }
    if (candidate == name) below.push_back(page);
  }
};

struct FolderScan {
  // Not owned: the string behind it must outlive the scan and the summary.
  std::string_view folder;
  bool exists = false;
  std::vector<const WikiPage*> direct;
  Smallest first_subfolder;
};

// The part of `slug` below `folder` ("" for the root), or none.
std::optional<std::string_view> below_folder(std::string_view slug, std::string_view folder) {
  if (folder.empty()) return slug;
  // The length test comes first so that the index stays in range. The slash test keeps "workshop"
  // out of "work", and the folder's own slug counts as not below it.
  if (slug.size() <= folder.size() || slug[folder.size()] != '/' || slug.compare(0, folder.size(), folder) != 0)
    return std::nullopt;
  return slug.substr(folder.size() + 1);
}

void scan(const Wiki& wiki, std::vector<FolderScan>& targets) {
  // The root exists without any page. Other folders exist only through a page below them.
  for (FolderScan& t : targets) t.exists = t.folder.empty();
  for (const auto& [key, page] : wiki.pages) {
    const std::string_view slug = page.slug;
    for (FolderScan& t : targets) {
      const auto rest = below_folder(slug, t.folder);
      if (!rest) continue;
      t.exists = true;
      // For folder "a", the page "a/b" lies right in it, while "a/b/c" offers "b" as a subfolder
      // name.
      const std::size_t slash = rest->find('/');
      if (slash == std::string_view::npos) t.direct.push_back(&page);
      else t.first_subfolder.offer(rest->substr(0, slash), &page);
    }
  }
}

// Appends to `out` and counts characters; false once the text is long enough
// that clipping to 200 no longer depends on what would follow.
class SummaryText {
 public:
  // Adds the whole piece even when it goes past the limit: 195 characters plus 10 gives 205 and
  // false. Exactly 200 still gives true, because only a further piece decides whether anything is
  // cut off.
  bool append(std::string_view piece) {
    out_ += piece;
    chars_ += text::char_len(piece);
    return chars_ <= 200;
  }
  bool full() const { return chars_ > 200; }
  std::string finish() {
    // Reached when nothing was listed, for instance for the root of a wiki without pages.
    if (out_.empty()) out_ = "(empty)";
    return text::clip(out_, 200);
  }

 private:
  std::string out_;
  std::size_t chars_ = 0;
};

// Appends the pages' titles in `before` order. The pages are taken from a
// heap one at a time, so a summary that fills up after a few titles does not
// sort the whole folder.
template <class Before>
bool append_titles(SummaryText& out, std::vector<const WikiPage*>& pages, Before before) {
  // The standard heap keeps its greatest element in front, so the order is reversed to bring the
  // first page there.
  const auto after = [&](const WikiPage* a, const WikiPage* b) { return before(b, a); };
  std::make_heap(pages.begin(), pages.end(), after);
  for (auto end = pages.end(); end != pages.begin(); --end) {
    // Moves the next page in order to the slot just before `end`. The heap shrinks by one each
    // round, and only the first title goes without a comma.
    std::pop_heap(pages.begin(), end, after);
    if (end != pages.end() && !out.append(", ")) return false;
    if (!out.append((*(end - 1))->title)) return false;
  }
  return true;
}

std::string summary_of(const Wiki& wiki, FolderScan& t) {
  SummaryText out;
  bool first_item = true;
  auto separate = [&] {
    if (first_item) {
      first_item = false;
      return true;
    }
    return out.append("; ");
  };
  if (!t.direct.empty()) {
    // Cannot fail here: the first call writes nothing and only marks that later items need a
    // separator.
    separate();
    if (!append_titles(out, t.direct, [](const WikiPage* a, const WikiPage* b) { return a->slug < b->slug; }))
      return out.finish();
  }
  // Subfolders in name order: the first found by the scan, each further one
  // by a pass over the pages, so that a long summary stops early. A
  // subfolder that is also a page's slug is not listed.
  std::string path;
  // Taken out of the scan result, so one FolderScan can be summarized only once.
  Smallest current = std::move(t.first_subfolder);
  while (current.found) {
    // The view refers to a page's slug and not to `current`, so it remains valid when `current` is
    // reset below and can serve as the bound for the next search.
    const std::string_view name = current.name;
    std::vector<const WikiPage*> below = std::move(current.below);
    path.assign(t.folder);
    if (!path.empty()) path += '/';
    path += name;
    if (!wiki.pages.contains(path)) {
      // Pages nearer the top come first, so "sub/z" is listed before "sub/a/b", and slugs decide
      // between equal depths.
      const auto shallower = [](const WikiPage* a, const WikiPage* b) {
        const auto depth_a = std::count(a->slug.begin(), a->slug.end(), '/');
        const auto depth_b = std::count(b->slug.begin(), b->slug.end(), '/');
        return depth_a != depth_b ? depth_a < depth_b : a->slug < b->slug;
      };
      // An item reads like "sub/: First, Second". The loop ends as soon as one of the pieces fills
      // the text.
      if (!separate() || !out.append(name) || !out.append("/: ") || !append_titles(out, below, shallower)) break;
    }
    current = Smallest{};
    for (const auto& [key, page] : wiki.pages) {
      const auto rest = below_folder(page.slug, t.folder);
      if (!rest) continue;
      const std::size_t slash = rest->find('/');
      if (slash == std::string_view::npos) continue;
      // Only names after the current one compete, so each pass finds the next subfolder in order.
      // The loop ends when no larger name is left.
      if (const std::string_view other = rest->substr(0, slash); other > name) current.offer(other, &page);
    }
  }
  return out.finish();
}

}  // namespace

// Works from the pages alone and does not ask whether the folder exists: one without pages below
// it gives "(empty)".
std::string Wiki::derive_folder_summary(std::string_view folder) const {
  std::vector<FolderScan> targets(1);
  targets[0].folder = folder;
  scan(*this, targets);
  return summary_of(*this, targets[0]);
}

std::string Wiki::folder_summary(std::string_view folder) const {
  // An empty stored text counts as no summary.
  if (const std::string* stored = folder_summaries.find(folder); stored != nullptr && !stored->empty())
    return *stored;
  return derive_folder_summary(folder);
}

// With slugs given, only the folders above them are redone: "a/b/c" touches "", "a" and "a/b".
// Without slugs, all current folders are. Returns the folders whose stored summary was written or
// removed.
std::vector<std::string> Wiki::refresh_folder_summaries(const std::optional<std::vector<std::string>>& slugs) {
  std::vector<std::string> folders_to_refresh;
  if (slugs) {
    std::set<std::string> set;
    for (const std::string& slug : *slugs)
      for (std::string& f : ancestors(slug)) set.insert(std::move(f));
    folders_to_refresh.assign(set.begin(), set.end());
  } else {
    folders_to_refresh = folders();
  }
  std::vector<FolderScan> targets(folders_to_refresh.size());
  // The targets hold views into `folders_to_refresh`, which must not change from here on.
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i].folder = folders_to_refresh[i];
  scan(*this, targets);
  std::vector<std::string> changed;
  for (FolderScan& t : targets) {
    const std::string folder(t.folder);
    // A folder that has lost its last page no longer exists, and its stored summary goes with it
    // in the other branch.
    if (t.exists) {
      std::string derived = summary_of(*this, t);
      const std::string* stored = folder_summaries.find(folder);
      // An equal summary is neither written nor reported, so the result lists real changes only.
      if (stored != nullptr && *stored == derived) continue;
      folder_summaries.insert_or_assign(folder, std::move(derived));
      changed.push_back(folder);
    } else if (folder_summaries.erase(folder)) {
      changed.push_back(folder);
    }
  }
  return changed;
}

std::optional<FolderIndex> Wiki::folder_index(std::string_view folder) const {
  const std::string path = strip_slashes(folder);
  const std::vector<std::string> all = folders();
  // An unknown folder gives no index, while the root is always found.
  if (!std::binary_search(all.begin(), all.end(), path)) return std::nullopt;
  const Children kids = children(path);
  FolderIndex out;
  out.path = path;
  out.summary = folder_summary(path);
  // Each count covers the pages at all depths below the subfolder, not just those right in it.
  for (const std::string& sub : kids.folders)
    out.folders.push_back(FolderEntry{sub, folder_summary(sub), pages_below(sub).size()});
  for (const WikiPage* p : kids.pages) out.pages.push_back(entry(*this, *p));
  return out;
}

std::optional<std::string> Wiki::render_folder_index(std::string_view folder, bool wiki_links) const {
  const auto index = folder_index(folder);
  if (!index) return std::nullopt;
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  // The root has an empty path and is headed "Wiki/" instead.
  line("# " + (index->path.empty() ? std::string("Wiki") : index->path) + "/");
  line("");
  line("> " + index->summary);
  line("");
  if (!index->folders.empty()) {
    line("## Folders");
    line("");
    for (const FolderEntry& f : index->folders)
      line("- " + f.path + "/ (" + std::to_string(f.page_count) + " pages): " + f.summary);
    line("");
  }
  if (!index->pages.empty()) {
    line("## Pages");
    line("");
    for (const IndexEntry& p : index->pages) {
      const std::string link = wiki_links ? "[[" + p.slug + "]]" : "[" + p.slug + "]";
      line("- " + link + " " + p.title + " (" + std::to_string(p.claims) + " claims): " + p.summary);
    }
  }
  // An existing folder other than the root has a page below it and so lists something. This line
  // is for the root of an empty wiki.
  if (index->folders.empty() && index->pages.empty()) line("_Empty._");
  // Trailing white space of the whole text goes; one newline ends it.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r'))
    out.pop_back();
  out += '\n';
  return out;
}

}  // namespace memory_domain::wiki
