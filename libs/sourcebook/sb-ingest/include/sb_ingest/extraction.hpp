#pragma once
// Web page and PDF text extraction run in a child process, the extraction
// program, so a hostile document can only exhaust that process: it runs under
// CPU and memory limits and the parent kills its group on a wall-time bound or
// on cancel. The program reads the document on standard input and answers
// with one JSON result on standard output; in its serving mode it forks a
// worker per document that does the same.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  // Called with each extraction's worker process (the id of its process
  // group) once it runs, before it gets the document. Tests stop it there.
  std::function<void(int pid)> on_worker;
};

// Runs documents through the extraction program. The program is started
// once (at the first document) in its serving mode; each document is read by
// a worker process it forks, which limits its own CPU time and memory as the
// program does. The parent kills the worker's group on the wall-time bound or
// on cancel; a server that ended is started again for the next document.
// Thread-safe: documents may be extracted concurrently. Destroying it ends
// the server and its workers.
// What a failure of the program tells the user, after "Couldn’t read it: ".
namespace failure {
inline constexpr std::string_view kCannotStart = "the app\u2019s reader could not start. Reinstall the app, then retry.";
inline constexpr std::string_view kNoResources =
    "the system would not start the reader just now. Close some programs, then retry.";
inline constexpr std::string_view kStopped = "the reader stopped unexpectedly on it. Retry, or add another copy of it.";
inline constexpr std::string_view kCancelled = "reading was stopped before it finished. Retry to read it again.";
inline constexpr std::string_view kTooLongPdf = "it took too long to read. Retry, or split the PDF into smaller files.";
inline constexpr std::string_view kTooLongWeb = "the page took too long to read. Retry later.";
inline constexpr std::string_view kNoMemoryPdf =
    "it needs more memory than reading may use. Split the PDF into smaller files and add those.";
inline constexpr std::string_view kNoMemoryWeb =
    "the page needs more memory than reading may use. Save the part you need as a PDF and add that.";
}  // namespace failure

class Extractor {
 public:
  explicit Extractor(ChildOptions options);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Extracts `document`; `argument` is the page URL (web) or the fallback
  // title (PDF). Failures of the program itself are `Failed` with one of the
  // texts of `failure` (their detail is logged). Blocks.
  Result run(Format format, std::string_view document, std::string_view argument,
             const platform::async::CancellationToken& token);

  // The serving program's process id, -1 before it was started (tests).
  int server_pid() const;

 private:
  struct Server;
  // The running server, started when there is none; `failed` (when it is
  // the current one) is dropped first.
  tl::expected<std::shared_ptr<Server>, IngestError> server(const std::shared_ptr<Server>& failed);

  const ChildOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Server> server_;  // guarded by mutex_; null until started or after it failed
};

// A serving worker's input: worker_header(argument) (the argument's length
// in decimal, a line break, the argument), then the document.
std::string worker_header(std::string_view argument);
// The argument and the document of a worker's input; nullopt when malformed.
std::optional<std::pair<std::string_view, std::string_view>> split_worker_input(std::string_view input);

}  // namespace sb_ingest::extraction
