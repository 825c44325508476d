#pragma once
// One large text buffer kept for reuse across calls. A megabyte request body
// built in fresh memory faults in every page of it again, since the
// allocator hands a freed buffer of that size back to the system; the body's
// sender gives the buffer back here once it is sent, and the next large text
// is written into pages that are already mapped.
//
// Any thread may call both functions. At most one buffer is kept (the
// larger, up to 16 MiB), for the life of the process.

#include <cstddef>
#include <string>

namespace platform::text::spare_buffer {

// An empty string with room for at least `capacity` bytes: the kept buffer
// when `capacity` is large (256 KiB or more), else a fresh one.
std::string take(std::size_t capacity);

// Keeps `text`'s memory, emptied, when it is large and the kept buffer is
// smaller; otherwise frees it.
void give_back(std::string text);

}  // namespace platform::text::spare_buffer
