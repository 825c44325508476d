/*
 * Gathers the pieces of a support bundle in memory and hands them to the ZIP writer. log_entry and
 * crash_entries each produce named text entries, built from the tail of a log and from the crash
 * folder; write puts a manifest in front of them that lists every entry name. Trouble with a crash
 * folder doesn't stop the bundle: it becomes a crashes.json that states the reason.
 */
#include "ostrel_crash_reports/support.hpp"

#include <algorithm>
#include <chrono>

#include <brenvik_util/rfc3339.hpp>
#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_crash_reports/crash_repository.hpp"
#include "ostrel_crash_reports/redact.hpp"
#include "file_io.hpp"

namespace ostrel_crash_reports::support {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr std::size_t kLogLines = 5000;

// File names and attachments on disk can hold bytes that aren't valid UTF-8, which JSON and the
// redaction of text can't be expected to take.
std::string lossy(std::string_view bytes) {
  std::string out;
  platform::text::append_lossy_utf8(out, bytes);
  return out;
}

// Keeps the usual file name and an empty crashes array, so a reader of the index finds the same
// shape and learns the reason from the extra key.
Entry unavailable_index(std::string reason) {
  json::Object doc;
  doc.insert_or_assign("crashes", json::Value(json::Array{}));
  doc.insert_or_assign("unavailable", json::Value(std::move(reason)));
  return Entry{"crashes.json", pretty(json::Value(std::move(doc)))};
}

}  // namespace

std::string pretty(const json::Value& value) { return json::to_text(value, {.layout = json::Layout::kIndented}); }

// Each line gets its own line feed, so the text ends with one; a log that yields no lines gives an
// entry with empty content.
Entry log_entry(std::string_view name, const fs::path& log, std::span<const std::string> secrets) {
  Entry entry{std::string(name), {}};
  for (const std::string& line : support_adapter::log_tail(log, kLogLines)) {
    entry.content += redact::redact_with(line, secrets);
    entry.content += '\n';
  }
  return entry;
}

// The limit applies to the full reports, not to the index. With 12 crashes and a limit of 5,
// crashes.json lists all 12, says carriedInFull 5, and the first 5 in list order are added with
// their attachments.
std::vector<Entry> crash_entries(const std::optional<fs::path>& folder, std::span<const std::string> secrets,
                                 std::size_t limit) {
  if (!folder) return {unavailable_index("the crash reporter was not installed")};
  auto summaries = crash_repository::list(*folder);
  if (!summaries) return {unavailable_index("could not read " + folder->string() + ": " + summaries.error().message())};

  std::vector<Entry> entries;
  const std::size_t carried = std::min(limit, summaries->size());
  json::Array crashes;
  crashes.reserve(summaries->size());
  for (const auto& summary : *summaries) crashes.push_back(report::to_value(summary));
  json::Object index;
  index.insert_or_assign("folder", json::Value(lossy(folder->string())));
  index.insert_or_assign("crashes", json::Value(std::move(crashes)));
  index.insert_or_assign("carriedInFull", json::Value(static_cast<std::uint64_t>(carried)));
  // Redaction runs on the finished JSON text, so it covers the folder path and the messages alike.
  entries.push_back(Entry{"crashes.json", redact::redact_with(pretty(json::Value(std::move(index))), secrets)});

  for (std::size_t i = 0; i < carried; ++i) {
    const std::string& id = (*summaries)[i].id;
    // A report that can't be found again is left out, but its attachments are still looked for.
    if (auto found = crash_repository::find(*folder, id)) {
      entries.push_back(Entry{"crashes/" + lossy(found->first.filename().string()),
                              redact::redact_with(pretty(report::to_value(found->second)), secrets)});
    }
    auto attached = crash_repository::attachments(*folder, id);
    if (!attached) continue;
    for (const auto& attachment : *attached) {
      // The read is bounded so that one huge file can't fill memory; an attachment that can't be
      // read is skipped and the rest go on.
      auto bytes = file_io::read_bounded(attachment.path, crash_repository::kMaxCrashFileBytes);
      if (!bytes) continue;
      if (attachment.name.ends_with(".ips")) {
        entries.push_back(Entry{"crashes/" + attachment.name, std::move(*bytes)});
      } else {
        entries.push_back(Entry{"crashes/" + attachment.name, redact::redact_with(lossy(*bytes), secrets)});
      }
    }
  }
  return entries;
}

// Returns the names in archive order, with manifest.json first, exactly as the manifest's own list
// has them.
tl::expected<std::vector<std::string>, IoError> write(const fs::path& zip_path, json::Value manifest,
                                                      std::vector<Entry> entries) {
  std::vector<std::string> names{"manifest.json"};
  for (const Entry& entry : entries) names.push_back(entry.name);
  // Only an object can take the two extra keys; a manifest of another kind is written unchanged.
  if (manifest.is_object()) {
    json::Array listed(names.begin(), names.end());
    manifest.object().insert_or_assign("entries", json::Value(std::move(listed)));
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    manifest.object().insert_or_assign("createdAt", json::Value(brenvik_util::rfc3339::format(now)));
  }
  // Inserted after the names were collected, since manifest.json already heads that list and would
  // otherwise appear twice.
  entries.insert(entries.begin(), Entry{"manifest.json", pretty(manifest)});
  auto written = support_adapter::write_zip(zip_path, entries);
  if (!written) return tl::unexpected(written.error());
  return names;
}

}  // namespace ostrel_crash_reports::support
