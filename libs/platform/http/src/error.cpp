/*
 * Turns failures into text and into platform::Error: an HttpError's kind picks the wording and its
 * detail is appended, while an underlying error travels beside it as a separate cause rather than
 * in the text.
 */
#include "ostrel_http/error.hpp"

#include <cstring>

namespace ostrel_http {

std::string OsError::message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The text is copied into the result before buf goes out of scope; on Linux, code 111 gives
  // "Connection refused (os error 111)".
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

HttpError HttpError::builder(std::string detail) {
  HttpError e;
  e.kind = Kind::kBuilder;
  e.detail = std::move(detail);
  return e;
}

HttpError HttpError::cancelled() {
  HttpError e;
  e.kind = Kind::kCancelled;
  e.detail = "the request was cancelled";
  return e;
}

std::string HttpError::message() const {
  std::string prefix;
  switch (kind) {
    case Kind::kBuilder:
      prefix = "builder error";
      break;
    case Kind::kConnect:
      prefix = "error trying to connect";
      break;
    case Kind::kRequest:
      prefix = "error sending request";
      break;
    case Kind::kBody:
      prefix = "error reading a body from connection";
      break;
    case Kind::kDecode:
      prefix = "error decoding response body";
      break;
    case Kind::kRedirect:
      prefix = "error following redirect";
      break;
    case Kind::kCancelled:
      // Returns early, so the detail set by cancelled() never reaches this text.
      return "request cancelled";
  }
  // Without a detail the prefix stands alone, with no dangling colon.
  if (detail.empty()) return prefix;
  return prefix + ": " + detail;
}

// For a failed transfer, cause holds the OS error that Transfer::classify recorded when curl
// reported a nonzero errno.
platform::Error HttpError::to_error() const { return platform::Error::from(*this, cause); }

IoError IoError::other(platform::Error inner) {
  return IoError{Kind::kOther, std::make_shared<const platform::Error>(std::move(inner))};
}

IoError IoError::invalid_data(std::string text) {
  return IoError{Kind::kInvalidData, std::make_shared<const platform::Error>(platform::Error::text(std::move(text)))};
}

platform::Error IoError::to_error() const { return platform::Error::from(*this, inner); }

}  // namespace ostrel_http
