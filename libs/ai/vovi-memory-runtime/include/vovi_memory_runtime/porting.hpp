#pragma once
// Moving conversations in and out of a memory: the export file
// ("ostrel-vovi-memory-export/1": {"schema", "name", "conversations": [{"title",
// "messages": [{"role", "content", "timestamp"}]}]}, pretty with two spaces),
// its file name, and the files the import action hands over. The runtime's
// operations on them are `MemoryRuntime::export_memory`, `restore_memory`,
// `replay_progress` and `import_files`. Plain values and functions; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <memory_domain/transcript.hpp>
#include <tl/expected.hpp>

namespace vovi_memory_runtime::porting {

inline constexpr std::string_view kExportSchema = "ostrel-vovi-memory-export/1";
// Larger exports are refused before they are read or parsed.
inline constexpr std::uint64_t kRestoreLimit = std::uint64_t{1} << 30;

// The file-name stem of an export: ASCII letters (lower-cased) and digits
// kept, every other character "-", dashes trimmed at both ends, at most 60
// characters; "memory" when nothing is left.
std::string slug(std::string_view name);

// The export document's text for a memory's transcripts.
std::string export_text(std::string_view name, const std::vector<memory_domain::transcript::Transcript>& transcripts);

// A file picked for import: its name as the user's system gave it and its
// whole content.
struct Upload {
  std::string name;
  std::string bytes;
};
// A file already written into the import folder (streamed there in chunks),
// named by its path.
struct SavedUpload {
  std::filesystem::path path;
};
using ImportFile = std::variant<Upload, SavedUpload>;

// Something an importer left out of a file, and why.
struct ImportNote {
  std::string path;
  std::string place;
  std::string reason;
  friend bool operator==(const ImportNote&, const ImportNote&) = default;
};

// Installs `bytes` as `name` in the folder `relative` below `profile`: the
// folders are made as needed (0777 before the mask) and reached without
// following a link, the file is written to a temporary sibling (0666 before
// the mask), synced, renamed over the old one and the folder synced. A link
// or a non-regular file in the way fails the write and is left alone.
// Why `write_below` wrote nothing: the reason, for the log, and the error
// number behind it (0 when there is none).
struct WriteFailure {
  std::string reason;
  int error_number = 0;
};
tl::expected<void, WriteFailure> write_below(const std::filesystem::path& profile,
                                             const std::filesystem::path& relative, std::string_view name,
                                             std::string_view bytes);

}  // namespace vovi_memory_runtime::porting
