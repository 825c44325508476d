/*
 * Keeps crash reports, their attachments and the run markers as plain files, where the file name
 * carries the meaning: prefixes tell reports from markers, the UTC stamp gives the age, and the
 * shared stem ties attachments to a report. Saving creates the folder, writes the report and then
 * prunes old ones; reading lists the folder, loads each candidate file within a size bound and
 * passes over damaged reports. Because no index is kept, a change to a name pattern must be made
 * both where names are built and where they are matched.
 */
#include "ostrel_crash_reports/crash_repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "file_io.hpp"
#include "timestamp_codec.hpp"

namespace ostrel_crash_reports::crash_repository {

namespace json = platform::json;

const json::Record<SessionMarker>& describe(json::Tag<SessionMarker>);
const json::Record<PendingMarker>& describe(json::Tag<PendingMarker>);

}  // namespace ostrel_crash_reports::crash_repository


namespace ostrel_crash_reports::crash_repository {

namespace {

const platform::log::Logger kRepositoryLog{"ostrel_crash_reports"};

bool is_utf8(std::string_view text) { return platform::text::is_valid_utf8(text); }

// A damaged crash file is reported once per file and run.
void warn_damaged_once(const fs::path& path, const IoError& error) {
  // Shared by all threads, hence the mutex. The path is the key, so a file that later fails for
  // another reason stays silent, and the lock is released before the logger is called.
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(path.string()).second) return;
  }
  kRepositoryLog.warn("A crash report could not be read", {{"path", path.string()}, {"error", error.message()}});
}

// Takes the complete listing before the caller acts on it, so `sessions` can unlink files without
// disturbing a running iteration.
IoResult<std::vector<fs::directory_entry>> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop with the
  // error still in `ec`. Without this check a partial listing would pass for a complete one.
  if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  return entries;
}

// False for any failure of stat, not just a missing path. `files`, `sessions` and `take_pending`
// treat that as nothing there, so a first run with no folder is not an error.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string session_name(std::uint32_t pid) { return "session-" + std::to_string(pid) + ".json"; }

// The byte index where the short id ends.
std::string short_id(const std::string& id) {
  if (id.size() == 8) return id;
  // Cuts only where byte 8 starts a new character: a UTF-8 continuation byte has the top bits 10,
  // and cutting before one would split a character. Such an id, like one shorter than 8 bytes, is
  // used whole.
  if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return id.substr(0, 8);
  return id;
}

}  // namespace

const json::Record<SessionMarker>& describe(json::Tag<SessionMarker>) {
  // The quoted keys are the stored format, and the two markers differ in style: "startedAt" here,
  // "created_at" in PendingMarker.
  static const json::Record<SessionMarker> r{"SessionMarker",
                                             {json::field("pid", &SessionMarker::pid),
                                              json::field("startedAt", &SessionMarker::started_at),
                                              json::field("version", &SessionMarker::version)}};
  return r;
}

const json::Record<PendingMarker>& describe(json::Tag<PendingMarker>) {
  static const json::Record<PendingMarker> r{"PendingMarker",
                                             {json::field("message", &PendingMarker::message),
                                              json::field("created_at", &PendingMarker::created_at),
                                              json::field("pid", &PendingMarker::pid)}};
  return r;
}

fs::path logs_dir_from(std::string_view bundle_id, const std::optional<std::string>& xdg_state_home,
                       const std::optional<std::string>& home) {
  const std::string id(bundle_id);
  // An empty or relative value is ignored and HOME is tried next. The last fallback is relative,
  // so it depends on the working directory.
  if (xdg_state_home && !xdg_state_home->empty() && fs::path(*xdg_state_home).is_absolute()) {
    return fs::path(*xdg_state_home) / id;
  }
  if (home && !home->empty()) return fs::path(*home) / ".local" / "state" / id;
  return fs::path("." + id + "/logs");
}

fs::path logs_dir(std::string_view bundle_id) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return logs_dir_from(bundle_id, env("XDG_STATE_HOME"), env("HOME"));
}

std::string crash_file_name(const report::CrashReport& report) {
  // Fractions of a second are dropped. Time 2024-05-01 12:30:45.9 UTC with an id starting
  // "3f2a9c1e-" gives "crash-20240501-123045-3f2a9c1e.json". The fixed-width stamp makes name
  // order equal time order, which pruning relies on.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(report.timestamp.time);
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::sys_seconds{seconds});
  std::tm tm{};
  // gmtime_r fills the caller's own buffer; gmtime's shared one could be overwritten by another
  // thread.
  gmtime_r(&t, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return "crash-" + std::string(stamp, n) + "-" + short_id(report.id) + ".json";
}

