#pragma once
// What the ingestion crash test and its child share: the uploads they add
// and a reader that turns an upload's bytes into the same passages every
// time, without the extraction program, so a round stays short.

#include <string>

#include <sb_ingest/reader.hpp>

namespace sb_ingest_crash {

inline constexpr int kUploads = 5;

inline std::string upload_name(int index) { return "doc-" + std::to_string(index) + ".pdf"; }

// About 64 KiB, different for each upload.
inline std::string upload_bytes(int index) {
  std::string out = "%PDF-1.4\n";
  for (int line = 0; out.size() < 64 * 1024; ++line) {
    out += "Upload " + std::to_string(index) + " line " + std::to_string(line) + ": the harbour tide turns.\n";
  }
  return out;
}

// One block per 40 lines of the upload; a missing upload fails to read.
class LineReader final : public sb_ingest::reader::SourceReader {
 public:
  sb_ingest::reader::ReadResult read(const sb_domain::model::Source& source, const std::optional<std::string>& bytes,
                                     const platform::async::CancellationToken& token) override {
    if (!bytes) return tl::unexpected(sb_ingest::IngestError::failed("the upload is missing"));
    sb_ingest::reader::Extracted out;
    out.title = source.title;
    out.kind = sb_domain::model::Kind::kPdf;
    std::string block;
    int lines = 0;
    for (std::size_t at = 0; at < bytes->size();) {
      if (token.is_cancelled()) return tl::unexpected(sb_ingest::IngestError::failed("cancelled"));
      std::size_t end = bytes->find('\n', at);
      if (end == std::string::npos) end = bytes->size();
      block.append(*bytes, at, end - at);
      block += ' ';
      at = end + 1;
      if (++lines == 40) {
        out.blocks.push_back(sb_domain::model::Block{std::move(block), {}, {}});
        block.clear();
        lines = 0;
      }
    }
    if (!block.empty()) out.blocks.push_back(sb_domain::model::Block{std::move(block), {}, {}});
    return out;
  }
};

}  // namespace sb_ingest_crash
