#pragma once
// Entity names and slugs: folding names to ASCII name keys and kebab words,
// the slug of a new entity page, the entity kind of any page, a page's name
// keys and a person's first name. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory_domain/wiki/records.hpp"

namespace memory_domain::wiki::entity {

// Each character lower-cased (full mapping), then a–z and 0–9 kept, the
// Latin-1 accented letters and ł folded to their base letters (æ "ae", ß
// "ss"), every other character one space.
std::string fold(std::string_view text);

// The folded words joined by single spaces: the name key. Two names are the
// same name when their keys are equal.
std::string normalize(std::string_view text);

// The folded words joined by "-".
std::string kebab(std::string_view text);

// "me" for the user; otherwise the kind's folder, "/" and the kebab name,
// with "-" and the kebab qualifier when that is not empty. None when the
// name has no word. Not checked against `ops::is_valid_slug`.
std::optional<std::string> derive_slug(models::EntityKind kind, std::string_view name,
                                       std::optional<std::string_view> qualifier = std::nullopt);

// None for a part page; else its stored kind; else me for "people/user" and
// "me"; else the kind of the slug's first segment's folder word.
std::optional<models::EntityKind> kind_of(const models::WikiPage& page);

// The name keys of the aliases, the title and the slug's last segment
// (hyphens as spaces), without the empty key, sorted by bytes, unique.
std::vector<std::string> names(const models::WikiPage& page);

// The first word of a person's name key with more than one word.
std::optional<std::string> first_name(const models::WikiPage& page);

// One entry of the alias table: a page that goes by the key, and whether only
// as a person's first name.
struct AliasEntry {
  std::string slug;
  bool first_name = false;
  friend bool operator==(const AliasEntry&, const AliasEntry&) = default;
};

// An entity named in a text: the phrase as name-key words, the pages it may
// mean (sorted, unique), and whether it matched only as a first name.
struct Mention {
  std::string mention;
  std::vector<std::string> candidates;
  bool first_name_only = false;
  friend bool operator==(const Mention&, const Mention&) = default;
};

// Two entity pages that may be one, the smaller slug first, and why.
struct DuplicateCandidate {
  std::string first;
  std::string second;
  std::string reason;
  friend bool operator==(const DuplicateCandidate&, const DuplicateCandidate&) = default;
};

}  // namespace memory_domain::wiki::entity

namespace memory_domain::wiki::ops {

// 1 to 4 "/"-separated segments of "-"-joined words of a–z and 0–9.
bool is_valid_slug(std::string_view text);

}  // namespace memory_domain::wiki::ops
