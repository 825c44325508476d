#pragma once
// Opening a path that must not pass through a symbolic link anywhere: a
// caller that has already resolved a path to its canonical form opens it with
// these, so a link swapped in afterwards (by another process still running in
// the folder) is refused instead of followed.
//
// Any thread; blocks only as long as the open itself.

#include <filesystem>

namespace platform::walk {

// `open(path, flags)` where no component of the absolute `path`, the last
// included, may be a symbolic link: -1 with errno ELOOP when one is, else
// the open's own result and errno. O_CLOEXEC is always added; a relative
// path gives -1 with EINVAL. Uses openat2's RESOLVE_NO_SYMLINKS where the
// kernel has it, else opens one component at a time with O_NOFOLLOW.
int open_without_links(const std::filesystem::path& path, int flags);

namespace detail {
// The component-by-component form alone, for kernels without openat2 (and
// for tests of that route).
int open_without_links_stepwise(const std::filesystem::path& path, int flags);
}  // namespace detail

}  // namespace platform::walk
