#pragma once
// What a source reader gives the ingestor, the reader interface, and the
// hand-off of CPU-bound extraction to the blocking pool.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <ostrel_services/defaults.hpp>
#include <sb_domain/model.hpp>

#include "sb_ingest/error.hpp"
#include "sb_ingest/extraction.hpp"
#include "sb_ingest/http_client.hpp"

namespace sb_ingest::reader {

struct Extracted {
  // The fetched body's share of the fetcher's budget: what is made from a
  // page (its blocks, passages and vectors) is in memory until the source is
  // stored, so the share goes with this result, and last.
  std::shared_ptr<void> hold;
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

struct ReaderOptions {
  // The video site's origin for the watch page, the player and oEmbed.
  std::string video_origin = std::string(ostrel_services::defaults::kVideoOrigin);
  // The extraction program that web pages and PDFs are read in.
  extraction::ChildOptions extractor;
};

// Reads videos' captions, uploaded PDFs and links (web pages, or PDFs when
// the server sends one), all network access through `fetcher`; extraction
// runs in the extraction program (started at the first document and kept),
// waited for on the blocking pool.
class DefaultReader final : public SourceReader {
 public:
  DefaultReader(std::shared_ptr<http_client::Fetcher> fetcher, platform::async::RuntimeHandle runtime,
                ReaderOptions options);

  ReadResult read(const sb_domain::model::Source& source, const std::optional<std::string>& bytes,
                  const platform::async::CancellationToken& token) override;

 private:
  ReadResult video(const sb_domain::model::Source& source, const platform::async::CancellationToken& token);
  ReadResult link(const sb_domain::model::Source& source, const platform::async::CancellationToken& token);
  // `document` is shared with the extraction, which may outlive a cancelled wait.
  ReadResult extract(extraction::Format format, std::shared_ptr<std::string> document, std::string argument,
                     const platform::async::CancellationToken& token);

  std::shared_ptr<http_client::Fetcher> fetcher_;
  platform::async::RuntimeHandle runtime_;
  ReaderOptions options_;
  // Shared with extractions still running on the blocking pool.
  std::shared_ptr<extraction::Extractor> extractor_;
};

// `text` percent-encoded as a URL query value (unreserved characters kept).
std::string encode_query_value(std::string_view text);

}  // namespace sb_ingest::reader
