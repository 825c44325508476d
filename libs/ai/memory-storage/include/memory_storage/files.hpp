#pragma once
// The file primitives every part of the memory store goes through: whole
// documents replaced through a synced ".tmp" sibling, JSON Lines logs grown
// one line per append, and a torn last line repaired on the next read.
//
// JSON Lines rules: a file is a run of segments, each ending with "\n" (the
// last may lack it), numbered from 1, blank ones included. Whitespace is
// exactly tab, LF, FF, CR and space. A blank segment is skipped; any other is
// trimmed and read as one record. Only the last segment can be torn: when it
// is not blank and not well-formed JSON it is cut off (the "\n" before it
// stays). Any other bad line is `Corrupt` "line N: ...". A file that does not
// end with "\n" gets one, so the next append starts on its own line.
//
// Plain blocking functions with no state and no locks, and `OpenLog`, a log
// held open by one writer. Callers serialise the writers of one file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory_storage/error.hpp"

namespace memory_storage::files {

namespace fs = std::filesystem;

// The sibling whose file name is the path's with `suffix` appended.
fs::path with_suffix(const fs::path& path, std::string_view suffix);

// Replaces the file's content: writes `path` + ".tmp" (0666 before the mask),
// syncs it, renames it over the target and syncs the folder. A failure before
// the rename names the ".tmp" path and leaves the target as it was. Once the
// rename is done the write has happened: a folder sync that fails after it
// is logged as a warning, never reported as a failed write.
Result<void> atomic_write(const fs::path& path, std::string_view bytes);
// As `atomic_write` without the folder sync: the new name is durable once the
// caller syncs the folder, which it does once for several such writes.
Result<void> atomic_write_unsynced_name(const fs::path& path, std::string_view bytes);

// A missing file or folder counts as removed.
Result<void> remove_file_if_exists(const fs::path& path);
Result<void> remove_dir_if_exists(const fs::path& path);

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_optional(const fs::path& path);

// The records of a JSON Lines file in file order, repairing a torn tail; a
// missing file gives none. Instances: ledger nodes, memory events, snapshot
// records, and plain JSON values (any well-formed line is a record).
template <class T>
Result<std::vector<T>> read_jsonl(const fs::path& path);

// Repairs a torn tail without reading the whole file: 64 KiB from the end,
// then doubling chunks until the last line's start is found.
Result<void> repair_jsonl_tail(const fs::path& path);

// The last step of both: cuts the file to `valid_length` (with a warning) when
// that is shorter, else ends a non-empty file with "\n" when `last_byte` is not
// one. `last_byte` is absent for an empty file.
Result<void> finish_tail(const fs::path& path, std::uint64_t file_length, std::uint64_t valid_length,
                         std::optional<unsigned char> last_byte);

// Appends `line` and "\n" in one write; `append_line_synced` then syncs the
// file. A new file is made 0666 before the mask, and its folder is synced.
Result<void> append_line(const fs::path& path, std::string_view line);
Result<void> append_line_synced(const fs::path& path, std::string_view line);

// The appends above report only the error. These also say whether a failed
// append left bytes behind: on any failure the file is cut back to its length
// before the append (and synced again when the append was synced); only when
// that cut fails too does part of the line stay.
enum class Durability : std::uint8_t { kPlain, kSynced };
struct AppendFailure {
  StorageError error;
  bool partial_line_left = false;
};
tl::expected<void, AppendFailure> append_line_restoring(const fs::path& path, std::string_view line,
                                                        Durability durability);

// A JSON Lines log kept open between appends, for a writer that appends
// often: each append first checks (stat) that the path still names the file
// it holds, and opens the path again when it does not (the log was replaced,
// moved or removed), so every append lands and fails as `append_line_restoring`
// of the path would, without opening and closing the file each time. Its
// owner serialises the appends.
class OpenLog {
 public:
  explicit OpenLog(fs::path path) : path_(std::move(path)) {}
  ~OpenLog() { close(); }
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;

  const fs::path& path() const { return path_; }
  tl::expected<void, AppendFailure> append(std::string_view line, Durability durability);
  // Lets go of the held file; the next append opens the path.
  void close();

 private:
  const fs::path path_;
  int fd_ = -1;  // open for appending, or -1
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Flushes a folder's entries (new names, renames) to stable storage.
Result<void> sync_folder(const fs::path& folder);
// The same after a change that has already happened (a rename): a failure is
// logged as a warning, since the change stands whatever the sync says.
void sync_folder_after_change(const fs::path& folder);
// Flushes a file's bytes to stable storage (lines appended without a sync).
Result<void> sync_file(const fs::path& path);

// The JSON Lines whitespace: tab, LF, FF, CR, space (not VT).
constexpr bool is_jsonl_space(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

}  // namespace memory_storage::files
