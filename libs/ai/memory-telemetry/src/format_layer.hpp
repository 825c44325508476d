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
  // `out` is written whole records at a time under a lock of this layer.
  FormatLayer(std::shared_ptr<std::FILE> out, platform::log::Directives directives, bool colour, bool close_records);

  bool enabled(platform::log::Level level, std::string_view target) const override {
    return directives_.enabled(level, target);
  }
  void on_event(const platform::log::Record& record, platform::log::SpanData* span, std::size_t index) override;
  void on_close(platform::log::SpanData& span, std::size_t index) override;
  void flush() override;

 private:
  void write_line(platform::log::Level level, const std::string& context, std::string_view target,
                  const std::string& body);

  // Constant after construction.
  std::shared_ptr<std::FILE> out_;
  platform::log::Directives directives_;
  bool colour_;
  bool close_records_;
  std::mutex mutex_;  // serialises whole records
};

// "12ns", "4.56µs", "1.23ms", "7.89s", as the close records show durations.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace memory_telemetry::detail
