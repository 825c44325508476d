#pragma once
// The "read" tool: a window of a file's lines, numbered from 1, for the
// model. It refuses files whose names mark them as holders of secrets (unless
// the call was approved and runs on the host), suggests a similar name for a
// missing file, reports binary files by size, and records each text read with
// the read-before-write guard.
//
// Only regular files are read: the file is opened without waiting (a FIFO
// cannot block the call), checked after opening, and read to at most one
// byte past the size limit, so a device or a growing file cannot exhaust
// memory. The secrets rule is applied to the path as given and to its real
// location, so a link named "notes.txt" that points at ".env" is refused too.
//
// Blocking; no state, one value serves every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <brenvik_tools_core/tool.hpp>

#include "brenvik_tools_fs/links.hpp"

namespace brenvik_tools_fs::read {

inline constexpr std::uint64_t kMaxFileBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kBinaryProbeBytes = 8192;
inline constexpr std::uint64_t kDefaultLimit = 2000;
inline constexpr std::size_t kMaxLineBytes = 2000;

// Whether the path names a file that may hold secrets: its last component is
// one of the known names, or the whole path contains one anywhere.
bool is_sensitive_file(const std::filesystem::path& path);

// A file in the same folder whose name is close to the missing one's, or nothing.
std::optional<std::string> suggest_similar_file(const std::filesystem::path& path);

class ReadTool final : public brenvik_tools_core::Tool {
 public:
  explicit ReadTool(Links links = Links::kFollowed) : links_(links) {}
  std::string id() const override { return "read"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  platform::json::SharedValue shared_parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
  brenvik_tools_core::tool::ToolResult execute_after_permission(
      platform::json::Value args, const brenvik_tools_core::ToolContext& ctx) const override;

  // `approved` lifts the secrets rule on the host; `attach_images` answers an
  // image file with the image (read_images.hpp). Neither entry point attaches
  // images, so there an image reads as a binary file.
  brenvik_tools_core::tool::ToolResult read(const platform::json::Value& args,
                                            const brenvik_tools_core::ToolContext& ctx, bool approved,
                                            bool attach_images = false) const;

 private:
  Links links_;
};

}  // namespace brenvik_tools_fs::read
