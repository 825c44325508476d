/*
 * Installs new content under a file's name, working from folder descriptors instead of the full
 * path. The proof yields an open anchor folder and the names missing below it, which are created
 * and entered one by one. The target is then examined for its permission bits, and the install
 * through the adapter comes last. A failure before the install is reported as the write step.
 */
#include "replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <brenvik_storage/prepared_file/traversal.hpp>

namespace brenvik_tools_fs::replace {

namespace fs = std::filesystem;
namespace adapter = brenvik_storage::verified_write_adapter;
using brenvik_storage::Descriptor;
using brenvik_storage::StorageError;

namespace {

tl::unexpected<Failure> write_failure(StorageError error) {
  return tl::unexpected(Failure{adapter::InstallStep::Write, std::move(error)});
}

}  // namespace

tl::expected<void, Failure> replace_file(const fs::path& target, std::string_view bytes, bool create_parents,
                                         const std::optional<std::string>& temporary_name) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  // A path ending in a slash has an empty filename, and "." or ".." would name a folder.
  if (!target.is_absolute() || name.empty() || name == "." || name == "..") {
    return write_failure(StorageError::invalid_key("Missing filename"));
  }
  auto proof = brenvik_storage::prepared_file::traversal::Proof::prepare(parent);
  if (!proof) return write_failure(proof.error());
  auto anchor = proof->anchor();
  if (!anchor) return write_failure(anchor.error());
  Descriptor folder = std::move(*anchor);
  // Refused before the first mkdirat(), so nothing is left behind.
  if (!proof->missing().empty() && !create_parents) return write_failure(StorageError::io(ENOENT));
  for (const std::string& missing : proof->missing()) {
    // EEXIST is accepted because another process may have created the folder meanwhile; child()
    // must still open it.
    if (::mkdirat(folder.get(), missing.c_str(), 0777) != 0 && errno != EEXIST) {
      return write_failure(StorageError::io(errno));
    }
    auto next = brenvik_storage::prepared_file::traversal::child(folder.get(), missing);
    if (!next) return write_failure(next.error());
    // The next name is resolved inside this folder. Folders made so far stay if a later step
    // fails.
    folder = std::move(*next);
  }

  std::uint16_t creation_mode = 0666;
  adapter::SetMode set_mode = adapter::SetMode::No;
  std::uint16_t mode = 0;
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return write_failure(StorageError::io(EISDIR));
    // Set-user and set-group bits do not carry over to a rewritten file.
    mode = static_cast<std::uint16_t>(st.st_mode & 0777);
    // An old mode of 04755 becomes 0755. It is also set explicitly, since the umask could remove
    // bits at creation.
    creation_mode = mode;
    set_mode = adapter::SetMode::Yes;
  } else if (errno != ENOENT) {
    // Without the old mode the permissions to keep are unknown, so errors other than absence stop
    // the replacement.
    return write_failure(StorageError::io(errno));
  }
  const adapter::InstallHook hook;
  if (temporary_name) {
    auto installed =
        adapter::install_checked_named(folder.get(), name, bytes, creation_mode, set_mode, mode, hook, *temporary_name);
    // The named install reports its own step, which is passed on; the unnamed one below reports
    // none and counts as a write failure.
    if (!installed) return tl::unexpected(Failure{installed.error().step, std::move(installed.error().error)});
    return {};
  }
  auto installed = adapter::install_checked(folder.get(), name, bytes, creation_mode, set_mode, mode, hook);
  if (!installed) return write_failure(std::move(installed.error()));
  return {};
}

brenvik_tools_core::ToolError io_error(const StorageError& error) {
  if (error.kind() == StorageError::Kind::Io && error.os_error() != 0) {
    return brenvik_tools_core::ToolError::io(error.os_error());
  }
  // An I/O error without a system code can only be passed on as text.
  if (error.kind() == StorageError::Kind::Io) return brenvik_tools_core::ToolError::io_text(error.text());
  return brenvik_tools_core::ToolError::io_text(error.message());
}

}  // namespace brenvik_tools_fs::replace
