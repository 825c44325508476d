// The ingestor over a real store, the hashing embedder and a scripted reader:
// statuses, stored files, meta merging, the reading limit, stop and resume.

#include "sb_ingest/ingestor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "testing_support/temp_dir.hpp"
#include "testing_support/wait.hpp"

namespace {

using platform::async::CancellationToken;
using sb_domain::model::Block;
using sb_domain::model::Kind;
using sb_domain::model::Source;
using sb_ingest::IngestError;
using sb_ingest::Ingestor;
using sb_ingest::reader::Extracted;
using sb_ingest::reader::ReadResult;

// Fills in the text alone; heading and locator stay empty, since the tests here check passages by
// their presence and number.
Block block(std::string text) { return Block{std::move(text), {}, {}}; }

// Answers by origin; answers for origins marked held wait until released (or
// the task is cancelled). Records each call.
class ScriptedReader final : public sb_ingest::reader::SourceReader {
 public:
  // One entry per read; bytes is nullopt when the ingestor had no file content to pass, which is
  // how the removed upload shows up later.
  struct Call {
    std::string origin;
    std::optional<std::string> bytes;
  };

  // A second answer for the same origin replaces the first, so a test can turn a scripted 404 into
  // a success between two reads.
  void answer(const std::string& origin, ReadResult result) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(origin, std::move(result));
  }
  // A single flag covers every origin: while it is set, any read that arrives waits, whatever its
  // source.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The flag changes under the mutex, so a reader between its check and its wait cannot miss it;
  // notifying after the unlock spares woken readers an immediate block.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Counts reads that have entered and not yet left the hold. It is atomic so that a polling test
  // can look without taking the mutex.
  std::size_t inside() const { return inside_.load(); }
  // Hands out a copy made under the lock, so a test can walk the list while tasks still append to
  // the original.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Records the call first, then waits out the hold, then looks for cancellation, and picks the
  // answer last. Held and cancelled reads therefore still appear in calls(), and an answer
  // scripted during the hold is the one used.
  ReadResult read(const Source& source, const std::optional<std::string>& bytes,
                  const CancellationToken& token) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({source.origin.str(), bytes});
    // The wait below gives up the mutex, so several reads can be counted here together. Its 5 ms
    // timeout is what lets a held read notice a cancelled token, because changed_ is signalled by
    // release() alone.
    ++inside_;
    while (held_ && !token.is_cancelled()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    --inside_;
    // Cancellation wins over a scripted answer, even when the hold was released in the meantime.
    if (token.is_cancelled()) return tl::unexpected(IngestError::failed("cancelled"));
    auto found = answers_.find(source.origin.str());
    // An origin without a scripted answer succeeds with one block, so tests that need just a ready
    // source script nothing.
    if (found == answers_.end()) {
      Extracted out;
      out.title = "Page " + source.origin;
      out.blocks = {block("Some text read from " + source.origin + ".")};
      return out;
    }
    // Returns a copy and leaves the entry in place, so a restarted source gets the same answer
    // again.
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ReadResult> answers_;
  std::vector<Call> calls_;
  bool held_ = false;
  std::atomic<std::size_t> inside_{0};
};

// Gives each test its own folder, database, reader and runtime. The ingestor is absent until the
// test calls make(), which must come before url_source().
class IngestorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sb_store::sqlite::SqliteStorage::open(dir_ / "book.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    reader_ = std::make_shared<ScriptedReader>();
  }
  // Runs after the test body has returned, when its locals are gone, so a test whose ready
  // callback captures locals has to wait for the callback itself.
  void TearDown() override {
    if (ingestor_) ingestor_->stop();
  }

  // limit is the number of sources read at once. The ingestor is kept in the fixture so that the
  // helpers and TearDown reach the same one.
  std::shared_ptr<Ingestor> make(std::size_t limit = 3) {
    ingestor_ = Ingestor::create(store_, std::make_shared<sb_embed::hash::HashEmbedder>(), reader_, files(), limit,
                                 runtime_.handle());
    return ingestor_;
  }
  // The fixture creates neither folder, so the permissions checked on this path come from the
  // ingestor's own work.
  std::filesystem::path files() const { return dir_ / "book" / "files"; }

