#pragma once
// The literal grep query: plain-text search (never a regular expression)
// below a folder with the modes "matches" (rows with optional context),
// "files_with_matches" and "count", paged by offset and head limit. Walks the
// whole tree (ignore files honoured, hidden entries skipped, folders in byte
// order of names), stops reading a file at its first line holding a NUL byte,
// skips lines over 1 MiB, and stops with `Cancelled` when the context's token
// fires (tested before every entry and every line).
//
// Blocking; call from the tool's own thread.

#include <brenvik_tools_core/tool.hpp>

#include "brenvik_tools_fs/links.hpp"

namespace brenvik_tools_fs::grep_query {

brenvik_tools_core::tool::ToolResult execute(const platform::json::Value& args,
                                             const brenvik_tools_core::ToolContext& ctx,
                                             Links links = Links::kFollowed);

}  // namespace brenvik_tools_fs::grep_query
