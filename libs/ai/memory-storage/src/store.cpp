/*
 * Stores one memory as a folder of files: metadata, queue, state and wiki, which are replaced
 * whole, and the event log and node ledger, which grow by lines. Snapshots are handed to
 * SnapshotLog. A store comes from open, which checks the layout, repairs torn log ends and
 * migrates old queues, or from create and create_reserved, which share finish_create. Whole-file
 * writes go through write_lock_, events through events_lock_ and nodes through dag_lock_. The
 * ledger also tracks whether lines are still unsynced and whether an earlier failure now bars
 * further appends.
 */
#include "memory_storage/store.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brenvik_storage/descriptor.hpp>
#include <platform/json/buffered.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/span.hpp>
#include <platform/text/utf8.hpp>

#include "memory_storage/files.hpp"
#include "memory_storage/snapshots.hpp"
#include "memory_storage/wiki_files.hpp"

namespace memory_storage::store {

// Reads any value without looking at it; only its presence counts.
struct ProbeSkip {};

}  // namespace memory_storage::store

// Accepts a node of any kind and keeps nothing, so a probe can note that a member exists without
// building its value. It has to stand before StateProbe's description, which uses it.
template <>
struct platform::json::Codec<memory_storage::store::ProbeSkip> {
  static bool read(memory_storage::store::ProbeSkip&, Node, ReadContext&) { return true; }
  static bool write(const memory_storage::store::ProbeSkip&, Sink& out) {
    out.null();
    return true;
  }
};

namespace memory_storage::store {

namespace {

namespace json = platform::json;
namespace log = platform::log;

const log::Logger kStoreLog{"memory_storage::store"};

constexpr std::string_view kLegacyStateDetail =
    "state from before conversations existed; open this memory once with the earlier backend, which "
    "migrates it, then open it here again";
constexpr std::string_view kLegacyTranscriptDetail =
    "single transcript.json replay layout; open this memory once with the earlier backend, which "
    "moves the transcript into the replay queue, then open it here again";

// The two members of `state.json` that tell an older state from a current one.
struct StateProbe {
  // Only whether the list is empty matters, so the elements are skipped. A value that is not a
  // list makes the probe fail, and load_state then reports the file as corrupt.
  std::optional<std::vector<ProbeSkip>> messages;
  std::optional<ProbeSkip> conversations;  // null counts as absent
};

const json::Record<StateProbe>& describe(json::Tag<StateProbe>) {
  static const json::Record<StateProbe> r{"StateProbe",
                                          {
                                              json::field("messages", &StateProbe::messages),
                                              json::field("conversations", &StateProbe::conversations),
                                          }};
  return r;
}

json::ParseOptions deep() {
  json::ParseOptions options;
  options.max_depth = memory_domain::state::kReadDepth;
  return options;
}

// Runs `fn` in the debug span "storage." + op; a failure is also logged in it.
template <class F>
auto traced(std::string_view name, F&& fn) -> decltype(fn()) {
  // The span stays entered until the function returns, so the error line below falls inside it.
  const log::Span span = log::Span::open(log::Level::kDebug, "memory_storage::store", name, {});
  const log::Span::Entered entered = span.enter();
  auto result = fn();
  if (!result) kStoreLog.error("storage operation failed", {{"error", result.error().message()}});
  return result;
}

// Follows links, so a link to a regular file counts and a dangling one does not.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the name itself, so a dangling link counts as existing. Used where a name must be free,
// or where its mere presence decides.
bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Turns a missing file into a not-found error, for files that have no sensible empty value.
Result<std::string> read_required(const fs::path& path) {
  auto content = files::read_optional(path);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return fail(StorageError::not_found(error::display(path)));
  return std::move(**content);
}

std::string final_name(const fs::path& folder) {
  fs::path p = folder;
  // A path with a trailing slash has an empty last part: "/data/mem/" first becomes "/data/mem"
  // and then gives "mem".
  if (!p.has_filename()) p = p.parent_path();
  return error::display(p.filename());
}

Result<std::string> meta_text(const MemoryMeta& meta) {
  return json::write_text(meta, {.layout = json::Layout::kIndented});
}

}  // namespace

// Guards names that become file names under queue/. A leading dot rules out "." and ".." as well
// as hidden files, and the separators would lead into another folder. The explicit length 3 is
// needed to include the NUL, at which a plain literal would end.
Result<void> check_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
    return fail(StorageError::invalid_name(std::string(name)));
  return {};
}

