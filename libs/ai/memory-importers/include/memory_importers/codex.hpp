#pragma once
// The Codex session importer: one "rollout-*.jsonl" session file read into a
// transcript of the user's and the assistant's texts, and discovery of the
// sessions three folder levels below the sessions folder, newest names first.
// Stateless; any thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

#include "memory_importers/importer.hpp"

namespace memory_importers::codex {

namespace json = platform::json;

// Whether a text is one Codex injects (instructions, environment, skills).
bool injected(std::string_view text);
// The first line of the file as JSON; none when unreadable, empty or not JSON.
std::optional<json::Value> first_record(const std::filesystem::path& path);
// The folders in `folder` (links followed), in descending path order.
std::vector<std::filesystem::path> subdirs(const std::filesystem::path& folder);

// The text entry point of the reader: a session's text, named by `path`.
Loaded transcript_of(std::string_view text, const std::filesystem::path& path);

class CodexImporter final : public Importer {
 public:
  explicit CodexImporter(std::filesystem::path sessions_dir, ImportLimits limits = {})
      : sessions_dir_(std::move(sessions_dir)), limits_(limits) {}

  std::string_view name() const override { return "codex"; }
  bool can_load(const std::filesystem::path& path) const override;
  tl::expected<Loaded, ImportError> load(const std::filesystem::path& path) const override;
  std::vector<SourceInfo> discover(std::uint64_t limit) const override;

  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }

 private:
  std::filesystem::path sessions_dir_;
  ImportLimits limits_;
};

}  // namespace memory_importers::codex
