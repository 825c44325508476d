#pragma once
// The section outline of a source, from its passages' locators: the heading
// hierarchy of a web page, five-minute stretches of a video, the pages of a
// PDF. Pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sb_domain/model.hpp"

namespace sb_domain::structure {

struct Section {
  std::string key;                    // unique within one outline
  std::string title;
  std::vector<std::int64_t> seqs;     // the passages in the section, in the given order
  std::optional<std::string> parent;  // key of the enclosing section (web pages only)
  unsigned depth = 1;

  friend bool operator==(const Section&, const Section&) = default;
};

// Sections in the order first needed; a parent comes before its children.
std::vector<Section> sections(const model::Source& source, const std::vector<model::Chunk>& chunks);

// The index of the section with `key`, appending a new empty one with the
// given values when there is none (an existing one keeps its own).
std::size_t ensure(std::vector<Section>& sections, const std::string& key, const std::string& title,
                   unsigned depth, const std::optional<std::string>& parent);

}  // namespace sb_domain::structure
