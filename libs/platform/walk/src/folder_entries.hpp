#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/walk/walker.hpp"

namespace platform::walk::detail {

// Every entry of the folder open as `descriptor` (kept open) with its type,
// links not followed, sorted by name bytes when asked; entries that vanish
// while listed are dropped. Fails with the errno of reading the folder.
tl::expected<std::vector<std::pair<std::string, EntryType>>, int> folder_entries(int descriptor, bool sorted);

}  // namespace platform::walk::detail
