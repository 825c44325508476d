#pragma once
// The support bundle: one ZIP file with a manifest, the log's tail, the crash
// index and the newest reports with their attachments, every text passed
// through redaction first (".ips" notes are carried byte for byte).
// `support` builds the entries in memory; `support_adapter` holds the file
// steps. Blocking: run it off the interface thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

#include "ostrel_crash_reports/io_error.hpp"

namespace ostrel_crash_reports::support {

struct Entry {
  std::string name;  // "/"-separated path inside the ZIP
  std::string content;
};

// Two-space indented JSON text.
std::string pretty(const platform::json::Value& value);

// The last 5000 lines of the log (reaching into "<log>.1"), each redacted and
// ended by a line feed. Never fails.
Entry log_entry(std::string_view name, const std::filesystem::path& log, std::span<const std::string> secrets);

// "crashes.json" and, for each of the `limit` newest reports, the report and
// its attachments under "crashes/". Never fails: an unreadable folder gives an
// "unavailable" index.
std::vector<Entry> crash_entries(const std::optional<std::filesystem::path>& folder,
                                 std::span<const std::string> secrets, std::size_t limit);

// Adds "entries" and "createdAt" to an object manifest and writes the ZIP: the
// manifest first, then `entries`. The names in the ZIP, or the I/O error.
tl::expected<std::vector<std::string>, IoError> write(const std::filesystem::path& zip_path,
                                                      platform::json::Value manifest, std::vector<Entry> entries);

}  // namespace ostrel_crash_reports::support

namespace ostrel_crash_reports::support_adapter {

// The last `count` lines of the file (line feeds split, a trailing carriage
// return dropped), preceded by lines of "<path>.1" when the file has fewer. A
// file's lines end at its first line that is not UTF-8. Never fails.
std::vector<std::string> log_tail(const std::filesystem::path& path, std::size_t count);

// A new ZIP file (an existing one gives "already exists" and is left alone):
// Deflate at the default level, every entry dated 1980-01-01 00:00:00, no
// extra fields, no Zip64. Written under a temporary sibling and linked into
// place, so a failure leaves no partial file under the final name. The size of
// the written file.
tl::expected<std::uint64_t, IoError> write_zip(const std::filesystem::path& path,
                                               const std::vector<support::Entry>& entries);

bool exists(const std::filesystem::path& path);

}  // namespace ostrel_crash_reports::support_adapter