// Both logs build their paths from dir_, and members are initialised in the order of their
// declaration, so dir_ has to stay declared before them.
FsMemoryStore::FsMemoryStore(std::string id, fs::path dir, std::unique_ptr<snapshots::SnapshotLog> snapshots)
    : id_(std::move(id)),
      dir_(std::move(dir)),
      snapshots_(std::move(snapshots)),
      events_log_(dir_ / "events.jsonl"),
      dag_log_(dir_ / "dag.jsonl") {}

FsMemoryStore::~FsMemoryStore() {
  // Closing makes every acknowledged node durable, synced or not.
  const std::lock_guard lock(dag_lock_);
  // With a refusal set, a sync or append has already failed and its error was returned, so closing
  // does not try again.
  if (!dag_unsynced_ || dag_refusal_) return;
  // A memory forgotten while open has no ledger left to sync.
  if (auto synced = sync_nodes_locked(); !synced && synced.error().kind() != StorageError::Kind::NotFound)
    kStoreLog.error("could not sync the ledger on close: " + synced.error().message());
}

std::string FsMemoryStore::location() const { return error::display(dir_); }

// Order matters here: refusals for a missing memory or an old layout come before the first change
// to the folder, and torn log ends are repaired before a store exists that could append to them.
Result<std::unique_ptr<FsMemoryStore>> FsMemoryStore::open(const fs::path& folder) {
  const std::string id = final_name(folder);
  // meta.json is what marks a folder as a memory; the folder alone is not enough.
  if (!is_plain_file(folder / "meta.json"))
    return fail(StorageError::not_found("memory '" + id + "' (" + error::display(folder) + ")"));
  // The queue is read here, once: its presence decides the layout check and
  // its content the migration below. A missing file is looked at without
  // following links, as a dangling link still counts as a queue.
  auto queue = files::read_optional(folder / "queue.json");
  if (!queue) return fail(std::move(queue.error()));
  if (!*queue && !exists_nofollow(folder / "queue.json") && exists_nofollow(folder / "transcript.json"))
    return fail(StorageError::legacy_layout(folder, std::string(kLegacyTranscriptDetail)));
  if (auto r = files::repair_jsonl_tail(folder / "events.jsonl"); !r) return fail(std::move(r.error()));
  // A missing ledger is left alone (the repair does nothing for it).
  if (auto r = files::repair_jsonl_tail(folder / "dag.jsonl"); !r) return fail(std::move(r.error()));
  auto log = snapshots::SnapshotLog::open(folder);
  if (!log) return fail(std::move(log.error()));
  std::unique_ptr<FsMemoryStore> store(new FsMemoryStore(id, folder, std::move(*log)));
  // Runs last because it saves through the store itself. An absent queue needs no migration.
  if (*queue) {
    if (auto r = store->migrate_inline_queue(**queue); !r) return fail(std::move(r.error()));
  }
  return store;
}

