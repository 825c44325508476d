/*
 * Records which folders of an absolute path exist and which are missing, and later proves that
 * this still holds. Proof::prepare walks down from "/" and keeps an identity for each existing
 * folder, then the bare names of the missing ones. The validating methods repeat that walk through
 * anchor and report a difference as a concurrent modification. Creation tracks folders made
 * afterwards, so that they can be checked against the same chain or rolled back. Folders are
 * opened by name relative to the descriptor of the one above.
 */
#include "brenvik_storage/prepared_file/traversal.hpp"

#include <cerrno>
#include <fcntl.h>

#include "verified_read_adapter.hpp"
#include "path_parts.hpp"
#include "posix.hpp"

namespace brenvik_storage::prepared_file::traversal {

using verified_read_adapter::unix::io;

namespace {

// A checkpoint walk that no longer reaches what preparation reached (a folder
// gone, or a link or file in its place) is a change made meanwhile.
StorageError as_change(StorageError error) {
  if (error.is_io(IoKind::NotFound) || error.is_invalid_key("SessionPathUnsafe")) {
    return StorageError::concurrent_modification();
  }
  return error;
}

Result<Descriptor> open_root() {
  return verified_read_adapter::unix::directory("/", "", verified_read_adapter::Folders::Existing);
}

// Read from the open descriptor, so it describes the folder actually held, even if its name now
// leads elsewhere.
Result<Identity> identity_of(int fd) {
  auto st = posix::stat_fd(fd);
  if (!st) return fail(io(st.error()));
  return Identity::of(*st);
}

// Opens `name` below `folder` and checks it against `expected`.
Result<Descriptor> step_checked(int folder, std::string_view name, const std::optional<Identity>& expected) {
  auto next = child(folder, name);
  if (!next) return fail(as_change(next.error()));
  auto identity = identity_of(next->get());
  if (!identity) return fail(identity.error());
  // An identity that was never recorded counts as a mismatch, since nothing could prove the folder
  // is the expected one.
  if (!expected || *identity != *expected) return fail(StorageError::concurrent_modification());
  return std::move(*next);
}

}  // namespace

Result<Descriptor> child(int folder, std::string_view name) {
  auto opened = posix::open_at(folder, name, posix::kFolderFlags);
  if (!opened) return fail(io(opened.error()));
  return std::move(*opened);
}

// The residue list is dropped here; a caller that wants to report leftovers must call rollback or
// finish before destruction. After a rollback this does nothing.
Creation::~Creation() { (void)rollback(); }

std::vector<std::filesystem::path> Creation::rollback() {
  std::vector<std::filesystem::path> residue;
  if (finished_) return residue;
  // Set before the work starts, so a second call returns an empty list and does not try the
  // removals again.
  finished_ = true;
  // Newest first, because a folder can be removed only when empty: /a/b has to go before /a.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    auto st = posix::stat_at(it->parent.get(), it->name);
    if (!st) {
      // A folder that is already gone needs no cleanup; with any other error its state is unknown,
      // so it is reported.
      if (st.error() != ENOENT) residue.push_back(it->path);
      continue;
    }
    if (!it->identity || Identity::of(*st) != *it->identity) {
      // Not the folder this commit made: leave it alone.
      residue.push_back(it->path);
      continue;
    }
    // Removal fails if something has been put in the folder meanwhile; the folder then stays and
    // is listed as residue.
    if (!posix::unlink_at(it->parent.get(), it->name, AT_REMOVEDIR)) residue.push_back(it->path);
  }
  return residue;
}

Result<void> Creation::finish(Result<void> result) {
  if (result) return result;
  // If the cleanup is complete, the original error is returned unchanged. Otherwise its message
  // leads a new error of kind Other, followed by the paths left behind, such as "...residue: /a/b,
  // /a", so callers can't rely on the original kind in that case.
  const std::vector<std::filesystem::path> residue = rollback();
  if (residue.empty()) return result;
  std::string text = result.error().message() + "; approved parent cleanup residue: ";
  for (std::size_t i = 0; i < residue.size(); ++i) {
    if (i > 0) text += ", ";
    text += residue[i].string();
  }
  return fail(StorageError::io(IoKind::Other, std::move(text)));
}

