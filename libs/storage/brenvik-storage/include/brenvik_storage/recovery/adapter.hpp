#pragma once
// Bounded reads and policy installs of raw document bytes. The asynchronous
// operations are members of `brenvik_storage::json::JsonStorage` (json.hpp);
// this header holds the per-call policy and the blocking read they run, which
// blocking-pool code (the credential vault) may call directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brenvik_storage/error.hpp"

namespace brenvik_storage::recovery::adapter {

enum class DocumentPolicy {
  // The store's kind decides: a plain store opens the path, a private store
  // uses the verified adapters; writes replace without a mode check.
  Plain,
  // Always verified, and the document must be private: permission bits 0600 and
  // one hard link ("PrivateStateUnsafe"); writes refuse a non-0600 target.
  Private,
};

// How the blocking read opens the document.
enum class ReadAccess {
  Ordinary,  // an ordinary open of the path (links are followed)
  Verified,  // the verified open: no link anywhere, a regular file, at most one link
  Private,   // verified, and mode 0600 with exactly one hard link
};

// The largest bound a read accepts; the read takes one byte more than the bound.
inline constexpr std::uint64_t kRefusedBound = UINT64_MAX;

// Reads the whole document `path` (below `root` for the verified kinds), at most
// `bound` bytes: none when it or a folder on its path does not exist;
// "LegacySessionTooLarge" when it is larger, judged from its size before reading
// and from what the capped read found; "Invalid recovery size bound" for
// `kRefusedBound`. Blocking.
Result<std::optional<std::string>> read_bounded_blocking(const std::filesystem::path& root,
                                                         const std::filesystem::path& path, std::uint64_t bound,
                                                         ReadAccess access);

}  // namespace brenvik_storage::recovery::adapter
