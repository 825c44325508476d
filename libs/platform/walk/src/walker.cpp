/*
 * Walks a folder tree depth first, one entry per call, with a stack of open folders in place of
 * recursion. `enter` reads a folder's whole entry list and pushes it, so a folder's content
 * follows right after its own entry. A child that cannot be opened or read leaves an error in
 * `pending`, which the next call returns before the walk goes on.
 */
#include "platform/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "folder_entries.hpp"

namespace platform::walk {

namespace {

// An open folder whose remaining entries are still to be yielded.
struct OpenFolder {
  int descriptor = -1;
  std::string relative;  // of the folder itself; empty for the root
  std::size_t depth = 0;
  std::vector<std::pair<std::string, EntryType>> entries;  // sorted by name
  std::size_t next = 0;
};

}  // namespace

struct Walker::State {
  std::filesystem::path root;
  std::vector<OpenFolder> stack;
  std::optional<WalkError> pending;
  bool started = false;

  ~State() {
    for (auto& level : stack) ::close(level.descriptor);
  }

  // Takes over `descriptor`: it is closed here on failure, otherwise the stack holds it until the
  // folder is used up or the state is destroyed.
  std::optional<WalkError> enter(int descriptor, std::string relative, std::size_t depth) {
    auto entries = detail::folder_entries(descriptor, true);
    if (!entries) {
      ::close(descriptor);
      return WalkError{relative.empty() ? root : root / relative, entries.error()};
    }
    stack.push_back(OpenFolder{descriptor, std::move(relative), depth, std::move(*entries), 0});
    return std::nullopt;
  }
};

Walker::Walker(std::filesystem::path root) : state_(std::make_unique<State>()) { state_->root = std::move(root); }
Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

std::optional<tl::expected<Entry, WalkError>> Walker::next() {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    const int descriptor = ::open(s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
      // A root that is not a folder gives an empty walk, not an error. `started` is already set,
      // so later calls find an empty stack and end too.
      if (errno == ENOTDIR) return std::nullopt;
      return tl::expected<Entry, WalkError>(tl::unexpect, WalkError{s.root, errno});
    }
    if (auto error = s.enter(descriptor, {}, 0)) return tl::expected<Entry, WalkError>(tl::unexpect, *error);
  }
  if (s.pending) {
    WalkError error = *s.pending;
    s.pending.reset();
    return tl::expected<Entry, WalkError>(tl::unexpect, std::move(error));
  }
  while (!s.stack.empty()) {
    OpenFolder& level = s.stack.back();
    if (level.next == level.entries.size()) {
      ::close(level.descriptor);
      s.stack.pop_back();
      continue;
    }
    const auto [name, type] = level.entries[level.next++];
    // Root entries have depth 1: `a` is 1 and `a/b` is 2.
    Entry entry{level.relative.empty() ? name : level.relative + "/" + name, {}, type, level.depth + 1};
    entry.path = s.root / entry.relative;
    if (type == EntryType::Folder) {
      const int child = ::openat(level.descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // Swapped for a link, removed or unreadable: reported after the entry.
        s.pending = WalkError{entry.path, errno};
      } else {
        // `level` must not be used after this call, since the push may move the stack's elements.
        s.pending = s.enter(child, entry.relative, entry.depth);
      }
    }
    return tl::expected<Entry, WalkError>(std::move(entry));
  }
  return std::nullopt;
}

}  // namespace platform::walk
