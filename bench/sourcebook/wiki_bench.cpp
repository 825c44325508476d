// Figures of the SourceBook wiki, each beside a baseline doing the same work
// in the same run, with the hashing embedder on one database:
// - passages(q, 6) over 50,000 passages vs the bare chunk_fts and top calls
//   (40 each) it fuses (target: within 1.2x);
// - pages(q, 12) over 20,000 claims vs the bare claim_fts and top calls (60
//   each) (within 1.3x);
// - applying 100 extract answers of 20 facts each vs the same ensure_page,
//   place and add_claims calls (with the same embeddings) made directly
//   (within 1.2x).
// Each figure is the best of several rounds, ours and the baseline taking
// turns.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <sb_domain/text.hpp>
#include <sb_embed/hash.hpp>
#include <sb_store/sqlite/storage.hpp>
#include <sb_wiki/build.hpp>
#include <sb_wiki/search.hpp>

#include "testing_support/temp_dir.hpp"

namespace {

namespace json = platform::json;
namespace model = sb_domain::model;
using bench_support::compare;
using bench_support::target;

// Nothing prints this total, so it is the volatile writes alone that keep the timed results from
// being optimised away.
volatile std::size_t g_sink = 0;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {"tide", "moon", "harbour", "sail", "wind", "current", "reef",
                                                 "anchor", "keel", "storm", "coast", "buoy", "chart", "depth"};
  return words;
}

// Each word ends in a number from 0 to 299, as in "tide17 moon4 ", so the texts draw on 14 * 300 =
// 4,200 terms and a given term is fairly rare. A trailing space remains.
std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    out += vocabulary()[rng() % vocabulary().size()] + std::to_string(rng() % 300);
    out += ' ';
  }
  return out;
}

// The numbered words all fall within what sentence() can produce, so the questions have terms to
// find in the stored texts. A bare "depth" does not occur there, since each generated word carries
// a number.
const std::vector<std::string> kQuestions = {"when does the tide17 turn near the harbour42",
                                             "how to anchor5 in a storm88", "reef3 depth and chart12 reading",
                                             "wind9 and current100 at the coast7"};

void bench_passages(const testing_support::TempDir& dir, sb_embed::hash::HashEmbedder& embedder) {
  auto store = *sb_store::sqlite::SqliteStorage::open(dir / "passages" / "sourcebook.db");
  std::mt19937 rng(7);
  for (int s = 0; s < 50; ++s) {
    auto src = *store->add_source(model::Kind::kWeb, "S", "https://p" + std::to_string(s) + ".example", {});
    std::vector<model::Chunk> chunks;
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
      model::Chunk c;
      c.id = src.id + ":" + std::to_string(i);
      c.source_id = src.id;
      c.seq = i;
      c.text = sentence(rng, 60);
      c.locator.insert_or_assign("para", i + 1);
      // Copied before c is moved away. texts and chunks grow together, so embedding i is that of
      // passage i.
      texts.push_back(c.text);
      chunks.push_back(std::move(c));
    }
    (void)store->replace_chunks(src.id, chunks, *embedder.embed(texts));
    (void)store->update_source(src.id, {.status = "ready"});
  }
  // The embedder belongs to main, so the deleter does nothing; a default one would delete an
  // object that was not made with new. The embedder must outlive each holder of this pointer.
  auto shared = std::shared_ptr<sb_embed::Embedder>(&embedder, [](sb_embed::Embedder*) {});
  const sb_wiki::search::Searcher searcher(store, shared);
  (void)store->chunk_vectors();  // both sides use the cached set
  const auto p = compare(
      5,
      [&] {
        // A round asks all four questions, so the figure is the time for four searches, not one.
        for (const auto& q : kQuestions) g_sink = g_sink + searcher.passages(q, 6, {}).size();
      },
      [&] {
        for (const auto& q : kQuestions) {
          // The baseline stops at two separate lists of up to 40 and does not merge them, so what
          // our side spends beyond these calls shows up in the ratio.
          auto listed = store->chunk_fts(sb_domain::text::fts_query(q), 40);
          auto set = store->chunk_vectors();
          auto top = (*set)->top(embedder.embed_one(q), 40);
          g_sink = g_sink + listed->size() + top.size();
        }
      });
  target("search_passages", p, 1.2, "ms", 1e3);
}

void bench_pages(const testing_support::TempDir& dir, sb_embed::hash::HashEmbedder& embedder) {
  auto store = *sb_store::sqlite::SqliteStorage::open(dir / "pages" / "sourcebook.db");
  std::mt19937 rng(11);
  for (int p = 0; p < 1000; ++p) {
    // Every fifth page is a method, so 1,000 pages split into 200 methods and 800 topics. With 20
    // claims each they make the 20,000.
    auto page = *store->ensure_page(p % 5 == 0 ? "method" : "topic", "Page " + std::to_string(p), std::nullopt);
    std::vector<model::NewClaim> claims;
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
      claims.push_back({"fact", sentence(rng, 14), {"src:0"}, ""});
      // The page title goes in front of the claim for embedding, as in "Page 7: tide17 ...", while
      // the claim itself is stored without it.
      texts.push_back(page.title + ": " + claims.back().text);
    }
    (void)store->add_claims(page, claims, "src", *embedder.embed(texts));
  }
  auto shared = std::shared_ptr<sb_embed::Embedder>(&embedder, [](sb_embed::Embedder*) {});
  const sb_wiki::search::Searcher searcher(store, shared);
  (void)store->claim_vectors();
  const auto p = compare(
      5,
      [&] {
        for (const auto& q : kQuestions) g_sink = g_sink + searcher.pages(q, 12, std::nullopt).size();
      },
      [&] {
        // The call to claim_vectors() before the timing means the first round does not pay alone
        // for a first load of the set.
        for (const auto& q : kQuestions) {
          auto listed = store->claim_fts(sb_domain::text::fts_query(q), 60);
          auto set = store->claim_vectors();
          auto top = (*set)->top(embedder.embed_one(q), 60);
          g_sink = g_sink + listed->size() + top.size();
        }
      });
  target("search_pages", p, 1.3, "ms", 1e3);
}

