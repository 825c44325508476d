#pragma once
// The C allocator's hold on freed memory, for programs that run long.
//
// glibc gives a thread that meets another in malloc an arena of its own (up to
// eight a core) and keeps what is freed in an arena for that arena's later
// use. With a thread per task, what a finished task freed then sits in an
// arena the next tasks may not use, and a program that runs for hours grows
// by what its busiest moments once held. Under a sanitizer, whose allocator
// is its own, these change nothing.

namespace platform::process {

// Limits the allocator to `arenas` arenas (at least 1), so that what one task
// freed serves the next. Call once at start, before the program's threads.
void share_allocator_arenas(int arenas = 2);

// Gives back to the system the pages that are free inside the allocator's
// arenas: for the end of a burst of work. Thread-safe; it walks the free
// lists, locking each arena in turn.
void release_free_memory();

}  // namespace platform::process
