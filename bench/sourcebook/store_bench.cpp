// Figures of the SourceBook store, each beside a baseline doing the same work
// in the same run:
// - top(q, 10) over 100,000 x 384 vectors vs a plain loop writing the same dot
//   products, added in the same order, into an array (target: within 1.5x);
// - a common-term OR query over 50,000 passages vs ordering by bm25() itself
//   on the same file (target: at most 0.9x);
// - replace_chunks of 1,000 passages vs bare prepared statements doing the same
//   delete and inserts, trigger included, in one transaction (within 1.2x);
// - building the vector set of 100,000 passages vs a bare SELECT of the blobs
//   copied into one array (within 1.3x).
// Each figure is the best of several rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <platform/sqlite/sqlite.hpp>
#include <sb_domain/text.hpp>
#include <sb_store/sqlite/storage.hpp>
#include <sb_store/vectors.hpp>

#include "testing_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double best_ms(int rounds, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void target(const char* name, double ours, double baseline, const char* op, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.2fms baseline=%.2fms ratio=%.2f goal %s%.1f %s\n", name, ours, baseline, ratio, op,
              goal, ratio <= goal ? "ok" : "MISS");
  std::fflush(stdout);
}

volatile double g_sink = 0;

std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = d(rng);
  return v;
}

void bench_top() {
  constexpr std::size_t kN = 100000, kDim = 384;
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  rows.reserve(kN);
  for (std::size_t i = 0; i < kN; ++i) rows.emplace_back("c" + std::to_string(i), random_vector(rng, kDim));
  const auto set = sb_store::vectors::VectorSet::from_rows(std::move(rows));
  const auto q = random_vector(rng, kDim);
  const double ours = best_ms(7, [&] { g_sink = g_sink + set.top(q, 10).front().second; });
  std::vector<float> scores(kN);
  const double baseline = best_ms(7, [&] {
    const float* data = set.data().data();
    for (std::size_t i = 0; i < kN; ++i) {
      float s = 0;
      for (std::size_t j = 0; j < kDim; ++j) s += q[j] * data[i * kDim + j];
      scores[i] = s;
    }
    g_sink = g_sink + scores[kN / 2];
  });
  target("vector_top10_100k", ours, baseline, "<=", 1.5);
}

std::vector<sb_domain::model::Chunk> make_chunks(const std::string& source_id, std::size_t n, std::mt19937& rng) {
  static const std::vector<std::string> common = {"the", "reader", "passage", "section", "text"};
  static const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "fox", "golf",
                                                 "hotel", "india", "juliet", "kilo", "lima", "mike", "nova"};
  std::vector<sb_domain::model::Chunk> out;
  for (std::size_t i = 0; i < n; ++i) {
    sb_domain::model::Chunk c;
    c.id = source_id + ":" + std::to_string(i);
    c.source_id = source_id;
    c.seq = static_cast<std::int64_t>(i);
    for (int w = 0; w < 120; ++w) {
      c.text += rng() % 6 == 0 ? common[rng() % common.size()] : words[rng() % words.size()] + std::to_string(rng() % 500);
      c.text += ' ';
    }
    c.heading = "Section " + std::to_string(i % 40);
    c.locator.insert_or_assign("para", static_cast<std::int64_t>(i + 1));
    out.push_back(std::move(c));
  }
  return out;
}

void bench_fts(const testing_support::TempDir& dir) {
  const auto path = dir / "fts" / "sourcebook.db";
  auto store = *sb_store::sqlite::SqliteStorage::open(path);
  std::mt19937 rng(5);
  for (int s = 0; s < 50; ++s) {
    auto src = *store->add_source(sb_domain::model::Kind::kWeb, "S", "https://s" + std::to_string(s) + ".example", {});
    (void)store->replace_chunks(src.id, make_chunks(src.id, 1000, rng), {});
  }
  const std::string q = sb_domain::text::fts_query("the reader of the passage");
  const double ours = best_ms(9, [&] { g_sink = g_sink + store->chunk_fts(q, 10)->front().second; });
  auto conn = *platform::sqlite::Connection::open(path);
  const double baseline = best_ms(9, [&] {
    auto stmt = *conn.prepare(
        "SELECT c.id, bm25(chunks_fts, 1.0, 0.5) AS score FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid "
        "WHERE chunks_fts MATCH ?1 ORDER BY score LIMIT ?2");
    (void)stmt.bind(1, q);
    (void)stmt.bind(2, std::int64_t{10});
    std::vector<std::pair<std::string, double>> out;
    while (*stmt.step()) out.emplace_back(*stmt.text(0), -*stmt.real(1));
    g_sink = g_sink + out.front().second;
  });
  target("chunk_fts_common_50k", ours, baseline, "<=", 0.9);
}