// Moves transcripts held inside queue.json to files of their own. An item with id "a" and a
// transcript member becomes queue/a.json plus an item without that member.
Result<void> FsMemoryStore::migrate_inline_queue(std::string_view content) {
  const fs::path path = dir_ / "queue.json";
  auto parsed = json::read_text<std::vector<json::Value>>(content, deep());
  if (!parsed) return fail(StorageError::corrupt(path, parsed.error().message()));
  bool inline_found = false;
  for (const json::Value& v : *parsed)
    if (const json::Object* o = v.if_object(); o != nullptr && o->contains("transcript")) inline_found = true;
  // The usual case: nothing inline, so nothing is written and the items are not checked any
  // further here.
  if (!inline_found) return {};

  kStoreLog.info("moving inline queue transcripts to queue/", {{"memory", id_}});
  std::vector<QueueItem> queue;
  for (json::Value& element : *parsed) {
    json::Object* stored = element.if_object();
    if (stored == nullptr) return fail(StorageError::corrupt(path, "queue item is not an object"));
    std::optional<json::Value> transcript_value;
    if (json::Value* t = stored->find("transcript")) {
      // Moved out before the erase, as the pointer leads into the object that erase changes.
      transcript_value = std::move(*t);
      stored->erase("transcript");
    }
    if (!transcript_value) {
      auto item = json::read_value<QueueItem>(element);
      if (!item) return fail(StorageError::corrupt(path, item.error().message()));
      queue.push_back(std::move(*item));
      continue;
    }
    auto transcript = json::read_value<Transcript>(*transcript_value);
    if (!transcript) return fail(StorageError::corrupt(path, transcript.error().message()));
    // The transcript supplies a full item first, so members that the stored item lacks get the
    // values derived from it.
    json::Value fresh = json::write_value(QueueItem::of(*transcript));
    json::Object* merged = fresh.if_object();
    if (merged == nullptr) return fail(StorageError::corrupt(path, "queue item did not serialise to an object"));
    // Stored members win over the fresh item's; members it does not know go.
    for (json::Member& member : *stored)
      if (json::Value* slot = merged->find(member.key())) *slot = std::move(member.value());
    auto item = json::read_value<QueueItem>(fresh);
    if (!item) return fail(StorageError::corrupt(path, item.error().message()));
    // Every transcript is on disk before queue.json is replaced at the end. If the run stops in
    // between, queue.json still holds all of them inline and the next open starts over, writing
    // the same files again.
    if (auto r = save_transcript(item->id, *transcript); !r) return r;
    queue.push_back(std::move(*item));
  }
  return save_queue(queue);
}

// Makes missing parent folders, but the memory's own folder must be new.
Result<std::unique_ptr<FsMemoryStore>> FsMemoryStore::create(const fs::path& folder, const MemoryMeta& meta) {
  if (exists_nofollow(folder)) return fail(StorageError::already_exists(error::display(folder)));
  const fs::path parent = folder.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(StorageError::io(parent, ec));
  }
  // This call, not the check above, settles who owns the name: if another process makes the folder
  // in between, mkdir gives EEXIST and the caller gets the same already-exists error.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(StorageError::already_exists(error::display(folder)));
    return fail(StorageError::io_errno(folder, errno));
  }
  // The new folder's name is not durable until its parent is synced.
  if (auto r = files::sync_folder(parent); !r) return fail(std::move(r.error()));
  return finish_create(folder, meta);
}

