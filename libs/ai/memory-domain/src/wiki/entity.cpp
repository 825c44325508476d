#include "memory_domain/wiki/entity.hpp"

#include <algorithm>
#include <cstdint>

#include <platform/text/utf8.hpp>

namespace memory_domain::wiki::entity {

using models::EntityKind;

namespace {

// The next scalar value of valid UTF-8; a stray byte reads as U+FFFD (which
// folds to a space like any other character outside the table).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

std::string_view fold_char(char32_t c) {
  static const char* const kLatin1[32] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  // E0–EF
      " ", "n", "o", "o", "o", "o", "o",  " ", "o", "u", "u", "u", "u", " ", " ", " ",  // F0–FF
  };
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return {};  // kept as is
  if (c >= 0xE0 && c <= 0xFF) return kLatin1[c - 0xE0];
  if (c == 0xDF) return "ss";
  if (c == 0x142) return "l";
  return " ";
}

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
  const std::string folded = fold(text);
  std::string out;
  for (std::string_view w : words(folded)) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

}  // namespace

std::string fold(std::string_view text) {
  const std::string lowered = platform::text::to_lower(text);
  std::string out;
  out.reserve(lowered.size());
  std::size_t i = 0;
  while (i < lowered.size()) {
    const char32_t c = next_char(lowered, i);
    const std::string_view mapped = fold_char(c);
    if (mapped.empty()) out += static_cast<char>(c);
    else out += mapped;
  }
  return out;
}

std::string normalize(std::string_view text) { return joined(text, ' '); }
std::string kebab(std::string_view text) { return joined(text, '-'); }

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
    case EntityKind::kMe: break;
  }
  return std::string(folder) + "/" + slug;
}

std::optional<EntityKind> kind_of(const models::WikiPage& page) {
  if (page.part_of) return std::nullopt;
  if (page.kind) return page.kind;
  if (page.slug == "people/user" || page.slug == "me") return EntityKind::kMe;
  const std::string_view first = std::string_view(page.slug).substr(0, page.slug.find('/'));
  if (first == "people") return EntityKind::kPerson;
  if (first == "orgs" || first == "companies" || first == "organisations" || first == "organizations")
    return EntityKind::kOrg;
  if (first == "projects") return EntityKind::kProject;
  if (first == "places") return EntityKind::kPlace;
  if (first == "topics") return EntityKind::kTopic;
  return std::nullopt;
}

std::vector<std::string> names(const models::WikiPage& page) {
  std::vector<std::string> out;
  for (const std::string& alias : page.aliases) out.push_back(normalize(alias));
  out.push_back(normalize(page.title));
  const std::size_t slash = page.slug.rfind('/');
  std::string last = page.slug.substr(slash == std::string::npos ? 0 : slash + 1);
  std::replace(last.begin(), last.end(), '-', ' ');
  out.push_back(normalize(last));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (!out.empty() && out.front().empty()) out.erase(out.begin());
  return out;
}

std::optional<std::string> first_name(const models::WikiPage& page) {
  if (kind_of(page) != EntityKind::kPerson) return std::nullopt;
  const std::string key = normalize(page.title);
  const std::size_t space = key.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return key.substr(0, space);
}

}  // namespace memory_domain::wiki::entity

namespace memory_domain::wiki::ops {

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
    if (c == '/' && ++segments > 4) return false;
    previous = c;
  }
  return previous != '/' && previous != '-';
}

}  // namespace memory_domain::wiki::ops
