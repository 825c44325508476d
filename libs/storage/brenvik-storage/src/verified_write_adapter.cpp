/*
 * Replaces, removes and locks documents below a storage root so that a reader finds either the old
 * bytes or the new ones. The public install, lease and remove calls first reach the target's
 * folder by the verified walk, then work with single names relative to that folder's descriptor.
 * New bytes go into a temporary file in the same folder, are synced and checked, and are then
 * renamed over the target. A staged file splits that sequence, so the temporary file can be made
 * before its bytes are known. Leases are exclusive locks on separate lock files; the installs here
 * do not take one themselves.
 */
#include "brenvik_storage/verified_write_adapter.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>

#include <platform/log/log.hpp>

#include "verified_read_adapter.hpp"
#include "held_locks.hpp"
#include "leases.hpp"
#include "message_id.hpp"
#include "path_parts.hpp"
#include "posix.hpp"

namespace brenvik_storage::verified_write_adapter {

using verified_read_adapter::Folders;
using verified_read_adapter::unix::io;

namespace {

const platform::log::Logger kLog{"brenvik_storage::verified_write_adapter"};

StorageError unsafe() { return StorageError::refused(Refusal::kUnsafePath); }
StorageError unsupported() { return StorageError::refused(Refusal::kPermissionsUnsupported); }

// fchmod to `mode`, then the low twelve bits read back must equal it.
Result<void> set_exact_mode(int fd, mode_t mode, const struct stat& current) {
  // All twelve bits count: a file at 04600 does not pass for 0600, because the set-user-ID bit
  // differs.
  if ((current.st_mode & 07777) == mode) return {};
  if (!posix::chmod_fd(fd, mode)) return fail(unsupported());
  // The mode is read back because some file systems accept the change without applying it.
  auto st = posix::stat_fd(fd);
  if (!st) return fail(io(st.error()));
  if ((st->st_mode & 07777) != mode) return fail(unsupported());
  return {};
}

// With `set_mode` false the file keeps `creation_mode` as the umask leaves it, and `mode` is
// unused. `check` is borrowed and may be null or empty; `final_check` is called without a test, so
// it must hold a function.
struct InstallPlan {
  mode_t creation_mode;
  bool set_mode;
  mode_t mode;
  const std::function<Result<void>()>* check;  // may be null
  std::function<Result<void>()> final_check;
};

// A temporary file being installed: what was created, and its identity once
// it is known.
struct Temporary {
  std::string name;
  Descriptor file;
  std::optional<std::pair<dev_t, ino_t>> identity;
};

// Creates `temporary.name` in `folder` and checks it: one regular file with one
// link, its mode set as the plan says.
Result<void> create_temporary(int folder, const InstallPlan& plan, Temporary& temporary) {
  auto created = posix::open_at(folder, temporary.name, posix::kTemporaryFlags, plan.creation_mode);
  if (!created) return fail(io(created.error()));
  temporary.file = std::move(*created);
  auto st = posix::stat_fd(temporary.file.get());
  if (!st) return fail(io(st.error()));
  // Recorded before the checks below, so a file that fails them can still be recognised and
  // removed by discard_temporary.
  temporary.identity.emplace(st->st_dev, st->st_ino);
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(unsafe());
  if (plan.set_mode) {
    if (auto ok = set_exact_mode(temporary.file.get(), plan.mode, *st); !ok) return ok;
  }
  return {};
}

// Write, sync, checks, rename, folder sync of a created temporary file.
tl::expected<void, InstallFailure> complete_temporary(int folder, std::string_view name, std::string_view bytes,
                                                      const InstallPlan& plan, const Temporary& temporary) {
  // The steps that leave the target untouched; a failure in any of them is reported as
  // InstallStep::Write.
  auto steps = [&]() -> Result<void> {
    if (auto ok = posix::write_all(temporary.file.get(), bytes); !ok) return fail(io(ok.error()));
    // The bytes must be on disk before the rename; otherwise a power loss could leave the target's
    // name on an incomplete file.
    if (auto ok = posix::sync(temporary.file.get()); !ok) return fail(io(ok.error()));
    if (plan.check != nullptr && *plan.check) {
      if (auto ok = (*plan.check)(); !ok) return ok;
    }
    if (auto ok = plan.final_check(); !ok) return ok;
    // The rename goes by name, not by descriptor, so the name must still lead to the file written
    // above. Another device or inode number, or a second hard link, means that someone changed the
    // folder meanwhile.
    auto now = posix::stat_at(folder, temporary.name);
    if (!now) return fail(io(now.error()));
    if (now->st_dev != temporary.identity->first || now->st_ino != temporary.identity->second || now->st_nlink != 1) {
      return fail(StorageError::concurrent_modification());
    }
    return {};
  };
  if (auto ok = steps(); !ok) return tl::unexpected(InstallFailure{InstallStep::Write, std::move(ok.error())});
  // From here on InstallStep::Rename is reported, also when the rename worked and only the folder
  // sync failed. A caller must therefore not take that step to mean that the old document is still
  // in place.
  if (auto ok = posix::rename_at(folder, temporary.name, name); !ok) {
    return tl::unexpected(InstallFailure{InstallStep::Rename, io(ok.error())});
  }
  // The target is replaced; a failed folder sync is still reported.
  if (auto ok = posix::sync_folder(folder); !ok) {
    return tl::unexpected(InstallFailure{InstallStep::Rename, io(ok.error())});
  }
  return {};
}

// Closes the temporary file and removes it while it is still the one that was
// created.
void discard_temporary(int folder, Temporary& temporary) {
  temporary.file.reset();
  // Without an identity, the open or its fstat failed, and a file at this name may belong to
  // someone else, so it is left alone.
  if (!temporary.identity) return;
  auto now = posix::stat_at(folder, temporary.name);
  // After a successful rename the temporary name is gone, so a failed folder sync removes nothing
  // here.
  if (now && now->st_dev == temporary.identity->first && now->st_ino == temporary.identity->second) {
    (void)posix::unlink_at(folder, temporary.name, 0);
  }
}

// Temporary file, write, sync, checks, rename, folder sync; on a failure the
// temporary file is removed while it is still the one that was created.
tl::expected<void, InstallFailure> install_into_named(int folder, std::string_view name, std::string_view bytes,
                                                      const InstallPlan& plan, const std::string& temporary_name) {
  Temporary temporary{temporary_name, Descriptor(), std::nullopt};
  tl::expected<void, InstallFailure> result;
  if (auto created = create_temporary(folder, plan, temporary); !created) {
    result = tl::unexpected(InstallFailure{InstallStep::Write, std::move(created.error())});
  } else {
    result = complete_temporary(folder, name, bytes, plan, temporary);
  }
  if (!result) {
    discard_temporary(folder, temporary);
    return result;
  }
  temporary.file.reset();
  return {};
}

// The plan of `install_in`: 0600, the target judged by `policy` just before
// the rename.
InstallPlan plan_in(int folder, std::string_view name, Policy policy) {
  // The mode is set explicitly because the umask can take bits away from the creation mode. The
  // lambda copies the view, not the characters, so `name` must outlive the plan.
  return InstallPlan{0600, true, 0600, nullptr, [=] { return target_with_policy(folder, name, policy); }};
}

Result<void> install_into(int folder, std::string_view name, std::string_view bytes, const InstallPlan& plan) {
  // The name ends in ".tmp", so a file left behind by a crash is not listed as a document, which
  // needs ".json".
  auto installed = install_into_named(folder, name, bytes, plan, "." + message_id::next() + ".tmp");
  if (!installed) return fail(std::move(installed.error().error));
  return {};
}

}  // namespace

// Splits the target into a verified folder and a last name: for root/a/b.json the walk ends in "a"
// and the name is "b.json". Missing folders are created and the ones on the way made private, even
// when the caller only wants a lease.
Result<ParentFolder> parent(const std::filesystem::path& root, const std::filesystem::path& target) {
  const auto relative = path_parts::below(root.native(), target.native());
  if (!relative) return fail(unsafe());
  const auto name = path_parts::last_name(*relative);
  if (!name) return fail(StorageError::refused(Refusal::kMissingFilename));
  const auto parent_parts = path_parts::parent_of(*relative);
  if (!parent_parts) return fail(StorageError::refused(Refusal::kMissingParent));
  auto folder = verified_read_adapter::unix::directory(root, path_parts::join(*parent_parts), Folders::CreatePrivate);
  if (!folder) return fail(folder.error());
  return ParentFolder{std::move(*folder), std::string(*name)};
}

// Judges the open file, not its name, so a later rename cannot change which file was checked. A
// second hard link is refused because the same file could then be reached and changed under
// another name.
Result<void> regular(int descriptor) {
  auto st = posix::stat_fd(descriptor);
  if (!st) return fail(io(st.error()));
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(unsafe());
  return {};
}

// What a held lease owns. `holding` stays empty when the lease was taken without being recorded
// for the task.
struct Lease::State {
  Descriptor file;
  held_locks::Holding holding;
};

Lease::Lease() = default;
Lease::Lease(std::unique_ptr<State> state) : state_(std::move(state)) {}
Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  // Without this test, assigning a lease to itself would release its lock.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() noexcept {
  // Moved-from, default-made and already released leases end here, so releasing twice does no
  // harm.
  if (!state_ || !state_->file) return;
  // The record goes first, while the lock is still held, so it never names a lock that was already
  // given up.
  state_->holding = held_locks::Holding();
  // Closing alone is not enough if the descriptor was duplicated, for example by a fork: the lock
  // belongs to the open file description and lasts until its last copy closes.
  if (auto unlocked = posix::lock_fd(state_->file.get(), LOCK_UN); !unlocked) {
    kLog.warn("Unable to unlock verified storage lease before closing descriptor", {{"error", unlocked.error()}});
  }
  state_->file.reset();
}

