#pragma once
// The installed configuration, sinks, captures and subscriber layers, shared by
// the event and span halves of the facade.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/log/log.hpp"
#include "platform/log/span.hpp"
#include "platform/log/subscriber.hpp"

namespace platform::log {

struct Capture::State {
  Level level;
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::vector<Record> records;
  std::vector<SpanRecord> spans;
};

namespace detail {

// Guarded by `mutex`: readers take it shared, so logging from many threads
// does not serialise on the filter. `layers` is written once, by `install`.
struct Registry {
  std::shared_mutex mutex;
  Config config;
  std::shared_ptr<spdlog::logger> logger;
  // The logger's file sink, if it has one (kept for the crash handler).
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::vector<std::shared_ptr<Capture::State>> captures;
  std::vector<std::shared_ptr<Layer>> layers;
  bool installed = false;
  // Set once `layers` is final, so a crash handler may walk it without the lock.
  std::atomic<bool> layers_final{false};
};

// Flushes the log (the logger and every layer) every fifth of a second, from a
// thread of its own started once and never stopped.
void start_flusher();

Registry& registry();

// The level `init`'s configuration asks of `target`.
Level threshold_for(const Config& config, std::string_view target);
bool any_capture_wants(const Registry& reg, Level level);
std::string render(const FieldValue& value);
std::string render_pair(std::string_view key, std::string_view value);

// The calling thread's current span.
std::shared_ptr<SpanData>& current_span();

}  // namespace detail
}  // namespace platform::log
