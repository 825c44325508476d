#pragma once
// Spans: a named stretch of work with a level, a target and a fixed set of
// declared fields, recorded as the work learns them.
//
//   auto span = Span::open(Level::kInfo, "memory_llm::traced", "llm.call",
//                          {"otel.name", "gen_ai.request.model", "error.type"},
//                          {{"otel.name", "llm responder"}});
//   {
//     auto entered = span.enter();   // events logged here belong to the span
//     ...
//   }
//   span.record("error.type", "unavailable");
//
// A span's parent is the calling thread's current span when it opens. The span
// closes when its last handle goes (children and entered guards hold one), and
// the installed layers then see its busy time (entered) and idle time (open but
// not entered), both measured on the steady clock. Recording a field that was
// not declared does nothing. A span that no layer and no capture wants is
// disabled: it costs one filter check and records nothing.
//
// `platform::async::TaskContext` carries the current span into work it binds,
// so a blocking job or a task started inside a span logs into that span.
//
// Handles are cheap to copy and may be used from any thread; a span may be
// entered on several threads at once.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::log {

// The state of one open span, as layers see it. Owned by the span's handles;
// a layer may read it (and its own slot) from any thread while it sees a call
// about the span.
class SpanData {
 public:
  SpanData(Level level, std::string target, std::string name, std::vector<std::string> declared,
           std::shared_ptr<SpanData> parent);
  ~SpanData();
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  // Process-unique and never 0.
  std::uint64_t id() const { return id_; }
  Level level() const { return level_; }
  const std::string& target() const { return target_; }
  const std::string& name() const { return name_; }
  // The span that was current when this one opened, or nullptr.
  const std::shared_ptr<SpanData>& parent() const { return parent_; }
  // The nearest ancestor that layer `layer` sees, or nullptr.
  SpanData* parent_for(std::size_t layer) const;
  bool seen_by(std::size_t layer) const { return layer < 64 && (layers_ >> layer) & 1u; }

  // The declared fields in declaration order, each with its value when recorded.
  std::vector<std::pair<std::string, std::optional<FieldValue>>> fields() const;
  std::optional<FieldValue> field(std::string_view key) const;
  // "name=value" pairs of the recorded fields, as the log formats them.
  std::string formatted_fields() const;

  // Wall-clock time at opening (for exporters), and the steady-clock time
  // spent entered and not entered so far.
  std::chrono::system_clock::time_point opened_at() const { return opened_at_; }
  std::chrono::nanoseconds busy() const;
  std::chrono::nanoseconds idle() const;

  // Per-layer data, set by the layer (in `on_new_span`) and read back later.
  std::shared_ptr<void> slot(std::size_t layer) const;
  void set_slot(std::size_t layer, std::shared_ptr<void> value);

 private:
  friend class Span;
  friend struct SpanAccess;

  // Constant after construction.
  std::uint64_t id_;
  Level level_;
  std::string target_;
  std::string name_;
  std::shared_ptr<SpanData> parent_;
  std::chrono::system_clock::time_point opened_at_;
  std::uint64_t layers_ = 0;  // bit i: layer i wants this span
  bool captured_ = false;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<FieldValue>>> fields_;
  std::vector<std::shared_ptr<void>> slots_;
  std::chrono::steady_clock::time_point since_;  // last change of `entered_`
  std::chrono::nanoseconds busy_{0};
  std::chrono::nanoseconds idle_{0};
  std::uint32_t entered_ = 0;
};

class Span {
 public:
  // A disabled span.
  Span() = default;

  // Opens a span under the thread's current span. `values` sets declared
  // fields at once (undeclared keys are ignored).
  static Span open(Level level, std::string_view target, std::string_view name,
                   std::initializer_list<std::string_view> declared, Fields values = {});

  // The calling thread's current span (disabled when there is none).
  static Span current();

  bool is_disabled() const { return data_ == nullptr; }
  const std::shared_ptr<SpanData>& data() const { return data_; }

  // Sets a declared field; does nothing for an undeclared one or a disabled span.
  // Inline, so that on a disabled span it costs the caller one test.
  void record(std::string_view key, const FieldValue& value) const {
    if (data_) record_enabled(key, value);
  }

  // While alive, this span is the thread's current span. Guards nest; destroy
  // them in reverse order on the thread that made them.
  class Entered {
   public:
    Entered() = default;
    Entered(Entered&& other) noexcept
        : span_(std::exchange(other.span_, nullptr)), previous_(std::move(other.previous_)) {}
    Entered& operator=(Entered&&) = delete;
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    std::shared_ptr<SpanData> span_;
    std::shared_ptr<SpanData> previous_;
  };
  [[nodiscard]] Entered enter() const;

  // Runs `fn()` inside this span.
  template <class F>
  decltype(auto) in_scope(F&& fn) const {
    Entered entered = enter();
    return std::forward<F>(fn)();
  }

 private:
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}
  void record_enabled(std::string_view key, const FieldValue& value) const;
  std::shared_ptr<SpanData> data_;
};

// For platform::async: the thread's current span as an untyped handle, and
// making a handle current (returns the previous one).
std::shared_ptr<void> current_span_handle();
std::shared_ptr<void> exchange_current_span(std::shared_ptr<void> span);

}  // namespace platform::log
