/*
 * Turns log records and span closings into text lines and writes them in batches to one output.
 * Both kinds of line go through `write_line`, which formats outside the lock and appends to
 * `pending_` under `mutex_`. `write_out` empties that buffer and must run with `mutex_` held, as
 * its callers arrange. It writes to the descriptor beneath the `FILE`, so stdio's own buffer is
 * not involved.
 */
#include "format_layer.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace memory_telemetry::detail {

namespace log = platform::log;

namespace {

// Bounds how much quiet output waits in memory; the line that reaches this size is included in the
// write.
constexpr std::size_t kPendingBytes = 64 * 1024;

std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::kTrace: return "TRACE";
    case log::Level::kDebug: return "DEBUG";
    case log::Level::kInfo: return " INFO";
    case log::Level::kWarn: return " WARN";
    case log::Level::kError: return "ERROR";
    case log::Level::kOff: return "  OFF";
  }
  return "  OFF";
}

std::string_view colour_of(log::Level level) {
  switch (level) {
    case log::Level::kTrace: return "\x1b[35m";
    case log::Level::kDebug: return "\x1b[34m";
    case log::Level::kInfo: return "\x1b[32m";
    case log::Level::kWarn: return "\x1b[33m";
    case log::Level::kError: return "\x1b[31m";
    case log::Level::kOff: return "";
  }
  return "";
}

// "2026-01-02T03:04:05.678901Z". The date and time of day are made once a
// second per thread; most lines only add their microseconds.
void append_timestamp(std::string& out) {
  struct Second {
    // No text exists yet, so -1 makes a thread's first call fill it in.
    std::time_t at = -1;
    char text[32] = {};
  };
  thread_local Second second;
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  if (seconds != second.at) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::strftime(second.text, sizeof second.text, "%Y-%m-%dT%H:%M:%S", &utc);
    second.at = seconds;
  }
  out += second.text;
  // Zero padding keeps the fraction six digits wide: 42 microseconds become ".000042Z".
  fmt::format_to(std::back_inserter(out), ".{:06}Z", micros);
}

}  // namespace

// The first limit not reached picks the unit: 1,500,000 ns passes over ns and µs and gives
// "1.50ms". Whole nanoseconds print without decimals.
std::string duration_text(std::chrono::nanoseconds d) {
  auto ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.2f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.2f}ms", ns / 1e6);
  return fmt::format("{:.2f}s", ns / 1e9);
}

FormatLayer::FormatLayer(std::shared_ptr<std::FILE> out, log::Directives directives, bool colour, bool close_records)
    : out_(std::move(out)), directives_(std::move(directives)), colour_(colour), close_records_(close_records) {}

// Lines still below the batching limits would otherwise be lost with the buffer.
FormatLayer::~FormatLayer() {
  std::lock_guard guard(mutex_);
  write_out();
}

void FormatLayer::write_line(log::Level level, const std::string& context, std::string_view target,
                             const std::string& body) {
  std::string line;
  line.reserve(64 + context.size() + target.size() + body.size());
  append_timestamp(line);
  line += ' ';
  if (colour_) line += colour_of(level);
  line += padded_level(level);
  if (colour_) line += "\x1b[0m";
  line += ' ';
  line += context;
  if (!context.empty()) line += ' ';
  line += target;
  line += ": ";
  line += body;
  line += '\n';
  std::lock_guard guard(mutex_);
  pending_ += line;
  // Warnings and worse go out at once, taking the earlier buffered lines with them, so order is
  // kept.
  if (level >= log::Level::kWarn || pending_.size() >= kPendingBytes) write_out();
}

void FormatLayer::write_out() noexcept {
  const int fd = ::fileno(out_.get());
  const char* at = pending_.data();
  std::size_t left = pending_.size();
  // One write may take only part of the buffer, so the loop advances by what was accepted; an
  // interrupted call is retried.
  while (fd >= 0 && left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk or a closed output: these lines are lost
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Cleared even after a failure, so an unwritable output cannot make the buffer grow.
  pending_.clear();
}

void FormatLayer::flush_for_crash() noexcept {
  // Gives up rather than waits, since the lock's holder may never release it during a crash.
  if (!mutex_.try_lock()) return;
  write_out();
  mutex_.unlock();
}

void FormatLayer::on_event(const log::Record& record, log::SpanData* span, std::size_t index) {
  write_line(record.level, log::span_context(span, index), record.target, record.formatted());
}

void FormatLayer::on_close(log::SpanData& span, std::size_t index) {
  if (!close_records_) return;
  std::string body = "close time.busy=" + duration_text(span.busy()) + " time.idle=" + duration_text(span.idle());
  write_line(span.level(), log::span_context(&span, index), span.target(), body);
}

void FormatLayer::flush() {
  std::lock_guard guard(mutex_);
  write_out();
}

}  // namespace memory_telemetry::detail
