/*
 * Lets tests lay out files under a temporary root and open libraries over it. ServiceEnv owns the
 * folder, the runtime and the services handed to Library::open, so the tests declare it before
 * their libraries and it outlives them. Several libraries may be opened from one env, and all of
 * them share its root.
 */
#pragma once
// A library in a temporary folder with the hash embedder, a model that is
// never reached, the real fetcher and the built extraction program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <platform/async/runtime.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_llm/llm.hpp>
#include <sb_service/library.hpp>

#include "testing_support/no_model.hpp"
#include "testing_support/temp_dir.hpp"

namespace sb_service_test {

namespace fs = std::filesystem;
using sb_service::library::Library;

using testing_support::NoModel;

// Replaces an existing file. The temporary stream closes at the end of its statement, so the bytes
// are written out before the function returns.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, not as an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceEnv {
 public:
  fs::path root() const { return dir_.path() / "sb"; }
  fs::path books() const { return root() / "books"; }

  sb_service::config::Settings settings() const {
    sb_service::config::Settings s;
    s.root = root();
    s.embedder = "hash";
    s.extract_program = OV_EXTRACT_PROGRAM;
    return s;
  }

  tl::expected<std::shared_ptr<Library>, sb_service::ServiceError> open() {
    return Library::open(settings(), llm_, embedder_, fetcher_, runtime_.handle(), runtime_.handle().clock());
  }
  // A failed open records a test failure and returns null, so callers should assert the pointer
  // before using it.
  std::shared_ptr<Library> opened() {
    auto library = open();
    EXPECT_TRUE(library) << (library ? "" : library.error().message());
    return library ? *library : nullptr;
  }

  // A book folder with this manifest text, written by hand.
  void manifest(const std::string& id, std::string_view text) { write_file(books() / id / "book.json", text); }

 private:
  // Declared first, so destroyed last: the folder outlives the runtime and the services below.
  testing_support::TempDir dir_;
  platform::async::Runtime runtime_;
  std::shared_ptr<sb_embed::hash::HashEmbedder> embedder_ = std::make_shared<sb_embed::hash::HashEmbedder>();
  std::shared_ptr<NoModel> llm_ = std::make_shared<NoModel>();
  std::shared_ptr<sb_ingest::http_client::HttpFetcher> fetcher_ =
      std::make_shared<sb_ingest::http_client::HttpFetcher>();
};

// Gives "" both for a missing key and for a value that is not a string.
inline std::string member(const platform::json::Value& value, std::string_view key) {
  const auto* found = value.find(key);
  return found != nullptr && found->is_string() ? found->string() : std::string();
}

}  // namespace sb_service_test
