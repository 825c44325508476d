/*
 * Keeps a memory's snapshots in two files: a JSON-lines index with one record per snapshot, and a
 * states file holding zlib blobs back to back. A record points into the states file by offset and
 * length, or has neither when its state was not kept. Opening first converts an older single-file
 * log if one is there, then loads the index into records_ and drops pointers that run past the
 * states file. Appending writes the blob before the index line that names it. Reading a state goes
 * from records_ through a small cache to the decoder.
 */
#include "memory_storage/snapshots.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <brenvik_storage/descriptor.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "memory_storage/files.hpp"

namespace memory_storage::snapshots {

namespace {

namespace json = platform::json;
using brenvik_storage::Descriptor;

const platform::log::Logger kSnapshotsLog{"memory_storage::snapshots"};

constexpr std::size_t kMigrationBuffer = 8 * 1024;
constexpr std::size_t kInflateInput = 32 * 1024;

// One line of the older single-file log: an object, or [seq, label, stats, state?].
struct LegacySnapshot {
  std::uint64_t seq = 0;
  std::string label;
  memory_domain::state::CompactionStats stats;
  // The value stays unparsed as a state: migration only turns it back to text and compresses it.
  std::optional<json::Value> state;  // null or missing: no state
};

}  // namespace
}  // namespace memory_storage::snapshots

namespace memory_storage::snapshots {
namespace {

// The order of the fields matters, as the array form of a line is read by position. Only the last
// one, state, may be left off the end.
const json::Record<LegacySnapshot>& describe(json::Tag<LegacySnapshot>) {
  static const json::Record<LegacySnapshot> r{"LegacySnapshot",
                                              {
                                                  json::field("seq", &LegacySnapshot::seq),
                                                  json::field("label", &LegacySnapshot::label),
                                                  json::field("stats", &LegacySnapshot::stats),
                                                  json::field("state", &LegacySnapshot::state, json::may_end_array),
                                              }};
  return r;
}

// Retries when a signal interrupts the open, and adds O_CLOEXEC so that child programs do not
// inherit the descriptor. The mode counts only together with O_CREAT.
Result<Descriptor> open_snapshot_file(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Descriptor(fd);
    if (errno != EINTR) return fail(StorageError::io_errno(path, errno));
  }
}

// Returns 0 or the errno of the failed write; on failure a leading part of the bytes may already
// be in the file. A short write is normal: if 60 of 100 bytes are taken, the loop goes round again
// with the other 40.
int write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> sync_descriptor(const Descriptor& fd, const fs::path& path) {
  // An error that carries no system code is reported as EIO, so the caller never gets a failure
  // with errno 0.
  if (auto r = fd.sync(); !r) return fail(StorageError::io_errno(path, r.error().os_error() ? r.error().os_error() : EIO));
  return {};
}

// A file written through an 8 KiB buffer, created on first use.
class BufferedOut {
 public:
  explicit BufferedOut(fs::path path) : path_(std::move(path)) {}

  bool opened() const { return fd_.valid(); }
  Result<void> create() {
    auto fd = open_snapshot_file(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(std::move(fd.error()));
    fd_ = std::move(*fd);
    return {};
  }
  // The size is tested after appending, so the buffer may grow past 8 KiB: a 20 KiB blob goes in
  // whole and is then written at once with whatever came before it. The file must have been
  // created by then.
  Result<void> write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kMigrationBuffer) return flush();
    return {};
  }
  Result<void> flush() {
    if (const int e = write_all_to(fd_.get(), buffer_); e != 0) return fail(StorageError::io_errno(path_, e));
    buffer_.clear();
    return {};
  }
  // Must be called before the file is renamed into place. Nothing flushes on destruction, so
  // without it the last bytes still in the buffer would be missing, and the written ones would not
  // be synced.
  Result<void> finish() {
    if (auto r = flush(); !r) return r;
    return sync_descriptor(fd_, path_);
  }

 private:
  fs::path path_;
  Descriptor fd_;
  std::string buffer_;
};

bool blank_line(std::string_view line) {
  for (const char c : line)
    if (!files::is_jsonl_space(static_cast<unsigned char>(c))) return false;
  return true;
}

json::ParseOptions deep_options() {
  json::ParseOptions options;
  options.max_depth = memory_domain::state::kReadDepth;
  return options;
}

std::string zlib_text(int code, const z_stream& stream) {
  // zlib sets msg only for some errors, so the bare code is the fallback.
  if (stream.msg != nullptr) return stream.msg;
  return "zlib error " + std::to_string(code);
}

}  // namespace

