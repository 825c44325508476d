// Scheduling, the build queue, cancelling, resuming and stopping, with model
// answers held until the test lets them go.

#include <gtest/gtest.h>

#include <atomic>

#include <platform/async/runtime.hpp>
#include <testing_support/wait.hpp>

#include "sb_wiki/build.hpp"
#include "sb_wiki/wiki.hpp"
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

using sb_wiki::build::Builder;

// Extracts block inside the model until `release` is set, which lets a test look at statuses while
// builds are running. `entered` tells it when a build has got that far, so nothing depends on
// guessed delays.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_book(dir / "sourcebook.db");
    ASSERT_TRUE(store);
    // Every extract waits for `release` (or its token); other stages answer at once.
    llm->set_default([this](const sb_llm::Request& request,
                            const platform::async::CancellationToken& token) -> sb_llm::ReplyResult {
      if (request.purpose == "wiki.extract") {
        // Counted before the wait, so the number is that of extracts begun, including those later
        // aborted.
        entered.fetch_add(1);
        while (!release.is_set() && !token.is_cancelled()) (void)release.wait(std::chrono::milliseconds(5));
        // An aborted extract comes back as an error, so its build cannot go on as if it had been
        // answered.
        if (token.is_cancelled()) return tl::unexpected(sb_llm::LlmError::unavailable("cancelled"));
      }
      // An empty object is readable but holds no facts. Each reply costs one input and one output
      // token, which keeps token sums easy to check.
      return sb_llm::Reply{"{}", {}, 1, 1};
    });
  }
  std::shared_ptr<Builder> make(unsigned concurrency) {
    return Builder::create(store, std::make_shared<ScriptedEmbedder>(), llm, concurrency, runtime.handle(),
                           platform::async::Clock::real());
  }
  // The single passage means one extract per build, so `entered` also counts the builds that have
  // started. With no wiki status given, the patch leaves that field alone, as for a source that
  // was never built.
  std::string add_source(const std::string& origin, const std::string& status = "ready",
                         const std::string& wiki_status = "") {
    auto source = store->add_source(sb_domain::model::Kind::kWeb, origin, "https://" + origin, {});
    EXPECT_TRUE(source);
    EXPECT_TRUE(store->replace_chunks(source->id, {passage(source->id, 0, "Passage one")}, {}));
    sb_store::SourcePatch patch;
    patch.status = status;
    if (!wiki_status.empty()) patch.wiki_status = wiki_status;
    EXPECT_TRUE(store->update_source(source->id, patch));
    return source->id;
  }
  // A missing source gives a text that no expected status equals, so a comparison fails with a
  // readable message.
  std::string status(const std::string& id) {
    auto source = store->source(id);
    return source && *source ? (*source)->wiki_status : "<none>";
  }
  bool becomes(const std::string& id, const std::string& want) {
    return testing_support::wait_until([&] { return status(id) == want; });
  }

  testing_support::TempDir dir;
  std::shared_ptr<SqliteStorage> store;
  std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
  testing_support::Event release;
  // Atomic because model answers raise it while the test thread reads it.
  std::atomic<int> entered{0};
  platform::async::Runtime runtime;
};

// Both permits are held by blocked extracts, so the third source has to be seen waiting. Once
// released, all three must finish, which shows that a finished build passes its permit on.
TEST_F(LifecycleTest, AtMostConcurrencyBuildsRunTheRestWaitQueued) {
  auto builder = make(2);
  const auto a = add_source("a.example"), b = add_source("b.example"), c = add_source("c.example");
  builder->schedule(a);
  builder->schedule(b);
  builder->schedule(c);
  ASSERT_TRUE(testing_support::wait_until([&] { return entered.load() == 2; }));
  EXPECT_EQ(status(a), "building");
  EXPECT_EQ(status(b), "building");
  EXPECT_EQ(status(c), "queued");
  EXPECT_EQ(entered.load(), 2);
  release.set();
  EXPECT_TRUE(becomes(a, "ready"));
  EXPECT_TRUE(becomes(b, "ready"));
  EXPECT_TRUE(becomes(c, "ready"));
}

// Taken literally, zero permits would leave every build waiting for good. The second source still
// being queued shows that the limit is one.
TEST_F(LifecycleTest, ConcurrencyZeroGivesOnePermit) {
  auto builder = make(0);
  const auto a = add_source("a.example"), b = add_source("b.example");
  builder->schedule(a);
  builder->schedule(b);
  ASSERT_TRUE(testing_support::wait_until([&] { return entered.load() == 1; }));
  EXPECT_EQ(status(b), "queued");
  release.set();
  EXPECT_TRUE(becomes(b, "ready"));
}

TEST_F(LifecycleTest, SchedulingTwiceLeavesOneRunningBuild) {
  auto builder = make(2);
  const auto a = add_source("a.example");
  builder->schedule(a);
  // The first build must be inside its extract before the second call, so that a running build is
  // replaced and not merely a queued one.
  ASSERT_TRUE(testing_support::wait_until([&] { return entered.load() == 1; }));
  builder->schedule(a);
  // `release` is still unset, so a second extract can only come from the new build.
  ASSERT_TRUE(testing_support::wait_until([&] { return entered.load() == 2; }));
  release.set();
  ASSERT_TRUE(becomes(a, "ready"));
  // Waits for the tasks to end, so that a late summary from the first build would still be counted
  // below.
  builder->stop();
  // Two extracts began, the first was aborted: one source summary only.
  std::size_t summaries = 0;
  for (const auto& request : llm->requests()) summaries += request.purpose == "wiki.source_summary";
  EXPECT_EQ(summaries, 1u);
  auto source = store->source(a);
  // The aborted build must not leave its "cancelled" error on the source.
  EXPECT_FALSE((*source)->wiki_error);
}

