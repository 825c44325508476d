#pragma once
// The simple JSON chat importer: a list of {role, content} messages, as one
// JSON document or as JSON Lines. `parse_simple` also reads conversation
// values that other parts of the system already hold. Stateless; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>

#include "memory_importers/importer.hpp"

namespace memory_importers::simple {

namespace json = platform::json;

tl::expected<Transcript, ImportError> parse_simple(const json::Value& value, std::string_view default_title);
tl::expected<Transcript, ImportError> parse_simple_at(const json::Value& value, std::string_view default_title,
                                                      std::optional<std::string> path);

enum class Form : std::uint8_t { kDocument, kLines };

// The text entry point of the reader: a file's text in either form, named by
// `path` (whose stem is the default title).
tl::expected<Loaded, ImportError> transcript_of(std::string_view text, const std::filesystem::path& path,
                                                Form form);

class SimpleImporter final : public Importer {
 public:
  explicit SimpleImporter(ImportLimits limits = {}) : limits_(limits) {}

  std::string_view name() const override { return "simple"; }
  bool can_load(const std::filesystem::path& path) const override;
  tl::expected<Loaded, ImportError> load(const std::filesystem::path& path) const override;
  std::vector<SourceInfo> discover(std::uint64_t) const override { return {}; }

 private:
  ImportLimits limits_;
};

}  // namespace memory_importers::simple
