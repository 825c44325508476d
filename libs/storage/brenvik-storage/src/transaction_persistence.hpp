#pragma once
// The plain store's file work and the revision check of a versioned write.
// Blocking: call only from blocking-pool work.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brenvik_storage/error.hpp"

namespace brenvik_storage::transaction::persistence {

// Replaces `target` atomically: missing folders are made (0777 before the
// file-creation mask), name.json is written as name.msg_<ulid>.tmp in the same
// folder (created exclusively, 0666 before the mask), synced, renamed over the
// target, and the folder is synced. On failure the temporary file is removed;
// a failed folder sync is reported although the target was replaced.
Result<void> install_serialized(const std::filesystem::path& target, std::string_view bytes);

// Whether a versioned write that expects `expected` may replace the current
// document (its bytes, or the error reading them gave): a missing document is
// revision 0; another reading error is returned; an unreadable record is
// `Json`; a retired document, or another revision, is "Concurrent modification
// detected".
Result<void> check_revision(const Result<std::string_view>& current, std::uint64_t expected);

}  // namespace brenvik_storage::transaction::persistence
