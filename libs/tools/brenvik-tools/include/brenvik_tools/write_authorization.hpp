#pragma once
// Binding a requested file path to the real location it names at approval
// time, and checking after the review that nothing on the way was swapped.
// Every existing part of a path is replaced by its canonical form (links
// followed); the missing rest is taken literally. A check before use: a change
// between `revalidate` and the write is not covered here.
//
// Blocking file-system queries; call from the tool's own thread.

#include <filesystem>

#include <tl/expected.hpp>

#include <brenvik_tools_core/error.hpp>

namespace brenvik_tools::write_authorization {

using brenvik_tools_core::ToolError;

// The resolved location of `path`, or `Io`.
tl::expected<std::filesystem::path, ToolError> resolve_write_path(const std::filesystem::path& path);

// `path` rebuilt from its components, "." dropped and ".." removing the one
// before it (never the root).
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Whether two paths name the same location component by component (repeated
// separators and a trailing separator do not count).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` is `base` or lies below it, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

struct PreparedFileTarget {
  std::filesystem::path requested;  // as requested, made absolute against the root
  std::filesystem::path resolved;   // resolve_write_path(requested)
  std::filesystem::path anchor;     // canonical nearest existing folder above `resolved`

  static tl::expected<PreparedFileTarget, ToolError> bind(const std::filesystem::path& path,
                                                          const std::filesystem::path& root);
  // `bind`, for a target that must already be a regular file.
  static tl::expected<PreparedFileTarget, ToolError> bind_existing(const std::filesystem::path& path,
                                                                   const std::filesystem::path& root);
  // Success while `requested` still resolves to `resolved` and `anchor` is
  // still canonical; else "File target changed during permission review;
  // request approval again".
  tl::expected<void, ToolError> revalidate() const;
};

}  // namespace brenvik_tools::write_authorization
