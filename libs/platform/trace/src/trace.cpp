/*
 * Collects ids and events for log spans while they are open and turns each into a finished span
 * when it closes. BridgeLayer keeps its state in the log span's slot for its index: on_new_span
 * fills the slot, on_event appends to it, and on_close combines it with the log span's own name,
 * times and fields. The result goes to TracerProvider, which passes it to its processors one after
 * another on the calling thread. A span whose slot is empty is ignored by the later two steps.
 */
#include "platform/trace/trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <platform/crypto/random.hpp>
#include <platform/json/value.hpp>

namespace platform::trace {

namespace log = platform::log;

namespace {

// Two digits per byte, high half first, so leading zeros stay: 0x0f gives "0f".
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(N * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

template <std::size_t N>
bool non_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

// Draws again on an all-zero result, because valid() reads that as no id.
template <std::size_t N>
std::array<std::uint8_t, N> random_non_zero() {
  std::array<std::uint8_t, N> bytes{};
  do {
    platform::crypto::random_fill(bytes);
  } while (!non_zero(bytes));
  return bytes;
}

// Attributes have no unsigned type, so larger values are capped at the int64 maximum and do not
// wrap to negative: 2^63 becomes 9223372036854775807. The other types pass through unchanged.
AttributeValue attribute_of(const log::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> AttributeValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          return static_cast<std::int64_t>(v > kMax ? kMax : v);
        } else {
          return v;
        }
      },
      value);
}

// A value that is not a string gives empty text, so a directive recorded as a number is treated
// like an empty one.
std::string text_of(const log::FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return {};
}

// What the bridge keeps of one open span.
struct Bridged {
  // Needed because events may be added from different threads. The ids take no lock: they are
  // written before the state is put in the slot and only read afterwards.
  std::mutex mutex;
  TraceId trace_id;
  SpanId span_id;
  SpanId parent_span_id;
  std::vector<Event> events;  // guarded by mutex
};

std::string scalar_text(const Scalar& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // These spellings differ from the OTLP encoder's "Infinity" and "-Infinity".
          if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
          return std::string(platform::json::Value(v).number_text());
        } else {
          std::string out = "\"";
          for (char c : v) {
            // The text a"b is rendered as "a\"b".
            if (c == '"' || c == '\\') out += '\\';
            out += c;
          }
          return out + "\"";
        }
      },
      value);
}

}  // namespace

TraceId TraceId::random() { return TraceId{random_non_zero<16>()}; }
bool TraceId::valid() const { return non_zero(bytes); }
std::string TraceId::hex() const { return to_hex(bytes); }
SpanId SpanId::random() { return SpanId{random_non_zero<8>()}; }
bool SpanId::valid() const { return non_zero(bytes); }
std::string SpanId::hex() const { return to_hex(bytes); }

std::string_view kind_word(SpanKind kind) {
  switch (kind) {
    case SpanKind::kInternal: return "internal";
    case SpanKind::kServer: return "server";
    case SpanKind::kClient: return "client";
    case SpanKind::kProducer: return "producer";
    case SpanKind::kConsumer: return "consumer";
  }
  // Reached only for a number cast to SpanKind that matches no enumerator.
  return "internal";
}

std::string render_array(const std::vector<Scalar>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += scalar_text(values[i]);
  }
  return out + "]";
}

