/*
 * Turns a memory request into one streamed model call and gathers the stream into a response with
 * usage, completion evidence and a logged account. A provider built with a resolver holds no
 * model: it settles the memory's scope, asks the resolver for a connection and hands the request
 * to a short-lived provider that holds one. That provider picks the model id, compares a captured
 * attempt with the connection and reads the stream, behind an admission gate when there is an
 * attempt. Observer checkpoints between these stages keep a stopped caller from going further.
 */
#include "memory_provider_ostrel/provider.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <ostrel_request_phases/admission.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>
#include <platform/text/utf8.hpp>

#include "memory_provider_ostrel/mapping.hpp"
#include "model_call.hpp"

namespace memory_provider_ostrel {

namespace json = platform::json;
namespace stream = brenvik_message::stream;
using memory_llm::LlmError;
using memory_llm::LlmRequest;
using memory_llm::LlmResponse;
using memory_llm::LlmResult;
using memory_llm::stream_observer::StreamObserver;

namespace {

const platform::log::Logger kLog{std::string(kTarget)};

const LlmError kTimedOut = LlmError::unavailable("The ostrel service did not answer in time. Try again.");
const LlmError kCancelled = LlmError::unavailable("The request was cancelled");

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_PROVIDER_AVX2 1
// Whether the processor runs AVX2 and POPCNT, asked once.
const bool kHasAvx2 = [] {
  // This initialiser runs among the static constructors, where the compiler's CPU data may not be
  // filled in yet, so it is set up before the two questions.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}();

// The continuation bytes 10xxxxxx (below -64 as signed bytes) of the whole
// 32-byte blocks from `p`, which moves past them.
[[gnu::target("avx2,popcnt")]] std::uint64_t continuation_blocks_avx2(const char*& p, const char* end) {
  // As a signed byte 0xC0 is -64, so the strict comparison keeps 0x80 to 0xBF (-128 to -65) and
  // drops the lead bytes above them and ASCII, which is never negative.
  const __m256i below = _mm256_set1_epi8(-64);
  std::uint64_t count = 0;
  for (; end - p >= 32; p += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    count += static_cast<std::uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, x)))));
  }
  return count;
}
#endif

// The bytes that start a scalar: all but the continuation bytes 10xxxxxx,
// thirty-two at a time with AVX2 where the processor has it (a long reply),
// else eight at a time: each continuation leaves a 1 in its byte, and one
// multiply adds the eight bytes up (the baseline build has no POPCNT).
std::uint64_t scalar_count(std::string_view text) {
  // A lead byte counts where it appears, so a character split over two deltas still adds up to
  // one. For "é" (C3 A9) the size is 2, one byte is a continuation, and the result is 1. The text
  // is not validated: a stray continuation byte is just not counted.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::uint64_t continuations = 0;
  std::size_t i = 0;
#if defined(OSTREL_PROVIDER_AVX2)
  // A 70-byte text gives two blocks, so `i` becomes 64; eight more bytes do not fit, and the byte
  // loop takes the last 6.
  if (text.size() >= 64 && kHasAvx2) {
    const char* p = text.data();
    continuations = continuation_blocks_avx2(p, text.data() + text.size());
    i = static_cast<std::size_t>(p - text.data());
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    // Bit 7 survives only where bit 6, shifted up by one, is clear: the pattern 10xxxxxx. Moved
    // down to bit 0 of each byte, the marks are summed by the multiply into the top byte; the sum
    // is at most 8, so nothing carries into a neighbour.
    continuations += (((w & ~(w << 1) & kHigh) >> 7) * kOnes) >> 56;
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuations;
  }
  return text.size() - continuations;
}

std::string_view debug_name(stream::FinishReason reason) {
  switch (reason) {
    case stream::FinishReason::EndTurn: return "EndTurn";
    case stream::FinishReason::Stop: return "Stop";
    case stream::FinishReason::MaxTokens: return "MaxTokens";
    case stream::FinishReason::ToolUse: return "ToolUse";
    case stream::FinishReason::ContentFilter: return "ContentFilter";
    case stream::FinishReason::Other: return "Other";
  }
  return "Other";
}