  // The outer check is for a store error, the inner one for an id that is not there. Either
  // records a failure and gives a default Source, so the caller goes on without dereferencing
  // nothing.
  Source get(const std::string& id) {
    auto found = store_->source(id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : Source{};
  }
  std::string status(const std::string& id) { return get(id).status; }
  // Waits until the source reaches a final status and gives it.
  std::string settled(const std::string& id) {
    // Declared outside the predicate so that the value returned is the one that ended the wait,
    // and a timeout can name the status it was stuck at.
    std::string last;
    EXPECT_TRUE(testing_support::wait_until([&] {
      last = status(id);
      return last == "ready" || last == "failed";
    })) << "still " << last;
    return last;
  }
  // For links that must be accepted: a store error or an ignored link is recorded as a test
  // failure and gives an empty id.
  std::string url_source(std::string_view url) {
    auto added = ingestor_->add_url(url);
    EXPECT_TRUE(added && *added) << (added ? "no source" : added.error().message());
    return added && *added ? (*added)->id : std::string();
  }

  // Members are destroyed in reverse order: the ingestor is let go first, then the runtime, the
  // reader and the store, and the folder goes last, after the database in it.
  testing_support::TempDir dir_;
  std::shared_ptr<sb_store::sqlite::SqliteStorage> store_;
  std::shared_ptr<ScriptedReader> reader_;
  platform::async::Runtime runtime_;
  std::shared_ptr<Ingestor> ingestor_;
};

TEST_F(IngestorTest, AddUrlStoresKindAndVideoIdAndIgnoresNonLinks) {
  auto ingestor = make();
  reader_->hold();  // keep every source where add_url left it
  struct Case {
    std::string url;
    bool added;
    Kind kind;
    std::optional<std::string> video_id;
  };
  const std::vector<Case> cases = {
      {"not a link", false, Kind::kWeb, std::nullopt},
      {"https://example.org/article", true, Kind::kWeb, std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", true, Kind::kYoutube, "dQw4w9WgXcQ"},
      {"https://example.org/paper.PDF", true, Kind::kPdf, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto added = ingestor->add_url(c.url);
    // Text that is not a link is no error: the call succeeds with an empty optional, hence the two
    // separate checks.
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_EQ(added->has_value(), c.added);
    if (!c.added) continue;
    const Source& source = **added;
    EXPECT_EQ(source.kind, c.kind);
    // The source is read back after its task started, which may already
    // have taken it up; the held reader keeps it from going further.
    EXPECT_THAT(source.status, ::testing::AnyOf("queued", "fetching"));
    const auto* meta = source.meta.if_object();
    ASSERT_NE(meta, nullptr);
    if (c.video_id) {
      EXPECT_EQ(source.meta_str("video_id"), *c.video_id);
    } else {
      // A plain web page or PDF link starts with an empty meta object, not a null one.
      EXPECT_TRUE(meta->empty());
    }
  }
  auto all = store_->sources();
  ASSERT_TRUE(all);
  // Four inputs, one of them ignored, leave three stored sources.
  EXPECT_EQ(all->size(), 3U);
}

TEST_F(IngestorTest, ReadySourceHoldsPassagesMergedMetaAndItsPdf) {
  auto ingestor = make();
  std::vector<std::string> ready;
  std::mutex ready_mutex;
  // The callback runs on a task's thread while the test thread reads the list, so both sides take
  // the mutex.
  ingestor->set_on_ready([&](const std::string& id) {
    std::lock_guard lock(ready_mutex);
    ready.push_back(id);
  });
  const std::string origin = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  Extracted out;
  out.title = "A video";
  // Captions is put in before video_id on purpose: if the merge took the reader's order, captions
  // would come first in the stored meta.
  out.meta.insert_or_assign("captions", "en");
  out.meta.insert_or_assign("video_id", "dQw4w9WgXcQ");  // already stored: keeps its place
  out.blocks = {block("First block of text."), block("Second block of text.")};
  out.file = std::string("%PDF-1.4 bytes");
  // The link was stored as a YouTube source; the reader's kind has to replace that.
  out.kind = Kind::kPdf;
  reader_->answer(origin, out);

  const std::string id = url_source(origin);
  ASSERT_EQ(settled(id), "ready");
  const Source source = get(id);
  EXPECT_EQ(source.title, "A video");
  EXPECT_EQ(source.kind, Kind::kPdf);
  EXPECT_EQ(source.error, std::nullopt);
  const auto* meta = source.meta.if_object();
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->size(), 2U);
  // video_id was stored by add_url and stays first; captions is new and is appended after it.
  EXPECT_EQ((*meta)[0].key(), "video_id");
  EXPECT_EQ((*meta)[1].key(), "captions");
  auto chunks = store_->chunks(id);
  ASSERT_TRUE(chunks);
  EXPECT_FALSE(chunks->empty());
  EXPECT_EQ(source.chunks, static_cast<std::int64_t>(chunks->size()));

  std::ifstream in(ingestor->file_path(id), std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "%PDF-1.4 bytes");
  struct stat info {};
  ASSERT_EQ(::stat(ingestor->file_path(id).c_str(), &info), 0);
  // The mask drops the file type bits. 0600 lets the owner alone read and write the file, and 0700
  // below does the same for its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(files().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  ASSERT_TRUE(testing_support::wait_until([&] {
    std::lock_guard lock(ready_mutex);
    return !ready.empty();
  }));
  std::lock_guard lock(ready_mutex);
  EXPECT_EQ(ready, std::vector<std::string>{id});
}

