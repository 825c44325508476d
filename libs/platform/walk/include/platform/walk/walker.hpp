#pragma once
// A depth-first walk of the tree below a folder that never follows a symbolic
// link: each folder is opened relative to its parent's descriptor with
// O_NOFOLLOW, so a folder swapped for a link during the walk is not entered.
// Hidden entries are included; no ignore file is consulted. Entries of one
// folder come in byte order of their names, each folder's entries right after
// the folder itself.
//
// Blocking; one walker is used by one thread.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace platform::walk {

enum class EntryType { File, Folder, Symlink, Other };

struct Entry {
  std::string relative;        // below the root, "/"-separated ("src/main.ts")
  std::filesystem::path path;  // root / relative
  EntryType type;              // of the entry itself (links not followed)
  std::size_t depth;           // 1 for the root's direct entries
};

struct WalkError {
  std::filesystem::path path;
  int error;  // errno
};

class Walker {
 public:
  // A walk below `root`. `root` itself may be a link to a folder (it is the
  // caller's choice of folder); nothing below it is followed. A root that is
  // a file yields nothing.
  explicit Walker(std::filesystem::path root);
  ~Walker();
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;

  // The next entry, an error met on the way (an unreadable folder; the walk
  // goes on after it), or nothing at the end.
  std::optional<tl::expected<Entry, WalkError>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::walk
