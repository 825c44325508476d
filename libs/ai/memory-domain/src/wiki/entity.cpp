/*
 * Works out the names, kinds and slugs of wiki pages and uses them to match pages against text and
 * against one another. Names are first folded to a–z, 0–9 and single spaces, and matching relies
 * on both sides having gone through that. The Wiki views at the end build what they need from the
 * pages on each call, so there is no cache to keep up to date.
 */
#include "memory_domain/wiki/entity.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <platform/text/utf8.hpp>

namespace memory_domain::wiki::entity {

using models::EntityKind;

namespace {

// The next scalar value of valid UTF-8; a stray byte reads as U+FFFD (which
// folds to a space like any other character outside the table).
char32_t next_char(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). Each path moves i forward by at least one byte, which is what ends the
  // loop in fold.
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a character.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      // Steps over the lead byte only, so the byte that broke the sequence is read again by
      // itself: C3 61 gives U+FFFD and then "a".
      ++i;
      return 0xFFFD;
    }
    // Each further byte adds six bits. For C3 A5, 3 << 6 is 192, and adding 0x25 gives 0xE5, the
    // "å" that fold_char turns into "a".
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

// An empty result tells the caller to keep the character itself. Input must already be lower case,
// since a capital would become a space.
std::string_view fold_char(char32_t c) {
  static const char* const kLatin1[32] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  // E0–EF
      " ", "n", "o", "o", "o", "o", "o",  " ", "o", "u", "u", "u", "u", " ", " ", " ",  // F0–FF
  };
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return {};  // kept as is
  // The table is indexed by the distance from E0: "é" is E9, so entry 9, "e".
  if (c >= 0xE0 && c <= 0xFF) return kLatin1[c - 0xE0];
  if (c == 0xDF) return "ss";
  if (c == 0x142) return "l";
  return " ";
}

// The views point into `folded`, which has to outlive them. Runs of spaces produce no empty words.
std::vector<std::string_view> words(const std::string& folded) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && folded[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < folded.size() && folded[i] != ' ') ++i;
    if (i > start) out.emplace_back(folded.data() + start, i - start);
  }
  return out;
}

std::string joined(std::string_view text, char separator) {
  // Kept in a named variable because the words below are views into it.
  const std::string folded = fold(text);
  std::string out;
  for (std::string_view w : words(folded)) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

}  // namespace

// The result can be longer than the input characters suggest, as "ß" gives "ss" and "æ" gives
// "ae". Spaces are not merged here; joined does that.
std::string fold(std::string_view text) {
  const std::string lowered = platform::text::to_lower(text);
  std::string out;
  out.reserve(lowered.size());
  std::size_t i = 0;
  while (i < lowered.size()) {
    const char32_t c = next_char(lowered, i);
    const std::string_view mapped = fold_char(c);
    // An empty mapping comes back only for a–z and 0–9, so the cast to char loses nothing.
    if (mapped.empty()) out += static_cast<char>(c);
    else out += mapped;
  }
  return out;
}

// "Ann  O'Neil" becomes "ann o neil" here and "ann-o-neil" in kebab. Text without a letter or
// digit that survives folding becomes an empty string.
std::string normalize(std::string_view text) { return joined(text, ' '); }
std::string kebab(std::string_view text) { return joined(text, '-'); }

// A person "Ann Lee" with the qualifier "Work" gets "people/ann-lee-work". A name that folds to
// nothing gives nullopt, while such a qualifier is just left out. For kMe both are ignored.
std::optional<std::string> derive_slug(EntityKind kind, std::string_view name,
                                       std::optional<std::string_view> qualifier) {
  if (kind == EntityKind::kMe) return "me";
  std::string slug = kebab(name);
  if (slug.empty()) return std::nullopt;
  if (qualifier) {
    if (const std::string q = kebab(*qualifier); !q.empty()) slug += "-" + q;
  }
  std::string_view folder;
  switch (kind) {
    case EntityKind::kPerson: folder = "people"; break;
    case EntityKind::kOrg: folder = "orgs"; break;
    case EntityKind::kProject: folder = "projects"; break;
    case EntityKind::kPlace: folder = "places"; break;
    case EntityKind::kTopic: folder = "topics"; break;
    // Already returned above; the case is here so that the switch names this kind too.
    case EntityKind::kMe: break;
  }
  return std::string(folder) + "/" + slug;
}

