#pragma once
// The text of a refused response's body, bounded.

#include <string>

#include "ostrel_http/client.hpp"
#include "platform/async/cancellation.hpp"

namespace brenvik_provider::detail {

// At most 64 KiB of the body (cut at a character boundary), decoded from the
// charset its content type names; a body that cannot be read is empty text.
std::string read_error_body(ostrel_http::Response& response, const platform::async::CancellationToken& token);

}  // namespace brenvik_provider::detail