// An extract answer of 20 facts over 5 topics, each placed.
json::Value extract_answer(int n, std::mt19937& rng) {
  json::Array facts, placements;
  for (int t = 0; t < 5; ++t) {
    // Topic numbers wrap at 300: answer 0 has topics 0 to 4, answer 59 has 295 to 299, and answer
    // 60 starts again at 0. The 100 answers thus make 300 pages and come back to 200 of them.
    const std::string topic = "Topic " + std::to_string((n * 5 + t) % 300);
    // Facts are written four to a topic, in the order of the placements, so placement t owns facts
    // t * 4 to t * 4 + 3. The baseline in bench_apply finds them by that rule, so the two must
    // change together.
    for (int f = 0; f < 4; ++f) {
      json::Object fact;
      fact.insert_or_assign("topic", topic);
      fact.insert_or_assign("text", sentence(rng, 12));
      // Cites count from 1. As f runs from 0 to 3 they are 1 to 4, within the five passages of the
      // window.
      fact.insert_or_assign("cites", json::Array{json::Value(1 + (f % 5))});
      facts.push_back(std::move(fact));
    }
    json::Object placement;
    placement.insert_or_assign("page", topic);
    placement.insert_or_assign("area", "Sea > Area " + std::to_string(t));
    placements.push_back(std::move(placement));
  }
  json::Object out;
  out.insert_or_assign("facts", std::move(facts));
  out.insert_or_assign("placements", std::move(placements));
  return out;
}

void bench_apply(const testing_support::TempDir& dir, sb_embed::hash::HashEmbedder& embedder) {
  std::mt19937 rng(13);
  std::vector<json::Value> answers;
  for (int n = 0; n < 100; ++n) answers.push_back(extract_answer(n, rng));
  // One part with five passages serves all the answers. The passages have ids but no text, and the
  // part's "intro" is the value that label S1 maps to below.
  sb_wiki::build::Window window;
  window.parts.push_back({"intro", "Introduction", false, {}});
  for (int i = 0; i < 5; ++i) {
    model::Chunk c;
    c.id = "src_b:" + std::to_string(i);
    c.source_id = "src_b";
    c.seq = i;
    window.parts[0].chunks.push_back(c);
  }
  const sb_wiki::build::Labels labels = {{"S1", "intro"}};
  model::Source source;
  source.id = "src_b";
  source.title = "Bench";
  auto shared = std::shared_ptr<sb_embed::Embedder>(&embedder, [](sb_embed::Embedder*) {});
  // Made once outside the timed bodies, so starting the runtime is not part of the figure, and it
  // outlives the builders that get its handle.
  platform::async::Runtime runtime;
  // Both sides share and advance this counter, so no folder name is used twice. Each call starts
  // from an empty database; a reused one would already hold the pages and claims.
  int round = 0;

  const auto p = compare(
      3,
      [&] {
        auto store =
            *sb_store::sqlite::SqliteStorage::open(dir / ("apply-ours-" + std::to_string(round++)) / "sourcebook.db");
        auto builder = sb_wiki::build::Builder::create(store, shared, nullptr, 2, runtime.handle(),
                                                       platform::async::Clock::real());
        // Fresh for each round but carried through all 100 answers, so later answers see what
        // earlier ones left in it.
        sb_wiki::build::BuildState state;
        for (const auto& answer : answers) {
          (void)builder->apply(answer, window, labels, state, source, platform::async::CancellationToken::none());
        }
      },
      [&] {
        auto store =
            *sb_store::sqlite::SqliteStorage::open(dir / ("apply-base-" + std::to_string(round++)) / "sourcebook.db");
        for (const auto& answer : answers) {
          // References into answers, which outlives the loop, so the baseline does not copy the
          // parsed JSON.
          const auto& facts = answer.find("facts")->array();
          const auto& placements = answer.find("placements")->array();
          for (std::size_t t = 0; t < placements.size(); ++t) {
            auto page = *store->ensure_page("topic", placements[t].find("page")->string(), std::nullopt);
            // A page that already has a parent stays where it is. This matters from answer 60 on,
            // when the topics come round again.
            if (!page.parent) (void)store->place(page.id, placements[t].find("area")->string());
            std::vector<model::NewClaim> claims;
            std::vector<std::string> texts;
            // For t = 2 this takes facts 8 to 11. The remainder by 5 keeps the passage index
            // within the window's five: facts 8 and 9 cite passages 3 and 4, fact 10 goes back to
            // 0.
            for (std::size_t f = t * 4; f < t * 4 + 4; ++f) {
              claims.push_back({"fact", facts[f].find("text")->string(), {window.parts[0].chunks[f % 5].id}, ""});
              texts.push_back(page.title + ": " + claims.back().text);
            }
            (void)store->add_claims(page, claims, source.id, *embedder.embed(texts));
          }
        }
      });
  target("wiki_apply", p, 1.2, "ms", 1e3);
}

}  // namespace

int main() {
  testing_support::TempDir dir("ov-wiki-bench-");
  // Shared by the three benches and declared here so that it outlives the non-owning pointers they
  // make to it.
  sb_embed::hash::HashEmbedder embedder;
  bench_passages(dir, embedder);
  bench_pages(dir, embedder);
  bench_apply(dir, embedder);
  return 0;
}
