/*
 * Sorts paths by pairing each with its modification time and original index, ordering the pairs,
 * and then rebuilding the list from the indexes.
 */
#include "brenvik_util/mtime_order.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <utility>

namespace brenvik_util::mtime_order {

std::optional<ModificationTime> read_modification_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ModificationTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void sort_newest_first(std::vector<std::filesystem::path>& paths) {
  std::vector<std::pair<std::optional<ModificationTime>, std::size_t>> keys;
  keys.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) keys.emplace_back(read_modification_time(paths[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    // Two unreadable entries compare as equal, as a strict ordering requires; the stable sort then
    // leaves them in input order.
    if (!a.first) return false;
    return *a.first > *b.first;
  });
  std::vector<std::filesystem::path> sorted;
  sorted.reserve(paths.size());
  // Each index occurs exactly once in `keys`, so no path is moved from twice.
  for (const auto& key : keys) sorted.push_back(std::move(paths[key.second]));
  paths = std::move(sorted);
}

}  // namespace brenvik_util::mtime_order
