/*
 * Checks path lookup, title lookup, source removal, search and build queuing against a real SQLite
 * store in a temporary folder. Each test seeds pages, areas or claims straight through the store,
 * calls the wiki, and compares the answer with ids or rows read from the same store. The language
 * model is scripted, and background work is stopped through the builder before its results are
 * checked.
 */
#include "sb_wiki/wiki.hpp"

#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <testing_support/wait.hpp>

#include "sb_wiki/build.hpp"
#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

// Gives each test its own folder, store, scripted model and runtime, so nothing carries over
// between tests.
class WikiTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use `store` and `wiki`
  // without checking them.
  void SetUp() override {
    store = open_book(dir / "sourcebook.db");
    ASSERT_TRUE(store);
    // This embedder is given no vectors, so embedding any text fails; no expectation here can
    // depend on vector similarity.
    wiki = sb_wiki::Wiki::create(store, std::make_shared<ScriptedEmbedder>(), llm, 2, runtime.handle(),
                                 platform::async::Clock::real());
  }
  // Returns the id of the area page, not of the topic placed in it. A failure is recorded but not
  // fatal and yields an empty string, which the tables below read as "none".
  std::string placed(const std::string& title, const std::string& path) {
    auto page = store->ensure_page("topic", title, std::nullopt);
    EXPECT_TRUE(page);
    auto area = store->place(page->id, path);
    EXPECT_TRUE(area && *area);
    return area && *area ? **area : std::string();
  }

  // Members are destroyed in reverse order: the wiki reference goes before the runtime it was
  // given, and the folder object goes last, after the store reference.
  testing_support::TempDir dir;
  std::shared_ptr<SqliteStorage> store;
  std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
  platform::async::Runtime runtime;
  std::shared_ptr<sb_wiki::Wiki> wiki;
};

// Placement order matters: "Marketing > Email" comes before "Sales > Email", so a bare "Email"
// must give the former. "Marketing" is both a domain and an area under Sales, which sets up the
// precedence row.
TEST_F(WikiTest, FindAreaTriesAreasUnderTheirDomainThenDomains) {
  const auto marketing_email = placed("Newsletters", "Marketing > Email");
  const auto sales_email = placed("Cold mail", "Sales > Email");
  const auto marketing_marketing = placed("Brand", "Sales > Marketing");
  placed("Ads", "Marketing > Paid");
  const struct Case {
    std::string_view name;
    std::string path;
    std::string want;  // page id, or empty for none
  } cases[] = {
      {"domain and area", "Marketing > Email", marketing_email},
      {"a slash", "Marketing / Email", marketing_email},
      {"a single angle quote", "Marketing \u203A Email", marketing_email},
      {"another domain's area", "Sales > Email", sales_email},
      {"one part: the first area in store order", "Email", marketing_email},
      {"an area wins over a domain of that name", "Marketing", marketing_marketing},
      {"a domain when no area has the name", "Nowhere > Sales", store->find_page("Sales", {"domain"}).value()->id},
      {"middle parts are ignored", "Marketing > Nowhere > Email", marketing_email},
      {"case and punctuation", "marketing>EMAIL!", marketing_email},
      {"empty", "", ""},
      {"only separators and blanks", " > / \u203A ", ""},
      {"no such area", "Marketing > Phone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = wiki->find_area(c.path);
    EXPECT_EQ(found ? found->id : std::string(), c.want);
  }
}

TEST_F(WikiTest, ResolveByIdThenByContentTitle) {
  auto tea = store->ensure_page("topic", "Tea", std::nullopt);
  auto method = store->ensure_page("method", "How to brew", std::nullopt);
  const auto area = placed("Coffee", "Drinks > Hot");
  ASSERT_TRUE(tea && method);
  const struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  } cases[] = {
      {"a page id", tea->id, tea->id},
      {"an area by id", area, area},
      {"a title in other case with punctuation", "  tea! ", tea->id},
      {"a leading article", "The tea", tea->id},
      {"a method", "how to BREW", method->id},
      {"an area is never found by title", "Hot", ""},
      {"nothing", "Milk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = wiki->resolve(c.text);
    EXPECT_EQ(found ? found->id : std::string(), c.want);
  }
}

TEST_F(WikiTest, RemoveSourceCancelsRemovesAndAsksForATidyPass) {
  auto source = store->add_source(sb_domain::model::Kind::kWeb, "S", "https://s.example", {});
  ASSERT_TRUE(source);
  auto page = store->ensure_page("topic", "Tea", std::nullopt);
  ASSERT_TRUE(store->add_claims(*page, {{"fact", "Tea is hot.", {source->id + ":0"}, ""}}, source->id, std::nullopt));
  // A fallback rather than queued answers, so the test doesn't fix how many requests the tidy pass
  // may make.
  llm->set_default([](const sb_llm::Request& request, const platform::async::CancellationToken&) -> sb_llm::ReplyResult {
    return sb_llm::Reply{request.purpose == "wiki.summaries" ? "{\"pages\":[]}" : "{}", {}, 1, 1};
  });
  ASSERT_TRUE(wiki->remove_source(source->id));
  // Checked before the builder is stopped, so the claims must be gone by the time remove_source
  // returns.
  EXPECT_TRUE(store->all_claims()->empty());
  // The tidy pass runs in the background; with nothing dirty left it asks nothing.
  wiki->builder()->stop();
  EXPECT_TRUE(store->pages()->empty());
}

// "moon" occurs in the claim but not in the title "Tides", so the hit has to come from the claim
// text.
TEST_F(WikiTest, SearchAndBuildForward) {
  auto page = store->ensure_page("topic", "Tides", std::nullopt);
  ASSERT_TRUE(store->add_claims(*page, {{"fact", "The moon pulls water.", {"x:0"}, ""}}, "x", std::nullopt));
  const auto hits = wiki->search("moon", 12, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page.id, page->id);

  auto source = store->add_source(sb_domain::model::Kind::kWeb, "S", "https://s.example", {});
  wiki->build(source->id);
  wiki->builder()->stop();
  EXPECT_EQ(store->source(source->id).value()->wiki_status, "queued");
}

}  // namespace
}  // namespace sb_wiki_test
