#pragma once
// Newest-first order of search results by their files' modification times.
//
// Each path's time is read once (following symbolic links) before sorting; a
// comparison that read the file system itself could see a time change between
// two comparisons, and a sort whose order changes under it is undefined
// behaviour. Results whose time could be read come first, newest first
// (seconds, then nanoseconds); equal times and unreadable results keep their
// input order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace brenvik_util::mtime_order {

struct ModificationTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend auto operator<=>(const ModificationTime&, const ModificationTime&) = default;
};

// The path's modification time, or none when it cannot be read.
std::optional<ModificationTime> read_modification_time(const std::filesystem::path& path);

// Sorts `paths` newest first as described above.
void sort_newest_first(std::vector<std::filesystem::path>& paths);

}  // namespace brenvik_util::mtime_order
