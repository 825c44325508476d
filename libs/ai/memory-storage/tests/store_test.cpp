/*
 * Exercises FsMemoryStore against real folders, each in its own TempDir: creating and opening a
 * memory, then reading and writing its documents. Tests that need a working store get one from
 * `made`, call its methods, and check the outcome both through the store's own readers and as raw
 * bytes on disk. Table tests plant files by hand before `create_reserved` or `open`, or under a
 * store that is already open, so file contents, error kinds and message texts are all part of what
 * is pinned here. The threaded tests line up on a latch and assert only totals and results that
 * hold whichever thread runs first.
 */
#include "memory_storage/store.hpp"

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_storage/files.hpp"
#include "storage_samples.hpp"

namespace memory_storage::store {
namespace {

namespace json = platform::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::read_file;
using testing_support::TempDir;

// The store writes meta.json in the indented layout, and tests compare these bytes with the file
// itself, so the layout here has to follow the store's.
std::string pretty_meta(std::string_view id) {
  return json::write_text(samples::sample_meta(std::string(id)), {.layout = json::Layout::kIndented});
}

// Only the title varies, so tests tell transcripts apart by it. One message of each role gives a
// round trip some content to lose.
Transcript sample_transcript(std::string title) {
  Transcript t;
  t.title = std::move(title);
  t.source = "simple";
  t.messages.push_back({memory_domain::transcript::ImportedRole::kUser, "hello", std::nullopt});
  t.messages.push_back({memory_domain::transcript::ImportedRole::kAssistant, "hi", std::nullopt});
  return t;
}

// Folder name and metadata id are both `id`, the match that `create_reserved` insists on. A failed
// creation is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and the caller gets nullptr. The streamed `error()` runs only when the check has failed.
std::unique_ptr<FsMemoryStore> made(const TempDir& dir, std::string_view id = "m") {
  auto store = FsMemoryStore::create(dir / std::string(id), samples::sample_meta(std::string(id)));
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

TEST(StoreCreate, NewMemoryHoldsEmptyDocuments) {
  TempDir dir;
  auto store = made(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->id(), "m");
  EXPECT_EQ(read_file(dir / "m" / "meta.json"), pretty_meta("m"));
  EXPECT_EQ(read_file(dir / "m" / "queue.json"), "[]");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "m" / "wiki" / "index.md"));
  EXPECT_EQ(store->load_meta().value(), samples::sample_meta("m"));
  EXPECT_TRUE(store->load_queue()->empty());
  // A new memory holds a default state, which is not the same as no state: `load_state` gives
  // nullopt once state.json is missing, as ProbeTable checks at its end.
  EXPECT_EQ(store->load_state().value(), std::optional<MemoryState>(MemoryState{}));
  EXPECT_TRUE(store->load_nodes()->empty());
  EXPECT_TRUE(store->load_events()->empty());
  EXPECT_EQ(store->event_count().value(), 0u);
  // The node log does not exist yet, although `load_nodes` above succeeded with an empty list: a
  // missing log reads as no nodes.
  EXPECT_FALSE(std::filesystem::exists(dir / "m" / "dag.jsonl"));

  // A second creation in the same folder is refused even though the metadata is identical.
  const auto again = FsMemoryStore::create(dir / "m", samples::sample_meta("m"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "already exists: " + (dir / "m").string());
}

// Two threads create the same memory at once. One must win and the other must be told
// AlreadyExists, not some half-way file error. Ten rounds in new folders give the race several
// chances to show.
TEST(StoreCreate, ConcurrentCreatesGiveOneAlreadyExists) {
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    std::latch start(2);
    // Both slots start as errors, so a slot that was not filled cannot count as a success.
    Result<std::unique_ptr<FsMemoryStore>> results[2] = {fail(StorageError::not_found("")),
                                                          fail(StorageError::not_found(""))};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        start.arrive_and_wait();
        // The parent `memories` does not exist either, so the threads also race to make it, and
        // losing that part must not surface as a different error.
        results[t] = FsMemoryStore::create(dir / "memories" / "m", samples::sample_meta("m"));
      });
    }
    for (auto& t : threads) t.join();
    const int ok = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(ok, 1);
    // With exactly one success, slot 0 holding a value means slot 1 lost, and otherwise slot 0
    // did.
    const auto& lost = results[0] ? results[1] : results[0];
    EXPECT_EQ(lost.error().kind(), StorageError::Kind::AlreadyExists);
  }
}

