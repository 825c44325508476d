#pragma once
// `ProviderError`: the one error of every model-provider operation (sending a
// request, checking its response, decoding its stream, discovering models),
// with its fixed display texts and the context-overflow test the agent loop
// uses to decide whether to compact a conversation and retry.
//
// Values are immutable and cheap to copy; safe to share between threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error/error.hpp"

namespace brenvik_provider::error {

class ProviderError {
 public:
  // Failures that another component reports keep that component's error value
  // (reachable with `platform::Error::get` / `find_cause`) and its text.
  struct RequestFailed { platform::Error error; };   // the HTTP client's error
  struct RequestNotSent { platform::Error error; };  // the HTTP client's error
  struct InvalidResponse { std::string message; };
  struct ModelNotFound { std::string provider; std::string model; };
  struct MissingApiKey { std::string provider; };
  struct InvalidApiKey { std::string provider; };
  struct RateLimited { std::optional<std::chrono::duration<std::uint64_t>> retry_after; };
  struct ContextLengthExceeded { std::uint32_t used = 0; std::uint32_t limit = 0; };
  struct ContentFiltered { std::string reason; };
  struct StreamInterrupted {};
  struct StreamCut { std::string reason; };
  struct Cancelled {};
  struct Json { platform::Error error; };        // a JSON reader's error
  struct InvalidUrl { platform::Error error; };  // a URL parser's error
  struct Io { platform::Error error; };          // an I/O error
  struct Internal { std::string message; };
  struct ApiError { std::uint16_t status = 0; std::string message; };

  // The variants in their fixed order; `kind()` is the index.
  using Variant = std::variant<RequestFailed, RequestNotSent, InvalidResponse, ModelNotFound, MissingApiKey,
                               InvalidApiKey, RateLimited, ContextLengthExceeded, ContentFiltered,
                               StreamInterrupted, StreamCut, Cancelled, Json, InvalidUrl, Io, Internal, ApiError>;
  enum class Kind {
    kRequestFailed, kRequestNotSent, kInvalidResponse, kModelNotFound, kMissingApiKey, kInvalidApiKey,
    kRateLimited, kContextLengthExceeded, kContentFiltered, kStreamInterrupted, kStreamCut, kCancelled,
    kJson, kInvalidUrl, kIo, kInternal, kApiError,
  };

  // What `from_status` does with a status that no rule covers: the native
  // fallback never reads the body; the labelled one names the caller's label.
  struct NativeFallback {};
  struct LabelledFallback { std::string_view label; };
  using Fallback = std::variant<NativeFallback, LabelledFallback>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ProviderError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit from each variant

  static ProviderError internal(std::string message);

  // The error for a refused HTTP status: 429 is `RateLimited` (delay from the
  // Retry-After text), 500-599 `ApiError` with the body or "HTTP <status>",
  // anything else as the fallback says.
  static ProviderError from_status(std::uint16_t status, std::optional<std::string_view> retry_after,
                                   std::string_view body, const Fallback& fallback);

  // Whether the error means the conversation no longer fits the context window.
  static bool is_context_overflow(const ProviderError& error);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&value_); }

  // The display text ("Rate limited, retry after Some(30s)").
  std::string message() const;
  // The debug form: the variant name and, for record variants, the field names
  // (`ApiError { status: 502, message: "HTTP 502" }`).
  std::string debug() const;

  // The carried component error of the variants that have one (`RequestFailed`,
  // `RequestNotSent`, `Json`, `InvalidUrl`, `Io`), as a cause chain.
  const platform::Error* cause() const;

 private:
  Variant value_;
};

// Whether a text reads like a context-window overflow message (full Unicode
// lower-casing, then one of eight fixed phrases).
bool is_overflow_text(std::string_view text);

}  // namespace brenvik_provider::error
