#pragma once
// The importer registry: one importer of each kind, the choice of one for a
// requested source, and the sanitiser of uploaded file names.
//
// Created once and shared read-only by every memory; `load_transcripts` may
// run on several blocking-pool threads at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory_importers/claude_ai.hpp"
#include "memory_importers/claude_code.hpp"
#include "memory_importers/codex.hpp"
#include "memory_importers/importer.hpp"
#include "memory_importers/simple.hpp"

namespace memory_importers::registry {

// Where the importers look.
struct ImportSettings {
  std::filesystem::path home;                              // stands for "~"
  std::vector<std::filesystem::path> extra_export_dirs;    // more folders with Claude.ai exports
  std::optional<std::filesystem::path> codex_home;         // else home / ".codex"
  ImportLimits limits;

  // home / "Downloads", then the extra folders, without repeats.
  std::vector<std::filesystem::path> export_dirs() const;
  // "~" and "~/…" resolved against `home`; any other text unchanged.
  std::filesystem::path expand_user(std::string_view text) const;
};

class ImporterRegistry {
 public:
  explicit ImporterRegistry(ImportSettings settings);

  // The transcripts of `source` ("path" or "path#selector"), read by the
  // importer named `importer` ("auto", "codex", "claude_code", "claude_ai" or
  // "simple"), with every note; one warning is logged for a source with notes.
  tl::expected<Imported, ImportError> load_transcripts(std::string_view source, std::string_view importer) const;

  const ImportSettings& settings() const { return settings_; }
  const codex::CodexImporter& codex() const { return codex_; }
  const claude_code::ClaudeCodeImporter& claude_code() const { return claude_code_; }
  const claude_ai::ClaudeAiImporter& claude_ai() const { return claude_ai_; }
  const simple::SimpleImporter& simple() const { return simple_; }

 private:
  ImportSettings settings_;
  codex::CodexImporter codex_;
  claude_code::ClaudeCodeImporter claude_code_;
  claude_ai::ClaudeAiImporter claude_ai_;
  simple::SimpleImporter simple_;
};

// The pattern whose runs `safe_upload_name` replaces.
inline constexpr std::string_view UNSAFE_NAME_RE = "[^A-Za-z0-9._-]+";

// The final component of `name`, with every run of characters outside
// A–Z a–z 0–9 . _ - turned into "_"; "claude-export.zip" when nothing usable
// is left.
std::string safe_upload_name(const std::filesystem::path& name);

}  // namespace memory_importers::registry