// `create_reserved` finishes a creation that may have stopped early. It accepts a missing folder,
// an empty one, or one whose only entry is a meta.json.tmp that is a prefix of the metadata about
// to be written. Half of the bytes or all of them pass; all of them plus one space is Corrupt,
// because the leftover then holds something this creation would not have written. Any other entry,
// such as state.json, means the folder is taken.
TEST(StoreCreate, ReservedCreationTable) {
  const std::string meta = pretty_meta("m");
  const struct {
    std::string_view name;
    // Differs from the folder name "m" in one case only, to show that the identity check applies
    // even to an empty folder.
    std::string meta_id;
    std::vector<std::pair<std::string, std::string>> files;  // inside the folder
    bool make_folder;
    std::optional<StorageError::Kind> error;
    std::string text;  // what the message starts with, after the folder path
  } cases[] = {
      {"no folder", "m", {}, false, std::nullopt, ""},
      {"empty folder", "m", {}, true, std::nullopt, ""},
      {"half of the metadata", "m", {{"meta.json.tmp", meta.substr(0, meta.size() / 2)}}, true, std::nullopt, ""},
      {"all of the metadata", "m", {{"meta.json.tmp", meta}}, true, std::nullopt, ""},
      {"different bytes", "m", {{"meta.json.tmp", "{\"id\": \"other\""}}, true, StorageError::Kind::Corrupt,
       "/meta.json.tmp: temporary metadata does not match reserved creation"},
      {"longer than the metadata", "m", {{"meta.json.tmp", meta + " "}}, true, StorageError::Kind::Corrupt,
       "/meta.json.tmp: temporary metadata does not match reserved creation"},
      {"another entry", "m", {{"state.json", "{}"}}, true, StorageError::Kind::AlreadyExists, ""},
      {"id differs from the folder", "n", {}, true, StorageError::Kind::Corrupt,
       ": reserved identity does not match metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.make_folder) dir.make_dir("m");
    for (const auto& [name, content] : c.files) dir.write_file("m/" + name, content);
    const auto store = FsMemoryStore::create_reserved(dir / "m", samples::sample_meta(c.meta_id));
    if (!c.error) {
      ASSERT_TRUE(store.has_value()) << store.error().message();
      // Whatever the leftover held, the final file is the complete metadata and the temporary is
      // gone.
      EXPECT_EQ(read_file(dir / "m" / "meta.json"), meta);
      EXPECT_FALSE(std::filesystem::exists(dir / "m" / "meta.json.tmp"));
      continue;
    }
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), *c.error);
    // The message has words before the path, so this looks for folder path plus `text` inside it.
    // Where `text` is empty, only the path is checked.
    EXPECT_THAT(store.error().message(), HasSubstr((dir / "m").string() + c.text));
    // A refused creation must not leave a meta.json, which would make the folder look like a
    // memory to `open`.
    EXPECT_FALSE(std::filesystem::exists(dir / "m" / "meta.json"));
  }
  // The reserved path is itself a regular file here, which counts as taken and not as corrupt.
  TempDir dir;
  dir.write_file("m", "a file");
  const auto store = FsMemoryStore::create_reserved(dir / "m", samples::sample_meta("m"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageError::Kind::AlreadyExists);
}

