#pragma once
// Reading and changing the credential document.
//
// `mutate` is one locked read-change-write. With a backend: under the target's
// lease, the secret parsed as a JSON object (absent: empty), changed, then
// saved as compact JSON with keys in byte order (at most 65536 bytes) or, when
// the document is now empty, deleted from the backend. Without one (file mode):
// under an exclusive flock on the path followed by ".lock", the file read
// (missing or only white space: empty), changed and written back indented with
// keys in byte order, atomically (a private temporary file, sync, rename, folder
// sync), even when the change did nothing. A damaged document is never
// overwritten: the read fails first.
//
// Blocking: run on the blocking pool. Files are reached without following links.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

#include "brenvik_auth/error.hpp"
#include "brenvik_auth/secret_backend.hpp"

namespace brenvik_auth::file::persistence {

// The file's bytes; none when it (or its folder) does not exist; `Io` for any
// other failure.
tl::expected<std::optional<std::string>, AuthError> read_optional(const std::filesystem::path& path);

// Edits the document in place; its result is passed back by `mutate`.
using Change = std::function<bool(platform::json::Object& document)>;

tl::expected<bool, AuthError> mutate(const secret_backend::Target& target, const Change& change);

}  // namespace brenvik_auth::file::persistence