// The order of the tests decides: a part of another page is no entity even if it has a kind, a
// stored kind wins over the slug, and the slug's first segment is the last resort.
std::optional<EntityKind> kind_of(const models::WikiPage& page) {
  if (page.part_of) return std::nullopt;
  if (page.kind) return page.kind;
  if (page.slug == "people/user" || page.slug == "me") return EntityKind::kMe;
  // Without a slash, find gives npos and the whole slug is the first segment.
  const std::string_view first = std::string_view(page.slug).substr(0, page.slug.find('/'));
  if (first == "people") return EntityKind::kPerson;
  if (first == "orgs" || first == "companies" || first == "organisations" || first == "organizations")
    return EntityKind::kOrg;
  if (first == "projects") return EntityKind::kProject;
  if (first == "places") return EntityKind::kPlace;
  if (first == "topics") return EntityKind::kTopic;
  return std::nullopt;
}

// Returns normalized names sorted, without duplicates or empty strings. The binary search in holds
// depends on that order.
std::vector<std::string> names(const models::WikiPage& page) {
  std::vector<std::string> out;
  for (const std::string& alias : page.aliases) out.push_back(normalize(alias));
  out.push_back(normalize(page.title));
  const std::size_t slash = page.slug.rfind('/');
  // "people/ann-lee" adds the name "ann lee".
  std::string last = page.slug.substr(slash == std::string::npos ? 0 : slash + 1);
  std::replace(last.begin(), last.end(), '-', ' ');
  out.push_back(normalize(last));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // After sorting and unique, an empty name can only be the first element and occur once.
  if (!out.empty() && out.front().empty()) out.erase(out.begin());
  return out;
}

// Only for persons whose title has at least two words: "Ann Lee" gives "ann". A one-word title is
// already a full name in names.
std::optional<std::string> first_name(const models::WikiPage& page) {
  if (kind_of(page) != EntityKind::kPerson) return std::nullopt;
  const std::string key = normalize(page.title);
  const std::size_t space = key.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return key.substr(0, space);
}

}  // namespace memory_domain::wiki::entity

namespace memory_domain::wiki::ops {

// Accepts one to four segments of a–z and 0–9, with single dashes inside a segment. "a/b-c"
// passes; "a//b", "-a" and "a-" do not.
bool is_valid_slug(std::string_view text) {
  if (text.empty()) return false;
  int segments = 1;
  char previous = '/';  // the start behaves like just after a separator
  for (const char c : text) {
    const bool word_char = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word_char) {
      previous = c;
      continue;
    }
    if (c != '/' && c != '-') return false;
    // A separator needs a word character on its left.
    if (previous == '/' || previous == '-') return false;
    // Counts segments by their slashes, so the fourth slash, which would open a fifth segment,
    // fails.
    if (c == '/' && ++segments > 4) return false;
    previous = c;
  }
  return previous != '/' && previous != '-';
}

}  // namespace memory_domain::wiki::ops

