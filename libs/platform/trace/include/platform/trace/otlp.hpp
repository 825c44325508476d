#pragma once
// Span export to an OpenTelemetry collector over OTLP/HTTP with the JSON
// encoding, and the batch processor in front of it.
//
// The exporter POSTs `application/json` to the endpoint joined with
// "v1/traces" (a "/" is added when the endpoint lacks one). No retries, no
// redirects: a failed batch is dropped, with one warning per run of failures.
// Collector replies are read to 64 KiB.
//
// The batch processor never blocks its caller: a bounded queue (drops
// counted), one worker thread, batches sent every delay or when a batch is
// full, each export bounded by its time-out on the injected clock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/notify.hpp>
#include <platform/json/value.hpp>

#include "platform/trace/trace.hpp"

namespace ostrel_http {
class Client;
}

namespace platform::trace {

// The request body for these spans: one resourceSpans entry, spans grouped by
// scope in order of first appearance. Keys in lowerCamelCase, ids in hex,
// enums as integers, times and intValue as decimal strings, "NaN" and
// "Infinity" for non-finite doubles.
platform::json::Value encode_otlp(std::span<const SpanData> spans, const Resource& resource);
// The same document written straight to compact text (what the exporter
// sends), without building the value first.
std::string encode_otlp_text(std::span<const SpanData> spans, const Resource& resource);

// The address of the traces path under `endpoint`.
std::string traces_url(std::string_view endpoint);

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Whether the batch was accepted; gives up at the deadline.
  virtual bool export_batch(std::span<const SpanData> spans, const platform::async::CancellationToken& token,
                            platform::async::Deadline deadline) = 0;
};

class OtlpHttpExporter final : public SpanExporter {
 public:
  // Fails with a description for an endpoint that is not an http or https
  // URL, or when the HTTP client cannot be built.
  static tl::expected<std::shared_ptr<OtlpHttpExporter>, std::string> build(std::string_view endpoint,
                                                                            Resource resource);
  ~OtlpHttpExporter() override;

  const std::string& url() const { return url_; }
  bool export_batch(std::span<const SpanData> spans, const platform::async::CancellationToken& token,
                    platform::async::Deadline deadline) override;

 private:
  OtlpHttpExporter(std::string url, Resource resource, std::unique_ptr<ostrel_http::Client> client);
  bool send(std::string body, const platform::async::CancellationToken& token, platform::async::Deadline deadline);

  // Constant after construction.
  std::string url_;
  Resource resource_;
  std::unique_ptr<ostrel_http::Client> client_;
  // Whether the last export failed (warn once per run of failures).
  std::atomic<bool> failing_{false};
};

struct BatchConfig {
  std::size_t max_queue = 2048;
  std::chrono::milliseconds delay{5000};
  std::size_t max_batch = 512;
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  // `clock` times the delay and the export time-out; it must outlive this.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config = {},
                     const platform::async::Clock& clock = platform::async::Clock::real());
  ~BatchSpanProcessor() override;

  void on_end(const SpanData& span) override;
  bool force_flush(platform::async::Deadline deadline) override;
  bool shutdown(platform::async::Deadline deadline) override;

  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void run();
  // Sends what is queued, in batches; returns with the lock held again.
  void export_queued(std::unique_lock<std::mutex>& lock);

  // Constant after construction.
  std::shared_ptr<SpanExporter> exporter_;
  BatchConfig config_;
  const platform::async::Clock& clock_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  bool stopped_ = false;

  std::atomic<std::uint64_t> dropped_{0};
  platform::async::Notify wake_;
  platform::async::CancellationToken stop_;
  std::thread worker_;
};

}  // namespace platform::trace