TEST_F(IngestorTest, FailuresAreRecordedAndAFailedLinkIsReadAgain) {
  auto ingestor = make();
  std::atomic<int> ready_calls{0};
  ingestor->set_on_ready([&](const std::string&) { ++ready_calls; });
  const std::string origin = "https://example.org/gone";
  reader_->answer(origin, tl::unexpected(IngestError::http_status(404)));
  const std::string id = url_source(origin);
  ASSERT_EQ(settled(id), "failed");
  EXPECT_EQ(get(id).error, "the page answered 404");
  EXPECT_EQ(ready_calls.load(), 0);

  // Adding the same link again restarts it, clearing the error.
  reader_->hold();
  // The link is given without its scheme and must still be matched to the stored origin, as the
  // equal id shows.
  auto again = ingestor->add_url("example.org/gone");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, id);
  // Read back after its task started, which may already have taken it up.
  EXPECT_THAT((*again)->status, ::testing::AnyOf("queued", "fetching"));
  EXPECT_EQ((*again)->error, std::nullopt);
  // The retry is still held, or has not reached the reader yet, and read() looks up its answer
  // after the hold, so it gets this one and not the old 404.
  reader_->answer(origin, Extracted{nullptr, "Back", {}, {}, std::nullopt, Kind::kWeb, 0});
  reader_->release();
  ASSERT_EQ(settled(id), "ready");
  EXPECT_EQ(get(id).chunks, 0);  // no blocks: ready with no passages
  // The ready callback runs after the status is stored, so it may come a moment later.
  ASSERT_TRUE(testing_support::wait_until([&] { return ready_calls.load() >= 1; }));
  EXPECT_EQ(ready_calls.load(), 1);

  // A link that is not failed is returned as it is.
  auto same = ingestor->add_url(origin);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->status, "ready");
  // One read for the 404 and one for the retry; adding the ready link a third time read nothing.
  EXPECT_EQ(reader_->calls().size(), 2U);
}

TEST_F(IngestorTest, UploadsAreKeptPrivatelyAndAMissingFileReachesTheReader) {
  auto ingestor = make();
  reader_->hold();
  auto first = ingestor->add_file("notes.pdf", "%PDF-1.7 one");
  auto second = ingestor->add_file("notes.pdf", "%PDF-1.7 two");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->id, second->id);  // the same name twice makes two sources
  EXPECT_EQ(first->origin, "file:notes.pdf");
  EXPECT_EQ(first->kind, Kind::kPdf);
  EXPECT_EQ(first->meta_str("filename"), "notes.pdf");
  const auto* bytes = first->meta.if_object()->find("bytes");
  ASSERT_NE(bytes, nullptr);
  // "%PDF-1.7 one" is 8 + 1 + 3 = 12 bytes.
  EXPECT_EQ(*bytes, platform::json::Value(12));
  reader_->release();
  ASSERT_EQ(settled(first->id), "ready");
  ASSERT_EQ(settled(second->id), "ready");

  // With the stored file gone, the restart calls the reader with no bytes. The scripted reader
  // accepts that, so the source ends ready again.
  std::filesystem::remove(ingestor->file_path(first->id));
  ASSERT_TRUE(ingestor->start(first->id));
  ASSERT_EQ(settled(first->id), "ready");

  // Both uploads have the same origin, so their calls land under one key: two first reads and the
  // restart make three.
  std::map<std::string, std::vector<std::optional<std::string>>> seen;
  for (const auto& call : reader_->calls()) seen[call.origin].push_back(call.bytes);
  const auto& got = seen["file:notes.pdf"];
  ASSERT_EQ(got.size(), 3U);
  // The first two reads may run side by side under the default limit of 3, so their contents are
  // counted without regard to order. The restart began after both had settled, so its call is
  // last.
  EXPECT_EQ(std::count(got.begin(), got.end(), std::optional<std::string>("%PDF-1.7 one")), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::optional<std::string>("%PDF-1.7 two")), 1);
  EXPECT_EQ(got.back(), std::nullopt);
}

TEST_F(IngestorTest, AtMostTheLimitReadAtOnceAndTheRestWaitQueued) {
  auto ingestor = make(3);
  reader_->hold();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(url_source("https://example.org/page" + std::to_string(i)));
  // The hold keeps these three from finishing, so the statuses read next cannot shift under the
  // test.
  ASSERT_TRUE(testing_support::wait_until([&] { return reader_->inside() == 3; }));
  std::map<std::string, int> statuses;
  for (const auto& id : ids) ++statuses[status(id)];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"fetching", 3}, {"queued", 1}}));
  EXPECT_EQ(status(ids[3]), "queued");  // first come, first read
  reader_->release();
  for (const auto& id : ids) EXPECT_EQ(settled(id), "ready");
}