int Lease::descriptor() const { return state_ ? state_->file.get() : -1; }

// Recorded for the task, so a second blocking request by the same task fails instead of waiting
// for itself.
Result<Lease> lease(const std::filesystem::path& root, const std::filesystem::path& path, LeaseWait wait) {
  return leases::take(root, path, wait, leases::Record::AsHeldByTask);
}

}  // namespace brenvik_storage::verified_write_adapter

namespace brenvik_storage::leases {

using verified_write_adapter::io;
using verified_write_adapter::kLog;
using verified_write_adapter::Lease;
using verified_write_adapter::LeaseWait;
using verified_write_adapter::parent;
using verified_write_adapter::regular;
using verified_write_adapter::unsupported;

// The folder's descriptor closes on return; the lease needs only the lock file's own descriptor.
Result<Lease> take(const std::filesystem::path& root, const std::filesystem::path& path, LeaseWait wait,
                   Record record) {
  auto folder = parent(root, path);
  if (!folder) return fail(folder.error());
  return take_in(folder->folder.get(), folder->name, path, wait, record);
}

// `folder` is borrowed and used only during the call, and `path` serves only the messages. Each
// early return closes the lock file, which also gives up anything held through it.
Result<Lease> take_in(int folder, std::string_view name, const std::filesystem::path& path, LeaseWait wait,
                      Record record) {
  // The lock file exists after its first use: open it first, create it only when missing.
  auto opened = posix::open_at(folder, name, posix::kLockFlags);
  if (!opened && opened.error() == ENOENT) {
    opened = posix::open_at(folder, name, posix::kLockFlags | O_CREAT | O_EXCL, 0600);
    // Another process created the file between the two opens, so its file is used: both must lock
    // the same inode to exclude each other.
    if (!opened && opened.error() == EEXIST) opened = posix::open_at(folder, name, posix::kLockFlags);
  }
  if (!opened) return fail(io(opened.error()));
  Descriptor file = std::move(*opened);
  auto st = posix::stat_fd(file.get());
  if (!st) return fail(io(st.error()));
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(verified_write_adapter::unsafe());
  // Covers an older lock file with another mode as well as a new one whose bits the umask reduced.
  if ((st->st_mode & 07777) != 0600) {
    if (!posix::chmod_fd(file.get(), 0600)) return fail(unsupported());
    st = posix::stat_fd(file.get());
    if (!st) return fail(io(st.error()));
    if ((st->st_mode & 0777) != 0600) return fail(unsupported());
  }

  const held_locks::Owner owner = held_locks::current_owner();
  // Each open has its own lock, so a task can block on one it already holds. A non-blocking
  // request needs no such test, as it returns at once.
  if (wait == LeaseWait::Blocking && held_locks::held_by(st->st_dev, st->st_ino, owner)) {
    kLog.error("Lease already held by this task; waiting for it would never end", {{"path", path.string()}});
    return fail(StorageError::lock_poisoned("lease already held by this task: " + path.string()));
  }
  const int operation = wait == LeaseWait::NonBlocking ? LOCK_EX | LOCK_NB : LOCK_EX;
  if (auto locked = posix::lock_fd(file.get(), operation); !locked) {
    if (locked.error() == EWOULDBLOCK) return fail(StorageError::concurrent_modification());
    return fail(io(locked.error()));
  }
  auto state = std::make_unique<Lease::State>();
  state->file = std::move(file);
  // Recorded only once the lock is really held; `st` still describes the locked file.
  if (record == Record::AsHeldByTask) state->holding = held_locks::Holding(st->st_dev, st->st_ino, owner);
  return Lease(std::move(state));
}

}  // namespace brenvik_storage::leases