// Clamps instead of wrapping: a count above the signed maximum is recorded as that maximum, not as
// a negative number.
std::int64_t as_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

// An error after the call's token was cancelled is the cancellation, or the
// passed deadline, whatever the core made of it.
LlmError settle(const detail::ModelCall& call, LlmError error) {
  // The deadline is asked first because a passed deadline cancels the same token. The watcher sets
  // its flag before it cancels, so a token seen cancelled by the watcher comes with the flag; in
  // the other order a timeout would read as a cancellation.
  if (call.timed_out()) return kTimedOut;
  if (call.cancelled()) return kCancelled;
  return error;
}

// The observer's checkpoint, then the call's own cancellation.
tl::expected<void, LlmError> checkpoint(StreamObserver& observer, const detail::ModelCall& call) {
  if (auto checked = observer.checkpoint(); !checked) return checked;
  if (call.cancelled()) return tl::unexpected(settle(call, kCancelled));
  return {};
}

// Reads the stream to its end and returns at the first failure. `started` comes from direct_path,
// so the latency covers choosing the model and the gate, but not the resolver's work.
LlmResult stream_body(const brenvik_provider::LanguageModel& model, mapping::Mapped mapped, const LlmRequest& request,
                      StreamObserver& observer, const detail::ModelCall& call,
                      std::chrono::steady_clock::time_point started) {
  auto generated = call.generate(model, std::move(mapped.messages), std::move(mapped.options));
  if (!generated) {
    return tl::unexpected(
        settle(call, mapping::logged(request.stage, request.model, "provider request failed", std::move(generated.error()))));
  }
  auto& chunks = **generated;

  LlmResponse response;
  response.model = model.model_info().id;
  Tally tally;
  bool completed = false;
  while (true) {
    auto next = call.next(chunks);
    // The end of the stream and a read stopped by the token both leave the loop here; the checks
    // after it tell them apart.
    if (!next || !*next) break;
    auto& item = *next;
    // Runs before the item is looked at, so text that arrives after a stop or a cancellation
    // reaches neither the observer nor the response.
    if (auto checked = checkpoint(observer, call); !checked) return tl::unexpected(checked.error());
    if (!*item) {
      return tl::unexpected(
          settle(call, mapping::logged(request.stage, request.model, "provider stream error", std::move(item->error()))));
    }
    ++tally.chunks;
    auto& kind = (*item)->kind;
    if (auto* text = std::get_if<stream::StreamChunk::TextDelta>(&kind)) {
      tally.text_chars += scalar_count(text->text);
      // The observer gets a view into the chunk's own string, so it has to see the text before
      // that string is moved into the response.
      if (auto seen = observer.observe(std::string_view(text->text)); !seen) return tl::unexpected(seen.error());
      // The first piece is taken whole: a reply in one piece is not copied.
      if (response.text.empty()) response.text = std::move(text->text);
      else response.text += text->text;
    } else if (auto* reasoning = std::get_if<stream::StreamChunk::ReasoningDelta>(&kind)) {
      tally.reasoning_chars += scalar_count(reasoning->text);
    } else if (auto* tool = std::get_if<stream::StreamChunk::ToolCall>(&kind)) {
      auto arguments = json::parse(tool->input);
      // Valid JSON is not enough: `[1]` or `3` parses and is still refused, so each stored call
      // has an object for its arguments.
      if (!arguments || !arguments->is_object()) {
        return tl::unexpected(LlmError::invalid_output("Tool arguments must be a JSON object"));
      }
      response.tool_calls.push_back({tool->id, tool->name, std::move(*arguments)});
    } else if (auto* finish = std::get_if<stream::StreamChunk::FinishStep>(&kind)) {
      tally.finish = std::string(debug_name(finish->reason));
      // A filtered or truncated reply fails as a whole, even when its text was already observed or
      // an earlier finish was accepted. These returns also skip the report after the loop.
      if (finish->reason == stream::FinishReason::ContentFilter) {
        return tl::unexpected(LlmError::rejected("Model output was filtered"));
      }
      if (finish->reason == stream::FinishReason::MaxTokens) {
        return tl::unexpected(LlmError::invalid_output("Model output exceeded its token limit"));
      }
      // A finish does not end the loop, so a stream may carry several. The latest evidence
      // replaces the earlier one while usage adds up: outputs of 2 and 20 tokens give 22.
      response.completion = memory_llm::CompletionEvidence{std::string(model.provider_id()), finish->reason};
      response.usage += memory_llm::Usage{finish->usage.input, finish->usage.output, finish->usage.reasoning};
      completed = true;
    } else if (std::holds_alternative<stream::StreamChunk::Error>(kind)) {
      return tl::unexpected(LlmError::unavailable("Provider stream failed"));
    }
  }

  // Comes before the checks below, so a stream that ended early or was cancelled during a read
  // still leaves its account, with the finish "none" if none came.
  tally.report(request, response);
  // A read that ended on the call's token is the cancellation or the deadline,
  // not an answer that stopped early.
  if (call.cancelled()) return tl::unexpected(settle(call, kCancelled));
  if (!completed) return tl::unexpected(LlmError::unavailable("Provider stream ended before completion"));
  // Tool calls without text are a proper answer, so only a reply that has nothing but reasoning is
  // refused.
  if (tally.text_chars == 0 && tally.reasoning_chars > 0 && response.tool_calls.empty()) {
    return tl::unexpected(LlmError::invalid_output("The model spent its whole reply thinking and wrote no answer"));
  }
  if (auto checked = checkpoint(observer, call); !checked) return tl::unexpected(checked.error());
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  response.latency_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return response;
}

}  // namespace

