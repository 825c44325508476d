#pragma once
// Keys of the document store: a key is a list of one or more text components,
// and the document of [c1, ..., cn] is root/c1/.../cn with its extension set to
// "json" ([a, notes.old] -> root/a/notes.json, [a, .cfg] -> root/a/.cfg.json).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brenvik_storage/error.hpp"

namespace brenvik_storage {

using Key = std::vector<std::string>;

namespace key {

// The document path of `key` below `root`, or `StorageError::InvalidKey`:
// "Key cannot be empty", or "Invalid key component: " + the first component that
// is empty, ".", "..", holds "/", "\" or a NUL byte. Free of file access.
Result<std::filesystem::path> key_to_path(const std::filesystem::path& root, const Key& key);

// `path` with the extension of its last name replaced by `extension` (no dot).
// The extension is the text after the last dot unless that dot is the name's
// first character: a.json -> a.lock, .cfg -> .cfg.lock, b. -> b.lock.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// A storage root as this system walks it: absolute, and with its existing
// ancestors (not the root itself) resolved once, so that a profile reached
// through a linked ancestor (a linked ~/.local) is usable while a link at or
// below the root is still refused. Returns the root made absolute when nothing
// can be resolved.
std::filesystem::path canonical_root(const std::filesystem::path& root);

}  // namespace key
}  // namespace brenvik_storage