// Read-only entity views of the wiki: the alias table, mentions in a text,
// entity lines, related pages, recent entities and duplicate candidates.
namespace memory_domain::wiki {

using models::EntityKind;
using models::WikiPage;

namespace {

// Words that cannot be a mention by themselves; find_mentions still lets them be part of a longer
// phrase.
constexpr std::string_view kStopWords[] = {"our",  "you",  "she",  "the",  "and",
                                           "for",  "your", "they", "user", "assistant"};

// Leaves out parts of other pages, pages of no known kind and the page of kind kMe.
bool is_candidate_entity(const WikiPage& page) {
  const auto kind = entity::kind_of(page);
  return kind && *kind != EntityKind::kMe;
}

// The last segment without a trailing "-" and digits ("ann-2" → "ann").
std::string_view path_without_number(std::string_view slug) {
  const std::size_t slash = slug.rfind('/');
  std::string_view last = slash == std::string_view::npos ? slug : slug.substr(slash + 1);
  const std::size_t dash = last.rfind('-');
  if (dash == std::string_view::npos) return last;
  const std::string_view tail = last.substr(dash + 1);
  // Only the piece after the last dash is tested, so "ann-lee" stays whole and "ann-2-3" becomes
  // "ann-2".
  if (std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return last.substr(0, dash);
  return last;
}

// `keys` must be sorted, as entity::names returns them.
bool holds(const std::vector<std::string>& keys, std::string_view key) {
  return std::binary_search(keys.begin(), keys.end(), key);
}

}  // namespace

// Maps each normalized name to the pages that go by it, so one name can lead to several slugs.
entity::AliasTable Wiki::alias_table() const {
  entity::AliasTable table;
  for (const auto& [key, page] : pages) {
    if (!is_candidate_entity(page)) continue;
    for (std::string& name : entity::names(page)) table[std::move(name)].push_back({page.slug, false});
    if (auto first = entity::first_name(page)) {
      auto& list = table[std::move(*first)];
      // A page already listed under this word, say by an alias "ann", keeps its full-name entry
      // and gets no second one marked as a first name.
      if (std::none_of(list.begin(), list.end(), [&](const entity::AliasEntry& e) { return e.slug == page.slug; }))
        list.push_back({page.slug, true});
    }
  }
  return table;
}

// Takes the longest known phrase at each position and goes on after it, so "ann lee" is found as a
// whole and its "ann" is not reported as well. The result is ordered by phrase, not by place in
// the text.
std::vector<entity::Mention> Wiki::find_mentions(std::string_view text) const {
  const entity::AliasTable table = alias_table();
  const std::string key = entity::normalize(text);
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t space = key.find(' ', start);
    // On the last word `space` is npos and the length far too large, which substr cuts to what is
    // left. An empty text gives one empty word, which the length test below rejects.
    words.push_back(std::string_view(key).substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  std::map<std::string, entity::Mention, std::less<>> found;
  std::size_t at = 0;
  while (at < words.size()) {
    std::size_t matched = 0;
    // Tries at most five words, fewer near the end of the text; a name longer than five words is
    // therefore not found.
    for (std::size_t length = std::min<std::size_t>(5, words.size() - at); length >= 1; --length) {
      std::string phrase(words[at]);
      for (std::size_t k = 1; k < length; ++k) {
        phrase += ' ';
        phrase += words[at + k];
      }
      if (length == 1 && (phrase.size() < 3 || std::find(std::begin(kStopWords), std::end(kStopWords),
                                                          phrase) != std::end(kStopWords)))
        continue;
      const auto entry = table.find(phrase);
      if (entry == table.end()) continue;
      // A repeated phrase is recorded once but still uses up its words below.
      if (!found.contains(phrase)) {
        entity::Mention m;
        m.mention = phrase;
        for (const entity::AliasEntry& e : entry->second) m.candidates.push_back(e.slug);
        std::sort(m.candidates.begin(), m.candidates.end());
        m.candidates.erase(std::unique(m.candidates.begin(), m.candidates.end()), m.candidates.end());
        // Looks at the table's entries, since the candidate slugs no longer carry the flag. One
        // page with the phrase as a full name is enough to make it false.
        m.first_name_only = std::all_of(entry->second.begin(), entry->second.end(),
                                        [](const entity::AliasEntry& e) { return e.first_name; });
        found.emplace(std::move(phrase), std::move(m));
      }
      matched = length;
      break;
    }
    at += matched == 0 ? 1 : matched;
  }
  std::vector<entity::Mention> out;
  out.reserve(found.size());
  for (auto& [phrase, m] : found) out.push_back(std::move(m));
  return out;
}

// Gives "- [slug] title (note; note): summary [disambiguation]", leaving out the parentheses or
// brackets when there is nothing to put in them.
std::string Wiki::entity_line(const WikiPage& page) const {
  std::vector<std::string> notes;
  if (page.part_of) notes.push_back("part of " + *page.part_of);
  if (const std::size_t count = parts(page.slug).size(); count >= 1) notes.push_back(std::to_string(count) + " parts");
  if (const auto kind = entity::kind_of(page)) notes.emplace_back(models::to_string(*kind));
  if (!page.aliases.empty()) {
    std::string aka = "aka ";
    for (std::size_t i = 0; i < page.aliases.size(); ++i) {
      if (i > 0) aka += ", ";
      aka += page.aliases[i];
    }
    notes.push_back(std::move(aka));
  }
  if (page.sensitive) notes.emplace_back("sensitive");
  std::string line = "- [" + page.slug + "] " + page.title;
  if (!notes.empty()) {
    line += " (";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) line += "; ";
      line += notes[i];
    }
    line += ")";
  }
  line += ": " + page.summary;
  if (page.disambiguation) line += " [" + *page.disambiguation + "]";
  return line;
}

std::optional<std::string> Wiki::render_related(std::string_view slug) const {
  const WikiPage* page = this->page(slug);
  if (page == nullptr) return std::nullopt;
  std::vector<std::string> lines{"# Related to " + page->title + " [" + page->slug + "]"};
  auto titled = [&](std::string text, const std::string& target) {
    // A target without a page is still listed, by its slug alone.
    if (const WikiPage* other = this->page(target)) text += " " + other->title;
    return text;
  };
  if (!page->relations.empty()) {
    lines.emplace_back();
    lines.emplace_back("Relations:");
    for (const auto& r : page->relations) lines.push_back(titled("- " + r.rel + " -> [" + r.target + "]", r.target));
  }
  std::vector<std::string> referrers;
  // Starts with the page's own links and gains the pages that link to it, so a link in both
  // directions appears once.
  std::set<std::string> linked(page->links.begin(), page->links.end());
  for (const auto& [key, other] : pages) {
    // One line for each relation, so a page that relates to this one in two ways is listed twice.
    for (const auto& r : other.relations)
      if (r.target == slug) referrers.push_back("- [" + other.slug + "] " + other.title + " (" + r.rel + " this)");
    if (std::find(other.links.begin(), other.links.end(), slug) != other.links.end()) linked.insert(other.slug);
  }
  if (!referrers.empty()) {
    std::sort(referrers.begin(), referrers.end());
    lines.emplace_back();
    lines.emplace_back("Referenced by:");
    lines.insert(lines.end(), referrers.begin(), referrers.end());
  }
  if (!linked.empty()) {
    lines.emplace_back();
    lines.emplace_back("Linked:");
    for (const std::string& l : linked) lines.push_back(titled("- [" + l + "]", l));
  }
  // One line means that only the heading was written.
  if (lines.size() == 1) lines.emplace_back("(nothing related yet)");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Without a kind, pages of every known kind are taken; pages for which kind_of finds none are left
// out. The pointers lead into `pages`, so don't hold them across a change to the wiki.
std::vector<const WikiPage*> Wiki::recent(std::optional<EntityKind> kind, std::size_t max) const {
  std::vector<const WikiPage*> out;
  for (const auto& [key, page] : pages) {
    const auto page_kind = entity::kind_of(page);
    if (page_kind && (!kind || *kind == *page_kind)) out.push_back(&page);
  }
  std::sort(out.begin(), out.end(), [](const WikiPage* a, const WikiPage* b) {
    // Newest first. The slug breaks ties, since std::sort keeps no order among equals and the cut
    // to `max` would otherwise vary.
    return a->updated_turn != b->updated_turn ? a->updated_turn > b->updated_turn : a->slug < b->slug;
  });
  if (out.size() > max) out.resize(max);
  return out;
}

// Compares each pair of entities once and gives the first reason that applies, from the same title
// down to a shared first name. The work grows with the square of the number of entities, and names
// are worked out anew for each pair.
std::vector<entity::DuplicateCandidate> Wiki::duplicate_candidates() const {
  std::vector<const WikiPage*> entities;
  for (const auto& [key, page] : pages)
    if (is_candidate_entity(page)) entities.push_back(&page);
  const std::set<std::string_view> reviewed(reviewed_pairs.begin(), reviewed_pairs.end());
  std::vector<entity::DuplicateCandidate> out;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    for (std::size_t j = i + 1; j < entities.size(); ++j) {
      if (entity::kind_of(*entities[i]) != entity::kind_of(*entities[j])) continue;
      // Puts the smaller slug first, so a pair has one spelling whatever order the pages come in.
      // Entries in reviewed_pairs must be written the same way, as "a|b", to be recognised.
      const bool in_order = entities[i]->slug < entities[j]->slug;
      const WikiPage& a = in_order ? *entities[i] : *entities[j];
      const WikiPage& b = in_order ? *entities[j] : *entities[i];
      if (reviewed.contains(a.slug + "|" + b.slug)) continue;
      const std::string title_a = entity::normalize(a.title);
      const std::string title_b = entity::normalize(b.title);
      const std::vector<std::string> names_a = entity::names(a);
      const std::vector<std::string> names_b = entity::names(b);
      std::string reason;
      if (title_a == title_b) {
        reason = "same name";
      } else if (auto shared = std::find_if(names_a.begin(), names_a.end(),
                                            [&](const std::string& k) { return holds(names_b, k); });
                 shared != names_a.end()) {
        reason = "both go by \"" + *shared + "\"";
      } else if (path_without_number(a.slug) == path_without_number(b.slug)) {
        // Compares last segments only: "people/ann" and "people/ann-2" both come down to "ann".
        reason = "same path apart from a number";
      } else if (auto first = entity::first_name(a);
                 first && title_b.find(' ') == std::string::npos && holds(names_b, *first)) {
        // Reached when b has a one-word title and a's first name is among b's names, as with "Ann
        // Lee" and "Ann". The next branch is the same test with the pages swapped.
        reason = "\"" + b.title + "\" may be " + a.title;
      } else if (auto first_b = entity::first_name(b);
                 first_b && title_a.find(' ') == std::string::npos && holds(names_a, *first_b)) {
        reason = "\"" + a.title + "\" may be " + b.title;
      } else {
        continue;
      }
      out.push_back({a.slug, b.slug, std::move(reason)});
    }
  }
  return out;
}

}  // namespace memory_domain::wiki
