// A build killed part-way (SIGKILL) and finished after reopening leaves the
// same claims as an uninterrupted build, each once.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <testing_support/child.hpp>
#include <testing_support/wait.hpp>

#include "model_answers.hpp"
#include "sb_wiki/build.hpp"
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

// Each round runs two builds in a child and in this process (about 9 s on a
// loaded machine under the address sanitizer), so ten rounds stay well within
// the per-test time-out.
constexpr int kRounds = 10;

// A 60-passage source in two sections; returns its id.
std::string add_long_source(SqliteStorage& store) {
  auto source = store.add_source(sb_domain::model::Kind::kWeb, "Long", "https://long.example", {});
  EXPECT_TRUE(source);
  std::vector<sb_domain::model::Chunk> chunks;
  for (int i = 0; i < 60; ++i) {
    // Each text is a little under 1,600 characters, about 95,000 for the whole source, so a build
    // needs many requests and can be interrupted at many points.
    auto chunk = passage(source->id, i, "Passage p" + std::to_string(i) + " " + std::string(1580, 'y'));
    chunk.locator.insert_or_assign("section", i < 30 ? "First" : "Second");
    chunks.push_back(std::move(chunk));
  }
  // The passages are stored without vectors.
  EXPECT_TRUE(store.replace_chunks(source->id, chunks, {}));
  sb_store::SourcePatch ready;
  ready.status = "ready";
  EXPECT_TRUE(store.update_source(source->id, ready));
  return source->id;
}

// "page title | text | cited seqs" of every claim, sorted.
std::vector<std::string> claim_lines(SqliteStorage& store, const std::string& source_id) {
  // Lines from different books must be comparable, so page ids give way to titles and the source
  // id is cut from each cite: "<id>:7" becomes ":7". Duplicates are kept, so a claim stored twice
  // shows up as an extra line.
  std::vector<std::string> out;
  auto claims = store.all_claims();
  EXPECT_TRUE(claims);
  for (const auto& claim : *claims) {
    auto page = store.page(claim.page_id);
    std::string cites;
    for (const auto& id : claim.cites) cites += id.substr(source_id.size()) + " ";
    out.push_back((page && *page ? (*page)->title : "?") + " | " + claim.text + " | " + cites);
  }
  // Sorting removes the order in which claims were stored, which may differ after an interrupted
  // build.
  std::sort(out.begin(), out.end());
  return out;
}

// Only "ready" counts here; a build that fails makes the wait run out and the test fail.
bool settles(SqliteStorage& store, const std::string& id) {
  return testing_support::wait_until([&] {
    auto source = store.source(id);
    return source && *source && (*source)->wiki_status == "ready";
  });
}

// One undisturbed build supplies the reference lines and the number of requests. Each round then
// kills a child's build after a random number of requests, reopens the book, resumes, and expects
// the same lines.
TEST(CrashedBuild, FinishesWithTheClaimsOfAnUninterruptedBuild) {
#if defined(OV_THREAD_SANITIZER)
  GTEST_SKIP() << "the child builds take too long under ThreadSanitizer; the dev run covers them";
#endif
  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  WikiModel model;
  // Slows each answer so that the kill can land while the child is still building.
  model.delay = std::chrono::milliseconds(15);
  model.fact_every = 5;  // fewer pages: each build stays short
  for (int i = 0; i < 2000; ++i) {
    server->enqueue_chat([&model](const RecordedRequest& request) { return model.answer(request); });
  }
  platform::async::Runtime runtime;
  auto embedder = std::make_shared<sb_embed::hash::HashEmbedder>();

  std::vector<std::string> reference;
  std::size_t requests_per_build = 0;
  {
    testing_support::TempDir dir;
    auto store = open_book(dir / "sourcebook.db");
    const auto id = add_long_source(*store);
    auto builder = sb_wiki::build::Builder::create(store, embedder, provider_on(server->base_url()), 2,
                                                   runtime.handle(), platform::async::Clock::real());
    builder->schedule(id);
    ASSERT_TRUE(settles(*store, id));
    reference = claim_lines(*store, id);
    // Read while this is the only build the server has seen, so the total is the cost of one
    // build.
    requests_per_build = server->requests().size();
  }
  // Without a lower bound, a reference with no claims could match empty results in every round.
  ASSERT_GE(reference.size(), 12u);

  // The fixed seed gives the same sequence of draws on every run.
  std::mt19937 rng(20261216);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing_support::TempDir dir;
    const auto path = dir / "sourcebook.db";
    std::string id;
    {
      // The inner block lets go of the store before the child opens the same file.
      auto store = open_book(path);
      id = add_long_source(*store);
    }
    // All rounds share one server, so the wait counts from here: with 40 requests seen and a draw
    // of 7, it waits for the 47th.
    const std::size_t seen = server->requests().size();
    // The draw runs from 1 to the cost of a full build, so the kill can come right after the first
    // request or around the last one.
    const std::size_t kill_after = 1 + rng() % requests_per_build;
    testing_support::Child child(SB_WIKI_BUILD_CHILD, {path.string(), server->base_url(), id});
    ASSERT_GT(child.pid(), 0);
    (void)server->wait_for_requests(seen + kill_after);
    child.kill();

    auto store = open_book(path);
    ASSERT_TRUE(store);
    auto builder = sb_wiki::build::Builder::create(store, embedder, provider_on(server->base_url()), 2,
                                                   runtime.handle(), platform::async::Clock::real());
    const auto resumed = builder->resume();
    // 0 is allowed because the child may have finished before the kill; otherwise the one source
    // is resumed.
    EXPECT_LE(resumed, 1u);
    ASSERT_TRUE(settles(*store, id)) << "resumed " << resumed;
    // Stops this builder before the next round takes its starting count of requests.
    builder->stop();
    EXPECT_EQ(claim_lines(*store, id), reference);
  }
}

}  // namespace
}  // namespace sb_wiki_test
