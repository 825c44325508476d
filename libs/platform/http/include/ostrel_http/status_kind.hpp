#pragma once
// What an HTTP status means to a caller, in one table: the kind of failure it
// reports and whether sending again can help. Callers decide from the kind,
// never from the status text or a body. Pure functions; any thread.

#include <cstdint>

namespace ostrel_http {

enum class StatusKind {
  kSuccess,           // 2xx
  kRedirect,          // 3xx
  kInvalidRequest,    // 400, 422: the request as sent is refused
  kUnauthenticated,   // 401
  kPaymentRequired,   // 402
  kPermissionDenied,  // 403
  kNotFound,          // 404
  kRequestTimeout,    // 408
  kConflict,          // 409
  kTooLarge,          // 413
  kRateLimited,       // 429
  kClientError,       // every other 4xx
  kServerError,       // 500 and every other 5xx
  kNotImplemented,    // 501
  kBadGateway,        // 502
  kUnavailable,       // 503
  kGatewayTimeout,    // 504
  kUnknown,           // 1xx, or outside 100-599
};

enum class Retry {
  kNo,        // the same request fails the same way
  kYes,       // the same request may succeed later (after Retry-After, when given)
  kHigherUp,  // retry the whole operation (read again, then write), not this request
};

StatusKind status_kind(std::uint16_t status);
Retry retry_for(StatusKind kind);
inline Retry retry_for_status(std::uint16_t status) { return retry_for(status_kind(status)); }

// Whether the kind is one of the 5xx kinds.
bool is_server_error(StatusKind kind);

}  // namespace ostrel_http
