#include "memory_sync/node_ids.hpp"

#include <algorithm>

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
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const NodeIds& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace memory_sync
