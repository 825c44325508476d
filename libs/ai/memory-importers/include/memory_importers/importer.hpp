#pragma once
// What every importer has in common: the `Importer` interface, the limits of
// what one source may make an importer read, and the notes that say what a
// reader had to leave out.
//
// Importers are shared read-only between threads; the one that caches (the
// Claude.ai importer) guards its cache itself. Every operation is a plain
// blocking call on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/transcript.hpp>

#include "memory_importers/error.hpp"

namespace memory_importers {

using memory_domain::transcript::ImportedMessage;
using memory_domain::transcript::ImportedRole;
using memory_domain::transcript::SourceInfo;
using memory_domain::transcript::Transcript;

// Bounds on what one source may make an importer read. Bytes are counted as
// they arrive, never taken from a header.
struct ImportLimits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // one whole file or one ZIP entry
  std::size_t max_entries = 100'000;                  // entries listed in one ZIP archive
  std::uint64_t cache_bytes = std::uint64_t{512} << 20;  // parsed source text the Claude.ai cache keeps
};

// Something a reader could not use: a line that is not a record, a ZIP entry
// that is not JSON, a source that held no messages.
struct ImportNote {
  std::string path;   // the source's display text
  std::string place;  // "line 17", "entry a/b.json", "conversation <uuid>"; empty for the whole source
  std::string reason; // the reader's text, at most 200 characters

  friend bool operator==(const ImportNote&, const ImportNote&) = default;
};

// One transcript and what was left out of it.
struct Loaded {
  Transcript transcript;
  std::vector<ImportNote> notes;
};

// The transcripts of one source and every note.
struct Imported {
  std::vector<Transcript> transcripts;
  std::vector<ImportNote> notes;
};

class Importer {
 public:
  virtual ~Importer() = default;

  // The importer's fixed name: "codex", "claude_code", "claude_ai", "simple".
  virtual std::string_view name() const = 0;
  // Whether this importer recognises the file. Never fails.
  virtual bool can_load(const std::filesystem::path& path) const = 0;
  virtual tl::expected<Loaded, ImportError> load(const std::filesystem::path& path) const = 0;
  // The importable conversations found in the importer's default locations.
  virtual std::vector<SourceInfo> discover(std::uint64_t limit) const = 0;
};

}  // namespace memory_importers
