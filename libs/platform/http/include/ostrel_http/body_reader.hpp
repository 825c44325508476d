#pragma once
// The one way to read a whole response body into memory: bounded, with the
// bound checked as each chunk arrives (and against a declared length before
// anything is read), optionally decoded to UTF-8 from the charset its content
// type names. A failed read is a failure, never a shorter body.
//
// Call from the thread that reads the body; the body is left finished or
// cancelled (bytes beyond a kept prefix stay unread and the transfer is
// dropped, which closes the connection).

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "ostrel_http/client.hpp"
#include "ostrel_http/error.hpp"

namespace platform::async {
class CancellationToken;
}

namespace ostrel_http {

struct BodyLimit {
  enum class Beyond {
    kFail,        // a body larger than the limit fails as over the limit
    kKeepPrefix,  // a larger body is cut to the limit and marked truncated
  };
  std::size_t max_bytes = 0;
  Beyond beyond = Beyond::kFail;

  static BodyLimit fail_above(std::size_t max_bytes) { return {max_bytes, Beyond::kFail}; }
  static BodyLimit keep_prefix(std::size_t max_bytes) { return {max_bytes, Beyond::kKeepPrefix}; }
};

struct BodyBytes {
  std::string bytes;
  // The body went on beyond `bytes` (only with `Beyond::kKeepPrefix`).
  bool truncated = false;
};

// The body's bytes within `limit`. Over the limit with `kFail`: a body error
// whose `over_limit` is set. A cancelled token: a cancelled error.
tl::expected<BodyBytes, HttpError> read_body(Body& body, const platform::async::CancellationToken& token,
                                             BodyLimit limit);

// The same for a response's body; with `kFail`, a content-length above the
// limit fails at once, before any byte is read.
tl::expected<BodyBytes, HttpError> read_body(Response& response, const platform::async::CancellationToken& token,
                                             BodyLimit limit);

// The body as UTF-8 text, decoded from the charset parameter of its content
// type (UTF-8 when none; malformed bytes become U+FFFD, a character split by a
// kept-prefix cut is dropped), and at most `limit.max_bytes` bytes of text,
// cut at a character boundary.
tl::expected<std::string, HttpError> read_body_text(Response& response,
                                                    const platform::async::CancellationToken& token, BodyLimit limit);

}  // namespace ostrel_http
