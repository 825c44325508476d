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

}  // namespace key
}  // namespace brenvik_storage