// The span gets its two fields in either case. The record is a warning only when there is neither
// text nor a tool call, and then it carries the effort and token usage, which show how much went
// to reasoning.
void Tally::report(const LlmRequest& request, const LlmResponse& response) const {
  std::string finish_text = finish.value_or("none");
  auto span = platform::log::Span::current();
  span.record("llm.reasoning_chars", as_i64(reasoning_chars));
  span.record("llm.finish", finish_text);
  std::string_view schema = request.schema_name ? std::string_view(*request.schema_name) : std::string_view();
  if (text_chars > 0 || !response.tool_calls.empty()) {
    kLog.debug("model reply streamed", {{"stage", request.stage},
                                        {"model", request.model},
                                        {"schema", schema},
                                        {"finish", finish_text},
                                        {"chunks", chunks},
                                        {"text_chars", text_chars},
                                        {"reasoning_chars", reasoning_chars},
                                        {"tool_calls", response.tool_calls.size()}});
    return;
  }
  kLog.warn("model reply has no text and no tool calls", {{"stage", request.stage},
                                                          {"model", request.model},
                                                          {"effort", request.effort},
                                                          {"schema", schema},
                                                          {"finish", finish_text},
                                                          {"chunks", chunks},
                                                          {"reasoning_chars", reasoning_chars},
                                                          {"output_tokens", response.usage.output_tokens},
                                                          {"reasoning_tokens", response.usage.reasoning_tokens}});
}

OstrelProvider::OstrelProvider(std::shared_ptr<const resolver::ModelResolver> resolver)
    : resolver_(std::move(resolver)) {}

OstrelProvider::OstrelProvider(brenvik_message::attempt_record::Binding binding,
                               brenvik_provider::LanguageModelHandle model)
    : binding_(std::move(binding)), model_(std::move(model)) {}

OstrelProvider::OstrelProvider(std::shared_ptr<const resolver::ModelResolver> resolver, memory_llm::MemoryScope scope)
    : scope_(std::move(scope)), resolver_(std::move(resolver)) {}

// With no binding held, direct_path refuses a request that has a captured attempt; only calls
// without one are served.
OstrelProvider::OstrelProvider(brenvik_provider::LanguageModelHandle model) : model_(std::move(model)) {}

