// The two renderings of a page and the sizes measured on the model's one.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "memory_domain/text.hpp"
#include "memory_domain/wiki/records.hpp"

namespace memory_domain::wiki {

using models::ClaimStatus;
using models::WikiClaim;
using models::WikiPage;

namespace {

// Active claims grouped by section: the unsectioned ones first, then each
// section in the order its name first occurs; page order inside a group.
struct Group {
  // Points at the string inside a claim of the page, so a group must not outlive the page or a
  // change to its claims.
  const std::string* section = nullptr;  // nullptr: no section
  std::vector<const WikiClaim*> claims;
};

// For claims a (no section), b (Work), c (Home), d (Work), all active, the result is {a}, {b, d},
// {c}. A page without active claims gives an empty vector.
std::vector<Group> active_groups(const WikiPage& page) {
  std::vector<Group> groups(1);
  for (const WikiClaim& c : page.claims) {
    if (c.status != ClaimStatus::kActive) continue;
    if (!c.section) {
      groups[0].claims.push_back(&c);
      continue;
    }
    // The search starts after slot 0, whose section is null and would be dereferenced by the
    // comparison.
    auto it = std::find_if(groups.begin() + 1, groups.end(),
                           [&](const Group& g) { return *g.section == *c.section; });
    if (it == groups.end()) {
      groups.push_back(Group{&*c.section, {}});
      // push_back may move the vector's storage, so the iterator is taken afresh before it is used
      // below.
      it = groups.end() - 1;
    }
    it->claims.push_back(&c);
  }
  // Slot 0 exists from the start to keep unsectioned claims in front. Dropping it when unused
  // means that callers never receive a group without claims.
  if (groups[0].claims.empty()) groups.erase(groups.begin());
  return groups;
}

std::size_t active_count(const WikiPage& page) {
  return static_cast<std::size_t>(std::count_if(page.claims.begin(), page.claims.end(), [](const WikiClaim& c) {
    return c.status == ClaimStatus::kActive;
  }));
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

}  // namespace

// A page without a kind gets no header at all, even if it has aliases, a disambiguation or the
// sensitive flag. An org with aliases A and B that is sensitive gives "_org · aka A, B ·
// sensitive_". Both renderings use these lines.
std::vector<std::string> entity_header(const WikiPage& page) {
  std::vector<std::string> lines;
  if (!page.kind) return lines;
  std::string first = "_";
  first += models::to_string(*page.kind);
  if (!page.aliases.empty()) {
    first += " · aka ";
    for (std::size_t i = 0; i < page.aliases.size(); ++i) {
      if (i > 0) first += ", ";
      first += page.aliases[i];
    }
  }
  if (page.sensitive) first += " · sensitive";
  first += "_";
  lines.push_back(std::move(first));
  if (page.disambiguation) lines.push_back("_Not to be confused: " + *page.disambiguation + "_");
  return lines;
}

// Scans all pages and returns direct parts only, not parts of parts. Sorting by slug makes the
// order independent of how the map iterates. The pointers refer into pages.
std::vector<const WikiPage*> Wiki::parts(std::string_view slug) const {
  std::vector<const WikiPage*> out;
  for (const auto& [key, page] : pages)
    if (page.part_of && *page.part_of == slug) out.push_back(&page);
  std::sort(out.begin(), out.end(), [](const WikiPage* a, const WikiPage* b) { return a->slug < b->slug; });
  return out;
}

namespace {

// Every page's part pages at once, for renderings of many pages.
using PartsIndex = std::unordered_map<std::string_view, std::vector<const WikiPage*>>;

// The keys are views of the pages' own part_of strings, so the index is valid only while the wiki
// stays unchanged. Each list is sorted as in Wiki::parts, so a page renders the same with or
// without the index.
PartsIndex parts_index(const Wiki& wiki) {
  PartsIndex index;
  for (const auto& [key, page] : wiki.pages)
    if (page.part_of) index[*page.part_of].push_back(&page);
  for (auto& [parent, list] : index)
    std::sort(list.begin(), list.end(), [](const WikiPage* a, const WikiPage* b) { return a->slug < b->slug; });
  return index;
}

// The parts of `slug`, from the index when there is one.
std::vector<const WikiPage*> parts_of(const Wiki& wiki, const PartsIndex* index, std::string_view slug) {
  if (index == nullptr) return wiki.parts(slug);
  const auto found = index->find(slug);
  return found == index->end() ? std::vector<const WikiPage*>() : found->second;
}

// Declared ahead because render_page calls it before its definition below.
std::string render_model(const Wiki& wiki, const WikiPage* page, const PartsIndex* index);

}  // namespace

// Asks each page in turn and stops at the first hit, whatever the claim's status. Both pointers in
// the result refer into this wiki.
std::optional<Wiki::FoundClaim> Wiki::find_claim(std::string_view id) const {
  for (const auto& [key, page] : pages)
    if (const WikiClaim* c = page.claim(id)) return FoundClaim{&page, c};
  return std::nullopt;
}

// Passes no index: for a single page, scanning for its parts costs less than grouping the parts of
// the whole wiki.
std::optional<std::string> Wiki::render_page(std::string_view slug) const {
  const WikiPage* page = this->page(slug);
  if (page == nullptr) return std::nullopt;
  return render_model(*this, page, nullptr);
}

namespace {

std::string render_model(const Wiki& wiki, const WikiPage* page, const PartsIndex* index) {
  // Lines end with "\n" as they go; the last one is taken off at the end.
  std::string out;
  out += "# " + page->title + " [" + page->slug + "]\n";
  if (page->part_of) {
    const WikiPage* parent = wiki.page(*page->part_of);
    // If the parent page is not in the wiki, its slug stands in for the title, as in "_part of [x]
    // x_".
    out += "_part of [" + *page->part_of + "] " + (parent ? parent->title : *page->part_of);
    // entity_header shows this mark only for pages with a kind, so a part without one gets it from
    // this line.
    if (page->sensitive) out += " · sensitive";
    out += "_\n";
  }
  for (const std::string& l : entity_header(*page)) line(out, l);
  line(out, page->summary);
  line(out, "");
  for (const Group& g : active_groups(*page)) {
    if (g.section) line(out, "## " + *g.section);
    // The claim id is put before the text, so a reader of this rendering can refer to a claim by
    // id. Claims that are not active do not appear here at all.
    for (const WikiClaim* c : g.claims) out += "- (" + c->id + ") " + c->text + "\n";
  }
  const auto part_pages = parts_of(wiki, index, page->slug);
  if (!part_pages.empty()) {
    line(out, "");
    line(out, "## Parts (read_page for the facts)");
    for (const WikiPage* part : part_pages) {
      out += "- [" + part->slug + "] " + part->title + " (" + std::to_string(active_count(*part)) + " facts";
      // Counts the part's own parts and mentions them only when there are some, giving "(3 facts,
      // 2 parts)" or just "(3 facts)".
      if (const std::size_t own = parts_of(wiki, index, part->slug).size(); own >= 1) out += ", " + std::to_string(own) + " parts";
      out += "): " + part->summary + "\n";
    }
  }
  if (!page->relations.empty()) {
    line(out, "");
    out += "Relations: ";
    for (std::size_t i = 0; i < page->relations.size(); ++i) {
      if (i > 0) out += ", ";
      out += page->relations[i].rel + " [[" + page->relations[i].target + "]]";
    }
    out += '\n';
  }
  if (!page->links.empty()) {
    line(out, "");
    out += "See also: ";
    for (std::size_t i = 0; i < page->links.size(); ++i) {
      if (i > 0) out += ", ";
      out += "[[" + page->links[i] + "]]";
    }
    out += '\n';
  }
  // Removes exactly one newline. The title line is always written, so the string is never empty
  // here.
  out.pop_back();
  return out;
}

}  // namespace

// Unlike the model's rendering, this one keeps its final newline, hides claim ids in HTML comments
// and lists inactive claims under History.
std::optional<std::string> Wiki::to_markdown(std::string_view slug) const {
  const WikiPage* page = this->page(slug);
  if (page == nullptr) return std::nullopt;
  std::string out;
  line(out, "# " + page->title);
  line(out, "");
  if (page->part_of) {
    line(out, "_Part of [[" + *page->part_of + "]]_");
    line(out, "");
  }
  if (const auto header = entity_header(*page); !header.empty()) {
    for (const std::string& l : header) line(out, l);
    line(out, "");
  }
  line(out, "> " + (page->summary.empty() ? std::string("(no summary)") : page->summary));
  line(out, "");
  // active_groups is empty in just this case, so the notice takes the place of the bullets.
  if (active_count(*page) == 0) line(out, "_No active claims._");
  for (const Group& g : active_groups(*page)) {
    if (g.section) {
      line(out, "");
      line(out, "## " + *g.section);
      line(out, "");
    }
    for (const WikiClaim* c : g.claims) line(out, "- " + c->text + " <!-- " + c->id + " -->");
  }
  // Writes straight into out, with a blank line on both sides of the heading. Callers check first
  // that there is something to list, so no section appears empty.
  auto heading = [&](std::string_view title) {
    line(out, "");
    line(out, "## " + std::string(title));
    line(out, "");
  };
  if (const auto part_pages = parts(page->slug); !part_pages.empty()) {
    heading("Parts");
    for (const WikiPage* part : part_pages)
      line(out, "- [[" + part->slug + "]] " + part->title + " (" + std::to_string(active_count(*part)) +
                    " facts): " + part->summary);
  }
  if (!page->relations.empty()) {
    heading("Relations");
    for (const auto& r : page->relations) line(out, "- " + r.rel + ": [[" + r.target + "]]");
  }
  // The two counts differ exactly when some claim is not active: with 5 claims and 3 active,
  // History lists the other 2.
  if (active_count(*page) != page->claims.size()) {
    heading("History");
    for (const WikiClaim& c : page->claims) {
      if (c.status == ClaimStatus::kActive) continue;
      line(out, "- ~~" + c.text + "~~ (" + std::string(models::to_string(c.status)) + ", turn " +
                    std::to_string(c.updated_turn) + ") <!-- " + c.id + " -->");
    }
  }
  if (!page->links.empty()) {
    heading("See also");
    for (const std::string& l : page->links) line(out, "- [[" + l + "]]");
  }
  return out;
}

// Measures the model's rendering, markup included. An unknown slug counts as 0.
std::uint64_t Wiki::page_chars(std::string_view slug) const {
  const auto text = render_page(slug);
  return text ? text::char_len(*text) : 0;
}

std::uint64_t Wiki::total_chars() const {
  // Built once for the whole sum. Without it each page would scan all the others for its parts,
  // about a million visits for 1,000 pages.
  const PartsIndex index = parts_index(*this);
  std::uint64_t total = 0;
  for (const auto& [key, page] : pages) total += text::char_len(render_model(*this, &page, &index));
  return total;
}

}  // namespace memory_domain::wiki