// Which folders `open` accepts and how it refuses the rest. A regular meta.json is required first;
// without it the answer is NotFound, even with transcript.json there. transcript.json marks the
// legacy layout only while queue.json is absent, so adding "[]" as the queue turns the same folder
// into one that opens. The broken snapshot index line stands before a complete one, so it is
// damage inside the file and not a torn tail.
TEST(StoreOpen, LayoutTable) {
  const std::string meta = pretty_meta("m");
  const std::string event = json::write_text(samples::sample_event(1));
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
    std::optional<StorageError::Kind> error;
    std::string text;  // the message starts with it; "<dir>" is the memory folder
  } cases[] = {
      {"meta and queue", {{"meta.json", meta}, {"queue.json", "[]"}}, {}, std::nullopt, ""},
      {"meta only", {{"meta.json", meta}}, {}, std::nullopt, ""},
      {"transcript.json without queue.json", {{"meta.json", meta}, {"transcript.json", "{}"}}, {},
       StorageError::Kind::LegacyLayout, "unsupported legacy layout in <dir>: single transcript.json replay layout"},
      {"transcript.json beside queue.json",
       {{"meta.json", meta}, {"transcript.json", "{}"}, {"queue.json", "[]"}}, {}, std::nullopt, ""},
      {"only transcript.json", {{"transcript.json", "{}"}}, {}, StorageError::Kind::NotFound,
       "not found: memory 'm' (<dir>)"},
      {"meta.json is a folder", {}, {"meta.json"}, StorageError::Kind::NotFound, "not found: memory 'm' (<dir>)"},
      {"queue.json holds an object", {{"meta.json", meta}, {"queue.json", "{}"}}, {}, StorageError::Kind::Corrupt,
       "corrupt data in <dir>/queue.json: invalid type: map"},
      {"queue item that is not an object",
       {{"meta.json", meta}, {"queue.json", R"([1,{"transcript":{"title":"t","source":"s","messages":[]}}])"}}, {},
       StorageError::Kind::Corrupt, "corrupt data in <dir>/queue.json: queue item is not an object"},
      {"bad snapshot index line",
       {{"meta.json", meta}, {"snapshots.index.jsonl", "{\n{}\n"}}, {}, StorageError::Kind::Corrupt,
       "corrupt data in <dir>/snapshots.index.jsonl: line 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.make_dir("m");
    for (const auto& [name, content] : c.files) dir.write_file("m/" + name, content);
    for (const auto& name : c.folders) dir.make_dir("m/" + name);
    const auto store = FsMemoryStore::open(dir / "m");
    if (!c.error) {
      EXPECT_TRUE(store.has_value()) << store.error().message();
      continue;
    }
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), *c.error);
    std::string text = c.text;
    // The temporary folder's path is known only now. Each text holds the mark at most once, so one
    // replacement is enough, and 5 is the length of "<dir>".
    if (auto at = text.find("<dir>"); at != std::string::npos) text.replace(at, 5, (dir / "m").string());
    EXPECT_THAT(store.error().message(), StartsWith(text));
  }
}

// `open` mends the ends of both logs before use, and the two kinds of damage are treated
// differently: a final piece that does not parse is cut off, while a whole record that lacks only
// its newline is kept and completed.
TEST(StoreOpen, RepairsLogTailsFirst) {
  TempDir dir;
  // The returned store is dropped at once; the call is here only to leave a valid memory folder
  // behind.
  made(dir);
  const std::string event = json::write_text(samples::sample_event(1));
  const std::string node = *memory_domain::dag::node::write_line(samples::sample_node(1));
  // One whole line, then the first 10 bytes of another with no newline, as an interrupted append
  // would leave.
  dir.write_file("m/events.jsonl", event + "\n" + event.substr(0, 10));
  // `write_line` gives the line without its newline, so this log ends in a complete but
  // unterminated node.
  dir.write_file("m/dag.jsonl", node);
  platform::log::Capture capture(platform::log::Level::kWarn);
  auto store = FsMemoryStore::open(dir / "m");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(capture.contains("trimmed torn final line"));
  EXPECT_EQ(read_file(dir / "m" / "events.jsonl"), event + "\n");
  EXPECT_EQ(read_file(dir / "m" / "dag.jsonl"), node + "\n");
  // Had the fragment stayed, this event would be glued to it and the log would no longer read as
  // two events.
  ASSERT_TRUE((*store)->append_event(samples::sample_event(2)).has_value());
  EXPECT_EQ((*store)->load_events()->size(), 2u);
  EXPECT_EQ((*store)->load_nodes().value(), std::vector<Node>{samples::sample_node(1)});
}

