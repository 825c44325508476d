/*
 * Sorts HTTP status codes into kinds and answers questions about a kind, so that callers decide on
 * kinds and not on numbers. status_kind() comes first, and its result goes to retry_for() or
 * is_server_error().
 */
#include "ostrel_http/status_kind.hpp"

namespace ostrel_http {

StatusKind status_kind(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422:
      return StatusKind::kInvalidRequest;
    case 401: return StatusKind::kUnauthenticated;
    case 402: return StatusKind::kPaymentRequired;
    case 403: return StatusKind::kPermissionDenied;
    case 404: return StatusKind::kNotFound;
    case 408: return StatusKind::kRequestTimeout;
    case 409: return StatusKind::kConflict;
    case 413: return StatusKind::kTooLarge;
    case 429: return StatusKind::kRateLimited;
    case 501: return StatusKind::kNotImplemented;
    case 502: return StatusKind::kBadGateway;
    case 503: return StatusKind::kUnavailable;
    case 504: return StatusKind::kGatewayTimeout;
    default: break;
  }
  // The ranges come after the single codes, which would otherwise be swallowed by them: 404 is
  // kNotFound and 418 falls through to kClientError, while 199 and 600 end as kUnknown.
  if (status >= 200 && status <= 299) return StatusKind::kSuccess;
  if (status >= 300 && status <= 399) return StatusKind::kRedirect;
  if (status >= 400 && status <= 499) return StatusKind::kClientError;
  if (status >= 500 && status <= 599) return StatusKind::kServerError;
  return StatusKind::kUnknown;
}

// Lists the kinds one by one with no default, so a compiler can warn when a new kind is added
// without a decision here. kServerError, such as 500, is retried, but kNotImplemented is not.
Retry retry_for(StatusKind kind) {
  switch (kind) {
    case StatusKind::kRequestTimeout:
    case StatusKind::kRateLimited:
    case StatusKind::kServerError:
    case StatusKind::kBadGateway:
    case StatusKind::kUnavailable:
    case StatusKind::kGatewayTimeout:
      return Retry::kYes;
    case StatusKind::kConflict:
      return Retry::kHigherUp;
    case StatusKind::kSuccess:
    case StatusKind::kRedirect:
    case StatusKind::kInvalidRequest:
    case StatusKind::kUnauthenticated:
    case StatusKind::kPaymentRequired:
    case StatusKind::kPermissionDenied:
    case StatusKind::kNotFound:
    case StatusKind::kTooLarge:
    case StatusKind::kClientError:
    case StatusKind::kNotImplemented:
    case StatusKind::kUnknown:
      return Retry::kNo;
  }
  return Retry::kNo;
}

// Not the same question as retry_for(): kNotImplemented is a server error that is not worth a
// retry, and kRateLimited is retried without being one.
bool is_server_error(StatusKind kind) {
  switch (kind) {
    case StatusKind::kServerError:
    case StatusKind::kNotImplemented:
    case StatusKind::kBadGateway:
    case StatusKind::kUnavailable:
    case StatusKind::kGatewayTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace ostrel_http