// A cancelled build keeps the status it had, "building" or "queued", rather than turning into
// "failed".
TEST_F(LifecycleTest, CancellingChangesNoStatus) {
  auto builder = make(1);
  const auto a = add_source("a.example"), b = add_source("b.example");
  builder->schedule(a);
  builder->schedule(b);
  ASSERT_TRUE(testing_support::wait_until([&] { return entered.load() == 1; }));
  // The queued build goes first: cancelling the running one would free the only permit and could
  // let this one start.
  builder->cancel(b);  // still queued: dropped from the queue
  builder->cancel(a);  // running: aborted
  builder->stop();
  EXPECT_EQ(status(a), "building");
  EXPECT_EQ(status(b), "queued");
  release.set();
  // Checked after `release` is set, when nothing would hold back a build that had slipped through.
  EXPECT_EQ(entered.load(), 1) << "the cancelled queued build never started";
  EXPECT_TRUE(store->all_claims()->empty());
}

// Scheduling marks the source as queued, but its build ends without asking the model anything
// while the source is still being indexed.
TEST_F(LifecycleTest, ASourceThatIsNotReadyStaysQueued) {
  auto builder = make(2);
  const auto a = add_source("a.example", "indexing");
  builder->schedule(a);
  builder->stop();  // returns once the task has ended
  EXPECT_EQ(status(a), "queued");
  EXPECT_TRUE(llm->requests().empty());
}

TEST_F(LifecycleTest, ResumePicksOnlyUnfinishedReadySources) {
  auto builder = make(2);
  // Set before anything runs, so extracts pass straight through.
  release.set();
  const auto pending = add_source("p.example");
  const auto building = add_source("b.example", "ready", "building");
  const auto failed = add_source("f.example", "ready", "failed");
  const auto finished = add_source("r.example", "ready", "ready");
  const auto unread = add_source("q.example", "queued", "queued");
  // The two are the source with no wiki status and the one left at "building". The failed and
  // finished ones are passed over, and the last one is excluded because the source itself is not
  // ready.
  EXPECT_EQ(builder->resume(), 2u);
  EXPECT_TRUE(becomes(pending, "ready"));
  EXPECT_TRUE(becomes(building, "ready"));
  // After this no build is running, so the three statuses below show that those sources were left
  // alone.
  builder->stop();
  EXPECT_EQ(status(failed), "failed");
  EXPECT_EQ(status(finished), "ready");
  EXPECT_EQ(status(unread), "queued");
}

TEST_F(LifecycleTest, UnavailableModelFailsTheBuildAfterOneRetry) {
  platform::async::ManualClock clock;
  auto offline = std::make_shared<ScriptedLlm>();  // answers kUnavailable "nothing queued"
  // Uses a manual clock, declared before the builder so that it outlives it, to get past the
  // two-second pause without real waiting.
  auto builder = Builder::create(store, std::make_shared<ScriptedEmbedder>(), offline, 2, runtime.handle(), clock);
  const auto a = add_source("a.example");
  builder->schedule(a);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(becomes(a, "failed"));
  EXPECT_EQ(store->source(a).value()->wiki_error, "nothing queued");
  // The first attempt and its single retry; the retry's error text is what ends up on the source.
  EXPECT_EQ(offline->requests().size(), 2u);
  EXPECT_EQ(builder->resume(), 0u) << "a failed source is not resumed";
}

TEST_F(LifecycleTest, ASuccessfulBuildReplacesWikiTokensInPlace) {
  auto builder = make(2);
  release.set();
  const auto a = add_source("a.example");
  // The old token counts sit between two other members, so their place afterwards tells replacing
  // in place apart from removing and appending.
  platform::json::Object meta;
  meta.insert_or_assign("site", "A");
  platform::json::Object old;
  old.insert_or_assign("input", 99);
  meta.insert_or_assign("wiki_tokens", old);
  meta.insert_or_assign("video_id", "v");
  sb_store::SourcePatch patch;
  patch.meta = meta;
  ASSERT_TRUE(store->update_source(a, patch));
  builder->schedule(a);
  ASSERT_TRUE(becomes(a, "ready"));
  const auto stored = store->source(a).value()->meta;
  std::vector<std::string> keys;
  for (const auto& member : stored.object()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"site", "wiki_tokens", "video_id"}));
  // Two replies at one token each way give 2 and 2; the earlier 99 is replaced, not added to.
  EXPECT_EQ(*stored.find("wiki_tokens")->find("input"), platform::json::Value(2));
  EXPECT_EQ(*stored.find("wiki_tokens")->find("output"), platform::json::Value(2));
}

// With the runtime already shut down, both calls must still return, and no request may reach the
// model.
TEST_F(LifecycleTest, RefreshLaterDoesNothingOnAShutDownRuntime) {
  platform::async::Runtime gone;
  (void)gone.shutdown(platform::async::Deadline::after(std::chrono::seconds(5)));
  auto builder = Builder::create(store, std::make_shared<ScriptedEmbedder>(), llm, 2, gone.handle(),
                                 platform::async::Clock::real());
  builder->refresh_later();
  builder->stop();
  EXPECT_TRUE(llm->requests().empty());
}

}  // namespace
}  // namespace sb_wiki_test
