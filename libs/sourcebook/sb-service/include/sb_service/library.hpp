#pragma once
// Every SourceBook of a profile, one folder each below `root`/books:
//   books/ID/book.json       the manifest {"id","name","created_at"}
//   books/ID/sourcebook.db   the book's database
//   books/ID/files/SRC.pdf   uploaded PDFs
// An older single-book layout in the root is moved into books/main on open.
//
// Books are opened on first use and cached for the library's life; two first
// opens of one book at once wait for one `Book`. Operations block (run them on
// the blocking pool); all are thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <sb_llm/llm.hpp>

#include "sb_service/book.hpp"
#include "sb_service/config.hpp"

namespace sb_embed {
class Embedder;
}
namespace sb_ingest::http_client {
class Fetcher;
}

namespace sb_service::library {

inline constexpr std::string_view kFirstBookName = "My sourcebook";
inline constexpr std::string_view kUntitled = "Untitled sourcebook";
// Manifests are read up to this size.
inline constexpr std::uint64_t kManifestBound = 1 << 20;

// Whether `id` has the book-id form: 1 to 64 of [a-z0-9_-].
bool valid_id(std::string_view id);
// The id stem of a book name: lower-cased ASCII letters and digits, one "-"
// per run of anything else, trimmed of "-", at most 40 characters; "book"
// when nothing is left.
std::string slug(std::string_view name);

class Library {
 public:
  static tl::expected<std::shared_ptr<Library>, ServiceError> open(
      config::Settings settings, std::shared_ptr<const sb_llm::LlmProvider> llm,
      std::shared_ptr<sb_embed::Embedder> embedder, std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher,
      platform::async::RuntimeHandle runtime, const platform::async::Clock& clock);

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Every readable manifest, `id` set to its folder name, sorted stably by
  // the bytes of `created_at` (missing first).
  std::vector<platform::json::Object> manifests() const;
  bool exists(std::string_view id) const;
  // The information of every book that opens, in manifest order.
  std::vector<platform::json::Value> books();
  // `books` with the books that did not open (a damaged database) in their
  // places, each as {"id", "name" (the manifest's, else the id),
  // "created_at", "unopened": true}. Such a book's files are not touched.
  std::vector<platform::json::Value> shelf();
  book::Result<std::shared_ptr<book::Book>> get(std::string_view id);
  // Restarts unfinished reading and wiki work in every book.
  void resume_all();
  book::Result<platform::json::Value> create(std::string_view name);
  book::Result<platform::json::Value> rename(std::string_view id, std::string_view name);
  // Refuses the last book; removes the folder once the book's work has stopped.
  book::Result<void> remove(std::string_view id);

  const std::filesystem::path& books_dir() const { return books_; }
  const config::Settings& settings() const { return settings_; }

  struct Parts;
  Library(std::filesystem::path books, config::Settings settings, std::shared_ptr<Parts> parts);

 private:
  // `get`, with the manifest when the caller has already read it.
  book::Result<std::shared_ptr<book::Book>> get_with(std::string_view id, const platform::json::Object* manifest);
  book::Result<std::shared_ptr<book::Book>> open_book(const std::string& id, const platform::json::Object* manifest);
  // Whether any book folder holds a readable manifest.
  bool has_manifest() const;

  const std::filesystem::path books_;
  const config::Settings settings_;
  const std::shared_ptr<Parts> parts_;

  // A book whose database did not open, with the database file's size and
  // time then: it is tried again once the file changes, not at every listing.
  struct Unopened {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    ServiceError error;
  };

  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<book::Book>, std::less<>> cache_;  // guarded by cache_mutex_
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> opening_;  // guarded by cache_mutex_
  std::map<std::string, Unopened, std::less<>> unopened_;                   // guarded by cache_mutex_
};

// The service object: settings, library and shared providers.
class Sourcebook {
 public:
  static tl::expected<std::shared_ptr<Sourcebook>, ServiceError> create(
      config::Settings settings, std::shared_ptr<const sb_llm::LlmProvider> llm,
      std::shared_ptr<sb_embed::Embedder> embedder, std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher,
      platform::async::RuntimeHandle runtime, const platform::async::Clock& clock);

  void resume() { library_->resume_all(); }
  Library& library() const { return *library_; }
  const config::Settings& settings() const { return library_->settings(); }

  explicit Sourcebook(std::shared_ptr<Library> library) : library_(std::move(library)) {}

 private:
  std::shared_ptr<Library> library_;
};

}  // namespace sb_service::library

namespace sb_service {
using library::Sourcebook;
}
