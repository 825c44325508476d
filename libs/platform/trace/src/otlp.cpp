/*
 * Encodes finished spans as OTLP JSON, posts them to a collector and batches them on the way
 * there. The document is produced by two parallel sets of functions, one building a json::Value
 * and one appending text, so a change to the shape must be made in both. In the batch processor,
 * on_end only queues under mutex_, and the worker thread in run() takes batches out and exports
 * them with the mutex released. force_flush hands the worker a numbered request and waits for that
 * number to be answered; shutdown flushes first, then stops and joins the worker.
 */
#include "platform/trace/otlp.hpp"

#include <algorithm>
#include <cmath>

#include <ostrel_http/client.hpp>
#include <ostrel_http/url.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

namespace platform::trace {

namespace json = platform::json;
using platform::async::Deadline;

namespace {

const platform::log::Logger kLog{"platform_trace::otlp"};

constexpr std::size_t kReplyLimit = 64 * 1024;

// A time before 1970 is clamped to 0. The result is text because a JSON reader that keeps numbers
// as doubles loses exact integers above 2^53, which present-day nanosecond counts exceed. 1.5 s
// after the epoch gives 1500000000.
std::string nanos(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// Declared ahead because any_value and scalar_value call each other for arrays.
json::Value scalar_value(const Scalar& value);

// Yields an object with a single key that names the type held. The recursion through arrays stops
// after one level, since a Scalar cannot hold another array.
json::Value any_value(const AttributeValue& value) {
  json::Object out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.insert_or_assign("boolValue", v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.insert_or_assign("intValue", std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number literal for these values, so they go out as strings.
          if (std::isnan(v)) {
            out.insert_or_assign("doubleValue", "NaN");
          } else if (std::isinf(v)) {
            out.insert_or_assign("doubleValue", v > 0 ? "Infinity" : "-Infinity");
          } else {
            out.insert_or_assign("doubleValue", v);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.insert_or_assign("stringValue", v);
        } else {
          json::Array values;
          for (const auto& element : v) values.push_back(scalar_value(element));
          json::Object array;
          array.insert_or_assign("values", std::move(values));
          out.insert_or_assign("arrayValue", std::move(array));
        }
      },
      value);
  return out;
}

json::Value scalar_value(const Scalar& value) {
  // Widening to AttributeValue reuses the branches above. It needs each Scalar type to be an
  // AttributeValue alternative too.
  return std::visit([](const auto& v) { return any_value(AttributeValue(v)); }, value);
}

// Keeps the list's order and does not merge duplicate keys; an empty list gives an empty array.
json::Value attributes(const std::vector<Attribute>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& a : list) {
    json::Object kv;
    kv.insert_or_assign("key", a.key);
    kv.insert_or_assign("value", any_value(a.value));
    out.push_back(std::move(kv));
  }
  return out;
}

json::Value span_value(const SpanData& span) {
  json::Object out;
  out.insert_or_assign("traceId", span.trace_id.hex());
  out.insert_or_assign("spanId", span.span_id.hex());
  // The zero id stands for no parent, so a root span has no such key at all.
  if (span.parent_span_id.valid()) out.insert_or_assign("parentSpanId", span.parent_span_id.hex());
  out.insert_or_assign("name", span.name);
  out.insert_or_assign("kind", static_cast<int>(span.kind));
  out.insert_or_assign("startTimeUnixNano", nanos(span.start));
  out.insert_or_assign("endTimeUnixNano", nanos(span.end));
  out.insert_or_assign("attributes", attributes(span.attributes));
  json::Array events;
  for (const auto& e : span.events) {
    json::Object event;
    event.insert_or_assign("timeUnixNano", nanos(e.time));
    event.insert_or_assign("name", e.name);
    event.insert_or_assign("attributes", attributes(e.attributes));
    events.push_back(std::move(event));
  }
  out.insert_or_assign("events", std::move(events));
  json::Object status;
  status.insert_or_assign("code", static_cast<int>(span.status));
  if (!span.status_description.empty()) status.insert_or_assign("message", span.status_description);
  out.insert_or_assign("status", std::move(status));
  return out;
}

// nanos returns bare digits, so the quotes are added here and no escaping is needed.
void put_nanos(std::string& out, std::chrono::system_clock::time_point time) {
  out += '"';
  out += nanos(time);
  out += '"';
}

void put_value(std::string& out, const AttributeValue& value);

void put_scalar(std::string& out, const Scalar& value) {
  std::visit([&](const auto& v) { put_value(out, AttributeValue(v)); }, value);
}

// Text counterpart of any_value; keys and nesting must match it. The integer 7 becomes
// {"intValue":"7"}.
void put_value(std::string& out, const AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? R"({"boolValue":true})" : R"({"boolValue":false})";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += R"({"intValue":")";
          out += std::to_string(v);
          out += "\"}";
        } else if constexpr (std::is_same_v<T, double>) {
          out += R"({"doubleValue":)";
          if (std::isnan(v)) {
            out += R"("NaN")";
          } else if (std::isinf(v)) {
            out += v > 0 ? R"("Infinity")" : R"("-Infinity")";
          } else {
            // std::to_string would print six fixed decimals and turn 1e-9 into 0.000000.
            out += json::Value(v).number_text();
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += R"({"stringValue":)";
          // append_string writes the surrounding quotes itself, which is why the literals around
          // its calls have none.
          json::append_string(out, v);
          out += '}';
        } else {
          out += R"({"arrayValue":{"values":[)";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            put_scalar(out, v[i]);
          }
          out += "]}}";
        }
      },
      value);
}

