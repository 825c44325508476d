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
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

std::shared_ptr<const sb_llm::LlmProvider> provider_on(const std::string& base_url) {
  brenvik_message::model::ModelInfo info;
  info.id = "test-model";
  info.provider_id = "openai-compatible";
  info.name = "test-model";
  auto model = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({base_url, info, std::nullopt, {}},
                                                                                   false);
  EXPECT_TRUE(model);
  auto memory = std::make_shared<memory_provider_ostrel::OstrelProvider>(
      brenvik_message::attempt_record::Binding{"ostrel", "acct-1"}, *model);
  return std::make_shared<sb_provider_ostrel::OstrelSourcebookProvider>(
      sb_provider_ostrel::StageModel{"test-model", ""}, memory);
}

// The system and user texts of a chat-completions request.
std::pair<std::string, std::string> texts_of(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  std::string system, user;
  if (!body) return {};
  for (const auto& message : body->find("messages")->array()) {
    const auto& role = message.find("role")->string();
    const auto* content = message.find("content");
    if (!content || !content->is_string()) continue;
    if (role == "system") system = content->string();
    if (role == "user") user = content->string();
  }
  return {system, user};
}

// Answers every stage from what the request shows: a fact per passage
// ("Fact of <its first word>"), a summary per section, a placement for every
// topic; every page placed and summarised. Counts the usage it sends.
class WikiModel {
 public:
  std::atomic<std::int64_t> input{0}, output{0};
  std::atomic<bool> unreadable_extract{false};

  Reply answer(const RecordedRequest& request) {
    const auto [system, user] = texts_of(request);
    json::Object out;
    if (system.starts_with("You turn one part")) {
      if (unreadable_extract) return counted("I would rather not.");
      json::Array sections, facts, placements;
      static const std::regex passage(R"(^\[(\d+)\] \([^)]*\) Passage (\w+))");
      static const std::regex heading(R"(^## (S\d+) )");
      std::size_t at = 0;
      while (at < user.size()) {
        auto end = user.find('\n', at);
        if (end == std::string::npos) end = user.size();
        const std::string line = user.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, heading)) {
          json::Object section;
          section.insert_or_assign("key", m[1].str());
          section.insert_or_assign("summary", "About " + m[1].str() + ".");
          sections.push_back(std::move(section));
        } else if (std::regex_search(line, m, passage)) {
          json::Object fact;
          fact.insert_or_assign("topic", "Topic " + m[2].str());
          fact.insert_or_assign("text", "Fact of " + m[2].str());
          fact.insert_or_assign("cites", json::Array{json::Value(std::stoll(m[1].str()))});
          facts.push_back(std::move(fact));
          json::Object placement;
          placement.insert_or_assign("page", "Topic " + m[2].str());
          placement.insert_or_assign("area", "Letters > Greek");
          placements.push_back(std::move(placement));
        }
        at = end + 1;
      }
      out.insert_or_assign("sections", std::move(sections));
      out.insert_or_assign("facts", std::move(facts));
      out.insert_or_assign("methods", json::Array{});
      out.insert_or_assign("placements", std::move(placements));
    } else if (system.starts_with("You place")) {
      out.insert_or_assign("placements", json::Array{});
    } else if (system.starts_with("You write the summary")) {
      out.insert_or_assign("summary", "A source about letters.");
    } else {
      json::Array pages;
      static const std::regex page(R"((?:^|\n)PAGE ([^:]+):)");
      for (auto it = std::sregex_iterator(user.begin(), user.end(), page); it != std::sregex_iterator(); ++it) {
        json::Object entry;
        entry.insert_or_assign("id", (*it)[1].str());
        entry.insert_or_assign("summary", "Summary of " + (*it)[1].str());
        pages.push_back(std::move(entry));
      }
      out.insert_or_assign("pages", std::move(pages));
    }
    return counted(json::to_text(json::Value(std::move(out))));
  }

 private:
  Reply counted(const std::string& text) {
    const auto in = static_cast<std::uint32_t>(text.size() % 97 + 10);
    const std::uint32_t out_tokens = 7;
    input += in;
    output += out_tokens;
    return answers::text_reply(text, in, out_tokens);
  }
};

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
    for (std::size_t i = 0; i < count; ++i) {
      server->enqueue_chat([this](const RecordedRequest& request) { return model.answer(request); });
    }
  }
  std::string add_source(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& passages) {
    auto source = store->add_source(sb_domain::model::Kind::kWeb, "Letters", origin, json::Object{});
    EXPECT_TRUE(source);
    std::vector<sb_domain::model::Chunk> chunks;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      auto chunk = passage(source->id, static_cast<std::int64_t>(i), passages[i].second);
      chunk.locator.insert_or_assign("section", passages[i].first);
      texts.push_back(chunk.text);
      chunks.push_back(std::move(chunk));
    }
    auto vectors = embedder->embed(texts);
    EXPECT_TRUE(store->replace_chunks(source->id, chunks, *vectors));
    sb_store::SourcePatch ready;
    ready.status = "ready";
    EXPECT_TRUE(store->update_source(source->id, ready));
    return source->id;
  }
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
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    auto page = store->find_page("Topic " + words[i], {"topic"});
    ASSERT_TRUE(page && *page);
    auto claims = store->claims((*page)->id);
    ASSERT_EQ(claims->size(), 1u);
    EXPECT_EQ((*claims)[0].text, "Fact of " + words[i]);
    EXPECT_EQ((*claims)[0].cites, (std::vector<std::string>{id + ":" + std::to_string(i)}));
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
  EXPECT_EQ((*sections)[1].cites, (std::vector<std::string>{id + ":2"}));

  auto dirty = store->dirty_pages({"topic", "method", "area", "domain"});
  EXPECT_TRUE(dirty->empty());
  const auto* tokens = (*source)->meta.find("wiki_tokens");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(json::to_text(*tokens),
            "{\"input\":" + std::to_string(model.input.load()) + ",\"output\":" + std::to_string(model.output.load()) + "}");
  // Two extract windows, the source summary, a placement pass with nothing to
  // place, and one summary batch per level.
  EXPECT_EQ(server->requests().size(), 2u + 1u + 3u);
}

TEST_F(WholeBuild, AnUnreadableOnePassageAnswerFailsTheBuildAndLeavesNoClaim) {
  const auto id = add_source("https://short.example", {{"Alpha", "Passage alpha"}});
  model.unreadable_extract = true;
  serve(10);
  builder->schedule(id);
  ASSERT_TRUE(settled(id));
  auto source = store->source(id);
  EXPECT_EQ((*source)->wiki_status, "failed");
  ASSERT_TRUE((*source)->wiki_error);
  EXPECT_EQ((*source)->wiki_error->rfind("the model's answer could not be read (", 0), 0u) << *(*source)->wiki_error;
  auto claims = store->all_claims();
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->empty());
  EXPECT_FALSE(*store->page_by_origin(id));
}

}  // namespace
}  // namespace sb_wiki_test
