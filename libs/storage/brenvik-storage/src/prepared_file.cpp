/*
 * Writes a file in two stages: preparation records what stands at the target, and a commit goes
 * ahead only while that still holds. If the parent folder exists, the record is its identity plus
 * the target's identity and bytes, or the target's absence. If folders are missing, a traversal
 * proof stands in for it, and commit_checked creates them before it joins the common path in
 * commit_existing. validate runs before the install and is handed to it again as a hook. A commit
 * consumes the object.
 */
#include "brenvik_storage/prepared_file.hpp"

#include <cerrno>
#include <fcntl.h>

#include "verified_read_adapter.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "path_parts.hpp"
#include "posix.hpp"

namespace brenvik_storage::prepared_file {

using verified_read_adapter::unix::io;
using verified_write_adapter::Policy;

namespace {

StorageError over_limit() { return StorageError::invalid_key("Prepared file exceeds byte limit"); }
StorageError interrupted() { return StorageError::io(IoKind::Interrupted, "operation interrupted"); }

// As in the traversal: a checkpoint that no longer reaches what preparation
// reached has met a change.
StorageError as_change(StorageError error) {
  if (error.is_io(IoKind::NotFound) || error.is_invalid_key("SessionPathUnsafe")) {
    return StorageError::concurrent_modification();
  }
  return error;
}

struct Split {
  std::string name;
  std::filesystem::path parent;
};

// The target's last name and its parent folder, with the refusals in the order
// preparation reports them.
Result<Split> split_target(const std::filesystem::path& target) {
  const auto parts = path_parts::split(target.native());
  const auto name = path_parts::last_name(parts);
  // "/a/b.txt" splits into "b.txt" and "/a"; a path ending in ".." has no last name and is refused
  // here.
  if (!name) return fail(StorageError::invalid_key("Missing filename"));
  const auto parent = path_parts::parent_of(parts);
  if (!parent) return fail(StorageError::invalid_key("Missing parent"));
  return Split{std::string(*name), std::filesystem::path(path_parts::join(*parent))};
}

// The parent as a path relative to "/", walked without links and without
// creating anything.
Result<Descriptor> walk_parent(const std::filesystem::path& parent) {
  if (!parent.is_absolute()) return fail(StorageError::invalid_key("Invalid target root"));
  // The walk starts at "/" and takes the rest without its leading slash: "/a/b" is walked as
  // "a/b".
  return verified_read_adapter::unix::directory("/", parent.relative_path(), verified_read_adapter::Folders::Existing);
}

// Asks the open descriptor and not a path, so the answer is about the folder actually held.
Result<Identity> identity_of(int fd) {
  auto st = posix::stat_fd(fd);
  if (!st) return fail(io(st.error()));
  return Identity::of(*st);
}

}  // namespace

// Reads the target between two looks at its identity, so that the returned identity and bytes
// belong together. A missing file is a valid result, an empty optional, and not an error.
Result<std::optional<Existing>> read_target(int folder, std::string_view name, std::uint64_t limit) {
  auto opened = posix::open_at(folder, name, posix::kReadFlags);
  if (!opened) {
    if (opened.error() == ENOENT) return std::optional<Existing>();
    return fail(io(opened.error()));
  }
  if (auto ok = verified_write_adapter::regular(opened->get()); !ok) return fail(ok.error());
  auto before = posix::stat_fd(opened->get());
  if (!before) return fail(io(before.error()));
  // One byte over the limit is enough to tell a file that is too long: with a limit of 100, up to
  // 101 bytes are read and 101 is refused. The largest limit is left as it is, since adding 1
  // would wrap to 0.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  auto content = posix::read_up_to(opened->get(), cap, static_cast<std::uint64_t>(before->st_size));
  if (!content) return fail(StorageError::io(content.error()));
  if (content->size() > limit) return fail(over_limit());
  auto after = posix::stat_fd(opened->get());
  if (!after) return fail(io(after.error()));
  if (Identity::of(*after) != Identity::of(*before)) return fail(StorageError::concurrent_modification());
  return std::optional<Existing>(Existing{Identity::of(*before), std::move(*content)});
}

Result<PreparedFile> PreparedFile::prepare(const std::filesystem::path& target, std::uint64_t limit) {
  // The largest limit is refused so that read_target can always ask for one byte more.
  if (!target.is_absolute() || limit == UINT64_MAX) return fail(StorageError::invalid_key("Invalid prepared target"));
  auto split = split_target(target);
  if (!split) return fail(split.error());
  auto folder = walk_parent(split->parent);
  if (!folder) return fail(folder.error());
  // Kept for validate, which walks the path again and compares the folder it finds with this one.
  auto folder_identity = identity_of(folder->get());
  if (!folder_identity) return fail(folder_identity.error());
  if (auto ok = verified_write_adapter::target_with_policy(folder->get(), split->name, Policy::Plain); !ok) {
    return fail(ok.error());
  }
  auto existing = read_target(folder->get(), split->name, limit);
  if (!existing) return fail(existing.error());

  // Filled only after every check has passed, so a failure leaves no half-prepared object.
  PreparedFile prepared;
  prepared.existing_ = std::move(*existing);
  prepared.target_ = target;
  prepared.name_ = std::move(split->name);
  prepared.folder_ = std::move(*folder);
  prepared.folder_identity_ = *folder_identity;
  prepared.limit_ = limit;
  return prepared;
}

Result<PreparedFile> PreparedFile::prepare_with_parents(const std::filesystem::path& target, std::uint64_t limit) {
  auto direct = prepare(target, limit);
  // Only NotFound leads on to the proof. A missing file in an existing folder does not come here,
  // because prepare accepts it.
  if (direct || !direct.error().is_io(IoKind::NotFound)) return direct;

  const auto parts = path_parts::split(target.native());
  const auto parent = path_parts::parent_of(parts);
  if (!parent) return fail(StorageError::invalid_key("Missing parent"));
  auto proof = traversal::Proof::prepare(path_parts::join(*parent));
  if (!proof) return fail(proof.error());
  auto anchor = proof->anchor();
  if (!anchor) return fail(anchor.error());
  auto anchor_identity = identity_of(anchor->get());
  if (!anchor_identity) return fail(anchor_identity.error());
  const auto name = path_parts::last_name(parts);
  if (!name) return fail(StorageError::invalid_key("Missing filename"));

  // existing_ stays empty, as a file cannot exist in a missing folder.
  PreparedFile prepared;
  prepared.target_ = target;
  prepared.name_ = std::string(*name);
  // Holds the anchor for now; commit_checked puts the newly made parent folder in its place.
  prepared.folder_ = std::move(*anchor);
  prepared.folder_identity_ = *anchor_identity;
  prepared.limit_ = limit;
  prepared.proof_ = std::move(*proof);
  return prepared;
}

std::vector<std::filesystem::path> PreparedFile::missing_parents() const {
  if (!proof_) return {};
  return proof_->missing_paths();
}

// Compares the present state with the recorded one and reports a difference as a concurrent
// modification. It changes nothing, so it can run several times during one commit.
Result<void> PreparedFile::validate() const {
  // With folders still missing there is no target to compare, so the proof alone decides.
  if (proof_) return proof_->validate_missing();

  auto split = split_target(target_);
  if (!split) return fail(split.error());
  {
    // The held descriptor stays usable even if the folder is renamed or replaced, so the path is
    // walked afresh to see whether it still leads to the same folder.
    auto fresh = walk_parent(split->parent);
    if (!fresh) return fail(as_change(fresh.error()));
    auto identity = identity_of(fresh->get());
    if (!identity) return fail(identity.error());
    if (*identity != folder_identity_) return fail(StorageError::concurrent_modification());
  }
  auto now = read_target(folder_.get(), name_, limit_);
  if (!now) {
    // A link, a non-file or an over-long file where the target was: changed.
    if (now.error().kind() == StorageError::Kind::InvalidKey) return fail(StorageError::concurrent_modification());
    return fail(now.error());
  }
  // The target appeared or disappeared since preparation.
  if (existing_.has_value() != now->has_value()) return fail(StorageError::concurrent_modification());
  // The bytes are compared too, so a change of content counts even where the identity is equal.
  if (existing_ && (existing_->identity != (*now)->identity || existing_->content != (*now)->content)) {
    return fail(StorageError::concurrent_modification());
  }
  return verified_write_adapter::target_with_policy(folder_.get(), name_, Policy::Plain);
}

Result<void> PreparedFile::commit_existing(std::string_view content,
                                           const std::function<Result<void>()>& before_commit) && {
  const PreparedFile self = std::move(*this);  // closed at the end, whatever the outcome
  if (auto ok = self.validate(); !ok) return ok;
  // A replaced file keeps its permission bits but never its set-id or sticky
  // bits: the new content is not the program the owner marked.
  const bool replacing = self.existing_.has_value();
  // A file of mode 04755 is replaced by one of mode 0755; a new file starts from 0666.
  const auto mode = static_cast<std::uint16_t>(replacing ? (self.existing_->identity.mode & 0777) : 0666);
  // The second callback refers to `self`, which therefore has to live until install_checked
  // returns.
  const verified_write_adapter::InstallHook hook{before_commit, [&self] { return self.validate(); }};
  return verified_write_adapter::install_checked(self.folder_.get(), self.name_, content, mode,
                                                 replacing ? verified_write_adapter::SetMode::Yes
                                                           : verified_write_adapter::SetMode::No,
                                                 mode, hook);
}

Result<void> PreparedFile::commit_checked(std::string_view content, const Cancelled& cancelled) && {
  PreparedFile self = std::move(*this);
  // An empty callback means the commit cannot be cancelled.
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  if (is_cancelled()) return fail(interrupted());
  // The limit for reading the old content also bounds the new; exactly `limit` bytes are accepted.
  if (content.size() > self.limit_) return fail(over_limit());

  if (!self.proof_) {
    return std::move(self).commit_existing(content, [&]() -> Result<void> {
      if (is_cancelled()) return fail(interrupted());
      return {};
    });
  }

  // The proof leaves `self` because validate, called later from commit_existing, would otherwise
  // still require the folders made below to be missing.
  const traversal::Proof proof = std::move(*self.proof_);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  self.proof_.reset();
  if (auto ok = proof.validate_missing(); !ok) return ok;
  auto anchor = proof.anchor();
  if (!anchor) return fail(anchor.error());
  // Takes over the anchor as the first current folder and keeps track of each folder made, for the
  // rollback.
  traversal::Creation creation(std::move(*anchor));
  const std::vector<std::filesystem::path> paths = proof.missing_paths();

  // Makes the missing folders from the top down, each inside the one before: for "x" and "y", "x"
  // goes into the anchor and "y" into "x". Cancellation and the state so far are checked before
  // each one and once more at the end.
  auto make_folders = [&]() -> Result<void> {
    for (std::size_t i = 0; i < proof.missing().size(); ++i) {
      const std::string& name = proof.missing()[i];
      if (is_cancelled()) return fail(interrupted());
      if (auto ok = proof.validate_created(creation); !ok) return ok;
      // Fetched before mkdir, so that a failure here leaves no unrecorded folder behind.
      auto parent = creation.parent();
      if (!parent) return fail(parent.error());
      // A folder that has appeared in the meantime fails with EEXIST and is not adopted.
      if (auto made = posix::mkdir_at(creation.current(), name, 0777); !made) return fail(io(made.error()));
      // Recorded straight after mkdir, before another step can fail, so that a rollback knows of
      // it. The identity is still empty and is filled in once the folder has been opened.
      creation.add(traversal::Created{std::nullopt, name, paths[i], std::move(*parent)});
      // The new entry is durable only once the folder that holds it is synced.
      if (auto synced = posix::sync_folder(creation.current()); !synced) return fail(io(synced.error()));
      auto opened = traversal::child(creation.current(), name);
      if (!opened) return fail(opened.error());
      auto identity = identity_of(opened->get());
      if (!identity) return fail(identity.error());
      creation.set_identity(*identity);
      // The new folder becomes the current one, in which the next is made.
      creation.advance(std::move(*opened));
      if (auto synced = posix::sync_folder(creation.current()); !synced) return fail(io(synced.error()));
    }
    if (is_cancelled()) return fail(interrupted());
    return proof.validate_created(creation);
  };
  if (auto ok = make_folders(); !ok) return creation.finish(std::move(ok));

  // From here a failure to reach the new folder drops the creation, which rolls
  // back without reporting residue.
  auto deepest = creation.parent();
  if (!deepest) return fail(deepest.error());
  auto identity = identity_of(deepest->get());
  if (!identity) return fail(identity.error());
  // The new parent replaces the anchor together with its identity, since validate compares a fresh
  // walk of the target's parent with these fields. existing_ is still empty, so the target must
  // still be absent.
  self.folder_ = std::move(*deepest);
  self.folder_identity_ = *identity;

  // The hook checks the created folders again as well, which commit_existing knows nothing of.
  Result<void> result = std::move(self).commit_existing(content, [&]() -> Result<void> {
    if (is_cancelled()) return fail(interrupted());
    return proof.validate_created(creation);
  });
  // Marked only once the file is installed; after a failure finish gets a creation that is still
  // open.
  if (result) creation.mark_finished();
  return creation.finish(std::move(result));
}

}  // namespace brenvik_storage::prepared_file