void put_attributes(std::string& out, const std::vector<Attribute>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"key":)";
    json::append_string(out, list[i].key);
    out += R"(,"value":)";
    put_value(out, list[i].value);
    out += '}';
  }
  out += ']';
}

// Text counterpart of span_value. Ids and numbers are appended raw because they hold only digits
// and hex letters, while names and descriptions go through append_string.
void put_span(std::string& out, const SpanData& span) {
  out += R"({"traceId":")";
  out += span.trace_id.hex();
  out += R"(","spanId":")";
  out += span.span_id.hex();
  out += '"';
  if (span.parent_span_id.valid()) {
    out += R"(,"parentSpanId":")";
    out += span.parent_span_id.hex();
    out += '"';
  }
  out += R"(,"name":)";
  json::append_string(out, span.name);
  out += R"(,"kind":)";
  out += std::to_string(static_cast<int>(span.kind));
  out += R"(,"startTimeUnixNano":)";
  put_nanos(out, span.start);
  out += R"(,"endTimeUnixNano":)";
  put_nanos(out, span.end);
  out += R"(,"attributes":)";
  put_attributes(out, span.attributes);
  out += R"(,"events":[)";
  for (std::size_t i = 0; i < span.events.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"timeUnixNano":)";
    put_nanos(out, span.events[i].time);
    out += R"(,"name":)";
    json::append_string(out, span.events[i].name);
    out += R"(,"attributes":)";
    put_attributes(out, span.events[i].attributes);
    out += '}';
  }
  out += R"(],"status":{"code":)";
  out += std::to_string(static_cast<int>(span.status));
  if (!span.status_description.empty()) {
    out += R"(,"message":)";
    json::append_string(out, span.status_description);
  }
  // The first brace closes status, the second the span.
  out += "}}";
}

}  // namespace

// Groups first, then writes. The groups hold views and pointers into spans, so the input must stay
// unchanged during the call. Spans 1, 2, 3 with scopes a, b, a are written as a with 1 and 3, then
// b with 2. The search is linear in the number of distinct scopes.
std::string encode_otlp_text(std::span<const SpanData> spans, const Resource& resource) {
  // Scopes in order of first appearance, each with its spans in order.
  std::vector<std::pair<std::string_view, std::vector<const SpanData*>>> scopes;
  for (const auto& span : spans) {
    auto it = std::find_if(scopes.begin(), scopes.end(), [&](const auto& s) { return s.first == span.scope; });
    if (it == scopes.end()) it = scopes.insert(scopes.end(), {span.scope, {}});
    it->second.push_back(&span);
  }
  std::string out;
  // A rough size that only saves reallocations; a longer document still grows the string.
  out.reserve(spans.size() * 1024);
  out += R"({"resourceSpans":[{"resource":{"attributes":)";
  put_attributes(out, resource.attributes);
  out += R"(},"scopeSpans":[)";
  for (std::size_t s = 0; s < scopes.size(); ++s) {
    if (s > 0) out += ',';
    out += R"({"scope":{"name":)";
    json::append_string(out, scopes[s].first);
    out += R"(},"spans":[)";
    for (std::size_t i = 0; i < scopes[s].second.size(); ++i) {
      if (i > 0) out += ',';
      put_span(out, *scopes[s].second[i]);
    }
    out += "]}";
  }
  // Closes scopeSpans, its resourceSpans entry, the outer array and the document, in that order.
  out += "]}]}";
  return out;
}

