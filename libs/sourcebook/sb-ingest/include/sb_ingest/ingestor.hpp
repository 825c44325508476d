#pragma once
// A SourceBook's ingestor: the one way sources enter a book. A pasted link or
// an uploaded PDF becomes a "queued" source; a background task then reads it,
// cuts its text into passages, embeds and stores them, and moves the source
// through "fetching" and "indexing" to "ready" (then calls the on-ready
// callback) or to "failed" with a one-line reason.
//
// Queued sources hold no thread: `start` appends the id to a queue that at
// most `limit` tasks drain, oldest first. Thread-safe; shared by the book, the
// library and its own tasks.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/runtime.hpp>
#include <sb_domain/model.hpp>

#include "sb_ingest/error.hpp"
#include "sb_ingest/reader.hpp"

namespace sb_store {
class SourceStore;
struct SourceState;
}
namespace sb_embed {
class Embedder;
}

namespace sb_ingest {

// Stored PDFs are read back up to this size.
inline constexpr std::uint64_t kMaxStoredFileBytes = 209'715'200;

class Ingestor : public std::enable_shared_from_this<Ingestor> {
 public:
  using OnReady = std::function<void(const std::string& source_id)>;

  // `files` is the book's files folder; `limit` sources are read at once (at
  // least one). The tasks run on `runtime`.
  static std::shared_ptr<Ingestor> create(std::shared_ptr<sb_store::SourceStore> store,
                                          std::shared_ptr<sb_embed::Embedder> embedder,
                                          std::shared_ptr<reader::SourceReader> reader, std::filesystem::path files,
                                          std::size_t limit, platform::async::RuntimeHandle runtime);
  ~Ingestor();
  Ingestor(const Ingestor&) = delete;
  Ingestor& operator=(const Ingestor&) = delete;

  // Replaces the callback called (with no lock held) after a source is ready.
  void set_on_ready(OnReady callback);

  // The files folder joined with "<id>.pdf".
  std::filesystem::path file_path(std::string_view source_id) const;

  // No source (and no error) when `url` is not a usable link; the existing
  // source for a link already in the book (a failed one started again).
  tl::expected<std::optional<sb_domain::model::Source>, IngestError> add_url(std::string_view url);
  // Always a new source, even for a file name already in the book.
  tl::expected<sb_domain::model::Source, IngestError> add_file(std::string_view name, std::string_view bytes);
  // Sets the source "queued" with no error and queues its reading.
  tl::expected<void, IngestError> start(const std::string& source_id);
  // Starts every source left "queued", "fetching" or "indexing", newest
  // first; the number started.
  std::size_t resume();
  // The same over a listing of the store's source states (newest first)
  // already read.
  std::size_t resume(const std::vector<sb_store::SourceState>& sources);
  // Cancels the tasks, empties the queue and returns once every task has
  // ended. Sources keep their status; the ingestor stays usable.
  void stop();

  struct State;

 private:
  explicit Ingestor(std::unique_ptr<State> state);
  void drain(const platform::async::CancellationToken& token);
  void run(const std::string& source_id, const platform::async::CancellationToken& token);

  std::unique_ptr<State> state_;
};

}  // namespace sb_ingest