// Creates a memory in a folder that may have been reserved beforehand. A missing folder goes to
// create; one that is empty, or holds nothing but a matching part of the temporary metadata, is
// completed. Anything else in it counts as an existing memory.
Result<std::unique_ptr<FsMemoryStore>> FsMemoryStore::create_reserved(const fs::path& folder,
                                                                      const MemoryMeta& meta) {
  fs::path named = folder;
  if (!named.has_filename()) named = named.parent_path();
  const std::string name = named.filename().native();
  // The folder's name must equal the id in the metadata, since open takes the id from the folder
  // name.
  if (!platform::text::is_valid_utf8(name) || name != meta.id)
    return fail(StorageError::corrupt(folder, "reserved identity does not match metadata"));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return create(folder, meta);
    return fail(StorageError::io_errno(folder, errno == ENOENT ? EIO : errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(StorageError::already_exists(error::display(folder)));
  const std::string expected = *meta_text(meta);

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(StorageError::io_errno(folder, errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(StorageError::io_errno(folder, errno));
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    const fs::path entry_path = folder / entry_name;
    if (entry_name != "meta.json.tmp") return fail(StorageError::already_exists(error::display(folder)));
    struct stat est {};
    if (::lstat(entry_path.c_str(), &est) != 0) return fail(StorageError::io_errno(entry_path, errno));
    if (!S_ISREG(est.st_mode)) return fail(StorageError::already_exists(error::display(folder)));
    constexpr std::string_view kMismatch = "temporary metadata does not match reserved creation";
    // Longer than the whole text cannot be a part of it, so such a file is refused without being
    // read.
    if (static_cast<std::uint64_t>(est.st_size) > expected.size())
      return fail(StorageError::corrupt(entry_path, kMismatch));
    auto bytes = read_required(entry_path);
    if (!bytes) return fail(std::move(bytes.error()));
    // A write that was cut short leaves a prefix: of 200 expected bytes, the first 120 or none at
    // all will pass, while one differing byte is refused as belonging to other metadata.
    if (!std::string_view(expected).starts_with(*bytes)) return fail(StorageError::corrupt(entry_path, kMismatch));
  }
  return finish_create(folder, meta);
}

Result<std::unique_ptr<FsMemoryStore>> FsMemoryStore::finish_create(const fs::path& folder, const MemoryMeta& meta) {
  auto log = snapshots::SnapshotLog::open(folder);
  if (!log) return fail(std::move(log.error()));
  std::unique_ptr<FsMemoryStore> store(new FsMemoryStore(final_name(folder), folder, std::move(*log)));
  // Metadata goes first, and from then on the folder opens as a memory. Stopping here is fine for
  // the loaders, which take a missing state or queue as empty. create_reserved, though, then
  // answers that the memory exists.
  if (auto r = store->save_meta(meta); !r) return fail(std::move(r.error()));
  if (auto r = store->save_state(MemoryState{}); !r) return fail(std::move(r.error()));
  if (auto r = store->save_queue({}); !r) return fail(std::move(r.error()));
  return store;
}

Result<MemoryMeta> FsMemoryStore::load_meta() const {
  const fs::path path = dir_ / "meta.json";
  auto text = read_required(path);
  if (!text) return fail(std::move(text.error()));
  auto meta = json::read_text<MemoryMeta>(*text, deep());
  if (!meta) return fail(StorageError::corrupt(path, meta.error().message()));
  return std::move(*meta);
}

// The text is built before the lock is taken, so a failure to serialise touches no file and the
// lock covers just the replacement.
Result<void> FsMemoryStore::save_meta(const MemoryMeta& meta) {
  return traced("storage.save_meta", [&]() -> Result<void> {
    auto text = meta_text(meta);
    if (!text) return fail(std::move(text.error()));
    const std::lock_guard lock(write_lock_);
    return files::atomic_write(dir_ / "meta.json", *text);
  });
}

Result<std::vector<QueueItem>> FsMemoryStore::load_queue() const {
  const fs::path path = dir_ / "queue.json";
  auto content = files::read_optional(path);
  if (!content) return fail(std::move(content.error()));
  // No file means an empty queue, not an error; a file that does not parse is reported as corrupt.
  if (!*content) return std::vector<QueueItem>{};
  auto queue = json::read_text<std::vector<QueueItem>>(**content, deep());
  if (!queue) return fail(StorageError::corrupt(path, queue.error().message()));
  return std::move(*queue);
}

Result<void> FsMemoryStore::save_queue(const std::vector<QueueItem>& queue) {
  return traced("storage.save_queue", [&]() -> Result<void> {
    std::string text;
    text.reserve(128);
    json::write_text(text, queue);
    const std::lock_guard lock(write_lock_);
    return files::atomic_write(dir_ / "queue.json", text);
  });
}

// Gives an empty optional when nothing was saved yet. The text is parsed twice: once by the small
// probe, then in full.
Result<std::optional<MemoryState>> FsMemoryStore::load_state() const {
  return traced("storage.load_state", [&]() -> Result<std::optional<MemoryState>> {
    const fs::path path = dir_ / "state.json";
    auto content = files::read_optional(path);
    if (!content) return fail(std::move(content.error()));
    if (!*content) return std::optional<MemoryState>{};
    auto probe = json::read_text<StateProbe>(**content, deep());
    if (!probe) return fail(StorageError::corrupt(path, probe.error().message()));
    // Messages without conversations mark the older form. {"messages": [1]} is refused as such,
    // while {"messages": []} or a state that also has conversations goes on to the full read.
    if (probe->messages && !probe->messages->empty() && !probe->conversations)
      return fail(StorageError::legacy_layout(path, std::string(kLegacyStateDetail)));
    auto state = memory_domain::state::read_text(**content);
    if (!state) return fail(StorageError::corrupt(path, state.error().message()));
    return std::optional<MemoryState>(std::move(*state));
  });
}

// Returns the very text written to state.json, so a caller that needs it does not serialise again.
Result<std::string> FsMemoryStore::save_state(const MemoryState& state) {
  return traced("storage.save_state", [&]() -> Result<std::string> {
    auto text = memory_domain::state::write_text(state);
    if (!text) return fail(StorageError::serialise("memory state", text.error()));
    const std::lock_guard lock(write_lock_);
    if (auto r = files::atomic_write(dir_ / "state.json", *text); !r) return fail(std::move(r.error()));
    // Comes after state.json, under the same lock, so two saves cannot mix one's state with the
    // other's wiki. An error here is returned with the new state.json already in place.
    if (auto r = wiki_files::write_wiki_dir(dir_, state.wiki); !r) return fail(std::move(r.error()));
    return std::move(*text);
  });
}

Result<std::vector<Event>> FsMemoryStore::load_events() {
  return traced("storage.load_events", [&]() -> Result<std::vector<Event>> {
    // Shared with append_event, so a read within this store does not meet a half-written line.
    const std::lock_guard lock(events_lock_);
    auto events = files::read_jsonl<Event>(dir_ / "events.jsonl");
    if (events) events_tail_dirty_ = false;
    return events;
  });
}

Result<void> FsMemoryStore::append_event(const Event& event) {
  std::string line;
  line.reserve(128);
  json::write_text(line, event);
  const std::lock_guard lock(events_lock_);
  // The mark outlives the failed call: an append that leaves a partial line sets it, and the next
  // one repairs the file before writing. If the repair fails the mark stays, and the event is not
  // written.
  if (events_tail_dirty_) {
    if (auto r = files::repair_jsonl_tail(events_log_.path()); !r) return r;
    events_tail_dirty_ = false;
  }
  if (auto r = events_log_.append(line, files::Durability::kPlain); !r) {
    events_tail_dirty_ = r.error().partial_line_left;
    return fail(std::move(r.error().error));
  }
  return {};
}

// Counts the non-blank lines without parsing them, in blocks of 64 KiB, so memory use does not
// grow with the log. For "a\n\n \nb" the result is 2: the two blank lines are passed over and the
// unfinished last line counts.
Result<std::uint64_t> FsMemoryStore::event_count() {
  return traced("storage.event_count", [&]() -> Result<std::uint64_t> {
    const fs::path path = dir_ / "events.jsonl";
    const std::lock_guard lock(events_lock_);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A memory without an event log has no events yet.
      if (errno == ENOENT) return std::uint64_t{0};
      return fail(StorageError::io_errno(path, errno));
    }
    const brenvik_storage::Descriptor owned(fd);
    std::uint64_t count = 0;
    // Kept across reads, because a line may begin in one block and end in a later one.
    bool in_content = false;  // the current segment has a non-blank byte
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(StorageError::io_errno(path, errno));
      }
      if (n == 0) break;
      // A line counts once it has a byte that is not white space; past that
      // byte only its line feed is looked for.
      const char* p = buffer.data();
      const char* const end = p + n;
      while (p < end) {
        if (!in_content) {
          while (p < end && *p != '\n' && files::is_jsonl_space(static_cast<unsigned char>(*p))) ++p;
          // Only white space up to the end of the block: the line is still undecided, and the next
          // block carries on from here.
          if (p == end) break;
          if (*p == '\n') {
            ++p;
            continue;
          }
          in_content = true;
        }
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        // The line goes on in the next block. in_content stays true, so there only the line feed
        // is searched for and the line is counted once.
        if (nl == nullptr) break;
        ++count;
        in_content = false;
        p = static_cast<const char*>(nl) + 1;
      }
    }
    // A last line with no line feed was not counted in the loop.
    if (in_content) ++count;
    return count;
  });
}