// Groups as encode_otlp_text does, but converts each span while grouping, so the result owns its
// data and does not refer to the input.
json::Value encode_otlp(std::span<const SpanData> spans, const Resource& resource) {
  // Scopes in order of first appearance, each with its spans in order.
  std::vector<std::pair<std::string, json::Array>> scopes;
  for (const auto& span : spans) {
    auto it = std::find_if(scopes.begin(), scopes.end(), [&](const auto& s) { return s.first == span.scope; });
    if (it == scopes.end()) it = scopes.insert(scopes.end(), {span.scope, json::Array{}});
    it->second.push_back(span_value(span));
  }
  json::Array scope_spans;
  for (auto& [name, list] : scopes) {
    json::Object scope;
    scope.insert_or_assign("name", name);
    json::Object entry;
    entry.insert_or_assign("scope", std::move(scope));
    entry.insert_or_assign("spans", std::move(list));
    scope_spans.push_back(std::move(entry));
  }
  json::Object resource_value;
  resource_value.insert_or_assign("attributes", attributes(resource.attributes));
  json::Object resource_spans;
  resource_spans.insert_or_assign("resource", std::move(resource_value));
  resource_spans.insert_or_assign("scopeSpans", std::move(scope_spans));
  json::Object out;
  out.insert_or_assign("resourceSpans", json::Array{json::Value(std::move(resource_spans))});
  return out;
}

// "base" and "base/" both give "base/v1/traces".
std::string traces_url(std::string_view endpoint) {
  std::string url(endpoint);
  if (!url.ends_with('/')) url += '/';
  return url + "v1/traces";
}

tl::expected<std::shared_ptr<OtlpHttpExporter>, std::string> OtlpHttpExporter::build(std::string_view endpoint,
                                                                                     Resource resource) {
  // The parsed form serves only for the checks; the request address is built from the endpoint
  // text as given.
  auto parsed = ostrel_http::Url::parse(endpoint);
  if (!parsed) return tl::unexpected("invalid OTLP endpoint " + std::string(endpoint) + ": " + parsed.error().message());
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return tl::unexpected("invalid OTLP endpoint " + std::string(endpoint) + ": the scheme must be http or https");
  }
  ostrel_http::ClientOptions options;
  // With redirects off, a 3xx reply comes back as the response itself, and send counts it as a
  // failure.
  options.redirects = ostrel_http::RedirectPolicy::none();
  auto client = ostrel_http::Client::create(options);
  if (!client) return tl::unexpected("cannot build the HTTP client: " + client.error().message());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<OtlpHttpExporter>(new OtlpHttpExporter(
      traces_url(endpoint), std::move(resource), std::make_unique<ostrel_http::Client>(std::move(*client))));
}

OtlpHttpExporter::OtlpHttpExporter(std::string url, Resource resource, std::unique_ptr<ostrel_http::Client> client)
    : url_(std::move(url)), resource_(std::move(resource)), client_(std::move(client)) {}

// Defined here because the header only forward-declares Client, and destroying the unique_ptr
// needs the complete type.
OtlpHttpExporter::~OtlpHttpExporter() = default;

bool OtlpHttpExporter::export_batch(std::span<const SpanData> spans, const platform::async::CancellationToken& token,
                                    Deadline deadline) {
  // An empty batch sends no request and leaves failing_ as it was.
  if (spans.empty()) return true;
  bool ok = send(encode_otlp_text(spans, resource_), token, deadline);
  // The exchange stores the new state and returns the old in one step, so concurrent failures
  // cannot both see the change and warn twice. For the results ok, fail, fail, ok, fail, the
  // second and the fifth warn.
  bool was_failing = failing_.exchange(!ok);
  if (!ok && !was_failing) {
    kLog.warn("span export failed; later failures are not reported until an export succeeds",
              {{"url", url_}, {"spans", spans.size()}});
  }
  return ok;
}

bool OtlpHttpExporter::send(std::string body, const platform::async::CancellationToken& token, Deadline deadline) {
  auto pending = client_->send(ostrel_http::Request::post(url_).json(std::move(body)));
  auto waited = pending.wait_until(token, deadline);
  // Two layers can fail: the wait may end without a result, or the result may hold no response.
  if (!waited || !*waited) return false;
  auto& response = **waited;
  // The reply is read (bounded) so that the connection can be reused.
  std::size_t read = 0;
  // The size is tested before each read, so the total can pass the limit by the last chunk.
  // However the body ends, the verdict below rests on the status alone.
  while (read <= kReplyLimit) {
    auto event = response.body().next_until(token, deadline);
    if (event.kind != ostrel_http::BodyEvent::Kind::kChunk) break;
    read += event.chunk.size();
  }
  return response.status() >= 200 && response.status() < 300;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchConfig config,
                                       const platform::async::Clock& clock)
    : exporter_(std::move(exporter)), config_(config), clock_(clock) {
  // Started in the body, once the members that run() uses have been constructed.
  worker_ = std::thread([this] { run(); });
}