TEST_F(IngestorTest, OnReadyRunsOncePerSourceAndMayAddSources) {
  auto ingestor = make(2);
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::atomic<bool> added{false};
  // A call is counted as its last step, so once both are counted neither
  // touches this test's locals again.
  ingestor->set_on_ready([&](const std::string& id) {
    // exchange gives the old value: the first call sees false and adds the link, the call for that
    // link sees true and adds nothing, so the chain ends at two sources. The mutex is taken after
    // add_url, so it is not held during a call into the ingestor.
    if (!added.exchange(true)) (void)ingestor->add_url("https://example.org/followed");
    std::lock_guard lock(mutex);
    ++calls[id];
  });
  const std::string first = url_source("https://example.org/start");
  ASSERT_EQ(settled(first), "ready");
  ASSERT_TRUE(testing_support::wait_until([&] {
    std::lock_guard lock(mutex);
    return calls.size() == 2;
  }));
  std::lock_guard lock(mutex);
  for (const auto& [id, count] : calls) EXPECT_EQ(count, 1) << id;
}

TEST_F(IngestorTest, StopLeavesSourcesAndResumeStartsTheUnfinishedNewestFirst) {
  auto ingestor = make(1);
  reader_->hold();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(url_source("https://example.org/s" + std::to_string(i)));
  ASSERT_TRUE(testing_support::wait_until([&] { return reader_->inside() == 1; }));
  // Stopping cancels the held read, which returns an error. That error must not be stored as a
  // failure, so the source keeps "fetching" and can be resumed.
  ingestor->stop();
  // The stopped task writes nothing more; the queue is forgotten.
  EXPECT_EQ(status(ids[0]), "fetching");
  EXPECT_EQ(status(ids[1]), "queued");
  EXPECT_EQ(status(ids[2]), "queued");
  EXPECT_EQ(reader_->calls().size(), 1U);

  // Statuses as a previous run may have left them.
  struct Case {
    std::string origin;
    std::string status;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"https://example.org/r-queued", "queued", true},   {"https://example.org/r-fetching", "fetching", true},
      {"https://example.org/r-indexing", "indexing", true}, {"https://example.org/r-ready", "ready", false},
      {"https://example.org/r-failed", "failed", false},
  };
  ingestor->stop();
  std::map<std::string, std::string> by_origin;
  for (const auto& c : cases) {
    // Written straight to the store, past the ingestor, so no task starts for these sources before
    // resume().
    auto added = store_->add_source(Kind::kWeb, c.origin, c.origin, {});
    ASSERT_TRUE(added);
    sb_store::SourcePatch patch;
    patch.status = c.status;
    ASSERT_TRUE(store_->update_source(added->id, patch));
    by_origin[c.origin] = added->id;
  }
  auto listed = store_->sources();
  ASSERT_TRUE(listed);
  std::vector<std::string> expected_order;
  // The expected order is taken from the store's own listing, filtered by the three unfinished
  // statuses. Three sources left by the stop and three of the five cases make six.
  for (const auto& source : *listed) {
    if (source.status == "queued" || source.status == "fetching" || source.status == "indexing") {
      expected_order.push_back(source.origin.str());
    }
  }
  ASSERT_EQ(expected_order.size(), 6U);

  reader_->release();
  // Skips the call recorded before the stop, so the order compared below covers the resumed reads
  // alone.
  const std::size_t before = reader_->calls().size();
  EXPECT_EQ(ingestor->resume(), 6U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(settled(by_origin[c.origin]), c.resumed ? "ready" : c.status);
  }
  for (const auto& id : ids) EXPECT_EQ(settled(id), "ready");
  std::vector<std::string> order;
  const auto calls = reader_->calls();
  for (std::size_t i = before; i < calls.size(); ++i) order.push_back(calls[i].origin);
  EXPECT_EQ(order, expected_order);  // one permit: read in resume's order
}

TEST_F(IngestorTest, ASourceDeletedWhileQueuedEndsSilently) {
  // With one permit, the held first source keeps the second in the queue, so the deletion happens
  // before its read can begin.
  auto ingestor = make(1);
  reader_->hold();
  const std::string first = url_source("https://example.org/a");
  const std::string second = url_source("https://example.org/b");
  ASSERT_TRUE(testing_support::wait_until([&] { return reader_->inside() == 1; }));
  auto deleted = store_->delete_source(second);
  ASSERT_TRUE(deleted && *deleted);
  reader_->release();
  EXPECT_EQ(settled(first), "ready");
  ingestor->stop();  // waits for the task that found the source gone
  // The one call belongs to the first source; the deleted one never reached the reader.
  EXPECT_EQ(reader_->calls().size(), 1U);
}

}  // namespace
