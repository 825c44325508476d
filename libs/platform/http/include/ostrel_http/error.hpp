#pragma once
// Errors of the HTTP client.
//
// `HttpError` says in which phase a request failed (building it, connecting,
// sending it and waiting for the answer, reading the body) and whether a time
// limit ended it; the operating system's error code, when there was one,
// travels as an `OsError` cause, so that classifiers walk the chain by type.
// Texts name the phase and curl's description; they never hold a header value.
//
// `IoError` is the I/O error that stream readers hand on: a kind and the error
// it wraps, whose text it shows.

#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace ostrel_http {

// An operating-system error number (errno).
struct OsError {
  int code = 0;
  std::string message() const;
};

struct HttpError {
  enum class Kind {
    kBuilder,    // the request could not be built (URL, header, method)
    kConnect,    // no connection was set up (resolve, connect, TLS, proxy)
    kRequest,    // the connection was set up; sending or waiting for the headers failed
    kBody,       // reading the body failed after the headers arrived
    kDecode,     // the body's content encoding could not be decoded
    kRedirect,   // following a redirect failed
    kCancelled,  // the caller cancelled or dropped the request
  };

  Kind kind = Kind::kRequest;
  // A time limit ended the request (the connect limit or the overall limit).
  bool timed_out = false;
  // A body error: the body grew beyond the reader's limit.
  bool over_limit = false;
  // What went wrong, in curl's words or ours.
  std::string detail;
  // The operating system's error behind it, when there was one.
  platform::Error::Cause cause;

  static HttpError builder(std::string detail);
  static HttpError cancelled();

  bool is_builder() const { return kind == Kind::kBuilder; }
  bool is_connect() const { return kind == Kind::kConnect; }
  bool is_timeout() const { return timed_out; }
  bool is_body() const { return kind == Kind::kBody; }
  bool is_over_limit() const { return over_limit; }
  bool is_cancelled() const { return kind == Kind::kCancelled; }

  std::string message() const;
  // This error as a `platform::Error` with its causes.
  platform::Error to_error() const;
};

struct IoError {
  enum class Kind { kOther, kInvalidData, kTimedOut, kConnectionReset, kUnexpectedEof };

  Kind kind = Kind::kOther;
  // The wrapped error; its text is this error's text.
  platform::Error::Cause inner;

  static IoError other(platform::Error inner);
  static IoError invalid_data(std::string text);

  std::string message() const { return inner ? inner->message() : "I/O error"; }
  // This error as a `platform::Error` whose cause is the inner error.
  platform::Error to_error() const;
};

}  // namespace ostrel_http
