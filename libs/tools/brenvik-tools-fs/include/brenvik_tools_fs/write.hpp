#pragma once
// The "write" tool: creates a file or replaces its whole content. The direct
// route writes at once inside the context's project folder (or through the
// context's sandbox); it refuses to overwrite a file the session has not read
// or that changed since. The file is replaced atomically, keeping its
// permission bits (see the store's checked installation).
//
// Blocking; no state.

#include <string>

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools_fs::write {

// The first 10 lines of `content`, "\r" before a line feed dropped, joined with "\n".
std::string preview(std::string_view content);

class WriteTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "write"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
  // The change worked out for review (prepared_mutation.hpp).
  brenvik_tools_core::tool::PrepareResult prepare_permission(
      platform::json::Value args, const std::filesystem::path& root,
      const platform::async::CancellationToken& token) const override;
};

}  // namespace brenvik_tools_fs::write