// Produces a stream with the zlib header and checksum, the format that inflateInit in decode
// expects. The two have to change together.
tl::expected<std::string, std::error_code> compress(std::string_view bytes) {
  // The bound goes in as the room available and comes back as the size really used, hence the
  // resize after the call.
  uLongf bound = ::compressBound(static_cast<uLong>(bytes.size()));
  std::string out(bound, '\0');
  const int rc = ::compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                             reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 6);
  if (rc != Z_OK) return tl::unexpected(std::make_error_code(rc == Z_MEM_ERROR ? std::errc::not_enough_memory
                                                                               : std::errc::invalid_argument));
  out.resize(bound);
  return out;
}

SnapshotLog::SnapshotLog(fs::path folder, fs::path index_path, fs::path states_path)
    : folder_(std::move(folder)), index_path_(std::move(index_path)), states_path_(std::move(states_path)) {}

Result<std::unique_ptr<SnapshotLog>> SnapshotLog::open(const fs::path& folder) {
  std::unique_ptr<SnapshotLog> log(
      new SnapshotLog(folder, folder / "snapshots.index.jsonl", folder / "snapshots.states"));

  const fs::path legacy = folder / "snapshots.jsonl";
  struct stat st {};
  // The old log's presence alone triggers the migration. migrate_legacy deletes that file as its
  // last change, so a run that was cut short is simply done again at the next open.
  if (::stat(legacy.c_str(), &st) == 0) {
    if (auto r = log->migrate_legacy(legacy); !r) return fail(std::move(r.error()));
  }

  auto records = files::read_jsonl<SnapshotRecord>(log->index_path_);
  if (!records) return fail(std::move(records.error()));

  // Without records there is no blob to check against the states file.
  if (records->empty()) return log;
  std::uint64_t states_length = 0;
  if (::stat(log->states_path_.c_str(), &st) == 0) {
    states_length = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return fail(StorageError::io_errno(log->states_path_, errno));
  }
  for (SnapshotRecord& record : *records) {
    if (!record.offset || !record.length) continue;
    // The sum is held at UINT64_MAX where it would wrap, or a huge offset could look as if it
    // ended inside the file. With 100 bytes of states, offset 80 and length 20 end at 100 and
    // stay; length 30 ends at 110 and is dropped.
    const std::uint64_t end =
        *record.offset > UINT64_MAX - *record.length ? UINT64_MAX : *record.offset + *record.length;
    if (end > states_length) {
      kSnapshotsLog.warn("snapshot state beyond end of snapshots.states; dropped", {{"index", record.index}});
      // Only the pointer goes. The record keeps its place, because read_state finds records by
      // position; it will fall back to an earlier state for this one.
      record.offset.reset();
      record.length.reset();
    }
  }
  log->records_ = std::move(*records);
  return log;
}

