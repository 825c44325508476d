#pragma once
// The Claude.ai export importer: a data export (a ZIP archive of JSON entries,
// or one JSON file taken out of it) read into one transcript per
// conversation, keeping only the branch that ends at the latest message.
//
// `ClaudeAiImporter` keeps recently parsed exports in a cache of at most 8
// exports and `ImportLimits::cache_bytes` (512 MiB) of source text; the cache is behind its own mutex, so
// one importer may be used from several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

#include "memory_importers/importer.hpp"

namespace memory_importers::claude_ai {

namespace json = platform::json;

// The conversations of one export and what could not be read of it.
struct Export {
  std::vector<json::Value> conversations;  // objects
  std::vector<ImportNote> notes;
  std::uint64_t source_bytes = 0;          // the JSON text parsed
};

bool is_export(const std::filesystem::path& path);
// The conversation objects of a parsed document.
std::vector<json::Value> conversations_in(json::Value value);
std::string message_text(const json::Value& message);
// The messages of the kept branch, root first (pointers into `messages`' targets).
std::vector<const json::Value*> final_branch(const std::vector<const json::Value*>& messages);
std::string conversation_path(const json::Value& conversation, const std::filesystem::path& path);
Transcript to_transcript(const json::Value& conversation, const std::filesystem::path& path);

// The text entry points of the readers: a JSON document, and the bytes of a
// ZIP archive. `path` names the export in errors and transcripts.
tl::expected<Export, ImportError> export_of_json(std::string_view text, const std::filesystem::path& path);
tl::expected<Export, ImportError> export_of_zip(std::string_view bytes, const std::filesystem::path& path,
                                                const ImportLimits& limits = {});
// Every transcript of a JSON document, with the notes.
tl::expected<Imported, ImportError> transcripts_of(std::string_view text, const std::filesystem::path& path);

class ClaudeAiImporter final : public Importer {
 public:
  static constexpr std::size_t kCacheEntries = 8;

  explicit ClaudeAiImporter(std::vector<std::filesystem::path> dirs, ImportLimits limits = {});
  ~ClaudeAiImporter() override;

  std::string_view name() const override { return "claude_ai"; }
  bool can_load(const std::filesystem::path& path) const override { return is_export(path); }
  // `load_one` without a selector.
  tl::expected<Loaded, ImportError> load(const std::filesystem::path& path) const override;
  std::vector<SourceInfo> discover(std::uint64_t limit) const override;

  tl::expected<std::shared_ptr<const Export>, ImportError> read_export(const std::filesystem::path& path) const;
  tl::expected<Loaded, ImportError> load_one(const std::filesystem::path& path,
                                             std::optional<std::string_view> selector) const;
  tl::expected<Imported, ImportError> load_all(const std::filesystem::path& path) const;
  // Exports found in the folders, newest first.
  std::vector<std::filesystem::path> exports() const;
  tl::expected<std::vector<SourceInfo>, ImportError> list_conversations(const std::filesystem::path& path) const;

  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

 private:
  struct CacheEntry;
  // Constant after construction.
  std::vector<std::filesystem::path> dirs_;
  ImportLimits limits_;
  // Guarded by `mutex_`; least recently used first.
  mutable std::mutex mutex_;
  mutable std::vector<CacheEntry> cache_;
};

}  // namespace memory_importers::claude_ai
