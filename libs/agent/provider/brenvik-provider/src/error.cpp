/*
 * Turns refused HTTP statuses into typed provider errors and answers questions about such an
 * error: whether it means the prompt was too long, how it reads for people and for debugging, and
 * which platform error lies beneath it. The overflow test works partly on message text, so the
 * wording and the error kind that `from_status` picks decide what it can recognise later. The
 * functions share no mutable state.
 */
#include "brenvik_provider/error.hpp"

#include <array>
#include <span>

#include "retry_after.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/status_kind.hpp"
#include "platform/text/utf8.hpp"

namespace brenvik_provider::error {
namespace {

// Merges several lambdas into one callable, so that `std::visit` picks the call operator by the
// type the error holds. An exact type wins over a generic `const auto&` lambda, which therefore
// serves only the types not listed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A delay of 30 seconds gives "Some(30s)", a missing one "None"; `message` and `debug` both use
// this form.
std::string retry_after_debug(const std::optional<std::chrono::duration<std::uint64_t>>& delay) {
  if (!delay) return "None";
  return "Some(" + std::to_string(delay->count()) + "s)";
}

// A text in quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch, so multi-byte UTF-8 text passes
        // through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 0x0f];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The search is case-sensitive, so the caller lowers the text first and the phrases must be
// written in lower case. A phrase with a capital letter would never match.
bool contains_any(std::string_view lowered, std::span<const std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 8> kOverflowPhrases = {
    "context window",      "context_length_exceeded", "context length exceeded", "maximum context length",
    "prompt too long",     "prompt is too long",      "context size",            "exceeds the model's maximum"};
// Said only of messages the system composed itself or could not classify.
constexpr std::array<std::string_view, 3> kTokenLimitPhrases = {"maximum tokens", "max_tokens", "token limit"};

}  // namespace

ProviderError ProviderError::internal(std::string message) { return Internal{std::move(message)}; }

// The kinds are tested in order: rate limit, server error, then everything else by the fallback. A
// rate-limited answer drops the body, and only the last group depends on which fallback was
// passed.
ProviderError ProviderError::from_status(std::uint16_t status, std::optional<std::string_view> retry_after,
                                         std::string_view body, const Fallback& fallback) {
  const ostrel_http::StatusKind kind = ostrel_http::status_kind(status);
  if (kind == ostrel_http::StatusKind::kRateLimited) {
    RateLimited limited;
    // A header that is absent or yields no seconds leaves the delay empty; the error is still
    // `RateLimited`.
    if (auto seconds = detail::retry_after_seconds(retry_after)) {
      limited.retry_after = std::chrono::duration<std::uint64_t>(*seconds);
    }
    return limited;
  }
  if (ostrel_http::is_server_error(kind)) {
    // The body becomes the message as it came, untrimmed, unless it is blank: a 502 with only
    // white space reads "HTTP 502".
    return ApiError{status, platform::text::is_blank(body) ? "HTTP " + std::to_string(status) : std::string(body)};
  }
  // This fixed text holds no overflow phrase, so `is_context_overflow` can recognise such an error
  // only by status 413.
  if (std::holds_alternative<NativeFallback>(fallback)) return ApiError{status, "Provider request refused"};
  std::string message(std::get<LabelledFallback>(fallback).label);
  message += ' ';
  message += ostrel_http::status_text(status);  // "404 Not Found"
  message += ": ";
  message += body;
  // Being `Internal`, a labelled refusal is later searched for the token-limit phrases as well as
  // the overflow ones, body included.
  return Internal{std::move(message)};
}

// Leaves out the token-limit phrases: "max_tokens" alone does not count here, though it does in an
// `InvalidResponse` or `Internal` message.
bool is_overflow_text(std::string_view text) {
  return contains_any(platform::text::to_lower(text), kOverflowPhrases);
}

bool ProviderError::is_context_overflow(const ProviderError& error) {
  // Types without a lambda of their own fall to the last one and count as no overflow. A new error
  // type that can mean overflow must be added here by hand, as the compiler will not ask for it.
  return std::visit(Overloaded{
                        [](const ContextLengthExceeded&) { return true; },
                        [](const ApiError& e) { return e.status == 413 || is_overflow_text(e.message); },
                        [](const InvalidResponse& e) {
                          // Lowered once and kept in a local, because both searches only view the
                          // text.
                          std::string lowered = platform::text::to_lower(e.message);
                          return contains_any(lowered, kOverflowPhrases) || contains_any(lowered, kTokenLimitPhrases);
                        },
                        [](const Internal& e) {
                          std::string lowered = platform::text::to_lower(e.message);
                          return contains_any(lowered, kOverflowPhrases) || contains_any(lowered, kTokenLimitPhrases);
                        },
                        [](const auto&) { return false; },
                    },
                    error.value_);
}

// There is no catch-all lambda, so a new error type fails to compile until it gets a text here;
// the same holds for `debug`. Every lambda must return the same type, which is why the fixed texts
// are wrapped in `std::string`.
std::string ProviderError::message() const {
  return std::visit(
      Overloaded{
          [](const RequestFailed& e) { return "Request failed: " + e.error.message(); },
          [](const RequestNotSent& e) {
            return "Connection unavailable before request delivery: " + e.error.message();
          },
          [](const InvalidResponse& e) { return "Invalid response: " + e.message; },
          [](const ModelNotFound& e) { return "Model not found: " + e.provider + "/" + e.model; },
          [](const MissingApiKey& e) { return "Missing API key for provider: " + e.provider; },
          [](const InvalidApiKey& e) { return "Invalid API key for provider: " + e.provider; },
          [](const RateLimited& e) { return "Rate limited, retry after " + retry_after_debug(e.retry_after); },
          [](const ContextLengthExceeded& e) {
            return "Context length exceeded: " + std::to_string(e.used) + " > " + std::to_string(e.limit);
          },
          [](const ContentFiltered& e) { return "Content filtered: " + e.reason; },
          [](const StreamInterrupted&) { return std::string("Stream interrupted"); },
          [](const StreamCut& e) { return "Reply cut off: " + e.reason; },
          [](const Cancelled&) { return std::string("Operation cancelled"); },
          [](const Json& e) { return "JSON error: " + e.error.message(); },
          [](const InvalidUrl& e) { return "Invalid URL: " + e.error.message(); },
          [](const Io& e) { return "IO error: " + e.error.message(); },
          [](const Internal& e) { return "Provider error: " + e.message; },
          [](const ApiError& e) { return "API error (" + std::to_string(e.status) + "): " + e.message; },
      },
      value_);
}

// Names the error type with its fields and passes free text through `debug_quoted`, so line breaks
// inside a server's message cannot split the output.
std::string ProviderError::debug() const {
  return std::visit(
      Overloaded{
          [](const RequestFailed& e) { return "RequestFailed(" + debug_quoted(e.error.message()) + ")"; },
          [](const RequestNotSent& e) { return "RequestNotSent(" + debug_quoted(e.error.message()) + ")"; },
          [](const InvalidResponse& e) { return "InvalidResponse(" + debug_quoted(e.message) + ")"; },
          [](const ModelNotFound& e) {
            return "ModelNotFound { provider: " + debug_quoted(e.provider) + ", model: " + debug_quoted(e.model) + " }";
          },
          [](const MissingApiKey& e) { return "MissingApiKey(" + debug_quoted(e.provider) + ")"; },
          [](const InvalidApiKey& e) { return "InvalidApiKey(" + debug_quoted(e.provider) + ")"; },
          [](const RateLimited& e) { return "RateLimited { retry_after: " + retry_after_debug(e.retry_after) + " }"; },
          [](const ContextLengthExceeded& e) {
            return "ContextLengthExceeded { used: " + std::to_string(e.used) + ", limit: " + std::to_string(e.limit) +
                   " }";
          },
          [](const ContentFiltered& e) { return "ContentFiltered { reason: " + debug_quoted(e.reason) + " }"; },
          [](const StreamInterrupted&) { return std::string("StreamInterrupted"); },
          [](const StreamCut& e) { return "StreamCut(" + debug_quoted(e.reason) + ")"; },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const Json& e) { return "Json(" + debug_quoted(e.error.message()) + ")"; },
          [](const InvalidUrl& e) { return "InvalidUrl(" + debug_quoted(e.error.message()) + ")"; },
          [](const Io& e) { return "Io(" + debug_quoted(e.error.message()) + ")"; },
          [](const Internal& e) { return "Internal { message: " + debug_quoted(e.message) + " }"; },
          [](const ApiError& e) {
            return "ApiError { status: " + std::to_string(e.status) + ", message: " + debug_quoted(e.message) + " }";
          },
      },
      value_);
}

// The pointer leads into this error object, so it holds only while the object lives and is not
// assigned a new value. Null means the error type wraps no platform error.
const platform::Error* ProviderError::cause() const {
  return std::visit(Overloaded{
                        [](const RequestFailed& e) -> const platform::Error* { return &e.error; },
                        [](const RequestNotSent& e) -> const platform::Error* { return &e.error; },
                        [](const Json& e) -> const platform::Error* { return &e.error; },
                        [](const InvalidUrl& e) -> const platform::Error* { return &e.error; },
                        [](const Io& e) -> const platform::Error* { return &e.error; },
                        [](const auto&) -> const platform::Error* { return nullptr; },
                    },
                    value_);
}

}  // namespace brenvik_provider::error
