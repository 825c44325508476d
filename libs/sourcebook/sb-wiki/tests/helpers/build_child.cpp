// A child process for the crash test: builds the wiki of one source of the
// book at argv[1] against the model server at argv[2], and exits 0 once the
// build has settled. The test kills it part-way.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "../model_answers.hpp"
#include "sb_wiki/build.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto store = sb_store::sqlite::SqliteStorage::open(argv[1]);
  if (!store) return 3;
  auto provider = sb_wiki_test::provider_on(argv[2]);
  if (!provider) return 4;
  platform::async::Runtime runtime;
  auto builder = sb_wiki::build::Builder::create(*store, std::make_shared<sb_embed::hash::HashEmbedder>(), provider, 2,
                                                 runtime.handle(), platform::async::Clock::real());
  builder->schedule(argv[3]);
  for (;;) {
    auto source = (*store)->source(argv[3]);
    if (source && *source && ((*source)->wiki_status == "ready" || (*source)->wiki_status == "failed")) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