// The caller must hold dag_lock_. A missing ledger gives an empty list.
Result<std::vector<Node>> FsMemoryStore::read_nodes_locked() {
  const fs::path path = dir_ / "dag.jsonl";
  if (!exists_nofollow(path)) return std::vector<Node>{};
  // What is read may leave this device (sync, export): only durable nodes.
  if (dag_unsynced_)
    if (auto synced = sync_nodes_locked(); !synced) return fail(std::move(synced.error()));
  return files::read_jsonl<Node>(path);
}

// The caller must hold dag_lock_. A failure is remembered as the refusal that later appends
// return, and dag_unsynced_ stays set because the lines are still not known to be on disk.
Result<void> FsMemoryStore::sync_nodes_locked() {
  if (auto synced = files::sync_file(dir_ / "dag.jsonl"); !synced) {
    dag_refusal_ = synced.error();
    return synced;
  }
  dag_unsynced_ = false;
  return {};
}

Result<std::vector<Node>> FsMemoryStore::load_nodes() {
  return traced("storage.load_nodes", [&]() -> Result<std::vector<Node>> {
    const std::lock_guard lock(dag_lock_);
    return read_nodes_locked();
  });
}

Result<void> FsMemoryStore::append_node(const Node& node) {
  return traced("storage.append_node", [&] { return append_node_with(node, files::Durability::kSynced); });
}