std::string to_json(const report::CrashReport& report) { return report::to_pretty_json(report); }

IoResult<void> write_bytes_atomically(const fs::path& path, std::string_view bytes) {
  return file_io::write_atomically(path, bytes);
}

namespace {

// `prune`, with `kept` among the files that stay when it is one of them.
IoResult<std::size_t> prune_keeping(const fs::path& dir, std::size_t keep, const fs::path& kept) {
  auto paths = files(dir);
  if (!paths) return tl::unexpected(paths.error());
  std::sort(paths->begin(), paths->end());
  std::reverse(paths->begin(), paths->end());
  // `kept` takes one of the places, and the newest names the others.
  if (const auto at = std::find(paths->begin(), paths->end(), kept); keep > 0 && at != paths->end())
    std::rotate(paths->begin(), at, at + 1);
  std::size_t removed = 0;
  for (std::size_t i = keep; i < paths->size(); ++i) {
    if (remove_with_attachments((*paths)[i])) ++removed;
  }
  return removed;
}

}  // namespace

// The name comes from the report's time and id, so saving the same report again replaces its file
// instead of adding a second one. A failed prune is ignored because the report is already on disk.
IoResult<fs::path> save(const fs::path& dir, const report::CrashReport& report) {
  if (auto made = file_io::create_private_dirs(dir); !made) return tl::unexpected(made.error());
  const fs::path path = dir / crash_file_name(report);
  if (auto written = write_bytes_atomically(path, to_json(report)); !written) return tl::unexpected(written.error());
  // The report just written is kept whatever its name's place among the
  // others (one of the same second, or of a clock set back, can sort among
  // the oldest): its caller goes on to rewrite it with its attachments, which
  // would bring it back beside the newest 50 had it been removed here.
  (void)prune_keeping(dir, kKeep, path);
  return path;
}

// The result is in directory order, so callers that need an order sort it themselves. The
// extension test also leaves out attachments and unfinished "crash-….json.part" files.
IoResult<std::vector<fs::path>> files(const fs::path& dir) {
  if (!metadata_readable(dir)) return std::vector<fs::path>{};
  auto entries = entries_of(dir);
  if (!entries) return tl::unexpected(entries.error());
  std::vector<fs::path> out;
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().string();
    if (!is_utf8(name) || !name.starts_with("crash-")) continue;
    if (entry.path().extension() != ".json") continue;
    out.push_back(entry.path());
  }
  return out;
}

IoResult<report::CrashReport> read_file(const fs::path& path) {
  auto text = file_io::read_bounded(path, kMaxCrashFileBytes);
  if (!text) return tl::unexpected(text.error());
  // Checked before parsing, so that broken bytes get their own message; both failures have the
  // kind kInvalidData.
  if (!is_utf8(*text)) return tl::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  auto parsed = report::from_json(*text);
  if (!parsed) return tl::unexpected(IoError::invalid_data(parsed.error()));
  return std::move(*parsed);
}

IoResult<std::vector<report::CrashSummary>> list(const fs::path& dir) {
  auto paths = files(dir);
  if (!paths) return tl::unexpected(paths.error());
  std::vector<report::CrashSummary> out;
  out.reserve(paths->size());
  for (const fs::path& path : *paths) {
    auto read = read_file(path);
    if (!read) {
      warn_damaged_once(path, read.error());
      continue;
    }
    out.push_back(read->summary(path.string()));
  }
  // Sorts by the time inside the report, not by the file name as pruning does.
  std::stable_sort(out.begin(), out.end(), [](const report::CrashSummary& a, const report::CrashSummary& b) {
    return a.timestamp.time > b.timestamp.time;
  });
  return out;
}

