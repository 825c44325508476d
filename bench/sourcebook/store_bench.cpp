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
// Each figure is the best of several rounds, ours and the baseline taking
// turns.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <platform/sqlite/sqlite.hpp>
#include <sb_domain/text.hpp>
#include <sb_store/sqlite/storage.hpp>
#include <sb_store/vectors.hpp>

#include "testing_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_support::compare;
using bench_support::Pair;
using bench_support::target;

// Timed bodies fold a result into this, so the work behind it counts as used. Being volatile, each
// write has to happen; compound assignment to a volatile is deprecated in C++20, hence the
// spelled-out g_sink = g_sink + x.
volatile double g_sink = 0;

// The generator is taken by reference and moves on with each draw, so a bench's data depends on
// its seed and on the order of its calls. The vectors are not scaled to unit length.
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
  std::vector<float> scores(kN);
  const Pair p = compare(
      7, [&] { g_sink = g_sink + set.top(q, 10).front().second; },
      [&] {
        const float* data = set.data().data();
        for (std::size_t i = 0; i < kN; ++i) {
          float s = 0;
          // Rows lie end to end, so component j of row i is at i * kDim + j: row 2, component 5 is
          // 2 * 384 + 5 = 773. Float addition is not associative, so summing in another order
          // could change the scores.
          for (std::size_t j = 0; j < kDim; ++j) s += q[j] * data[i * kDim + j];
          scores[i] = s;
        }
        g_sink = g_sink + scores[kN / 2];
      });
  // The rounds are measured in seconds; 1e3 turns them into the milliseconds named as the unit.
  target("vector_top10_100k", p, 1.5, "ms", 1e3);
}

// Ids join the source id and the index, so two calls for one source give the same ids but
// different texts, as rng has moved on between them.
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
      // About one word in six is a bare common one, so 120 words hold about 20, some four of each.
      // The rest end in a number from 0 to 499, giving 14 * 500 = 7,000 rarer terms. Nearly every
      // passage therefore matches a query on common words, which leaves a lot to rank.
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
  // A second connection to the same file, opened after the inserts, lets the baseline query the
  // very index the store filled.
  auto conn = *platform::sqlite::Connection::open(path);
  const Pair p = compare(
      9, [&] { g_sink = g_sink + store->chunk_fts(q, 10)->front().second; },
      [&] {
        // Prepared inside the body, so the baseline pays for compiling the SQL in each round.
        // FTS5's bm25() gives lower numbers to better matches, so ascending order puts the best
        // first.
        auto stmt = *conn.prepare(
            "SELECT c.id, bm25(chunks_fts, 1.0, 0.5) AS score FROM chunks_fts JOIN chunks c ON c.rowid = "
            "chunks_fts.rowid WHERE chunks_fts MATCH ?1 ORDER BY score LIMIT ?2");
        (void)stmt.bind(1, q);
        (void)stmt.bind(2, std::int64_t{10});
        // The sign is flipped on reading, so a bm25() of -7.5 becomes a score of 7.5 and larger is
        // better. front() below needs at least one match, which the common words provide.
        std::vector<std::pair<std::string, double>> out;
        while (*stmt.step()) out.emplace_back(*stmt.text(0), -*stmt.real(1));
        g_sink = g_sink + out.front().second;
      });
  target("chunk_fts_common_50k", p, 0.9, "ms", 1e3);
}

// Both sides rewrite one source in one file with the same ids, so a call deletes the 1,000 rows
// left by the call before it. The very first call finds nothing to delete.
void bench_replace(const testing_support::TempDir& dir) {
  const auto path = dir / "replace" / "sourcebook.db";
  auto store = *sb_store::sqlite::SqliteStorage::open(path);
  std::mt19937 rng(9);
  auto src = *store->add_source(sb_domain::model::Kind::kWeb, "S", "https://r.example", {});
  const auto chunks = make_chunks(src.id, 1000, rng);
  sb_store::Vectors vectors;
  for (int i = 0; i < 1000; ++i) vectors.push_back(random_vector(rng, 384));
  auto conn = *platform::sqlite::Connection::open(path);
  (void)conn.exec("PRAGMA foreign_keys=ON");
  const Pair p = compare(
      7, [&] { (void)store->replace_chunks(src.id, chunks, vectors); },
      [&] {
        // Outside a transaction each insert would commit by itself, and the baseline would mostly
        // measure 1,000 commits.
        auto tx = *platform::sqlite::Transaction::begin(conn);
        auto del = *conn.prepare("DELETE FROM chunks WHERE source_id = ?1");
        (void)del.bind(1, src.id);
        (void)del.run();
        auto ins = *conn.prepare("INSERT INTO chunks (id, source_id, seq, text, heading, locator, embedding) "
                                 "VALUES (?1,?2,?3,?4,?5,?6,?7)");
        // chunks and vectors run in parallel, so index i must name the same passage in both. The
        // locator is a fixed text, which keeps JSON writing out of the baseline; the blob is the
        // raw floats, 384 * 4 = 1,536 bytes.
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
  target("replace_chunks_1000", p, 1.2, "ms", 1e3);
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
  // The baseline's SELECT takes passages of ready sources alone, so without this step it would
  // find no rows.
  for (const auto& id : ids) (void)store->update_source(id, {.status = "ready"});
  auto conn = *platform::sqlite::Connection::open(path);
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // The bodies return their own seconds here, because our side has a store update to make before
  // its clock starts.
  const Pair p = bench_support::compare_timed(
      5,
      [&] {
        (void)store->update_source(ids[0], {.status = "ready"});  // moves the generation: the next call rebuilds
        const auto start = Clock::now();
        g_sink = g_sink + static_cast<double>((*store->chunk_vectors())->size());
        return seconds_since(start);
      },
      [&] {
        const auto start = Clock::now();
        auto stmt = *conn.prepare("SELECT c.id, c.embedding FROM chunks c JOIN sources s ON s.id = c.source_id "
                                  "WHERE c.embedding IS NOT NULL AND s.status = 'ready'");
        std::vector<std::string> out_ids;
        std::vector<float> data;
        while (*stmt.step()) {
          out_ids.push_back(*stmt.text(0));
          const auto blob = *stmt.blob(1);
          const std::size_t at = data.size();
          // Growing first makes room at the old end: after two rows of 384 floats, at is 768 and
          // the size becomes 1,152.
          data.resize(at + blob.size() / 4);
          // Dividing and multiplying by 4 drops a partial float, so 1,538 bytes would copy 1,536
          // and stay inside the room made above.
          std::memcpy(data.data() + at, blob.data(), blob.size() / 4 * 4);
        }
        g_sink = g_sink + static_cast<double>(out_ids.size());
        return seconds_since(start);
      });
  target("chunk_vectors_100k", p, 1.3, "ms", 1e3);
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
  // One folder serves the whole run; the benches that need a database each open theirs in a
  // subfolder of their own.
  testing_support::TempDir dir("ov-store-bench-");
  if (wanted("top")) bench_top();
  if (wanted("fts")) bench_fts(dir);
  if (wanted("replace")) bench_replace(dir);
  if (wanted("vectors")) bench_chunk_vectors(dir);
  std::printf("(checksum %.3f)\n", static_cast<double>(g_sink));
  return 0;
}
