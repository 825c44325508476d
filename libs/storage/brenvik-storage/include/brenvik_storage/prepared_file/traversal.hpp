#pragma once
// The traversal proof of a prepared write whose parent folders are missing: the
// identity of "/" and of every existing folder on the way, and the names still
// to create. Each checkpoint walks again from "/" without following links and
// compares every identity; the folders a commit creates are recorded in a
// `Creation`, which removes them again (deepest first, only while unchanged and
// empty) if the commit fails.
//
// Blocking; not thread-safe (one commit uses one proof and one creation).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvik_storage/descriptor.hpp"
#include "brenvik_storage/error.hpp"

namespace brenvik_storage::prepared_file {

// A file's or folder's identity: device, inode and mode (type and permission
// bits). Two identities are equal when all three are.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;

  static Identity of(const struct stat& st) { return Identity{st.st_dev, st.st_ino, st.st_mode}; }
  friend bool operator==(const Identity&, const Identity&) = default;
};

namespace traversal {

// At most this many components (existing and missing) in a proof.
inline constexpr std::size_t kComponentLimit = 256;
// At most this size estimate: parent path bytes + 48 per existing + 24 per missing.
inline constexpr std::size_t kByteLimit = 32768;

// Opens the existing folder `name` in `folder` without following a link.
Result<Descriptor> child(int folder, std::string_view name);

struct ExistingEntry {
  std::string name;
  Identity identity;
};

// A folder made by a commit.
struct Created {
  std::optional<Identity> identity;  // absent until read back
  std::string name;
  std::filesystem::path path;  // absolute, for messages
  Descriptor parent;           // the folder it was made in (a duplicate)
};

// The folders made by one commit. Dropping an unfinished creation rolls it back
// without reporting residue.
class Creation {
 public:
  explicit Creation(Descriptor anchor) : current_(std::move(anchor)) {}
  ~Creation();
  Creation(Creation&&) noexcept = default;
  Creation& operator=(Creation&&) = delete;
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;

  const std::vector<Created>& created() const { return created_; }
  int current() const { return current_.get(); }
  bool finished() const { return finished_; }

  // A duplicate of the deepest folder reached.
  Result<Descriptor> parent() const { return current_.duplicate(); }

  // Removes the created folders deepest first while each is still the folder
  // that was made and empty; returns the paths it could not remove (nothing
  // once finished). Marks the creation finished.
  std::vector<std::filesystem::path> rollback();

  // A success is returned unchanged. A failure rolls back; with residue the
  // result is `Io` whose text is the failure's display text, then
  // "; approved parent cleanup residue: " and the residue paths joined by ", ".
  Result<void> finish(Result<void> result);

  // Records a folder just made in the current folder.
  void add(Created created) { created_.push_back(std::move(created)); }
  void set_identity(const Identity& identity) { created_.back().identity = identity; }
  // The new deepest folder; the previous current descriptor is closed.
  void advance(Descriptor folder) { current_ = std::move(folder); }
  void mark_finished() { finished_ = true; }

 private:
  std::vector<Created> created_;
  Descriptor current_;
  bool finished_ = false;
};

class Proof {
 public:
  // Walks the absolute `parent` from "/": "Invalid traversal root" for a
  // relative path, "Invalid traversal component" for "..", the two limits, and
  // "SessionPathUnsafe" for a link or file on the way. Ends with `validate_missing`.
  static Result<Proof> prepare(const std::filesystem::path& parent);

  // The deepest existing folder, after checking "/" and every existing folder
  // against its recorded identity ("Concurrent modification detected").
  Result<Descriptor> anchor() const;

  // The absolute paths of the missing folders, shallowest first.
  std::vector<std::filesystem::path> missing_paths() const;

  // Checks that the first missing name still does not exist.
  Result<void> validate_missing() const;

  // Checks that every folder walked and created so far is unchanged.
  Result<void> validate_created(const Creation& creation) const;

  const Identity& root_identity() const { return root_; }
  const std::vector<ExistingEntry>& existing() const { return existing_; }
  const std::vector<std::string>& missing() const { return missing_; }

 private:
  Identity root_;
  std::vector<ExistingEntry> existing_;
  std::vector<std::string> missing_;
};

}  // namespace traversal
}  // namespace brenvik_storage::prepared_file
