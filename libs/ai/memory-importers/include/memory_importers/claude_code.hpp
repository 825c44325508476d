#pragma once
// The Claude Code session importer: one JSON Lines session log read into a
// transcript of the text the user and the assistant exchanged, and discovery
// of the newest logs of every project. Stateless; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>

#include "memory_importers/importer.hpp"

namespace memory_importers::claude_code {

namespace json = platform::json;

// What discovery takes from the beginning of a log.
struct HeadInfo {
  std::optional<std::string> cwd;
  std::optional<std::string> preview;
};

// The cleaned text of one message record: a string content, or its text parts
// joined with "\n".
std::string record_text(const json::Value& record);
// Whether a cleaned text is one the log writes for itself (commands, caveats,
// interruptions).
bool is_skipped_text(std::string_view text);

// The text entry point of the reader: a log's text, named by `path`.
Loaded transcript_of(std::string_view text, const std::filesystem::path& path);

class ClaudeCodeImporter final : public Importer {
 public:
  explicit ClaudeCodeImporter(std::filesystem::path projects_dir, ImportLimits limits = {})
      : projects_dir_(std::move(projects_dir)), limits_(limits) {}

  std::string_view name() const override { return "claude_code"; }
  bool can_load(const std::filesystem::path& path) const override;
  tl::expected<Loaded, ImportError> load(const std::filesystem::path& path) const override;
  std::vector<SourceInfo> discover(std::uint64_t limit) const override;

  const std::filesystem::path& projects_dir() const { return projects_dir_; }

 private:
  std::filesystem::path projects_dir_;
  ImportLimits limits_;
};

}  // namespace memory_importers::claude_code