namespace brenvik_storage::verified_write_adapter {

// Judges the document about to be replaced or removed; a missing one is fine. At mode 0640 it
// passes Policy::Plain but not Policy::Private.
Result<void> target_with_policy(int folder, std::string_view name, Policy policy) {
  auto opened = posix::open_at(folder, name, posix::kReadFlags);
  if (!opened) {
    if (opened.error() == ENOENT) return {};
    return fail(io(opened.error()));
  }
  auto st = posix::stat_fd(opened->get());
  if (!st) return fail(io(st.error()));
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(unsafe());
  if (policy == Policy::Private && (st->st_mode & 0777) != 0600) {
    return fail(StorageError::refused(Refusal::kUnsafePrivateState));
  }
  // A rename or unlink needs write permission on the folder only, so without this test a read-only
  // document, such as one at 0444, would be replaced or removed.
  if ((st->st_mode & 0222) == 0) return fail(StorageError::io(IoKind::PermissionDenied, "permission denied"));
  return {};
}

Result<void> install(const std::filesystem::path& root, const std::filesystem::path& target, std::string_view bytes) {
  return install_with_policy(root, target, bytes, Policy::Plain);
}

// Differs from `install` only in how an existing target is judged; the new file gets 0600 either
// way.
Result<void> install_private(const std::filesystem::path& root, const std::filesystem::path& target,
                             std::string_view bytes) {
  return install_with_policy(root, target, bytes, Policy::Private);
}

Result<void> install_with_policy(const std::filesystem::path& root, const std::filesystem::path& target,
                                 std::string_view bytes, Policy policy) {
  auto folder = parent(root, target);
  if (!folder) return fail(folder.error());
  const int fd = folder->folder.get();
  const std::string& name = folder->name;
  // An early refusal, before a temporary file is written. The plan repeats the test just before
  // the rename, since the target can change in between.
  if (auto ok = target_with_policy(fd, name, policy); !ok) return ok;
  return install_in(fd, name, bytes, policy);
}

// The caller keeps `folder` open. The target is judged only once here, after the bytes are
// written.
Result<void> install_in(int folder, std::string_view name, std::string_view bytes, Policy policy) {
  return install_into(folder, name, bytes, plan_in(folder, name, policy));
}

// `folder` is a borrowed descriptor: it must stay open until the staged file is installed or
// destroyed, because the cleanup works through it.
struct StagedFile::State {
  int folder;
  Temporary temporary;
};

StagedFile::StagedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedFile::StagedFile(StagedFile&& other) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file staged so far would lose its owner here, so it is removed first.
    if (state_) discard_temporary(state_->folder, state_->temporary);
    state_ = std::move(other.state_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (state_) discard_temporary(state_->folder, state_->temporary);
}

Result<StagedFile> StagedFile::create(int folder) {
  auto state = std::make_unique<State>(State{folder, Temporary{"." + message_id::next() + ".tmp", Descriptor(), {}}});
  // Only the creation's fields of the plan are used here.
  if (auto created = create_temporary(folder, plan_in(folder, {}, Policy::Plain), state->temporary); !created) {
    // No StagedFile exists yet whose destructor would clean up, so it is done by hand.
    discard_temporary(folder, state->temporary);
    return fail(std::move(created.error()));
  }
  return StagedFile(std::move(state));
}

Result<void> StagedFile::install(std::string_view name, std::string_view bytes, Policy policy) && {
  // Taking the state out makes the object empty: its destructor then removes nothing, and a second
  // install is refused.
  const std::unique_ptr<State> state = std::move(state_);
  if (!state) return fail(StorageError::io(IoKind::Other, "staged file already used"));
  auto installed =
      complete_temporary(state->folder, name, bytes, plan_in(state->folder, name, policy), state->temporary);
  if (!installed) {
    discard_temporary(state->folder, state->temporary);
    return fail(std::move(installed.error().error));
  }
  state->temporary.file.reset();
  return {};
}

// `hook.check` runs after the bytes are synced, and `hook.validate` follows as the last test
// before the temporary file's identity is confirmed. With creation mode 0644 and a umask of 0077
// the file starts at 0600; SetMode::Yes with mode 0644 then brings it to 0644. The target itself
// is judged only by the hook.
Result<void> install_checked(int folder, std::string_view name, std::string_view bytes, std::uint16_t creation_mode,
                             SetMode set_mode, std::uint16_t mode, const InstallHook& hook) {
  const InstallPlan plan{creation_mode, set_mode == SetMode::Yes, mode, &hook.check, [&]() -> Result<void> {
                           if (hook.validate) return hook.validate();
                           return {};
                         }};
  return install_into(folder, name, bytes, plan);
}

// Like install_checked, but the caller picks the temporary name and learns at which step a failure
// came.
tl::expected<void, InstallFailure> install_checked_named(int folder, std::string_view name, std::string_view bytes,
                                                         std::uint16_t creation_mode, SetMode set_mode,
                                                         std::uint16_t mode, const InstallHook& hook,
                                                         std::string_view temporary_name) {
  // The temporary name must be one plain component: a '/' would let the system resolve a path
  // outside the verified walk. It must also differ from `name`, since the temporary file has to
  // stand beside the target until the rename.
  if (temporary_name.empty() || temporary_name == "." || temporary_name == ".." ||
      temporary_name.find('/') != std::string_view::npos || temporary_name == name) {
    return tl::unexpected(InstallFailure{InstallStep::Write, StorageError::invalid_key("Invalid temporary name")});
  }
  const InstallPlan plan{creation_mode, set_mode == SetMode::Yes, mode, &hook.check, [&]() -> Result<void> {
                           if (hook.validate) return hook.validate();
                           return {};
                         }};
  return install_into_named(folder, name, bytes, plan, std::string(temporary_name));
}

// Removing what is not there succeeds, whether the document or its folder is missing, and no
// folder is created on the way.
Result<void> remove_with_policy(const std::filesystem::path& root, const std::filesystem::path& target,
                                Policy policy) {
  const auto relative = path_parts::below(root.native(), target.native());
  if (!relative) return fail(unsafe());
  const auto name = path_parts::last_name(*relative);
  if (!name) return fail(StorageError::refused(Refusal::kMissingFilename));
  const auto parent_parts = path_parts::parent_of(*relative);
  if (!parent_parts) return fail(StorageError::refused(Refusal::kMissingParent));
  auto folder = verified_read_adapter::unix::directory(root, path_parts::join(*parent_parts), Folders::Existing);
  if (!folder) {
    if (folder.error().is_io(IoKind::NotFound)) return {};
    return fail(folder.error());
  }
  if (auto ok = target_with_policy(folder->get(), *name, policy); !ok) return ok;
  if (auto removed = posix::unlink_at(folder->get(), *name, 0); !removed) {
    // Reached when the document was missing from the start, which the policy test lets pass, or
    // vanished after that test.
    if (removed.error() == ENOENT) return {};
    return fail(io(removed.error()));
  }
  // Without this a removed document (a signed-out credential) can return after a power loss.
  if (auto synced = posix::sync_folder(folder->get()); !synced) return fail(io(synced.error()));
  return {};
}

}  // namespace brenvik_storage::verified_write_adapter