// Faster than append_node, but the line may be lost in a crash until something syncs the ledger: a
// later synced append, a read of the nodes or the closing of the store.
Result<void> FsMemoryStore::append_node_unsynced(const Node& node) {
  return traced("storage.append_node", [&] { return append_node_with(node, files::Durability::kPlain); });
}

Result<void> FsMemoryStore::append_node_with(const Node& node, files::Durability durability) {
  auto line = memory_domain::dag::node::write_line(node);
  if (!line) return fail(StorageError::serialise("node", line.error()));
  const std::lock_guard lock(dag_lock_);
  // Every append after the refusal gets the same stored error, so the ledger cannot gain lines
  // behind a gap or a fragment.
  if (dag_refusal_) return fail(*dag_refusal_);
  if (auto r = dag_log_.append(*line, durability); !r) {
    // A failed sync says nothing of the lines appended unsynced before it:
    // they may be lost while later ones would land, so nothing more is
    // appended until the memory is opened again.
    const bool unknown = durability == files::Durability::kSynced && dag_unsynced_;
    if (r.error().partial_line_left || unknown) dag_refusal_ = r.error().error;
    return fail(std::move(r.error().error));
  }
  // A sync covers the whole file, so a synced append also settles the plain ones before it: plain,
  // plain, synced takes the flag through true, true, false.
  dag_unsynced_ = durability == files::Durability::kPlain;
  return {};
}

// The caller must hold dag_lock_. All nodes are serialised before the file is touched, so one bad
// node leaves the old ledger as it was. An empty list gives an empty file, not a missing one.
Result<void> FsMemoryStore::write_nodes_locked(const std::vector<Node>& nodes) {
  std::string buffer;
  buffer.reserve(128);
  for (const Node& node : nodes) {
    auto line = memory_domain::dag::node::write_line(node);
    if (!line) return fail(StorageError::serialise("node", line.error()));
    buffer += *line;
    buffer.push_back('\n');
  }
  if (auto r = files::atomic_write(dir_ / "dag.jsonl", buffer); !r) return r;
  dag_log_.close();  // the file it held was replaced
  // The file was replaced whole and synced: no partial line of a failed
  // append and no unsynced line is left.
  dag_refusal_.reset();
  dag_unsynced_ = false;
  return {};
}

Result<void> FsMemoryStore::replace_nodes(const std::vector<Node>& nodes) {
  return traced("storage.replace_nodes", [&]() -> Result<void> {
    const std::lock_guard lock(dag_lock_);
    return write_nodes_locked(nodes);
  });
}

// The lock is held from the read to the write, callback included. Otherwise a node appended in
// between would be missing from the replacement and so be lost.
Result<void> FsMemoryStore::merge_nodes(const NodeMerge& merge) {
  return traced("storage.merge_nodes", [&]() -> Result<void> {
    const std::lock_guard lock(dag_lock_);
    auto nodes = read_nodes_locked();
    if (!nodes) return fail(std::move(nodes.error()));
    auto replacement = merge(std::move(*nodes));
    // An empty result from the callback means no change, and the ledger is not rewritten.
    if (!replacement) return {};
    return write_nodes_locked(*replacement);
  });
}

