#pragma once
// A prepared file mutation: a whole-file write or one exact replacement,
// computed and checked before the user approves it, reviewed line by line,
// and applied later exactly as reviewed. The target is resolved once, its
// bytes are read once through a `PreparedFile` (which refuses at commit a
// file or folder changed meanwhile: "Concurrent modification detected"),
// and the new content and the review come from those same bytes.
//
// Preimage and new content are at most 4 MiB; the review text at most 64 KiB.
// Blocking; call from the tool's own thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include <brenvik_tools_core/prepared.hpp>
#include <brenvik_tools_core/tool.hpp>

#include "brenvik_tools_fs/file_review.hpp"

namespace brenvik_tools_fs::prepared_mutation {

inline constexpr std::uint64_t kByteLimit = 4194304;
inline constexpr std::size_t kPreviewBudget = 65536;

// The string member `key`, or `Validation` "<key> is required".
tl::expected<std::string, brenvik_tools_core::ToolError> text(const platform::json::Value& args, std::string_view key);

// The review text of `document` ("review[<kind>]: <line>\n" per row, cut at
// 64 KiB on a character boundary) and whether it holds every row.
std::pair<std::string, bool> evidence(const file_review::Document& document);

// The prepared call for the tool `tool_name` ("edit" makes an exact
// replacement that needs `exactOnly` true; any other name a whole write of
// `content`), its `filePath` taken inside `root` when relative.
brenvik_tools_core::tool::PrepareResult build(std::string_view tool_name, platform::json::Value args,
                                              const std::filesystem::path& root);

}  // namespace brenvik_tools_fs::prepared_mutation