// The worker uses this object's members, so it must be joined before they are destroyed. After an
// explicit shutdown this call returns early on stopped_.
BatchSpanProcessor::~BatchSpanProcessor() { shutdown(Deadline::never()); }

void BatchSpanProcessor::on_end(const SpanData& span) {
  std::size_t size = 0;
  {
    std::lock_guard lock(mutex_);
    // When the queue is full the new span is the one dropped; those already waiting are kept. With
    // the defaults this begins when 2048 spans are waiting.
    if (stopped_ || queue_.size() >= config_.max_queue) {
      dropped_.fetch_add(1);
      return;
    }
    queue_.push_back(span);
    size = queue_.size();
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex. Below a full batch the span waits for the timer or a flush.
  if (size >= config_.max_batch) wake_.notify_one();
}

// Must be entered with the lock held. The lock is released during each export so that on_end can
// go on queueing; spans added meanwhile are picked up by the next round. A batch leaves the queue
// before it is sent and is not put back if the export fails.
void BatchSpanProcessor::export_queued(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    std::size_t count = std::min(queue_.size(), config_.max_batch);
    // The spans are moved out, and the erase below then removes the emptied elements.
    std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    (void)exporter_->export_batch(batch, stop_, Deadline::after(clock_, config_.export_timeout));
    lock.lock();
  }
}

void BatchSpanProcessor::run() {
  auto next = clock_.now() + config_.delay;
  while (true) {
    (void)wake_.notified(stop_, Deadline::at(clock_, next));
    std::unique_lock lock(mutex_);
    // Read from the clock, not from how the wait ended, since a notification may arrive just as
    // the delay runs out.
    bool timer = clock_.now() >= next;
    // Taken before exporting, because more requests can come in while the lock is released. If 3
    // is read here and a caller raises the counter to 4 during the export, only 3 is marked done,
    // and that caller waits for a later pass.
    std::uint64_t flush = flush_requested_;
    // Also read once: a stop that arrives during the export is seen on the next pass, which
    // empties the queue before returning.
    bool stopping = stop_.is_cancelled();
    if (timer || flush != flush_done_ || stopping || queue_.size() >= config_.max_batch) {
      if (timer || flush != flush_done_ || stopping) {
        export_queued(lock);
      } else {
        // A full batch goes at once; the rest waits for the timer.
        while (queue_.size() >= config_.max_batch) {
          std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(config_.max_batch)));
          queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(config_.max_batch));
          lock.unlock();
          (void)exporter_->export_batch(batch, stop_, Deadline::after(clock_, config_.export_timeout));
          lock.lock();
        }
      }
      // Only a timer pass moves the next due time, counted from the end of its exports. A flush or
      // a full batch leaves the schedule alone.
      if (timer) next = clock_.now() + config_.delay;
      flush_done_ = flush;
      flushed_.notify_all();
    }
    // Comes after the block above, so the queue has been drained once more before the thread ends.
    if (stopping) return;
  }
}

bool BatchSpanProcessor::force_flush(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // Once stopped, there may be no worker left to answer a request.
  if (stopped_) return true;
  // Each caller gets its own number, and one pass can answer several: callers holding 1 and 2 are
  // both released when flush_done_ reaches 2.
  std::uint64_t wanted = ++flush_requested_;
  lock.unlock();
  wake_.notify_one();
  lock.lock();
  // Reaching the number means the worker has made its pass; it does not tell whether the exporter
  // accepted the batches.
  while (flush_done_ < wanted) {
    if (deadline.passed()) return false;
    // Re-checked in slices, since the deadline may run on another clock.
    flushed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

// The flush comes first because cancelling stop_ also cancels the token given to running exports.
// The remaining steps run even if the flush missed its deadline.
bool BatchSpanProcessor::shutdown(Deadline deadline) {
  bool flushed = force_flush(deadline);
  {
    std::lock_guard lock(mutex_);
    // Only the caller that sets stopped_ goes on to cancel and join, so the thread is not joined
    // twice.
    if (stopped_) return flushed;
    stopped_ = true;
  }
  // Ends the worker's wait, so the join need not sit out the rest of the delay.
  stop_.cancel();
  if (worker_.joinable()) worker_.join();
  return flushed;
}

}  // namespace platform::trace
