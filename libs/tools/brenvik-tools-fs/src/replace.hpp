#pragma once
// Whole-file replacement for the direct routes of the write and edit tools,
// through the document store: the folder is reached from "/" without
// following a link, a hidden temporary sibling is created exclusively
// (O_EXCL|O_NOFOLLOW), written, synced and renamed over the target, and the
// folder is synced. An existing target's permission bits (mode & 0777) are
// set on the temporary file exactly; a new file gets 0666 under the umask.
// So a failure at any step leaves the old file whole. Other hard links of
// the target keep the old content, and the new file has no extended
// attributes or ACLs of the old one and belongs to the writer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_storage/verified_write_adapter.hpp>
#include <brenvik_tools_core/error.hpp>

namespace brenvik_tools_fs::replace {

struct Failure {
  brenvik_storage::verified_write_adapter::InstallStep step;
  brenvik_storage::StorageError error;
};

// `target` must be absolute with its existing parts already resolved. With
// `create_parents`, missing folders on the way are created (0777 under the
// umask); a failure there counts as a write failure.
tl::expected<void, Failure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                         bool create_parents, const std::optional<std::string>& temporary_name);

// The storage error as a tool error: `Io` with the same system error.
brenvik_tools_core::ToolError io_error(const brenvik_storage::StorageError& error);

}  // namespace brenvik_tools_fs::replace