// A queue item that still carries its transcript inline is split on `open`: the transcript goes to
// its own file under the item's id, and queue.json is rewritten with the plain item fields alone.
TEST(StoreOpen, MovesInlineQueueTranscriptsOut) {
  TempDir dir;
  made(dir);
  QueueItem kept = QueueItem::of(sample_transcript("plain"));
  json::Value inline_item = json::write_value(QueueItem::of(sample_transcript("ignored")));
  // The stored title differs from the title inside the transcript, so the checks below show that
  // the item's own title is kept and not taken from the transcript again.
  inline_item.object().insert_or_assign("title", json::Value("stored title"));
  inline_item.object().insert_or_assign("extra", json::Value(true));
  inline_item.object().insert_or_assign("transcript", json::write_value(sample_transcript("from transcript")));
  const std::string inline_id = inline_item.object().find("id")->string();
  json::Array queue;
  queue.push_back(json::write_value(kept));
  queue.push_back(inline_item);
  // Indented on purpose: the rewritten file must equal the compact form, so an untouched file
  // would fail the comparison.
  dir.write_file("m/queue.json", json::to_text(json::Value(std::move(queue)), {.layout = json::Layout::kIndented}));

  platform::log::Capture capture(platform::log::Level::kInfo);
  auto store = FsMemoryStore::open(dir / "m");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(capture.contains("moving inline queue transcripts to queue/"));
  const auto items = (*store)->load_queue().value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], kept);
  EXPECT_EQ(items[1].id, inline_id);
  EXPECT_EQ(items[1].title, "stored title");
  EXPECT_EQ((*store)->load_transcript(inline_id).value(), sample_transcript("from transcript"));
  const std::string rewritten = *read_file(dir / "m" / "queue.json");
  EXPECT_EQ(rewritten, json::write_text(items));
  // This works only because neither queue title contains the word; "from transcript" is the title
  // inside the moved file.
  EXPECT_THAT(rewritten, testing::Not(HasSubstr("transcript")));
  EXPECT_THAT(rewritten, testing::Not(HasSubstr("extra")));

  // Opening again finds nothing inline and must leave the bytes as they are, so the move happens
  // once.
  ASSERT_TRUE(FsMemoryStore::open(dir / "m").has_value());
  EXPECT_EQ(read_file(dir / "m" / "queue.json"), rewritten);
}

// How `load_state` tells an old state from a damaged one. A non-empty `messages` list with
// `conversations` absent or null is LegacyLayout. An empty list or a present `conversations` goes
// on to the normal reader, whose complaints are Corrupt. So `{"messages":[1],"conversations":{}}`
// is corrupt, not legacy.
TEST(StoreState, ProbeTable) {
  const struct {
    std::string_view name;
    std::string state;
    std::optional<StorageError::Kind> error;
  } cases[] = {
      {"messages without conversations", R"({"messages":[{"id":"x"}]})", StorageError::Kind::LegacyLayout},
      {"null conversations count as absent", R"({"messages":[1],"conversations":null})",
       StorageError::Kind::LegacyLayout},
      {"empty messages read on", R"({"messages":[]})", std::nullopt},
      {"conversations present read on", R"({"messages":[1],"conversations":{}})", StorageError::Kind::Corrupt},
      {"messages not a list", R"({"messages":{}})", StorageError::Kind::Corrupt},
      {"messages given twice", R"({"messages":[],"messages":[]})", StorageError::Kind::Corrupt},
      {"not JSON", R"({"messages":)", StorageError::Kind::Corrupt},
  };
  // One store serves all cases while the file changes beneath it, so this also relies on
  // `load_state` reading the disk on each call.
  TempDir dir;
  auto store = made(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write_file("m/state.json", c.state);
    const auto state = store->load_state();
    // For a case that is merely read on, the full reader may accept or refuse the state. The one
    // wrong answer is LegacyLayout.
    if (!c.error) {
      if (!state) {
        EXPECT_NE(state.error().kind(), StorageError::Kind::LegacyLayout);
      }
      continue;
    }
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind(), *c.error) << state.error().message();
    if (*c.error == StorageError::Kind::LegacyLayout) {
      EXPECT_THAT(state.error().message(), StartsWith("unsupported legacy layout in " + (dir / "m" / "state.json").string() +
                                                      ": state from before conversations existed"));
    }
  }
  // A missing state file is a success holding nullopt, not an error.
  std::filesystem::remove(dir / "m" / "state.json");
  EXPECT_EQ(store->load_state().value(), std::nullopt);
}

