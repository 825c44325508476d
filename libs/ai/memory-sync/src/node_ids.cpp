/*
 * Keeps a list of ids as one run of text plus an offset and length for each id, instead of a
 * string per id. push_back extends both together, while within adopts a text and places made
 * elsewhere, so the text may hold bytes between ids. Equality is about the ids and their order,
 * not about where they lie in the text.
 */
#include "memory_sync/node_ids.hpp"

#include <algorithm>
#include <cstring>

namespace memory_sync {

NodeIds::NodeIds(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) push_back(id);
}

NodeIds::NodeIds(const std::vector<std::string>& ids) {
  places_.reserve(ids.size());
  for (const std::string& id : ids) push_back(id);
}

NodeIds NodeIds::within(std::string text, std::vector<std::pair<std::uint32_t, std::uint32_t>> places) {
  NodeIds out;
  out.text_ = std::move(text);
  out.places_ = std::move(places);
  return out;
}

void NodeIds::push_back(std::string_view id) {
  // The offset is taken before the text grows: after "ab", pushing "c" records (2, 1).
  places_.emplace_back(static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(id.size()));
  text_ += id;
}

std::vector<std::string> NodeIds::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view id : *this) out.emplace_back(id);
  return out;
}

bool operator==(const NodeIds& a, const NodeIds& b) {
  if (a.size() != b.size()) return false;
  // Straight over both texts: a quiet pass compares every id of every memory.
  const char* const a_text = a.text_.data();
  const char* const b_text = b.text_.data();
  for (std::size_t i = 0; i < a.places_.size(); ++i) {
    const auto [a_at, length] = a.places_[i];
    const auto [b_at, b_length] = b.places_[i];
    if (length != b_length || std::memcmp(a_text + a_at, b_text + b_at, length) != 0) return false;
  }
  return true;
}

bool operator==(const NodeIds& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace memory_sync
