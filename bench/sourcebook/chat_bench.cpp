// Figures of the SourceBooks chat side and library, each beside a baseline
// doing the same work in the same run, with the hashing embedder:
// - Context::opening over two books (one with 2,000 wiki pages, one of
//   20,000 passages without a wiki) vs the searches it makes, called alone
//   (target: within 1.5x);
// - Library::open + resume_all of 100 books vs opening their 100 stores
//   (within 1.3x).
// Each figure is the best of several rounds (the library's two sides taking
// turns).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <platform/async/runtime.hpp>
#include <sb_chat/context.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_llm/llm.hpp>
#include <sb_service/library.hpp>
#include <sb_store/sqlite/storage.hpp>
#include <sb_wiki/wiki.hpp>

#include "testing_support/temp_dir.hpp"

#include <bench_support/compare.hpp>

#include <testing_support/no_model.hpp>

namespace {

namespace model = sb_domain::model;
using Clock = std::chrono::steady_clock;
using sb_store::sqlite::SqliteStorage;

template <class Fn>
double time_ms(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best time of each side over `rounds` rounds that alternate which side
// runs first, so that a change in the machine's load falls on both (and
// neither side is always the one to run just after the other).
template <class Ours, class Baseline>
bench_support::Pair best_pair_ms(int rounds, Ours&& ours, Baseline&& baseline) {
  double best_ours = 1e300;
  double best_baseline = 1e300;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      best_ours = std::min(best_ours, time_ms(ours));
      best_baseline = std::min(best_baseline, time_ms(baseline));
    } else {
      best_baseline = std::min(best_baseline, time_ms(baseline));
      best_ours = std::min(best_ours, time_ms(ours));
    }
  }
  return {best_ours, best_baseline};
}

volatile std::size_t g_sink = 0;

using testing_support::NoModel;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {"tide", "moon", "harbour", "sail", "wind", "current", "reef",
                                                 "anchor", "keel", "storm", "coast", "buoy", "chart", "depth"};
  return words;
}

std::string sentence(std::size_t seed, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += vocabulary()[(seed * 7 + i * 3 + seed / 5) % vocabulary().size()];
  }
  return out;
}

model::Source ready_source(SqliteStorage& store, sb_embed::hash::HashEmbedder& embedder, const std::string& title,
                           std::size_t passages, std::size_t seed) {
  auto source = store.add_source(model::Kind::kWeb, title, "https://example.test/" + title, {}).value();
  std::vector<model::Chunk> chunks;
  sb_store::Vectors vectors;
  for (std::size_t i = 0; i < passages; ++i) {
    model::Chunk c;
    c.id = source.id + ":" + std::to_string(i);
    c.source_id = source.id;
    c.seq = static_cast<std::int64_t>(i);
    c.text = sentence(seed + i, 40);
    c.heading = "Part";
    vectors.push_back(embedder.embed_one(c.text));
    chunks.push_back(std::move(c));
  }
  (void)store.replace_chunks(source.id, chunks, vectors);
  sb_store::SourcePatch patch;
  patch.status = "ready";
  patch.wiki_status = "ready";
  (void)store.update_source(source.id, patch);
  return *store.source(source.id).value();
}

void opening_figure() {
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  auto embedder = std::make_shared<sb_embed::hash::HashEmbedder>();
  auto llm = std::make_shared<NoModel>();
  auto open = [&](const std::string& id) {
    std::shared_ptr<SqliteStorage> store = *SqliteStorage::open(dir.path() / id / "sourcebook.db");
    auto wiki = sb_wiki::Wiki::create(store, embedder, llm, 1, runtime.handle(), runtime.handle().clock());
    return std::make_pair(store, sb_chat::context::Shelf{id, id, store, wiki});
  };
  auto [wiki_store, wiki_shelf] = open("wiki");
  auto [plain_store, plain_shelf] = open("plain");

  auto guide = ready_source(*wiki_store, *embedder, "Guide", 400, 1);
  for (std::size_t p = 0; p < 2000; ++p) {
    auto page = wiki_store->ensure_page(p % 3 ? "topic" : "method", "Page " + std::to_string(p) + " " +
                                                                        vocabulary()[p % vocabulary().size()],
                                        std::nullopt);
    std::vector<model::NewClaim> claims;
    sb_store::Vectors vectors;
    for (std::size_t c = 0; c < 3; ++c) {
      claims.push_back({"fact", sentence(p * 3 + c, 12), {guide.id + ":" + std::to_string((p + c) % 400)}, ""});
      vectors.push_back(embedder->embed_one(claims.back().text));
    }
    (void)wiki_store->add_claims(*page, claims, guide.id, vectors);
    (void)wiki_store->set_summary(page->id, sentence(p, 10) + ".");
    (void)wiki_store->place(page->id, "Domain " + std::to_string(p % 5) + " > Area " + std::to_string(p % 40));
  }
  for (std::size_t s = 0; s < 10; ++s) ready_source(*plain_store, *embedder, "Notes " + std::to_string(s), 2000, s * 1000);

  const std::string question = "harbour tide moon anchor";
  // The reads go through SQLite's page cache and the file system, which the
  // machine's load moves: the two sides take turns.
  const auto p = best_pair_ms(
      7,
      [&] {
        sb_chat::context::Context cx({wiki_shelf, plain_shelf});
        g_sink = g_sink + cx.opening(question).size();
      },
      [&] {
        g_sink = g_sink + plain_shelf.wiki->searcher().passages(question, 6, {}).size();
        g_sink = g_sink + wiki_shelf.wiki->search(question, 12, std::nullopt).size();
      });
  bench_support::target("opening", p, 1.5, "ms", 1);
}

void library_figure() {
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  auto embedder = std::make_shared<sb_embed::hash::HashEmbedder>();
  auto llm = std::make_shared<NoModel>();
  auto fetcher = std::make_shared<sb_ingest::http_client::HttpFetcher>();
  sb_service::config::Settings settings;
  settings.root = dir.path() / "sb";
  settings.embedder = "hash";
  auto open_library = [&] {
    return sb_service::library::Library::open(settings, llm, embedder, fetcher, runtime.handle(),
                                              runtime.handle().clock())
        .value();
  };
  {
    auto library = open_library();
    for (int i = 1; i < 100; ++i) (void)library->create("Book " + std::to_string(i));
    library->resume_all();
  }
  std::vector<std::filesystem::path> databases;
  for (const auto& entry : std::filesystem::directory_iterator(settings.root / "books")) {
    databases.push_back(entry.path() / "sourcebook.db");
  }
  // Opening 100 stores is mostly file-system work, which the machine's load
  // moves a lot: the two sides take turns.
  const auto p = best_pair_ms(
      5,
      [&] {
        auto library = open_library();
        library->resume_all();
        g_sink = g_sink + library.use_count();
      },
      [&] {
        std::vector<std::shared_ptr<SqliteStorage>> stores;
        for (const auto& db : databases) stores.push_back(*SqliteStorage::open(db));
        g_sink = g_sink + stores.size();
      });
  bench_support::target("library_open", p, 1.3, "ms", 1);
}

}  // namespace

int main() {
  opening_figure();
  library_figure();
  return 0;
}