// With duplicate keys the first one wins; a missing key gives null. The pointer refers into
// attributes and is invalid once that vector reallocates.
const AttributeValue* SpanData::attribute(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

TracerProvider::TracerProvider(Resource resource, std::vector<std::shared_ptr<SpanProcessor>> processors)
    : resource_(std::move(resource)), processors_(std::move(processors)) {}

void TracerProvider::on_start(const SpanData& span) const {
  for (const auto& p : processors_) p->on_start(span);
}

void TracerProvider::on_end(const SpanData& span) const {
  for (const auto& p : processors_) p->on_end(span);
}

bool TracerProvider::force_flush(platform::async::Deadline deadline) const {
  bool all = true;
  // The call stands left of && so that it runs even after an earlier processor has failed;
  // swapped, the first failure would skip the rest. All share one deadline.
  for (const auto& p : processors_) all = p->force_flush(deadline) && all;
  return all;
}

bool TracerProvider::shutdown(platform::async::Deadline deadline) const {
  bool all = true;
  // Same operand order as in force_flush, so each processor is shut down whatever the others
  // return.
  for (const auto& p : processors_) all = p->shutdown(deadline) && all;
  return all;
}

BridgeLayer::BridgeLayer(std::shared_ptr<const TracerProvider> provider, std::string scope, Filter filter)
    : provider_(std::move(provider)), scope_(std::move(scope)), filter_(std::move(filter)) {}

void BridgeLayer::on_new_span(log::SpanData& span, std::size_t index) {
  auto bridged = std::make_shared<Bridged>();
  std::shared_ptr<Bridged> parent;
  // A parent that has no state in this slot counts as no parent: the span then starts a new trace
  // as a root.
  if (log::SpanData* p = span.parent_for(index)) parent = std::static_pointer_cast<Bridged>(p->slot(index));
  bridged->trace_id = parent ? parent->trace_id : TraceId::random();
  bridged->parent_span_id = parent ? parent->span_id : SpanId{};
  bridged->span_id = SpanId::random();
  // Stored last, with the ids already filled in, since children and events read them from the
  // slot.
  span.set_slot(index, bridged);
}

void BridgeLayer::on_event(const log::Record& record, log::SpanData* span, std::size_t index) {
  if (span == nullptr) return;
  auto bridged = std::static_pointer_cast<Bridged>(span->slot(index));
  if (!bridged) return;
  Event event;
  event.name = record.message;
  event.time = std::chrono::system_clock::now();
  event.attributes.push_back({"level", std::string(log::level_name(record.level))});
  event.attributes.push_back({"target", record.target});
  for (const auto& [key, value] : record.fields) event.attributes.push_back({key, value});
  // The event is complete by now, so the lock covers only the append.
  std::lock_guard guard(bridged->mutex);
  bridged->events.push_back(std::move(event));
}

void BridgeLayer::on_close(log::SpanData& span, std::size_t index) {
  auto bridged = std::static_pointer_cast<Bridged>(span.slot(index));
  if (!bridged) return;
  SpanData out;
  out.trace_id = bridged->trace_id;
  out.span_id = bridged->span_id;
  out.parent_span_id = bridged->parent_span_id;
  out.name = span.name();
  out.start = span.opened_at();
  out.end = std::chrono::system_clock::now();
  out.scope = scope_;
  for (const auto& [key, value] : span.fields()) {
    // A field that was declared but holds no value yields neither a directive nor an attribute.
    if (!value) continue;
    if (key == "otel.name") {
      // Replaces the log span's own name set above.
      out.name = text_of(*value);
    } else if (key == "otel.kind") {
      std::string kind = text_of(*value);
      if (kind == "client") out.kind = SpanKind::kClient;
      else if (kind == "server") out.kind = SpanKind::kServer;
      else if (kind == "producer") out.kind = SpanKind::kProducer;
      else if (kind == "consumer") out.kind = SpanKind::kConsumer;
      else out.kind = SpanKind::kInternal;
    } else if (key == "otel.status_code") {
      std::string code = text_of(*value);
      // Any other word leaves the status as it was, unset by default.
      if (code == "error" || code == "ERROR") out.status = StatusCode::kError;
      else if (code == "ok" || code == "OK") out.status = StatusCode::kOk;
    } else if (key == "otel.status_description") {
      out.status_description = text_of(*value);
    } else {
      out.attributes.push_back({key, attribute_of(*value)});
    }
  }
  // Done after the loop because the description may be recorded before the code. It is kept only
  // for an error status.
  if (out.status != StatusCode::kError) out.status_description.clear();
  // Appended after the recorded fields, so if a field is itself called busy_ns,
  // SpanData::attribute finds that one first.
  out.attributes.push_back({"busy_ns", static_cast<std::int64_t>(span.busy().count())});
  out.attributes.push_back({"idle_ns", static_cast<std::int64_t>(span.idle().count())});
  {
    // Held just for the move, so the processors below run without this lock.
    std::lock_guard guard(bridged->mutex);
    out.events = std::move(bridged->events);
  }
  provider_->on_end(out);
}

}  // namespace platform::trace
