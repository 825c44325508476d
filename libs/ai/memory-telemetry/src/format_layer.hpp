#pragma once
// The console and file layers: one full line per event ("time level
// spans: target: message fields"), optionally coloured, and for the file a
// "close" record with time.busy and time.idle when a span closes.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <platform/log/subscriber.hpp>

namespace memory_telemetry::detail {

class FormatLayer final : public platform::log::Layer {
 public:
  // `out` is written whole records at a time under a lock of this layer,
  // through its descriptor (the stream's own buffer is not used).
  FormatLayer(std::shared_ptr<std::FILE> out, platform::log::Directives directives, bool colour, bool close_records);
  ~FormatLayer() override;
  FormatLayer(const FormatLayer&) = delete;
  FormatLayer& operator=(const FormatLayer&) = delete;

  bool enabled(platform::log::Level level, std::string_view target) const override {
    return directives_.enabled(level, target);
  }
  void on_event(const platform::log::Record& record, platform::log::SpanData* span, std::size_t index) override;
  void on_close(platform::log::SpanData& span, std::size_t index) override;
  void flush() override;
  void flush_for_crash() noexcept override;

 private:
  void write_line(platform::log::Level level, const std::string& context, std::string_view target,
                  const std::string& body);
  // Under mutex_.
  void write_out() noexcept;

  // Constant after construction.
  std::shared_ptr<std::FILE> out_;
  platform::log::Directives directives_;
  bool colour_;
  bool close_records_;
  std::mutex mutex_;  // serialises whole records
  // Lines not yet written, guarded by mutex_: written out at a warning, when
  // the buffer is full, at each flush (the log flushes every fifth of a
  // second) and from a crash's signal handler.
  std::string pending_;
};

// "12ns", "4.56µs", "1.23ms", "7.89s", as the close records show durations.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace memory_telemetry::detail
