// Rewrites the passages of two sources forever, each time with a new round
// mark in every passage text, and prints "committed <round>" after each
// round. The crash test kills it with SIGKILL at some point of the loop.
//
// Usage: sb_store_crash_child <database> <first round>
//
// With "full <folder>" instead: makes the (empty) folder a small disk, opens
// a database in it, fills the disk, then prints what the first failed write
// said ("failed <text>"; "no small disk: <why>" when that cannot be made).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sb_store/sqlite/storage.hpp>
#include <testing_support/small_disk.hpp>

namespace {

int write_on_a_full_disk(const std::string& folder) {
  if (auto mounted = testing_support::mount_small_disk(folder, 8 * 1024 * 1024); !mounted) {
    std::printf("%s%s\n", std::string(testing_support::kNoSmallDisk).c_str(), mounted.error().c_str());
    return 0;
  }
  auto store = sb_store::sqlite::SqliteStorage::open(folder + "/sourcebook.db");
  if (!store) return 1;
  auto added = (*store)->add_source(sb_domain::model::Kind::kWeb, "page", "https://example.org/a", {});
  if (!added) return 1;
  if (auto filled = testing_support::fill_disk(folder + "/filler"); !filled) {
    std::fprintf(stderr, "%s\n", filled.error().c_str());
    return 1;
  }
  for (int round = 0; round < 100; ++round) {
    std::vector<sb_domain::model::Chunk> chunks;
    sb_store::Vectors vectors;
    for (int seq = 0; seq < 200; ++seq) {
      sb_domain::model::Chunk c;
      c.id = added->id + ":" + std::to_string(seq);
      c.source_id = added->id;
      c.seq = seq;
      c.text = "round " + std::to_string(round) + " passage " + std::to_string(seq) + std::string(400, 'x');
      chunks.push_back(std::move(c));
      vectors.push_back({1.0f, static_cast<float>(seq)});
    }
    if (auto r = (*store)->replace_chunks(added->id, chunks, vectors); !r) {
      std::printf("failed %s\n", r.error().message().c_str());
      return 0;
    }
  }
  std::printf("never failed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "full") return write_on_a_full_disk(argv[2]);
  if (argc != 3) return 2;
  auto store = sb_store::sqlite::SqliteStorage::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  std::vector<std::string> ids;
  for (const char* origin : {"https://example.org/a", "https://example.org/b"}) {
    auto found = (*store)->find_source(origin);
    if (!found) return 1;
    if (*found) {
      ids.push_back((*found)->id);
      continue;
    }
    auto added = (*store)->add_source(sb_domain::model::Kind::kWeb, origin, origin, {});
    if (!added) return 1;
    ids.push_back(added->id);
  }
  for (long round = std::atol(argv[2]);; ++round) {
    for (const std::string& id : ids) {
      std::vector<sb_domain::model::Chunk> chunks;
      sb_store::Vectors vectors;
      for (int seq = 0; seq < 1000; ++seq) {
        sb_domain::model::Chunk c;
        c.id = id + ":" + std::to_string(seq);
        c.source_id = id;
        c.seq = seq;
        c.text = "round" + std::to_string(round) + " passage " + std::to_string(seq) + " of the crash loop";
        c.locator.insert_or_assign("para", seq + 1);
        chunks.push_back(std::move(c));
        vectors.push_back({static_cast<float>(round), static_cast<float>(seq)});
      }
      if (auto r = (*store)->replace_chunks(id, chunks, vectors); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
      }
    }
    std::printf("committed %ld\n", round);
    std::fflush(stdout);
  }
}
