#pragma once
// The span pipeline: finished spans in OpenTelemetry's shape, processors that
// receive them in order, and the bridge layer that turns `platform::log`
// spans into them.
//
// The bridge reads four fields as directives: `otel.name` (the span's name),
// `otel.kind` ("client", "server", "producer", "consumer", "internal"),
// `otel.status_code` ("error", "ok") and `otel.status_description`; every other
// recorded field becomes an attribute, events become span events with `level`
// and `target`, and closing adds `busy_ns` and `idle_ns`.
//
// Thread-safe: spans end on whatever thread closes them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/log/subscriber.hpp>

namespace platform::trace {

// Random, never all zeros; the zero value means "none".
struct TraceId {
  std::array<std::uint8_t, 16> bytes{};
  static TraceId random();
  bool valid() const;
  std::string hex() const;  // 32 lower-case digits
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

struct SpanId {
  std::array<std::uint8_t, 8> bytes{};
  static SpanId random();
  bool valid() const;
  std::string hex() const;  // 16 lower-case digits
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

// OTLP's numbers: internal 1, server 2, client 3, producer 4, consumer 5.
enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
std::string_view kind_word(SpanKind kind);  // "internal", "client", ...

// OTLP's numbers: unset 0, ok 1, error 2.
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using Scalar = std::variant<bool, std::int64_t, double, std::string>;
using AttributeValue = std::variant<bool, std::int64_t, double, std::string, std::vector<Scalar>>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

// "[1,2]", "[\"a\",true]": the textual rendering of an array value.
std::string render_array(const std::vector<Scalar>& values);

struct Event {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attribute> attributes;
};

struct SpanData {
  TraceId trace_id;
  SpanId span_id;
  SpanId parent_span_id;  // zero for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<Attribute> attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::string scope;  // the instrumentation scope's name

  const AttributeValue* attribute(std::string_view key) const;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_start(const SpanData& /*span*/) {}
  virtual void on_end(const SpanData& span) = 0;
  // Both return whether everything finished within the deadline.
  virtual bool force_flush(platform::async::Deadline /*deadline*/) { return true; }
  virtual bool shutdown(platform::async::Deadline /*deadline*/) { return true; }
};

struct Resource {
  std::vector<Attribute> attributes;
};

// Hands every finished span to its processors in the order given.
class TracerProvider {
 public:
  TracerProvider(Resource resource, std::vector<std::shared_ptr<SpanProcessor>> processors);

  const Resource& resource() const { return resource_; }
  void on_start(const SpanData& span) const;
  void on_end(const SpanData& span) const;
  bool force_flush(platform::async::Deadline deadline) const;
  bool shutdown(platform::async::Deadline deadline) const;

 private:
  // Constant after construction.
  Resource resource_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

// The layer that feeds a tracer provider from `platform::log` spans that pass
// its filter. Events outside any span are dropped.
class BridgeLayer final : public platform::log::Layer {
 public:
  using Filter = std::function<bool(platform::log::Level, std::string_view target)>;
  BridgeLayer(std::shared_ptr<const TracerProvider> provider, std::string scope, Filter filter);

  bool enabled(platform::log::Level level, std::string_view target) const override { return filter_(level, target); }
  void on_new_span(platform::log::SpanData& span, std::size_t index) override;
  void on_event(const platform::log::Record& record, platform::log::SpanData* span, std::size_t index) override;
  void on_close(platform::log::SpanData& span, std::size_t index) override;

 private:
  std::shared_ptr<const TracerProvider> provider_;
  std::string scope_;
  Filter filter_;
};

}  // namespace platform::trace