// Writes both new files under temporary names and renames them only when complete. Any failure
// before that leaves the old log untouched for another try.
Result<void> SnapshotLog::migrate_legacy(const fs::path& legacy) {
  kSnapshotsLog.info("migrating legacy snapshots.jsonl", {{"path", error::display(legacy)}});
  const fs::path index_tmp = files::with_suffix(index_path_, ".migrating");
  const fs::path states_tmp = files::with_suffix(states_path_, ".migrating");
  // Leftovers of an interrupted run are cleared first. A stale states file would otherwise stay
  // behind when this run keeps no state and so never creates one.
  if (auto r = files::remove_file_if_exists(index_tmp); !r) return r;
  if (auto r = files::remove_file_if_exists(states_tmp); !r) return r;

  std::FILE* in = std::fopen(legacy.c_str(), "rbe");
  if (in == nullptr) return fail(StorageError::io_errno(legacy, errno));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, &std::fclose);
  // Has to come before the first read from the stream.
  std::setvbuf(in, nullptr, _IOFBF, kMigrationBuffer);

  BufferedOut index_out(index_tmp);
  if (auto r = index_out.create(); !r) return r;
  BufferedOut states_out(states_tmp);

  // Counts snapshots, while line_number also counts blank lines: i becomes the record's index and
  // line_number serves the error messages.
  std::uint64_t i = 0;
  std::uint64_t line_number = 0;
  // Where the next blob will start in the states file, counting bytes still in the buffer. Blobs
  // of 300 and 200 bytes get offsets 0 and 300, and the next one would start at 500.
  std::uint64_t offset = 0;
  // A line that is not JSON is a torn end only when nothing but blank lines follow it.
  std::optional<std::pair<std::uint64_t, std::string>> unreadable;
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (std::ferror(in)) return fail(StorageError::io_errno(legacy, errno ? errno : EIO));
    if (line.empty()) break;
    ++line_number;
    if (blank_line(line)) continue;
    if (unreadable) {
      return fail(StorageError::corrupt(legacy, "line " + std::to_string(unreadable->first) + ": " +
                                                    unreadable->second));
    }
    auto value = json::parse(line, deep_options());
    if (!value) {
      unreadable.emplace(line_number, value.error().message());
      continue;
    }
    auto snapshot = json::read_value<LegacySnapshot>(*value);
    // Valid JSON of the wrong shape is no torn end, so it fails at once, even on the last line.
    if (!snapshot) {
      return fail(StorageError::corrupt(legacy, "line " + std::to_string(line_number) + ": " +
                                                    snapshot.error().message()));
    }
    SnapshotRecord record;
    record.index = i;
    record.seq = snapshot->seq;
    record.label = std::move(snapshot->label);
    record.stats = std::move(snapshot->stats);
    if (snapshot->state && keeps_state(i)) {
      const std::string text = json::to_text(*snapshot->state);
      auto blob = compress(text);
      if (!blob) return fail(StorageError::io(states_tmp, blob.error()));
      // The states file is made only for the first kept state, so a log without any leaves no
      // temporary file to rename.
      if (!states_out.opened()) {
        if (auto r = states_out.create(); !r) return r;
      }
      if (auto r = states_out.write(*blob); !r) return r;
      record.offset = offset;
      record.length = blob->size();
      offset += blob->size();
    }
    std::string out;
    json::write_json_line(out, record);
    if (auto r = index_out.write(out); !r) return r;
    ++i;
  }

  // The states go into place before the index, so no index names missing blobs.
  if (states_out.opened()) {
    if (auto r = states_out.finish(); !r) return r;
    if (::rename(states_tmp.c_str(), states_path_.c_str()) != 0)
      return fail(StorageError::io_errno(states_path_, errno));
  }
  if (auto r = index_out.finish(); !r) return r;
  if (::rename(index_tmp.c_str(), index_path_.c_str()) != 0) return fail(StorageError::io_errno(index_path_, errno));
  if (auto r = files::sync_folder(folder_); !r) return r;
  // The old log may go only after the sync above has made both renames durable. Removed earlier, a
  // crash could lose the old and the new names together.
  if (auto r = files::remove_file_if_exists(legacy); !r) return r;
  if (auto r = files::sync_folder(folder_); !r) return r;
  kSnapshotsLog.info("legacy snapshots migrated", {{"snapshots", i}});
  return {};
}

// The lock is held across all the file work, so the end of the states file found below is still
// its end when the blob is written. Any offset and length passed in are cleared first; the
// returned record carries the real ones.
Result<SnapshotRecord> SnapshotLog::append(SnapshotRecord record, std::optional<std::string_view> state) {
  const std::lock_guard lock(records_mutex_);
  record.offset.reset();
  record.length.reset();
  if (state && keeps_state(record.index)) {
    auto blob = compress(*state);
    if (!blob) return fail(StorageError::io(states_path_, blob.error()));
    bool created = false;
    // Tried without O_CREAT first, which tells whether this call made the file. Only then does the
    // folder need a sync, to make the new name durable.
    auto fd = open_snapshot_file(states_path_, O_WRONLY | O_APPEND);
    if (!fd && fd.error().kind() == StorageError::Kind::NotFound) {
      fd = open_snapshot_file(states_path_, O_WRONLY | O_APPEND | O_CREAT, 0666);
      created = fd.has_value();
    }
    if (!fd) return fail(std::move(fd.error()));
    const off_t at = ::lseek(fd->get(), 0, SEEK_END);
    if (at < 0) return fail(StorageError::io_errno(states_path_, errno));
    if (const int e = write_all_to(fd->get(), *blob); e != 0) {
      // Nothing refers to a partial blob, but keep the file free of it anyway.
      (void)::ftruncate(fd->get(), at);
      return fail(StorageError::io_errno(states_path_, e));
    }
    // The blob is synced before its index line is written, so an index line that survives a crash
    // does not point at bytes that were lost. If a later step fails, the blob stays unreferenced
    // and the next one goes after it.
    if (auto r = sync_descriptor(*fd, states_path_); !r) return fail(std::move(r.error()));
    if (created) {
      if (auto r = files::sync_folder(folder_); !r) return fail(std::move(r.error()));
    }
    record.offset = static_cast<std::uint64_t>(at);
    record.length = blob->size();
  }
  // Set when an earlier append left part of a line behind. Without the repair the new line would
  // be glued to that fragment and neither could be read.
  if (index_tail_dirty_) {
    if (auto r = files::repair_jsonl_tail(index_path_); !r) return fail(std::move(r.error()));
    index_tail_dirty_ = false;
  }
  std::string line;
  json::write_text(line, record);
  if (auto r = files::append_line_restoring(index_path_, line, files::Durability::kPlain); !r) {
    index_tail_dirty_ = r.error().partial_line_left;
    return fail(std::move(r.error().error));
  }
  // Memory follows the disk: the record is added only once its line is in the index, so a failed
  // append leaves records_ as it was.
  records_.push_back(record);
  return record;
}

