#pragma once
// Verified writes below a storage root: the folder of a target is reached by the
// verified walk (no link followed, see verified_read_adapter.hpp), every folder
// from the root down is left at mode 0700 (missing ones are created), and a
// document is installed atomically: a hidden temporary sibling
// ".msg_<ulid>.tmp" is created exclusively at mode 0600, written and synced,
// checked to still be the file that was created, renamed over the target, and
// the folder is synced so that the rename itself is durable.
//
// Every function blocks: run it on the blocking pool. Safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brenvik_storage/descriptor.hpp"
#include "brenvik_storage/error.hpp"

namespace brenvik_storage::verified_write_adapter {

// How an existing target is judged. Both leave the installed file at 0600.
enum class Policy {
  Plain,    // any regular file with one hard link and a write bit may be replaced
  Private,  // ... and its permission bits must be exactly 0600 ("PrivateStateUnsafe")
};

enum class LeaseWait { Blocking, NonBlocking };

// The target's folder, prepared for writing, and the target's last name.
struct ParentFolder {
  Descriptor folder;
  std::string name;
};

// The folder of `target` (which must lie below `root`, else "SessionPathUnsafe")
// with every missing folder from "/" down created at 0700, and the root and the
// folders below it made private. "Missing filename" / "Missing parent" when the
// target is the root itself.
Result<ParentFolder> parent(const std::filesystem::path& root, const std::filesystem::path& target);

// Succeeds for a regular file with exactly one hard link, else "SessionPathUnsafe".
Result<void> regular(int descriptor);

// An exclusive flock lease on a lock file; dropping it unlocks and closes the
// file. Owned by whoever took it; move-only. The lock file is never deleted.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  int descriptor() const;

  struct State;  // the descriptor and its registration as held; made only by `lease`
  explicit Lease(std::unique_ptr<State> state);

 private:
  void release() noexcept;
  std::unique_ptr<State> state_;
};

// Takes the lease on the lock file `path` below `root` (created at 0600 on first
// use, reached without links, a regular file with one link). A lease held
// elsewhere: with `LeaseWait::NonBlocking` "Concurrent modification detected"
// at once; with `LeaseWait::Blocking` waits inside flock.
Result<Lease> lease(const std::filesystem::path& root, const std::filesystem::path& path, LeaseWait wait);

// Checks an existing target `name` in `folder` (a missing one passes): a regular
// file with one hard link, mode 0600 under the private policy, and at least one
// write bit (else `Io` of kind `PermissionDenied`).
Result<void> target_with_policy(int folder, std::string_view name, Policy policy);

Result<void> install(const std::filesystem::path& root, const std::filesystem::path& target, std::string_view bytes);
Result<void> install_private(const std::filesystem::path& root, const std::filesystem::path& target,
                             std::string_view bytes);
Result<void> install_with_policy(const std::filesystem::path& root, const std::filesystem::path& target,
                                 std::string_view bytes, Policy policy);

// The checks of a checked installation: `check` runs after the temporary file is
// written and synced, `validate` just before the rename (in place of the target
// check). An error of either aborts and removes the temporary file.
struct InstallHook {
  std::function<Result<void>()> check;
  std::function<Result<void>()> validate;
};

enum class SetMode { No, Yes };

// Installation of `bytes` as `name` in an already-open `folder`: the temporary
// file is created with `creation_mode` (the file-creation mask applies) and, with
// `SetMode::Yes`, set to `mode` exactly and checked.
Result<void> install_checked(int folder, std::string_view name, std::string_view bytes, std::uint16_t creation_mode,
                             SetMode set_mode, std::uint16_t mode, const InstallHook& hook);

// Where a checked installation stopped: before the rename (creating, writing or
// syncing the temporary file, or a check), or at the rename and the folder sync
// after it.
enum class InstallStep { Write, Rename };

struct InstallFailure {
  InstallStep step;
  StorageError error;
};

// `install_checked` with the temporary file's name chosen by the caller (a
// hidden sibling such as ".notes.txt.1f3a.tmp"; it must be one name component)
// instead of the store's ".msg_<ulid>.tmp", and a failure that says which step
// failed.
tl::expected<void, InstallFailure> install_checked_named(int folder, std::string_view name, std::string_view bytes,
                                                         std::uint16_t creation_mode, SetMode set_mode,
                                                         std::uint16_t mode, const InstallHook& hook,
                                                         std::string_view temporary_name);

// Removes the document `target`; a missing document or folder is success. The
// existing target is judged by `policy` first; the folder is synced afterwards.
Result<void> remove_with_policy(const std::filesystem::path& root, const std::filesystem::path& target,
                                Policy policy);

}  // namespace brenvik_storage::verified_write_adapter