// One `save_state` call updates both state.json and the rendered wiki folder. Each is built under
// a .tmp name, and neither temporary may remain after success.
TEST(StoreState, SaveReplacesStateAndRendersTheWiki) {
  TempDir dir;
  auto store = made(dir);
  const MemoryState state = samples::sample_state(4);
  ASSERT_TRUE(store->save_state(state).has_value());
  EXPECT_EQ(store->load_state().value(), std::optional<MemoryState>(state));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "m" / "wiki" / "topic" / "page-0.md"));
  EXPECT_FALSE(std::filesystem::exists(dir / "m" / "state.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "m" / "wiki.tmp"));
}

// Item ids become file names, so separators of either kind, a leading dot, an empty name and an
// embedded NUL are refused on both save and load.
TEST(StoreTranscripts, NamesAreCheckedBeforeAnyFile) {
  TempDir dir;
  auto store = made(dir);
  // The explicit length 3 keeps the NUL and the "b" in the view; built from the literal alone it
  // would stop at "a".
  for (const std::string_view bad : std::vector<std::string_view>{"a/b", ".hidden", "", "a\\b", std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    const auto r = store->save_transcript(bad, sample_transcript("t"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::InvalidName);
    EXPECT_EQ(store->load_transcript(bad).error().kind(), StorageError::Kind::InvalidName);
  }
  // The queue folder is made by a save that passes the check, so its absence shows that the
  // refused names never reached the disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "m" / "queue"));
  ASSERT_TRUE(store->save_transcript("q1", sample_transcript("t")).has_value());
  EXPECT_EQ(store->load_transcript("q1").value(), sample_transcript("t"));
  const auto missing = store->load_transcript("q2");
  EXPECT_EQ(missing.error().message(), "not found: " + (dir / "m" / "queue" / "q2.json").string());
}

// A batch is all or nothing as far as names go. With the bad name last, "q1" is valid and comes
// first, yet it must not be written either. An empty batch succeeds.
TEST(StoreTranscripts, ABatchChecksEveryNameBeforeAnyFile) {
  const Transcript first = sample_transcript("first");
  const Transcript second = sample_transcript("second");
  const struct {
    std::string_view name;
    // The entries point at `first` and `second` and do not own them, so both are declared before
    // the table and outlive it.
    std::vector<TranscriptFile> files;
    bool saved;
  } cases[] = {
      {"two transcripts", {{"q1", &first}, {"q2", &second}}, true},
      {"a bad name last", {{"q1", &first}, {"a/b", &second}}, false},
      {"a bad name first", {{".hidden", &first}, {"q2", &second}}, false},
      {"nothing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = made(dir);
    const auto r = store->save_transcripts(c.files);
    ASSERT_EQ(r.has_value(), c.saved);
    if (!c.saved) {
      EXPECT_EQ(r.error().kind(), StorageError::Kind::InvalidName);
      EXPECT_FALSE(std::filesystem::exists(dir / "m" / "queue"));
      continue;
    }
    for (const TranscriptFile& file : c.files) {
      EXPECT_EQ(store->load_transcript(file.item_id).value(), *file.transcript);
      EXPECT_FALSE(std::filesystem::exists(dir / "m" / "queue" / (std::string(file.item_id) + ".json.tmp")));
    }
  }
}

// Saving under an id that is already there overwrites its transcript instead of failing.
TEST(StoreTranscripts, ABatchReplacesSavedTranscripts) {
  TempDir dir;
  auto store = made(dir);
  ASSERT_TRUE(store->save_transcript("q1", sample_transcript("old")).has_value());
  const Transcript fresh = sample_transcript("new");
  const std::vector<TranscriptFile> files{{"q1", &fresh}};
  ASSERT_TRUE(store->save_transcripts(files).has_value());
  EXPECT_EQ(store->load_transcript("q1").value(), fresh);
}

// The callback of `merge_nodes` gets the whole log and returns its replacement, or nullopt to
// leave the log as it is. Erasing the first of nodes 0, 1, 2 leaves 1 and 2.
TEST(StoreNodes, AppendReplaceAndMerge) {
  TempDir dir;
  auto store = made(dir);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(store->append_node(samples::sample_node(i)).has_value());
  EXPECT_EQ(store->load_nodes()->size(), 3u);

  ASSERT_TRUE(store->merge_nodes([](std::vector<Node> nodes) -> std::optional<std::vector<Node>> {
    EXPECT_EQ(nodes.size(), 3u);
    return std::nullopt;
  }).has_value());
  EXPECT_EQ(store->load_nodes()->size(), 3u);
  ASSERT_TRUE(store->merge_nodes([](std::vector<Node> nodes) -> std::optional<std::vector<Node>> {
    nodes.erase(nodes.begin());
    return nodes;
  }).has_value());
  EXPECT_EQ(store->load_nodes().value(), (std::vector<Node>{samples::sample_node(1), samples::sample_node(2)}));

  // Replacing with nothing leaves an empty dag.jsonl in place, unlike a new memory, which has no
  // such file; both read as no nodes.
  ASSERT_TRUE(store->replace_nodes({}).has_value());
  EXPECT_EQ(read_file(dir / "m" / "dag.jsonl"), "");
  EXPECT_TRUE(store->load_nodes()->empty());
}

// Synced and unsynced appends share one order. Nodes 0, 2 and 4 go in unsynced and 1 and 3 synced,
// then 5 is read back while still unsynced, and 6 is pending when the store closes. Reopening must
// give all seven in the order they were appended.
TEST(StoreNodes, UnsyncedAppendsKeepTheirPlaceInOrder) {
  TempDir dir;
  std::vector<Node> appended;
  {
    // The store lives only in this inner block, so its destructor has run before the folder is
    // opened again; `appended` is declared outside to survive it.
    auto store = made(dir);
    for (std::uint64_t i = 0; i < 5; ++i) {
      appended.push_back(samples::sample_node(i));
      auto r = i % 2 == 0 ? store->append_node_unsynced(appended.back()) : store->append_node(appended.back());
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    ASSERT_TRUE(store->append_node_unsynced(samples::sample_node(5)).has_value());
    appended.push_back(samples::sample_node(5));
    // Read while a line is still unsynced, then closed with it pending.
    EXPECT_EQ(store->load_nodes().value(), appended);
    ASSERT_TRUE(store->append_node_unsynced(samples::sample_node(6)).has_value());
    appended.push_back(samples::sample_node(6));
  }
  auto reopened = FsMemoryStore::open(dir / "m");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ((*reopened)->load_nodes().value(), appended);
}

// `event_count` must agree with `load_events` on what counts as an event, whatever odd line
// endings and blanks the log holds.
TEST(StoreEvents, CountAgreesWithTheReadAfterARepair) {
  TempDir dir;
  auto store = made(dir);
  const std::string event = json::write_text(samples::sample_event(1));
  // Traced line by line: an empty line, an event ending in CRLF, a line with one space, an event
  // after a form feed, and a 7-byte fragment without a newline. Two events count; blanks and the
  // fragment do not.
  dir.write_file("m/events.jsonl", "\n" + event + "\r\n \n\f" + event + "\n" + event.substr(0, 7));
  ASSERT_EQ(store->load_events()->size(), 2u);
  EXPECT_EQ(store->event_count().value(), 2u);
  // The count goes from 2 to 3, so the new event got a line of its own instead of joining the
  // fragment.
  ASSERT_TRUE(store->append_event(samples::sample_event(3)).has_value());
  EXPECT_EQ(store->event_count().value(), 3u);
  EXPECT_EQ(store->load_events()->size(), 3u);
}

// The event log stays open between appends: an append after the file was
// changed behind the store lands in the file the path names then.
TEST(StoreEvents, AppendFollowsTheFileThePathNames) {
  const std::string first = json::write_text(samples::sample_event(1));
  const std::string other = json::write_text(samples::sample_event(7));
  const std::string second = json::write_text(samples::sample_event(2));
  const struct {
    std::string_view name;
    // Plain function pointers, which only lambdas without captures convert to, so the folder and
    // the event lines are passed in as parameters.
    void (*change)(const TempDir& dir, const std::string& other);
    std::string (*expected)(const std::string& first, const std::string& other, const std::string& second);
  } cases[] = {
      {"replaced by a rename",
       [](const TempDir& dir, const std::string& other) {
         dir.write_file("new.jsonl", other + "\n");
         std::filesystem::rename(dir / "new.jsonl", dir / "m" / "events.jsonl");
       },
       [](const std::string&, const std::string& other, const std::string& second) {
         return other + "\n" + second + "\n";
       }},
      {"removed", [](const TempDir& dir, const std::string&) { std::filesystem::remove(dir / "m" / "events.jsonl"); },
       [](const std::string&, const std::string&, const std::string& second) { return second + "\n"; }},
      {"cut back in place",
       [](const TempDir& dir, const std::string&) { std::filesystem::resize_file(dir / "m" / "events.jsonl", 0); },
       [](const std::string&, const std::string&, const std::string& second) { return second + "\n"; }},
      {"left alone", [](const TempDir&, const std::string&) {},
       [](const std::string& first, const std::string&, const std::string& second) {
         return first + "\n" + second + "\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = made(dir);
    // This first append makes the store open the log, so the change that follows happens behind an
    // open file.
    ASSERT_TRUE(store->append_event(samples::sample_event(1)).has_value());
    c.change(dir, other);
    ASSERT_TRUE(store->append_event(samples::sample_event(2)).has_value());
    EXPECT_EQ(read_file(dir / "m" / "events.jsonl"), c.expected(first, other, second));
  }
}

// 8 threads append 50 events each through one store. All 400 must parse, since bytes of two lines
// mixed together would fail the load, and the count must match too.
TEST(StoreEvents, ConcurrentAppendsLeaveWholeLines) {
  TempDir dir;
  auto store = made(dir);
  constexpr int kThreads = 8, kEach = 50;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Event numbers do not overlap between threads: thread 3 at i = 7 writes 3 * 50 + 7 = 157.
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(store->append_event(samples::sample_event(static_cast<std::uint64_t>(t * kEach + i))).has_value());
    });
  }
  for (auto& t : threads) t.join();
  const auto events = store->load_events();
  ASSERT_TRUE(events.has_value()) << events.error().message();
  EXPECT_EQ(events->size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(store->event_count().value(), static_cast<std::uint64_t>(kThreads * kEach));
}

// A merge reads the whole log and writes it back, so an append landing between those two steps
// would be overwritten unless the store keeps the two operations apart.
TEST(StoreNodes, MergeRacingAppendsLosesNoNode) {
  TempDir dir;
  auto store = made(dir);
  // Appended nodes are numbered 0 to 149 and merged ones from 10'000, so the two sets cannot
  // collide and the total must be 150 + 20 = 170.
  constexpr std::uint64_t kAppends = 150, kMerges = 20;
  std::latch start(2);
  std::thread appender([&] {
    start.arrive_and_wait();
    for (std::uint64_t i = 0; i < kAppends; ++i) EXPECT_TRUE(store->append_node(samples::sample_node(i)).has_value());
  });
  std::thread merger([&] {
    start.arrive_and_wait();
    for (std::uint64_t k = 0; k < kMerges; ++k) {
      EXPECT_TRUE(store->merge_nodes([k](std::vector<Node> nodes) -> std::optional<std::vector<Node>> {
        nodes.push_back(samples::sample_node(10'000 + k));
        return nodes;
      }).has_value());
    }
  });
  appender.join();
  merger.join();
  const auto nodes = store->load_nodes().value();
  EXPECT_EQ(nodes.size(), kAppends + kMerges);
  // The size alone could hide a lost node behind a duplicated one, so each appended node is also
  // looked up by value.
  for (std::uint64_t i = 0; i < kAppends; ++i)
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), samples::sample_node(i)), nodes.end()) << i;
}

// Store operations run in debug-level spans under the store's target, and a failed one logs its
// error inside its own span. Names, order and the link between error and span are all pinned.
TEST(StoreTracing, OperationsRunInDebugSpansAndLogTheirErrors) {
  TempDir dir;
  auto store = made(dir);
  // Started after `made`, so the spans of the creation stay out of the list compared below.
  platform::log::Capture capture(platform::log::Level::kDebug);
  ASSERT_TRUE(store->save_meta(samples::sample_meta("m")).has_value());
  ASSERT_FALSE(store->load_transcript("missing").has_value());
  ASSERT_FALSE(store->read_snapshot_state(0).has_value());
  (void)store->load_queue();  // no span

  const auto spans = capture.spans();
  std::vector<std::string> names;
  for (const auto& s : spans) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"storage.save_meta", "storage.load_transcript", "storage.read_snapshot"}));
  for (const auto& s : spans) {
    EXPECT_EQ(s.level, platform::log::Level::kDebug);
    EXPECT_EQ(s.target, "memory_storage::store");
  }
  std::vector<std::pair<std::uint64_t, std::string>> errors;
  // Keeps each error with the id of the span it was logged in. `save_meta` succeeded, so the two
  // entries must belong to the second and third spans.
  for (const auto& r : capture.records())
    if (r.level == platform::log::Level::kError && r.field("error")) errors.emplace_back(r.span, *r.field("error"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].first, spans[1].id);
  EXPECT_EQ(errors[0].second, "not found: " + (dir / "m" / "queue" / "missing.json").string());
  EXPECT_EQ(errors[1].first, spans[2].id);
  EXPECT_EQ(errors[1].second, "snapshot 0 does not exist (0 snapshots)");
}

}  // namespace
}  // namespace memory_storage::store
