#pragma once
// One open SourceBook: its folder, store, wiki and ingestion queue, and the
// operations that change its sources. Shared by reference counting; the name
// has its own lock, everything else is constant or thread-safe itself. The
// source operations block (run them on the blocking pool).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>
#include <sb_chat/context.hpp>

#include "sb_service/config.hpp"

namespace sb_store {
class Store;
}
namespace sb_wiki {
class Wiki;
}
namespace sb_ingest {
class Ingestor;
}

namespace sb_service::book {

// Uploads are accepted up to this many bytes (200 MiB).
inline constexpr std::size_t kMaxUploadBytes = 209'715'200;

// One uploaded file, held whole in memory.
struct Upload {
  std::string name;
  std::string bytes;
};

template <class T>
using Result = tl::expected<T, ServiceError>;

class Book {
 public:
  Book(std::string id, std::string name, std::string created_at, std::filesystem::path dir,
       std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_wiki::Wiki> wiki,
       std::shared_ptr<sb_ingest::Ingestor> ingestor);

  const std::string id;
  const std::string created_at;
  const std::filesystem::path dir;
  const std::shared_ptr<sb_store::Store> store;
  const std::shared_ptr<sb_wiki::Wiki> wiki;
  const std::shared_ptr<sb_ingest::Ingestor> ingestor;

  std::string name() const;
  void set_name(std::string name);
  // {"id","name","created_at","sources","ready"}; counts 0 when the sources
  // cannot be listed.
  platform::json::Value info() const;
  sb_chat::context::Shelf shelf() const;

  // {"added": [source…], "rejected": [link…]}.
  Result<platform::json::Value> add_urls(const std::vector<std::string>& links);
  // {"added": [source…], "rejected": [{"name","reason"}…]}.
  Result<platform::json::Value> upload(std::vector<Upload> uploads);
  // Queues the source's reading again; the source as it then is.
  Result<platform::json::Value> retry(const std::string& source_id);
  // Schedules the source's wiki build again; only for a "ready" source.
  Result<platform::json::Value> rebuild(const std::string& source_id);
  // {"deleted": id}.
  Result<platform::json::Value> delete_source(const std::string& source_id);

 private:
  mutable std::mutex name_mutex_;
  std::string name_;  // guarded by name_mutex_
};

// The number of sources and of those "ready"; (0, 0) when they cannot be listed.
std::pair<std::size_t, std::size_t> source_count(sb_store::Store& store);

}  // namespace sb_service::book