std::vector<SnapshotRecord> SnapshotLog::records() const {
  const std::lock_guard lock(records_mutex_);
  return records_;
}

// Returns the state together with the position it was found at, which can be lower than the index
// asked for. With states at 0 and 5, asking for 7 gives the state of 5 and the number 5.
Result<std::pair<MemoryState, std::uint64_t>> SnapshotLog::read_state(std::uint64_t index) {
  std::uint64_t offset = 0, length = 0, position = 0;
  {
    const std::lock_guard lock(records_mutex_);
    const std::uint64_t count = records_.size();
    if (index >= count) return fail(StorageError::snapshot_missing(index, count));
    bool found = false;
    // Counts down from index to 0 inclusive; the test before the decrement keeps the unsigned
    // counter from wrapping into the body. index + 1 cannot overflow, since index is below the
    // record count.
    for (std::uint64_t p = index + 1; p-- > 0;) {
      const SnapshotRecord& r = records_[p];
      if (r.offset && r.length) {
        offset = *r.offset;
        length = *r.length;
        position = p;
        found = true;
        break;
      }
    }
    if (!found) return fail(StorageError::snapshot_missing(index, count));
  }
  {
    const std::lock_guard lock(cache_mutex_);
    // An offset identifies a blob, as appended blobs do not move. A hit is moved to the back, so
    // the front is the entry unused for longest and the one dropped when the cache is full.
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first != offset) continue;
      auto entry = std::move(*it);
      cache_.erase(it);
      cache_.push_back(std::move(entry));
      return std::pair<MemoryState, std::uint64_t>(cache_.back().second, position);
    }
  }
  // Runs with neither lock held, so a slow read or decode does not hold up appends or cache hits.
  auto state = decode(offset, length);
  if (!state) return fail(std::move(state.error()));
  {
    const std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= kCacheEntries) cache_.pop_front();
    cache_.emplace_back(offset, *state);
  }
  return std::pair<MemoryState, std::uint64_t>(std::move(*state), position);
}

Result<MemoryState> SnapshotLog::decode(std::uint64_t offset, std::uint64_t length) const {
  auto fd = open_snapshot_file(states_path_, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(StorageError::io_errno(states_path_, errno));
  const auto blob_error = [&](std::string_view why) {
    return StorageError::corrupt(states_path_, "state blob at offset " + std::to_string(offset) + ": " + std::string(why));
  };

  // Zeroed fields make zlib use its own allocator and start with no input.
  z_stream stream{};
  if (::inflateInit(&stream) != Z_OK) return fail(blob_error("could not start the decoder"));
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ender(&stream, &::inflateEnd);
  std::string input(kInflateInput, '\0');
  std::string out;
  std::string window(64 * 1024, '\0');
  std::uint64_t left = length;
  bool ended = false;
  while (!ended) {
    if (stream.avail_in == 0) {
      if (left == 0) break;
      // Never asks for more than is left of this blob, so the decoder is not fed the start of the
      // next one. A blob of 40 KiB is read as 32 KiB and then 8 KiB.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
      ssize_t n;
      do n = ::read(fd->get(), input.data(), want);
      while (n < 0 && errno == EINTR);
      if (n < 0) return fail(StorageError::io_errno(states_path_, errno));
      // The file ended before the recorded length; the check after the loop reports it.
      if (n == 0) break;
      left -= static_cast<std::uint64_t>(n);
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(n);
    }
    stream.next_out = reinterpret_cast<Bytef*>(window.data());
    stream.avail_out = static_cast<uInt>(window.size());
    const int rc = ::inflate(&stream, Z_NO_FLUSH);
    out.append(window.data(), window.size() - stream.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream.avail_in == 0)) {
      return fail(blob_error(zlib_text(rc, stream)));
    }
  }
  // Covers both ways out of the loop without the stream's own end mark: the recorded length used
  // up, or the file too short.
  if (!ended) return fail(blob_error("stream ends past the blob's length"));
  auto state = memory_domain::state::read_text(out);
  if (!state) return fail(blob_error(state.error().message()));
  return std::move(*state);
}

}  // namespace memory_storage::snapshots