// Opens reports one after another until the full id matches, since a file name holds just the
// short id and two reports can share that. A damaged file is passed over, so its report comes out
// as not found.
IoResult<std::pair<fs::path, report::CrashReport>> find(const fs::path& dir, std::string_view id) {
  auto paths = files(dir);
  if (!paths) return tl::unexpected(paths.error());
  for (const fs::path& path : *paths) {
    auto read = read_file(path);
    if (!read) {
      warn_damaged_once(path, read.error());
      continue;
    }
    if (read->id == id) return std::make_pair(path, std::move(*read));
  }
  return tl::unexpected(IoError::not_found("no crash report " + std::string(id)));
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

// The source stays where it is; removing it is up to the caller. An earlier attachment with the
// same extension is replaced.
IoResult<fs::path> copy_beside(const fs::path& crash_path, std::string_view extension, const fs::path& source) {
  auto bytes = file_io::read_bounded(source, kMaxCrashFileBytes);
  if (!bytes) return tl::unexpected(bytes.error());
  const fs::path target = with_extension(crash_path, extension);
  if (auto written = write_bytes_atomically(target, *bytes); !written) return tl::unexpected(written.error());
  return target;
}

std::vector<fs::path> siblings(const fs::path& crash_path) {
  if (!crash_path.has_parent_path() || !crash_path.has_stem()) return {};
  // The dot keeps "crash-1" from claiming the files of "crash-10".
  const std::string prefix = crash_path.stem().string() + ".";
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(crash_path.parent_path(), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_utf8(name) || !name.starts_with(prefix)) continue;
    // Leaves out the report itself and half-written files. An attachment must therefore not end in
    // ".json": it would be missed here and taken for a report by `files`.
    if (name.ends_with(".json") || name.ends_with(".part")) continue;
    out.push_back(it->path());
  }
  return out;
}

IoResult<std::vector<Attachment>> attachments(const fs::path& dir, std::string_view id) {
  auto found = find(dir, id);
  if (!found) return tl::unexpected(found.error());
  std::vector<Attachment> out;
  for (const fs::path& path : siblings(found->first)) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // An attachment whose size cannot be read is still listed, with size 0.
    out.push_back(Attachment{path.filename().string(), path.string(), ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  std::sort(out.begin(), out.end(), [](const Attachment& a, const Attachment& b) { return a.name < b.name; });
  return out;
}

bool remove_with_attachments(const fs::path& crash_path) {
  // Attachments go first because they are found through the report's name: if the work stops
  // halfway, the report is still listed and a later prune can finish. Failures here are ignored;
  // the result tells only whether the report itself was removed.
  for (const fs::path& sibling : siblings(crash_path)) (void)::unlink(sibling.c_str());
  return ::unlink(crash_path.c_str()) == 0;
}

IoResult<std::size_t> prune(const fs::path& dir, std::size_t keep) { return prune_keeping(dir, keep, {}); }

IoResult<void> write_session(const fs::path& dir, const SessionMarker& marker) {
  if (auto made = file_io::create_private_dirs(dir); !made) return tl::unexpected(made.error());
  const std::string text = json::write_text(marker, {.layout = json::Layout::kIndented});
  return write_bytes_atomically(dir / session_name(marker.pid), text);
}

IoResult<void> remove_session(const fs::path& dir, std::uint32_t pid) {
  const fs::path path = dir / session_name(pid);
  // A marker that is already gone counts as removed, so calling this twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<std::vector<SessionMarker>> sessions(const fs::path& dir) {
  if (!metadata_readable(dir)) return std::vector<SessionMarker>{};
  auto entries = entries_of(dir);
  if (!entries) return tl::unexpected(entries.error());
  std::vector<SessionMarker> out;
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().string();
    if (!is_utf8(name) || !name.starts_with("session-") || !name.ends_with(".json")) continue;
    auto text = file_io::read_bounded(entry.path(), kMaxMarkerBytes);
    std::optional<SessionMarker> marker;
    if (text) {
      if (auto read = json::read_text<SessionMarker>(*text)) marker = std::move(*read);
    }
    // Listing also tidies up: a marker that cannot be read or parsed is unlinked and does not
    // appear in the result.
    if (!marker) {
      (void)::unlink(entry.path().c_str());
      continue;
    }
    out.push_back(std::move(*marker));
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionMarker& a, const SessionMarker& b) {
    return a.started_at.time < b.started_at.time;
  });
  return out;
}

// Hands out the marker once: the file is unlinked before its text is parsed, so a damaged marker
// gives one error and is not met again at the next start. An empty optional means there was no
// marker.
IoResult<std::optional<PendingMarker>> take_pending(const fs::path& dir) {
  const fs::path path = dir / "pending-crash.json";
  if (!metadata_readable(path)) return std::optional<PendingMarker>{};
  auto text = file_io::read_bounded(path, kMaxMarkerBytes);
  if (!text) {
    // A marker too large to read is damaged: taken and dropped like any other.
    if (text.error().kind == IoError::Kind::kInvalidData) (void)::unlink(path.c_str());
    // After any other read error the file stays in place, so a later call can try again.
    return tl::unexpected(text.error());
  }
  (void)::unlink(path.c_str());
  auto read = json::read_text<PendingMarker>(*text);
  if (!read) return tl::unexpected(IoError::invalid_data(read.error().message()));
  return std::optional<PendingMarker>(std::move(*read));
}

}  // namespace ostrel_crash_reports::crash_repository