// Applies to a resolver that does not override it: a memory without a binding is refused, with the
// error resolver_path uses for blank ones.
resolver::ResolveResult resolver::ModelResolver::resolve_unbound(std::string_view,
                                                                 const platform::async::CancellationToken&,
                                                                 platform::async::Deadline) const {
  return tl::unexpected(LlmError::rejected("Memory has no valid account binding"));
}

// The new provider shares the resolver and takes the given scope in place of one this provider may
// have. Null without a resolver, since a provider that only holds a model cannot look up a
// memory's connection.
std::shared_ptr<memory_llm::LlmProvider> OstrelProvider::for_memory(memory_llm::MemoryScope scope) const {
  if (!resolver_) return nullptr;
  return std::shared_ptr<OstrelProvider>(new OstrelProvider(resolver_, std::move(scope)));
}

// An empty id or the held model's own id is served without asking the connection. For another id,
// an error is mapped, while no value and a null handle both get the same refusal.
tl::expected<brenvik_provider::LanguageModelHandle, LlmError> OstrelProvider::model(std::string_view model_id) const {
  if (!model_) return tl::unexpected(LlmError::unavailable("Provider is not configured"));
  if (model_id.empty() || model_id == model_->model_info().id) return model_;
  auto switched = model_->with_model(model_id);
  if (!switched) return tl::unexpected(mapping::error(std::move(switched.error())));
  if (!*switched || !**switched) return tl::unexpected(LlmError::rejected("Model is unavailable on this connection"));
  return std::move(**switched);
}

LlmResult OstrelProvider::do_complete(const LlmRequest& request, const platform::async::CancellationToken& token,
                                      platform::async::Deadline deadline) const {
  static const memory_llm::TextSink kIgnore = [](std::optional<std::string_view>) {};
  return complete_streaming(request, kIgnore, token, deadline);
}

LlmResult OstrelProvider::do_complete_owned(LlmRequest request, const platform::async::CancellationToken& token,
                                            platform::async::Deadline deadline) const {
  // The resolver's path hands the request on to the provider it resolves.
  if (resolver_) return do_complete(request, token, deadline);
  static const memory_llm::TextSink kIgnore = [](std::optional<std::string_view>) {};
  memory_llm::stream_observer::SinkObserver observer(kIgnore);
  if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
  // take_request works on the same object that direct_path reads afterwards for the model, stage,
  // effort and schema name, so it has to leave those fields in place.
  return direct_path(request, mapping::take_request(request), observer, token, deadline);
}

LlmResult OstrelProvider::do_complete_streaming_checked(const LlmRequest& request, StreamObserver& observer,
                                                        const platform::async::CancellationToken& token,
                                                        platform::async::Deadline deadline) const {
  if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
  if (resolver_) return resolver_path(request, observer, token, deadline);
  return direct_path(request, mapping::request(request), observer, token, deadline);
}

// Finds whose connection serves the request. A captured attempt decides the memory and binding,
// and the provider's own scope can only confirm them; without an attempt the own scope is used.
// The provider built here has no resolver, so its call takes direct_path and cannot come back to
// this method.
LlmResult OstrelProvider::resolver_path(const LlmRequest& request, StreamObserver& observer,
                                        const platform::async::CancellationToken& token,
                                        platform::async::Deadline deadline) const {
  auto attempt = observer.captured_attempt();
  memory_llm::MemoryScope scope;
  if (!attempt) {
    if (!scope_) return tl::unexpected(LlmError::rejected("Memory authority is required"));
    scope = *scope_;
  } else {
    if (auto valid = attempt->validate_scope(); !valid) {
      return tl::unexpected(LlmError::rejected(valid.error().message()));
    }
    scope = memory_llm::MemoryScope{attempt->scope.memory_id, attempt->attempt.binding};
    if (scope_ && (scope_->memory_id != scope.memory_id || scope_->binding != scope.binding)) {
      return tl::unexpected(LlmError::rejected("Execution belongs to another memory/account"));
    }
  }
  // Holds only without an attempt, as an attempt brings its own binding. A blank memory id falls
  // through to the refusal below and never reaches the resolver.
  if (!attempt && !blank(scope.memory_id) && !scope.binding) {
    // A memory not answered yet has no binding for its background work to
    // carry: the resolver decides whose connection serves it.
    auto resolved = resolver_->resolve_unbound(request.model, token, deadline);
    if (!resolved) return tl::unexpected(std::move(resolved.error()));
    if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
    OstrelProvider bound(std::move(*resolved));
    return bound.complete_streaming_checked(request, observer, token, deadline);
  }
  if (blank(scope.memory_id) || !scope.binding || blank(scope.binding->provider) ||
      blank(scope.binding->account_ref)) {
    return tl::unexpected(LlmError::rejected("Memory has no valid account binding"));
  }
  auto resolved = resolver_->resolve(*scope.binding, request.model, token, deadline);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
  OstrelProvider bound(*scope.binding, std::move(*resolved));
  return bound.complete_streaming_checked(request, observer, token, deadline);
}

