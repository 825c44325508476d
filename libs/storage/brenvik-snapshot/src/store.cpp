/*
 * Keeps copies of project files as folders on disk, each completed by a JSON record. A take checks
 * all paths before it creates anything, copies the files, and installs the record last, so a
 * folder without a record is unfinished and cannot be loaded. Listing loads each folder through
 * get and sorts the records newest first; cleanup depends on that order to choose what goes, and
 * deletes through remove. The helpers at the top turn system error numbers into text, which the
 * store's methods wrap in a SnapshotError.
 */
#include "brenvik_snapshot/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <brenvik_storage/verified_write_adapter.hpp>
#include <platform/crypto/random.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

namespace brenvik_snapshot {

namespace fs = std::filesystem;
namespace json = platform::json;
using Kind = SnapshotError::Kind;

namespace {

const platform::log::Logger kLog{"brenvik_snapshot::store"};

// The record as it stands in "metadata.json".
struct Wire {
  std::string id;
  std::string session_id;
  std::string message_id;
  // RFC 3339 text; a record whose timestamp does not parse is refused by from_metadata.
  std::string timestamp;
  std::string description;
  std::vector<std::string> files;
  std::optional<std::string> trigger;
};

// These names and their order are the stored format: keys are written in this order, and changing
// a name such as description would make existing records fail to load. An empty trigger is written
// as null, and a text without that key still loads.
const json::Record<Wire>& describe(json::Tag<Wire>) {
  static const json::Record<Wire> r{"Snapshot", {
      json::field("id", &Wire::id),
      json::field("session_id", &Wire::session_id),
      json::field("message_id", &Wire::message_id),
      json::field("timestamp", &Wire::timestamp),
      json::field("description", &Wire::description),
      json::field("files", &Wire::files),
      json::field("trigger", &Wire::trigger, json::null_when_absent),
  }};
  return r;
}

std::string os_text(int error) {
  // The GNU form of strerror_r may return a static text and leave buffer untouched, so only the
  // returned pointer is read. Error 2 becomes "No such file or directory (os error 2)".
  char buffer[256] = {};
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

tl::unexpected<SnapshotError> fail(Kind kind, std::string text) {
  return tl::unexpected(SnapshotError(kind, std::move(text)));
}
tl::unexpected<SnapshotError> io(int error) { return fail(Kind::Io, os_text(error)); }

// Guards the ids that callers pass to get and remove, since snapshot_dir joins them unchecked. An
// empty id would name the folder of all snapshots, ".." the data folder, and an id with a slash a
// place further down or, when absolute, anywhere.
bool ordinary_component(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

// Copies `from` to `to` (replaced), with the source's permission bits less
// set-user, set-group and sticky.
tl::expected<void, std::string> copy_preserving_mode(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The file type is known only after fstat.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return tl::unexpected(os_text(errno));
  // The inner functions let each early return pass through a single close. The error text is made
  // before that close, which could change errno.
  auto result = [&]() -> tl::expected<void, std::string> {
    struct stat st {};
    if (::fstat(in, &st) != 0) return tl::unexpected(os_text(errno));
    // The check is made on the open descriptor, so it concerns the very file that is read. A
    // folder gives EISDIR; a FIFO, socket or device gives EINVAL.
    if (!S_ISREG(st.st_mode)) return tl::unexpected(os_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    const int flags = ::fcntl(in, F_GETFL);
    if (flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::unexpected(os_text(errno));
    // The copy is accessible to its owner alone while it is being filled; the final mode is set at
    // the end. O_NOFOLLOW refuses a symbolic link standing at the target name.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return tl::unexpected(os_text(errno));
    auto copied = [&]() -> tl::expected<void, std::string> {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR) continue;
          return tl::unexpected(os_text(errno));
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the
        // next turn writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(os_text(errno));
          }
          done += w;
        }
      }
      // fchmod is not subject to the umask, unlike the mode given to open. A source of mode 04755
      // ends as 0755.
      if (::fchmod(out, st.st_mode & 0777) != 0) return tl::unexpected(os_text(errno));
      return {};
    }();
    ::close(out);
    return copied;
  }();
  ::close(in);
  return result;
}

}  // namespace

std::string SnapshotError::message() const {
  switch (kind_) {
    case Kind::NotFound: return "Snapshot not found: " + text_;
    case Kind::FileNotFound: return "File not found: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::InvalidId: return "Invalid snapshot ID: " + text_;
    case Kind::Corrupted: return "Snapshot storage corrupted: " + text_;
    case Kind::OperationFailed: return "Snapshot operation failed: " + text_;
  }
  return text_;
}

Snapshot Snapshot::make(std::string session_id, std::string message_id, std::string description,
                        std::vector<fs::path> files) {
  return Snapshot{platform::crypto::uuid_v4(),
                  std::move(session_id),
                  std::move(message_id),
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                  std::move(description),
                  std::move(files),
                  std::nullopt};
}

// Works on bytes: well-formed multi-byte UTF-8 sequences are copied as they are, bytes that fit no
// sequence become \x escapes, and quotes, backslashes and control characters are escaped. The
// result therefore stays on one line in logs and messages.
std::string debug_form(const fs::path& path) {
  const std::string& text = path.native();
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0x41 gives 1, 0xC3 gives 2, and a stray
    // continuation byte such as 0x80 gives 0, which makes it invalid.
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 lie beyond
    // Unicode. The length test also stops the next loop from reading past the end of a cut-off
    // sequence.
    bool valid = length != 0 && i + length <= text.size() && !(c >= 0x80 && c < 0xC2) && c <= 0xF4;
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      // Only the offending byte is consumed, so decoding resumes at the very next one and valid
      // text after it is kept.
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[12];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

Result<std::string> to_metadata(const Snapshot& snapshot) {
  Wire wire{snapshot.id, snapshot.session_id, snapshot.message_id, brenvik_util::rfc3339::format(snapshot.timestamp),
            snapshot.description, {}, snapshot.trigger};
  for (const auto& file : snapshot.files) wire.files.push_back(file.string());
  return json::to_text(json::write_value(wire), {.layout = json::Layout::kIndented});
}

// Both a JSON failure and a bad timestamp come back as Serialization. Paths are taken as stored,
// without passing through normalize_path again.
Result<Snapshot> from_metadata(std::string_view text) {
  auto wire = json::read_text<Wire>(text);
  if (!wire) return fail(Kind::Serialization, wire.error().message());
  auto time = brenvik_util::rfc3339::parse(wire->timestamp);
  if (!time) return fail(Kind::Serialization, "invalid RFC 3339 timestamp \"" + wire->timestamp + "\"");
  Snapshot out{wire->id, wire->session_id, wire->message_id, *time, wire->description, {}, wire->trigger};
  for (auto& file : wire->files) out.files.emplace_back(std::move(file));
  return out;
}

fs::path SnapshotStore::snapshot_dir(const std::string& id) const { return options_.data_dir / "snapshots" / id; }

// Compares whole components without touching the disk: under root "/p/app", "/p/app/a.txt" gives
// "a.txt", while "/p/app2/a.txt" is refused. A relative path is taken as already relative to the
// root.
Result<fs::path> SnapshotStore::normalize_path(const fs::path& path) const {
  const auto refused = [&] {
    return fail(Kind::OperationFailed,
                "Path " + debug_form(path) + " is not under project root " + debug_form(options_.project_root));
  };
  fs::path relative;
  if (path.is_absolute()) {
    auto p = path.begin();
    for (auto r = options_.project_root.begin(); r != options_.project_root.end(); ++r) {
      if (r->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *r) return refused();
      ++p;
    }
    for (; p != path.end(); ++p) {
      // Skipping the empty last component drops a trailing separator, so "/p/app/sub/" gives
      // "sub".
      if (!p->empty()) relative /= *p;
    }
  } else {
    relative = path;
  }
  // Applies to both branches and refuses any "..", even one that would stay inside, as in
  // "a/../a.txt". The result is later joined to the snapshot folder too, where ".." could lead out
  // of it.
  for (const auto& part : relative) {
    if (part == "..") return refused();
  }
  return relative;
}

// One path outside the root fails the whole call, whereas a missing file is skipped with a
// warning. A path given twice stays twice in the record.
Result<Snapshot> SnapshotStore::take(const std::string& session_id, const std::string& message_id,
                                     const std::string& description, const std::vector<fs::path>& files) const {
  if (!options_.enabled) return fail(Kind::OperationFailed, "Snapshots are disabled");
  std::vector<fs::path> kept;
  for (const auto& given : files) {
    auto relative = normalize_path(given);
    if (!relative) return tl::unexpected(relative.error());
    struct stat st {};
    if (::stat((options_.project_root / *relative).c_str(), &st) != 0) {
      kLog.warn("Skipping non-existent file: " + debug_form(given));
      continue;
    }
    kept.push_back(std::move(*relative));
  }
  if (kept.empty()) return fail(Kind::OperationFailed, "No files to snapshot");
  Snapshot snapshot = Snapshot::make(session_id, message_id, description, std::move(kept));
  const fs::path folder = snapshot_dir(snapshot.id);

  // Gathers every failure after the folder's creation into one result, so the removal below is
  // written once.
  auto filled = [&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(folder / "files", ec);
    if (ec) return io(ec.value());
    for (const auto& relative : snapshot.files) {
      const fs::path target = folder / "files" / relative;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return io(ec.value());
      const fs::path source = options_.project_root / relative;
      if (auto copied = copy_preserving_mode(source, target); !copied) {
        return fail(Kind::OperationFailed, "Failed to copy " + source.string() + ": " + copied.error());
      }
      kLog.debug("Snapshotted: " + debug_form(relative));
    }
    // The record comes after all copies. If the process dies earlier, the folder has no
    // "metadata.json", get answers NotFound and list skips it.
    auto text = to_metadata(snapshot);
    if (!text) return tl::unexpected(text.error());
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io(errno);
    auto installed = brenvik_storage::verified_write_adapter::install_checked(
        fd, "metadata.json", *text, 0666, brenvik_storage::verified_write_adapter::SetMode::No, 0, {});
    ::close(fd);
    if (!installed) {
      const auto& e = installed.error();
      // A numbered system error gets the same wording as this store's own I/O errors; anything
      // else keeps the storage layer's message.
      return fail(Kind::Io, e.kind() == brenvik_storage::StorageError::Kind::Io && e.os_error() != 0
                                ? os_text(e.os_error())
                                : e.message());
    }
    return {};
  }();
  if (!filled) {
    // Nothing refers to a half-made snapshot; leave no folder behind.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) kLog.warn("Failed to remove incomplete snapshot " + debug_form(folder) + ": " + ec.message());
    // The caller gets the original failure; trouble with the removal is only logged.
    return tl::unexpected(filled.error());
  }
  kLog.info("Created snapshot " + snapshot.id + " with " + std::to_string(snapshot.files.size()) + " files");
  if (options_.auto_cleanup) {
    // The snapshot is already complete, so a failed cleanup does not fail the take. A successful
    // one may delete the new snapshot, whose record is still returned.
    if (auto cleaned = cleanup(); !cleaned) kLog.warn("Snapshot cleanup failed: " + cleaned.error().message());
  }
  return snapshot;
}

Result<Snapshot> SnapshotStore::get(const std::string& id) const {
  if (!ordinary_component(id)) return fail(Kind::InvalidId, id);
  const fs::path metadata = snapshot_dir(id) / "metadata.json";
  struct stat st {};
  if (::stat(metadata.c_str(), &st) != 0) return tl::unexpected(SnapshotError::not_found(id));
  const int fd = ::open(metadata.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      if (error == EINTR) continue;
      ::close(fd);
      return io(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return from_metadata(text);
}

// A folder that get cannot load is logged and left out, so one bad record does not hide the rest.
// If the "snapshots" folder does not exist, the result is an Io error, not an empty list.
Result<std::vector<Snapshot>> SnapshotStore::list() const {
  const fs::path root = options_.data_dir / "snapshots";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return io(ec.value());
  std::vector<Snapshot> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io(ec.value());
    const auto status = it->symlink_status(ec);
    if (ec) return io(ec.value());
    // Plain files are passed over silently, and so are links to folders, because symlink_status
    // does not follow them.
    if (!fs::is_directory(status)) continue;
    auto snapshot = get(it->path().filename().string());
    if (!snapshot) {
      kLog.warn("Failed to load snapshot " + debug_form(it->path()) + ": " + snapshot.error().message());
      continue;
    }
    out.push_back(std::move(*snapshot));
  }
  // A failed increment makes the iterator equal to the end, which stops the loop before its own
  // check; the error is picked up here.
  if (ec) return io(ec.value());
  // cleanup needs newest first to keep the latest snapshots of each session. Equal times keep
  // their directory order.
  std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.timestamp > b.timestamp; });
  return out;
}

Result<void> SnapshotStore::remove(const std::string& id) const {
  if (!ordinary_component(id)) return fail(Kind::InvalidId, id);
  const fs::path folder = snapshot_dir(id);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return tl::unexpected(SnapshotError::not_found(id));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return io(ec.value());
  kLog.info("Deleted snapshot " + id);
  return {};
}

// Runs an age pass, then a per-session pass over the same list. A failed deletion is logged and
// the work goes on; the returned count covers successful deletions only.
Result<std::uint32_t> SnapshotStore::cleanup() const {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  // A cut-off before the representable range keeps everything.
  const auto age = hours(24) * static_cast<std::int64_t>(options_.max_age_days);
  // Nanoseconds in 64 bits reach back about 292 years from 1970, so an age reaching more than
  // about 200 years before 1970 is not converted. In 2026, 30 days gives a cut-off, while 100000
  // days, some 273 years, gives none.
  const bool has_cutoff = age < duration_cast<hours>(now.time_since_epoch()) + hours(24) * 365 * 200;
  const auto cutoff = now - duration_cast<nanoseconds>(has_cutoff ? age : hours(0));
  auto snapshots = list();
  if (!snapshots) return tl::unexpected(snapshots.error());
  std::uint32_t deleted = 0;
  // Marks what the age pass deleted, so the second pass does not try again and log a false
  // failure. A failed deletion stays unmarked and may be retried there.
  std::vector<bool> gone(snapshots->size(), false);
  for (std::size_t i = 0; i < snapshots->size(); ++i) {
    const Snapshot& s = (*snapshots)[i];
    // A snapshot exactly at the cut-off is kept. With max_age_days 0 the cut-off is the current
    // time, so anything older than this call goes.
    if (!has_cutoff || !(s.timestamp < cutoff)) continue;
    if (auto removed = remove(s.id); removed) {
      ++deleted;
      gone[i] = true;
    } else {
      kLog.warn("Failed to delete old snapshot " + s.id + ": " + removed.error().message());
    }
  }
  // Counts from the newest down. With a limit of 2 and four snapshots in a session, counts 1 and 2
  // stay, 3 and 4 are deleted; a limit of 0 keeps none.
  std::map<std::string, std::uint64_t> per_session;
  for (std::size_t i = 0; i < snapshots->size(); ++i) {
    const Snapshot& s = (*snapshots)[i];
    // Snapshots the age pass removed still count toward their session.
    if (++per_session[s.session_id] <= options_.max_per_session || gone[i]) continue;
    if (auto removed = remove(s.id); removed) {
      ++deleted;
    } else {
      kLog.warn("Failed to delete excess snapshot " + s.id + ": " + removed.error().message());
    }
  }
  if (deleted != 0) kLog.info("Cleaned up " + std::to_string(deleted) + " snapshots");
  return deleted;
}

}  // namespace brenvik_snapshot