std::vector<SnapshotRecord> FsMemoryStore::snapshot_index() const { return snapshots_->records(); }

Result<SnapshotRecord> FsMemoryStore::append_snapshot(SnapshotRecord record, std::optional<std::string_view> state) {
  return traced("storage.append_snapshot", [&] { return snapshots_->append(std::move(record), state); });
}

Result<std::pair<MemoryState, std::uint64_t>> FsMemoryStore::read_snapshot_state(std::uint64_t index) {
  return traced("storage.read_snapshot", [&] { return snapshots_->read_state(index); });
}

// Both callers hold write_lock_. An existing folder is fine and costs no sync, as
// create_directories returns true only when it made something.
Result<fs::path> FsMemoryStore::queue_folder() {
  fs::path folder = dir_ / "queue";
  std::error_code ec;
  const bool made = fs::create_directories(folder, ec);
  if (ec) return fail(StorageError::io(folder, ec));
  // A folder made here is durable only once its parent is synced.
  if (made) {
    if (auto r = files::sync_folder(dir_); !r) return tl::unexpected(std::move(r.error()));
  }
  return folder;
}

// The id is checked before anything is written, since it becomes the file's name. An existing
// transcript with the same id is replaced.
Result<void> FsMemoryStore::save_transcript(std::string_view item_id, const Transcript& transcript) {
  if (auto r = check_name(item_id); !r) return r;
  std::string text;
  text.reserve(128);
  json::write_text(text, transcript);
  const std::lock_guard lock(write_lock_);
  auto folder = queue_folder();
  if (!folder) return tl::unexpected(std::move(folder.error()));
  return files::atomic_write(*folder / (std::string(item_id) + ".json"), text);
}

// Saves many transcripts with one folder sync at the end in place of one per file. Each entry's
// transcript pointer must be set, as it is followed without a test.
Result<void> FsMemoryStore::save_transcripts(std::span<const TranscriptFile> files) {
  if (files.empty()) return {};
  // All names are checked up front, so one bad id stops the batch before a single file is written.
  for (const TranscriptFile& file : files)
    if (auto r = check_name(file.item_id); !r) return r;
  fs::path folder;
  {
    // Taken here for the folder and again for each file below, not for the whole batch, so other
    // saves can get in between. A failure midway leaves the earlier files in place.
    const std::lock_guard lock(write_lock_);
    auto made = queue_folder();
    if (!made) return tl::unexpected(std::move(made.error()));
    folder = std::move(*made);
  }
  std::string text;
  for (const TranscriptFile& file : files) {
    text.clear();
    json::write_text(text, *file.transcript);
    const std::lock_guard lock(write_lock_);
    // The parameter is also called files, but a name in front of :: is looked up among namespaces
    // and types only, so this still means the namespace.
    if (auto r = files::atomic_write_unsynced_name(folder / (std::string(file.item_id) + ".json"), text); !r) return r;
  }
  // One sync of the folder makes every new name durable.
  return files::sync_folder(folder);
}

// Unlike the queue and the state, a missing transcript is a not-found error. The name check keeps
// the read inside queue/.
Result<Transcript> FsMemoryStore::load_transcript(std::string_view item_id) const {
  return traced("storage.load_transcript", [&]() -> Result<Transcript> {
    if (auto r = check_name(item_id); !r) return fail(std::move(r.error()));
    const fs::path path = dir_ / "queue" / (std::string(item_id) + ".json");
    auto text = read_required(path);
    if (!text) return fail(std::move(text.error()));
    auto transcript = json::read_text<Transcript>(*text, deep());
    if (!transcript) return fail(StorageError::corrupt(path, transcript.error().message()));
    return std::move(*transcript);
  });
}

}  // namespace memory_storage::store

namespace memory_storage {

// The plain version, one full save after another: it stops at the first failure and keeps what was
// saved before it. FsMemoryStore has its own, which checks all names first and syncs once.
Result<void> MemoryStore::save_transcripts(std::span<const TranscriptFile> files) {
  for (const TranscriptFile& file : files)
    if (auto r = save_transcript(file.item_id, *file.transcript); !r) return r;
  return {};
}

}  // namespace memory_storage
