// Whole builds against the scripted model server, through the SourceBooks
// provider and the memory engine's provider.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <sb_embed/hash.hpp>
#include <sb_provider_ostrel/provider.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/wait.hpp>

#include "sb_wiki/build.hpp"
#include "model_answers.hpp"
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Runs the builder against real parts: an on-disk book in a temporary directory, the hash
// embedder, and a provider that talks HTTP to a local server whose replies come from `model`.
// Members are destroyed in reverse order, so the fixture lets go of its builder before the
// runtime, store and server that the builder works with.
class WholeBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server);
    store = open_book(dir / "sourcebook.db");
    ASSERT_TRUE(store);
    builder = sb_wiki::build::Builder::create(store, embedder, provider_on(server->base_url()), 2, runtime.handle(),
                                              platform::async::Clock::real());
  }
  // Keeps answering whatever arrives until the test ends.
  void serve(std::size_t count) {
    // The handler runs when a request arrives, so changes a test makes to `model` beforehand take
    // effect. The count has to cover every request the build sends: the first test queues 40 for
    // the 6 it expects.
    for (std::size_t i = 0; i < count; ++i) {
      server->enqueue_chat([this](const RecordedRequest& request) { return model.answer(request); });
    }
  }
  // Each pair is a section name and a text. The position in the list becomes the passage's number,
  // and the expected cites such as "<id>:2" rest on it.
  std::string add_source(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& passages) {
    auto source = store->add_source(sb_domain::model::Kind::kWeb, "Letters", origin, json::Object{});
    EXPECT_TRUE(source);
    std::vector<sb_domain::model::Chunk> chunks;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      auto chunk = passage(source->id, static_cast<std::int64_t>(i), passages[i].second);
      chunk.locator.insert_or_assign("section", passages[i].first);
      // The text is copied out before the chunk is moved, and both lists grow together, so that
      // vector i belongs to chunk i.
      texts.push_back(chunk.text);
      chunks.push_back(std::move(chunk));
    }
    auto vectors = embedder->embed(texts);
    EXPECT_TRUE(store->replace_chunks(source->id, chunks, *vectors));
    sb_store::SourcePatch ready;
    // The status is set last, once the passages are stored, because a build leaves a source that
    // is not "ready" in the queue.
    ready.status = "ready";
    EXPECT_TRUE(store->update_source(source->id, ready));
    return source->id;
  }
  // A failed build ends the wait as well, so a test gets to the status check and its error text at
  // once and does not sit out the time limit.
  bool settled(const std::string& id) {
    return testing_support::wait_until([&] {
      auto source = store->source(id);
      return source && *source && ((*source)->wiki_status == "ready" || (*source)->wiki_status == "failed");
    });
  }

  testing_support::TempDir dir;
  std::unique_ptr<testing_support::model_server::ModelServer> server;
  std::shared_ptr<SqliteStorage> store;
  std::shared_ptr<sb_embed::hash::HashEmbedder> embedder = std::make_shared<sb_embed::hash::HashEmbedder>();
  platform::async::Runtime runtime;
  std::shared_ptr<sb_wiki::build::Builder> builder;
  WikiModel model;
};

TEST_F(WholeBuild, StoresCitedClaimsSummariesAndTheUsageSent) {
  // Four passages of just over 9,000 characters make about 36,000 in all, enough for the two
  // extract windows that the request count at the end expects. Changing this size can change that
  // count.
  const std::string filler(9000, 'x');
  const auto id = add_source("https://letters.example",
                             {{"Alpha", "Passage alpha " + filler}, {"Alpha", "Passage beta " + filler},
                              {"Omega", "Passage gamma " + filler}, {"Omega", "Passage delta " + filler}});
  serve(40);
  builder->schedule(id);
  ASSERT_TRUE(settled(id));
  auto source = store->source(id);
  ASSERT_EQ((*source)->wiki_status, "ready") << (*source)->wiki_error.value_or("");
  EXPECT_EQ((*source)->wiki_progress, "");
  EXPECT_FALSE((*source)->wiki_error);

  // Every fact cites the passage whose number it was given.
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta"};
  // The index doubles as the passage number: "gamma" is at index 2, so its fact must cite
  // "<id>:2". With more than one window, this also shows that numbers still point at the right
  // passage after the first window.
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    auto page = store->find_page("Topic " + words[i], {"topic"});
    ASSERT_TRUE(page && *page);
    auto claims = store->claims((*page)->id);
    ASSERT_EQ(claims->size(), 1u);
    EXPECT_EQ((*claims)[0].text, "Fact of " + words[i]);
    EXPECT_EQ((*claims)[0].cites, (std::vector<std::string>{id + ":" + std::to_string(i)}));
    // The origin ties a claim to the source that produced it, apart from the passages it cites.
    EXPECT_EQ((*claims)[0].origin, id);
    EXPECT_TRUE((*page)->parent) << "placed by the extract's own placement";
    EXPECT_EQ((*page)->summary, "Summary of " + (*page)->id);
  }
  // The source page holds one claim per summarised section, citing its first passage.
  auto page = store->page_by_origin(id);
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->summary, "A source about letters.");
  auto sections = store->claims((*page)->id);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].section, "Alpha");
  EXPECT_EQ((*sections)[0].text, "About S1.");
  EXPECT_EQ((*sections)[0].cites, (std::vector<std::string>{id + ":0"}));
  EXPECT_EQ((*sections)[1].section, "Omega");
  // "Omega" starts with the third passage, gamma, hence number 2 and not 1: the number counts
  // through the whole source, not within the section.
  EXPECT_EQ((*sections)[1].cites, (std::vector<std::string>{id + ":2"}));

  // A page still dirty here would be one whose summary was left out of date by the build.
  auto dirty = store->dirty_pages({"topic", "method", "area", "domain"});
  EXPECT_TRUE(dirty->empty());
  const auto* tokens = (*source)->meta.find("wiki_tokens");
  ASSERT_TRUE(tokens);
  // The model adds up the tokens it reports, so the stored usage must equal that sum across all
  // stages. The comparison is on compact text, which also fixes the member order, input before
  // output.
  EXPECT_EQ(json::to_text(*tokens),
            "{\"input\":" + std::to_string(model.input.load()) + ",\"output\":" + std::to_string(model.output.load()) + "}");
  // Two extract windows, the source summary, a placement pass with nothing to
  // place, and one summary batch per level.
  EXPECT_EQ(server->requests().size(), 2u + 1u + 3u);
}

// The failure must be visible in the status and error text while the book keeps neither claims nor
// a source page from the attempt.
TEST_F(WholeBuild, AnUnreadableOnePassageAnswerFailsTheBuildAndLeavesNoClaim) {
  const auto id = add_source("https://short.example", {{"Alpha", "Passage alpha"}});
  // Set before scheduling, since the build may send its first request as soon as it is scheduled.
  model.unreadable_extract = true;
  serve(10);
  builder->schedule(id);
  ASSERT_TRUE(settled(id));
  auto source = store->source(id);
  EXPECT_EQ((*source)->wiki_status, "failed");
  ASSERT_TRUE((*source)->wiki_error);
  // rfind with position 0 matches only at the start, so this is a prefix test. The reason inside
  // the parentheses is left open.
  EXPECT_EQ((*source)->wiki_error->rfind("the model's answer could not be read (", 0), 0u) << *(*source)->wiki_error;
  auto claims = store->all_claims();
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->empty());
  EXPECT_FALSE(*store->page_by_origin(id));
}

}  // namespace
}  // namespace sb_wiki_test
