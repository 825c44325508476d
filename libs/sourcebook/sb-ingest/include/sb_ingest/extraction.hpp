#pragma once
// Web page and PDF text extraction run in a child process, the extraction
// program, so a hostile document can only exhaust that process: it runs under
// CPU and memory limits and the parent kills its group on a wall-time bound or
// on cancel. The program reads the document on standard input and answers
// with one JSON result on standard output.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/json/value.hpp>
#include <sb_domain/model.hpp>

#include "sb_ingest/error.hpp"

namespace sb_ingest::extraction {

// What web or PDF extraction gives.
struct Document {
  std::string title;
  platform::json::Object meta;
  std::vector<sb_domain::model::Block> blocks;
  std::size_t skipped = 0;  // parts left out: pages without text, dropped page elements
};

using Result = tl::expected<Document, IngestError>;

enum class Format { kWeb, kPdf };

// The result as the program writes it, and read back. A result that cannot be
// read gives nothing.
std::string encode(const Result& result);
std::optional<Result> decode(std::string_view text);

// The program's exit code when it ran out of memory.
inline constexpr int kOutOfMemoryExit = 3;
// The largest answer read from the program.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// The program's CPU limit for an input of `bytes`: 60 s plus 2 s per MiB, at
// most 600 s.
std::chrono::seconds cpu_limit(std::size_t bytes);

struct ChildOptions {
  std::filesystem::path program;
  // Replaces the computed CPU limit (tests use a short one).
  std::optional<std::chrono::seconds> cpu_limit;
  // Set in the program's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs the program on `document`; `argument` is the page URL (web) or the
// fallback title (PDF). Failures of the child itself are `Failed`
// "reading failed: the reader " + "took too long", "ran out of memory",
// "stopped with signal N" or "stopped unexpectedly". Blocks.
Result run_child(const ChildOptions& options, Format format, std::string_view document, std::string_view argument,
                 const platform::async::CancellationToken& token);

}  // namespace sb_ingest::extraction
