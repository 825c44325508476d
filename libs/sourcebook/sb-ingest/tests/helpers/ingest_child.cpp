// Adds the crash test's uploads to a book and ingests them, printing
// "added <id>" after each upload and "ready <id>" when a source is ready,
// then waits to be killed. The crash test kills it with SIGKILL at some
// point of that work.
//
// Usage: sb_ingest_crash_child <database> <files folder>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/ingestor.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "crash_reader.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto store = sb_store::sqlite::SqliteStorage::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  platform::async::Runtime runtime;
  auto ingestor = sb_ingest::Ingestor::create(*store, std::make_shared<sb_embed::hash::HashEmbedder>(),
                                              std::make_shared<sb_ingest_crash::LineReader>(), argv[2], 2,
                                              runtime.handle());
  ingestor->set_on_ready([](const std::string& id) {
    std::printf("ready %s\n", id.c_str());
    std::fflush(stdout);
  });
  for (int i = 0; i < sb_ingest_crash::kUploads; ++i) {
    auto added = ingestor->add_file(sb_ingest_crash::upload_name(i), sb_ingest_crash::upload_bytes(i));
    if (!added) {
      std::fprintf(stderr, "%s\n", added.error().message().c_str());
      return 1;
    }
    std::printf("added %s\n", added->id.c_str());
    std::fflush(stdout);
  }
  for (;;) ::pause();
}