Result<Proof> Proof::prepare(const std::filesystem::path& parent) {
  if (!parent.is_absolute()) return fail(StorageError::invalid_key("Invalid traversal root"));
  auto root = open_root();
  if (!root) return fail(root.error());
  Proof proof;
  auto root_identity = identity_of(root->get());
  if (!root_identity) return fail(root_identity.error());
  proof.root_ = *root_identity;

  Descriptor current = std::move(*root);
  for (const auto& part : path_parts::split(parent.native())) {
    if (part.kind == path_parts::PartKind::Root) continue;
    if (part.kind != path_parts::PartKind::Name) return fail(StorageError::invalid_key("Invalid traversal component"));
    // Tested before the name is added, so exactly kComponentLimit names are still accepted.
    if (proof.existing_.size() + proof.missing_.size() >= kComponentLimit) {
      return fail(StorageError::invalid_key("Traversal proof exceeds component limit"));
    }
    // Nothing can exist below a missing folder, so the remaining names are recorded without
    // touching the disk. For /a/b/c where only /a exists, existing_ holds a, and missing_ holds b
    // and c.
    if (!proof.missing_.empty()) {
      proof.missing_.emplace_back(part.text);
      continue;
    }
    auto next = child(current.get(), part.text);
    if (!next) {
      if (!next.error().is_io(IoKind::NotFound)) return fail(next.error());
      proof.missing_.emplace_back(part.text);
      continue;
    }
    auto identity = identity_of(next->get());
    if (!identity) return fail(identity.error());
    proof.existing_.push_back({std::string(part.text), *identity});
    current = std::move(*next);
  }
  // A rough size, not a measured one: a 30-byte path with two existing folders and one missing
  // counts as 30 + 96 + 24 = 150.
  const std::size_t estimate = parent.native().size() + 48 * proof.existing_.size() + 24 * proof.missing_.size();
  if (estimate > kByteLimit) return fail(StorageError::invalid_key("Traversal proof exceeds byte limit"));
  // A second walk straight away catches folders that changed while the first was under way.
  if (auto ok = proof.validate_missing(); !ok) return fail(ok.error());
  return proof;
}

// Returns the deepest folder that existed at preparation, after checking the identity of every
// folder down to it; with no existing entries that is "/" itself.
Result<Descriptor> Proof::anchor() const {
  auto root = open_root();
  if (!root) return fail(as_change(root.error()));
  auto identity = identity_of(root->get());
  if (!identity) return fail(identity.error());
  if (*identity != root_) return fail(StorageError::concurrent_modification());
  Descriptor current = std::move(*root);
  for (const ExistingEntry& entry : existing_) {
    auto next = step_checked(current.get(), entry.name, entry.identity);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  return current;
}

// Built from the recorded names alone, outermost first: existing a with missing b and c gives /a/b
// and /a/b/c.
std::vector<std::filesystem::path> Proof::missing_paths() const {
  std::filesystem::path so_far = "/";
  for (const ExistingEntry& entry : existing_) so_far /= entry.name;
  std::vector<std::filesystem::path> out;
  for (const std::string& name : missing_) {
    so_far /= name;
    out.push_back(so_far);
  }
  return out;
}

Result<void> Proof::validate_missing() const {
  auto anchor_fd = anchor();
  if (!anchor_fd) return fail(anchor_fd.error());
  if (missing_.empty()) return {};
  // Testing the first missing name is enough, because the later ones could exist only below it.
  // Success of the stat is therefore the failure case here.
  auto st = posix::stat_at(anchor_fd->get(), missing_.front());
  if (st) return fail(StorageError::concurrent_modification());
  if (st.error() == ENOENT) return {};
  return fail(io(st.error()));
}

Result<void> Proof::validate_created(const Creation& creation) const {
  auto anchor_fd = anchor();
  if (!anchor_fd) return fail(anchor_fd.error());
  Descriptor current = std::move(*anchor_fd);
  // Relies on the created folders being listed parent first, each directly inside the one before,
  // starting at the anchor.
  for (const Created& created : creation.created()) {
    auto next = step_checked(current.get(), created.name, created.identity);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  return {};
}

}  // namespace brenvik_storage::prepared_file::traversal
