#pragma once
// The rendered wiki folder: a human-readable copy of a memory's wiki as
// Markdown files under `wiki` in the memory's folder, rebuilt whole in
// `wiki.tmp` and moved into place on every state save. Output only; nothing
// reads it back. Blocking; the caller holds the lock under which it saves
// the state, so two renderings of one memory never overlap.

#include <filesystem>
#include <optional>
#include <string_view>

#include "memory_storage/error.hpp"

namespace memory_domain::wiki {
struct Wiki;
}

namespace memory_storage::wiki_files {

namespace fs = std::filesystem;

// The file name a page takes when its own name ("index.md") is already taken
// by a folder index or a parent page: no slug can contain a backslash, so no
// other page can land on it.
inline constexpr std::string_view kDisplacedIndexName = "index\\page.md";

// A slug's relative path: its "/"-separated segments, each non-empty, not "."
// or "..", without backslash or NUL; nothing otherwise.
std::optional<fs::path> relative_path(std::string_view slug);

// Writes the wiki into `folder`/wiki.tmp, then replaces `folder`/wiki with it.
// Unsafe slugs (and segments too long for a file name or path) are skipped
// with a warning. A failure before the replacement leaves the old `wiki`.
Result<void> write_wiki_dir(const fs::path& folder, const memory_domain::wiki::Wiki& wiki);

}  // namespace memory_storage::wiki_files
