/*
 * Wraps a provider so that each completion opens a span from the request, runs the inner provider
 * inside it, and records the outcome before returning that outcome unchanged. Streamed calls also
 * put a `TimedObserver` between the provider and the caller's observer, and its two counters are
 * read once the inner call has returned. The span has to be built first, because its fields come
 * from the request, which the owning form then gives away.
 */
#include "memory_llm/traced.hpp"

#include <limits>

namespace memory_llm::traced {

namespace log = platform::log;

namespace {

// Span integers are signed, so a count above the int64 maximum is held at that maximum; a plain
// cast would turn it negative.
std::int64_t as_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Rounds down, so 1.9 ms gives 1; a zero or negative duration gives 0, which keeps the unsigned
// cast from producing a huge number.
std::uint64_t whole_ms(platform::async::Duration elapsed) {
  if (elapsed.count() <= 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

void record_error(const log::Span& span, std::string_view display_text) {
  span.record("otel.status_code", "error");
  span.record("otel.status_description", std::string(display_text));
}

// The time to the first token counts from construction, so build the observer right before
// starting the call.
TimedObserver::TimedObserver(stream_observer::StreamObserver& inner, const platform::async::Clock& clock)
    : inner_(inner), clock_(clock), started_(clock.now()) {}

// The inner observer goes first: a delta it refuses is neither timed nor counted, and its error
// goes back to the provider, which ends the call. An empty string is still a text piece here; just
// an absent delta counts as a restart.
stream_observer::Checked TimedObserver::observe(std::optional<std::string_view> delta) {
  auto result = inner_.observe(delta);
  if (!result) return result;
  if (delta) {
    // Only the first accepted piece is timed: later ones read no clock.
    if (first_token_.load(std::memory_order_relaxed) != 0) return result;
    std::uint64_t ms = whole_ms(clock_.now() - started_);
    // Stored as milliseconds plus one because 0 means no text yet: a first piece after 0 ms stores
    // 1, one after 12.7 ms stores 13. The maximum stays as it is, since adding one would wrap to
    // 0.
    std::uint64_t mark = ms == std::numeric_limits<std::uint64_t>::max() ? ms : ms + 1;
    std::uint64_t unset = 0;
    // Succeeds only while the mark is still 0, so an earlier mark is never overwritten.
    first_token_.compare_exchange_strong(unset, mark, std::memory_order_acq_rel);
  } else {
    restarts_.fetch_add(1, std::memory_order_acq_rel);
  }
  return result;
}

TracedProvider::TracedProvider(std::string name, LlmProviderHandle inner, const platform::async::Clock& clock)
    : name_(std::move(name)), inner_(std::move(inner)), clock_(clock) {}

log::Span TracedProvider::span(const LlmRequest& request, bool streamed, std::string_view provider_name) {
  // Returns before any summing or string building, so a call nobody traces pays just for this
  // check.
  if (!log::enabled(log::Level::kInfo, kTarget)) return log::Span();
  // Adds up bytes of the system text and the message contents; tool call arguments and tool specs
  // are not included.
  std::uint64_t prompt_bytes = request.system.size();
  for (const auto& message : request.messages) prompt_bytes += message.content.size();
  // The first list names the span's fields, the second gives the values known before the call.
  // Outcome fields such as "gen_ai.response.model" are named here and get their value later.
  // Without a schema name, "llm.schema" is an empty string.
  return log::Span::open(
      log::Level::kInfo, kTarget, kSpanName,
      {"otel.name", "otel.kind", "otel.status_code", "otel.status_description", "gen_ai.operation.name",
       "gen_ai.provider.name", "gen_ai.request.model", "gen_ai.response.model", "gen_ai.usage.input_tokens",
       "gen_ai.usage.output_tokens", "gen_ai.usage.reasoning_tokens", "memory.stage", "llm.effort",
       "llm.streamed", "llm.messages", "llm.prompt_chars", "llm.tools", "llm.schema", "llm.ttft_ms",
       "llm.restarts", "llm.tool_calls", "llm.output_chars", "llm.reasoning_chars", "llm.finish", "error.type"},
      {{"otel.name", "llm " + request.stage},
       {"otel.kind", "client"},
       {"gen_ai.operation.name", "chat"},
       {"gen_ai.provider.name", provider_name},
       {"gen_ai.request.model", request.model},
       {"memory.stage", request.stage},
       {"llm.effort", request.effort},
       {"llm.streamed", streamed},
       {"llm.messages", as_i64(request.messages.size())},
       {"llm.prompt_chars", as_i64(prompt_bytes)},
       {"llm.tools", as_i64(request.tools.size())},
       {"llm.schema", request.schema_name ? std::string_view(*request.schema_name) : std::string_view()}});
}

// A failed outcome gets the kind word and the error text and returns early, as there is no
// response to take a model, usage or sizes from.
void TracedProvider::finish(const log::Span& span, const LlmResult& outcome) {
  if (!outcome) {
    span.record("error.type", std::string(outcome.error().kind_word()));
    record_error(span, outcome.error());
    return;
  }
  span.record("gen_ai.response.model", outcome->model);
  span.record("gen_ai.usage.input_tokens", as_i64(outcome->usage.input_tokens));
  span.record("gen_ai.usage.output_tokens", as_i64(outcome->usage.output_tokens));
  span.record("gen_ai.usage.reasoning_tokens", as_i64(outcome->usage.reasoning_tokens));
  span.record("llm.tool_calls", as_i64(outcome->tool_calls.size()));
  span.record("llm.output_chars", as_i64(outcome->text.size()));
}

std::shared_ptr<LlmProvider> TracedProvider::for_memory(MemoryScope scope) const {
  auto scoped = inner_->for_memory(std::move(scope));
  // Null is passed on, so callers can still see that there is no scoped form; wrapping it would
  // give a provider that dereferences null on its first call.
  if (!scoped) return nullptr;
  return std::make_shared<TracedProvider>(name_, std::move(scoped), clock_);
}

LlmResult TracedProvider::do_complete(const LlmRequest& request, const platform::async::CancellationToken& token,
                                   platform::async::Deadline deadline) const {
  log::Span call = span(request, false, name_);
  LlmResult outcome = call.in_scope([&] { return inner_->complete(request, token, deadline); });
  finish(call, outcome);
  return outcome;
}

LlmResult TracedProvider::do_complete_owned(LlmRequest request, const platform::async::CancellationToken& token,
                                            platform::async::Deadline deadline) const {
  // Must come before the move below, since the span reads the request's texts and sizes.
  log::Span call = span(request, false, name_);
  LlmResult outcome = call.in_scope([&] { return inner_->complete(std::move(request), token, deadline); });
  finish(call, outcome);
  return outcome;
}

LlmResult TracedProvider::do_complete_streaming_checked(const LlmRequest& request,
                                                        stream_observer::StreamObserver& observer,
                                                        const platform::async::CancellationToken& token,
                                                        platform::async::Deadline deadline) const {
  log::Span call = span(request, true, name_);
  TimedObserver timed(observer, clock_);
  LlmResult outcome =
      call.in_scope([&] { return inner_->complete_streaming_checked(request, timed, token, deadline); });
  // Undoes the plus one, so a stored 13 is recorded as 12. With no accepted text the field is left
  // without a value, which keeps it apart from a real 0 ms.
  if (std::uint64_t first = timed.first_token(); first != 0) call.record("llm.ttft_ms", as_i64(first - 1));
  // Recorded before the outcome is looked at, so a failed stream also shows its restarts, zero
  // included.
  call.record("llm.restarts", as_i64(timed.restarts()));
  finish(call, outcome);
  return outcome;
}

}  // namespace memory_llm::traced
