#include "error_body.hpp"

#include "brenvik_provider/chat_completion_wire.hpp"
#include "ostrel_http/body_reader.hpp"

namespace brenvik_provider::detail {

std::string read_error_body(ostrel_http::Response& response, const platform::async::CancellationToken& token) {
  auto text = ostrel_http::read_body_text(
      response, token, ostrel_http::BodyLimit::keep_prefix(chat_completion_wire::kMaxErrorBodyBytes));
  // The body only adds detail to an error already decided: one that cannot be
  // read adds none.
  return text.value_or(std::string());
}

}  // namespace brenvik_provider::detail
