#pragma once
// The process-wide subscriber: a stack of layers, each with its own filter,
// installed once. Once installed, events and spans go to the layers that want
// them (and no longer to the sinks of `init`); captures see everything as
// before.
//
// Layers are called on the thread that logs, opens, records, enters or closes;
// they must be thread-safe. A layer must not log from inside its own calls.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/log/span.hpp"

namespace platform::log {

class Layer {
 public:
  virtual ~Layer() = default;

  // This layer's filter, asked once per span and per event.
  virtual bool enabled(Level level, std::string_view target) const = 0;

  // `index` is the layer's position in the stack (its slot on spans).
  virtual void on_new_span(SpanData& /*span*/, std::size_t /*index*/) {}
  virtual void on_record(SpanData& /*span*/, std::string_view /*key*/, const FieldValue& /*value*/,
                         std::size_t /*index*/) {}
  // An event; `span` is the span it belongs to as this layer sees it, or nullptr.
  virtual void on_event(const Record& /*record*/, SpanData* /*span*/, std::size_t /*index*/) {}
  virtual void on_enter(SpanData& /*span*/, std::size_t /*index*/) {}
  virtual void on_exit(SpanData& /*span*/, std::size_t /*index*/) {}
  // The span closed; busy and idle time are final.
  virtual void on_close(SpanData& /*span*/, std::size_t /*index*/) {}
  virtual void flush() {}
  // From a crash's signal handler: write out what the layer holds in memory
  // if that can be done without waiting for a lock or allocating.
  virtual void flush_for_crash() noexcept {}
};

// Installs the layers, innermost first (at most 64). Fails, with the reason in
// `error`, when a subscriber is already installed.
[[nodiscard]] bool install(std::vector<std::shared_ptr<Layer>> layers, std::string* error = nullptr);
bool subscriber_installed();

// "span{a=1 b=x}:outer{…}:" for the spans around an event, outermost first,
// as `layer` sees them; empty without a span.
std::string span_context(const SpanData* span, std::size_t layer);

// Directives: "target=level,…" plus at most one bare level. A target matches
// every target that begins with its text, and the longest match wins. One bad
// item voids the whole text.
struct Directives {
  Level default_level = Level::kInfo;
  std::vector<std::pair<std::string, Level>> targets;

  static std::optional<Directives> parse(std::string_view text);
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::kOff && level >= level_for(target);
  }
};

}  // namespace platform::log
