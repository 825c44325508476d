#pragma once
// What a source reader gives the ingestor, the reader interface, and the
// hand-off of CPU-bound extraction to the blocking pool.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <sb_domain/model.hpp>

#include "sb_ingest/error.hpp"

namespace sb_ingest::reader {

struct Extracted {
  std::string title;
  platform::json::Object meta;  // merged into the source's meta, keys in order
  std::vector<sb_domain::model::Block> blocks;
  std::optional<std::string> file;  // PDF bytes fetched from a link, to keep
  sb_domain::model::Kind kind = sb_domain::model::Kind::kWeb;
  // Parts left out on the way (pages without text, empty cues, dropped page
  // elements), logged with the source once it is indexed.
  std::size_t skipped = 0;
};

using ReadResult = tl::expected<Extracted, IngestError>;

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // Reads one stored source; `bytes` is the stored upload of a "file:" origin
  // (absent when it could not be read). Blocks; any thread may call. Ends
  // early with an error when `token` is cancelled.
  virtual ReadResult read(const sb_domain::model::Source& source, const std::optional<std::string>& bytes,
                          const platform::async::CancellationToken& token) = 0;
};

// Runs `work` (returning a ReadResult) on the blocking pool and waits for it.
// A lost hand-off (the work threw, the runtime refused it, the wait was
// cancelled) gives `Failed` "reading failed: <cause>"; otherwise the work's own
// result.
template <class F>
ReadResult blocking(platform::async::RuntimeHandle runtime, F work, const platform::async::CancellationToken& token) {
  auto future = runtime.spawn_blocking(std::string("sb_ingest.extract"), std::move(work));
  auto outcome = future.get(token);
  if (!outcome) return tl::unexpected(IngestError::failed("reading failed: " + outcome.error().message()));
  return std::move(*outcome);
}

}  // namespace sb_ingest::reader
