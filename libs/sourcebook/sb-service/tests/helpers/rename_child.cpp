// Renames the library's first book back and forth forever between two long
// names, printing "renamed" after the first rename. The crash test kills it
// with SIGKILL somewhere in the loop.
//
// Usage: sb_service_rename_child <library root>

#include <cstdio>
#include <memory>
#include <string>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_llm/llm.hpp>
#include <sb_service/library.hpp>
#include <testing_support/no_model.hpp>

namespace {

using testing_support::NoModel;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::async::Runtime runtime;
  sb_service::config::Settings settings;
  settings.root = argv[1];
  settings.embedder = "hash";
  auto library = sb_service::library::Library::open(
      settings, std::make_shared<NoModel>(), std::make_shared<sb_embed::hash::HashEmbedder>(),
      std::make_shared<sb_ingest::http_client::HttpFetcher>(), runtime.handle(), runtime.handle().clock());
  if (!library) {
    std::fprintf(stderr, "%s\n", library.error().message().c_str());
    return 1;
  }
  const std::string names[] = {"Old " + std::string(100'000, 'o'), "New " + std::string(100'000, 'n')};
  for (long round = 0;; ++round) {
    auto renamed = (*library)->rename("my-sourcebook", names[round % 2]);
    if (!renamed) {
      std::fprintf(stderr, "%s\n", renamed.error().message().c_str());
      return 1;
    }
    if (round == 0) {
      std::puts("renamed");
      std::fflush(stdout);
    }
  }
}