LlmResult OstrelProvider::direct_path(const LlmRequest& request, tl::expected<mapping::Mapped, LlmError> mapped,
                                      StreamObserver& observer, const platform::async::CancellationToken& token,
                                      platform::async::Deadline deadline) const {
  auto started = std::chrono::steady_clock::now();
  if (!mapped) return tl::unexpected(std::move(mapped.error()));
  auto served = model(request.model);
  if (!served) return tl::unexpected(std::move(served.error()));
  const auto& model = **served;

  // Lives on this stack until the stream is done, since both returns below use it by reference.
  // Its destructor stops and joins the deadline's watcher on each way out.
  detail::ModelCall call(token, deadline);
  if (auto checked = checkpoint(observer, call); !checked) return tl::unexpected(checked.error());
  auto attempt = observer.captured_attempt();
  if (!attempt) return stream_body(model, std::move(*mapped), request, observer, call, started);

  if (auto valid = attempt->validate_scope(); !valid) {
    return tl::unexpected(LlmError::rejected(valid.error().message()));
  }
  const auto& authority = attempt->scope.authority;
  // All of these must agree, so an attempt cannot run on another account, model, provider or
  // route. Ids are compared exactly: an empty request model, which model() serves with the held
  // one, does not match a held model that has an id.
  bool matches = attempt->attempt.phase == brenvik_message::attempt_record::Phase::Running && binding_ &&
                 *binding_ == attempt->attempt.binding && attempt->attempt.model == request.model &&
                 authority.model == request.model && model.model_info().id == request.model &&
                 model.provider_id() == authority.provider && model.native_route_identity() == authority.route &&
                 model.supports_credential_admission();
  if (!matches) return tl::unexpected(LlmError::rejected("Resolved native authority does not match captured execution"));
  auto gate = observer.request_admission();
  if (!gate) return tl::unexpected(LlmError::rejected("Captured execution requires actual credential admission"));
  // The stream is started and read inside the scope, so the gate is in place when the provider
  // sends its request. The lambda refers to locals of this function, so it has to run before the
  // function returns, as it does by giving the result.
  return ostrel_request_phases::admission::scope(std::move(gate), [&] {
    return stream_body(model, std::move(*mapped), request, observer, call, started);
  });
}

// `ok` says only that a model is held; no connection is tried. A provider with a resolver reports
// false and names no provider.
json::Value OstrelProvider::status() const {
  json::Object out;
  out.insert_or_assign("backend", "ostrel");
  if (model_) out.insert_or_assign("provider", std::string(model_->provider_id()));
  out.insert_or_assign("ok", model_ != nullptr);
  return out;
}

// An error and a missing list both become an empty list, so a caller cannot tell them from a
// connection without models.
std::vector<memory_llm::ModelInfo> OstrelProvider::models() const {
  if (!model_) return {};
  auto discovered = model_->discover_models();
  if (!discovered || !*discovered) return {};
  std::vector<memory_llm::ModelInfo> out;
  for (auto& entry : **discovered) out.push_back(mapping::catalog(std::move(entry)));
  return out;
}

}  // namespace memory_provider_ostrel