void bench_replace(const testing_support::TempDir& dir) {
  const auto path = dir / "replace" / "sourcebook.db";
  auto store = *sb_store::sqlite::SqliteStorage::open(path);
  std::mt19937 rng(9);
  auto src = *store->add_source(sb_domain::model::Kind::kWeb, "S", "https://r.example", {});
  const auto chunks = make_chunks(src.id, 1000, rng);
  sb_store::Vectors vectors;
  for (int i = 0; i < 1000; ++i) vectors.push_back(random_vector(rng, 384));
  const double ours = best_ms(7, [&] { (void)store->replace_chunks(src.id, chunks, vectors); });
  auto conn = *platform::sqlite::Connection::open(path);
  (void)conn.exec("PRAGMA foreign_keys=ON");
  const double baseline = best_ms(7, [&] {
    auto tx = *platform::sqlite::Transaction::begin(conn);
    auto del = *conn.prepare("DELETE FROM chunks WHERE source_id = ?1");
    (void)del.bind(1, src.id);
    (void)del.run();
    auto ins = *conn.prepare("INSERT INTO chunks (id, source_id, seq, text, heading, locator, embedding) "
                             "VALUES (?1,?2,?3,?4,?5,?6,?7)");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& c = chunks[i];
      (void)ins.bind(1, c.id);
      (void)ins.bind(2, c.source_id);
      (void)ins.bind(3, c.seq);
      (void)ins.bind(4, c.text);
      (void)ins.bind(5, c.heading);
      (void)ins.bind(6, std::string_view("{\"para\":1}"));
      (void)ins.bind_blob(7, std::span<const std::byte>(reinterpret_cast<const std::byte*>(vectors[i].data()),
                                                         vectors[i].size() * 4));
      (void)ins.run();
    }
    (void)tx.commit();
  });
  target("replace_chunks_1000", ours, baseline, "<=", 1.2);
}

void bench_chunk_vectors(const testing_support::TempDir& dir) {
  const auto path = dir / "vectors" / "sourcebook.db";
  auto store = *sb_store::sqlite::SqliteStorage::open(path);
  std::mt19937 rng(13);
  std::vector<std::string> ids;
  for (int s = 0; s < 100; ++s) {
    auto src = *store->add_source(sb_domain::model::Kind::kWeb, "S", "https://v" + std::to_string(s) + ".example", {});
    std::vector<sb_domain::model::Chunk> chunks;
    sb_store::Vectors vectors;
    for (int i = 0; i < 1000; ++i) {
      sb_domain::model::Chunk c;
      c.id = src.id + ":" + std::to_string(i);
      c.source_id = src.id;
      c.seq = i;
      c.text = "p";
      chunks.push_back(std::move(c));
      vectors.push_back(random_vector(rng, 384));
    }
    (void)store->replace_chunks(src.id, chunks, vectors);
    ids.push_back(src.id);
  }
  for (const auto& id : ids) (void)store->update_source(id, {.status = "ready"});
  double ours = 1e300;
  for (int round = 0; round < 5; ++round) {
    (void)store->update_source(ids[0], {.status = "ready"});  // moves the generation: the next call rebuilds
    ours = std::min(ours, best_ms(1, [&] { g_sink = g_sink + static_cast<double>((*store->chunk_vectors())->size()); }));
  }
  auto conn = *platform::sqlite::Connection::open(path);
  const double baseline = best_ms(5, [&] {
    auto stmt = *conn.prepare("SELECT c.id, c.embedding FROM chunks c JOIN sources s ON s.id = c.source_id "
                              "WHERE c.embedding IS NOT NULL AND s.status = 'ready'");
    std::vector<std::string> out_ids;
    std::vector<float> data;
    while (*stmt.step()) {
      out_ids.push_back(*stmt.text(0));
      const auto blob = *stmt.blob(1);
      const std::size_t at = data.size();
      data.resize(at + blob.size() / 4);
      std::memcpy(data.data() + at, blob.data(), blob.size() / 4 * 4);
    }
    g_sink = g_sink + static_cast<double>(out_ids.size());
  });
  target("chunk_vectors_100k", ours, baseline, "<=", 1.3);
}

}  // namespace

// Arguments name the figures to make (top, fts, replace, vectors); none makes all.
int main(int argc, char** argv) {
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  testing_support::TempDir dir("ov-store-bench-");
  if (wanted("top")) bench_top();
  if (wanted("fts")) bench_fts(dir);
  if (wanted("replace")) bench_replace(dir);
  if (wanted("vectors")) bench_chunk_vectors(dir);
  std::printf("(checksum %.3f)\n", static_cast<double>(g_sink));
  return 0;
}
