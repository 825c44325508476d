/*
 * Runs one system-plus-user exchange with a language model, gathers the streamed text into a
 * reply, and supplies the helpers that divide such a reply and estimate its size. The observer and
 * the reflector both call generate, then output_tokens, then split_at_last_rule. The views that
 * the split and suffix helpers return point into the caller's text, so that text must outlive them
 * unchanged.
 */
#include "model_call.hpp"

#include <brenvik_message/stream.hpp>
#include <brenvik_provider/stream.hpp>
#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

namespace brenvik_agent_loop::observational_memory {

std::string ModelCallError::debug() const {
  std::string out = kind == Kind::ProviderError ? "ProviderError(" : "StreamError(";
  platform::json::append_string(out, text);
  out += ')';
  return out;
}

namespace model_call {

using brenvik_message::conversation::Message;
using brenvik_message::stream::StreamChunk;

tl::expected<Reply, ModelCallError> generate(const brenvik_provider::LanguageModel& model,
                                            std::string_view instructions, std::string user,
                                            std::uint32_t max_tokens, float temperature) {
  std::vector<Message> messages;
  messages.push_back(Message::system(std::string(instructions)));
  messages.push_back(Message::user(std::move(user)));
  brenvik_message::inference::GenerateOptions options;
  options.max_tokens = max_tokens;
  options.temperature = temperature;
  auto stream = model.generate(std::move(messages), std::move(options));
  if (!stream) return tl::unexpected(ModelCallError{ModelCallError::Kind::ProviderError, stream.error().message()});

  Reply reply;
  const auto none = platform::async::CancellationToken::none();
  for (;;) {
    // The answer has three layers: a failed wait, an empty optional at the end, and an item that
    // is either a chunk or an error. On a failure the text gathered so far is discarded.
    auto next = (*stream)->next(none);
    if (!next) {
      return tl::unexpected(
          ModelCallError{ModelCallError::Kind::ProviderError, std::string(platform::async::describe(next.error()))});
    }
    if (!next->has_value()) break;  // the end of the stream
    auto& item = **next;
    if (!item) return tl::unexpected(ModelCallError{ModelCallError::Kind::ProviderError, item.error().message()});
    if (const auto* delta = std::get_if<StreamChunk::TextDelta>(&item->kind)) {
      reply.text += delta->text;
    } else if (const auto* finish = std::get_if<StreamChunk::FinishStep>(&item->kind)) {
      // Stopping here keeps text of a later step out of the reply. A stream that ends without this
      // chunk leaves the count at 0, and output_tokens then estimates it.
      reply.output_tokens = finish->usage.output;
      break;
    } else if (const auto* error = std::get_if<StreamChunk::Error>(&item->kind)) {
      return tl::unexpected(ModelCallError{ModelCallError::Kind::StreamError, error->message});
    }
  }
  return reply;
}

std::uint32_t output_tokens(const Reply& reply) {
  if (reply.output_tokens != 0) return reply.output_tokens;
  return quarter_tokens(reply.text.size(), 0);
}

Split split_at_last_rule(std::string_view reply) {
  const auto at = reply.rfind("---");
  // A reply without a rule is all log, so its observations still parse when the model leaves out
  // the closing section.
  if (at == std::string_view::npos) return {platform::text::trim(reply), {}};
  std::string_view tail = reply.substr(at);
  while (tail.starts_with("---")) tail.remove_prefix(3);
  return {platform::text::trim(reply.substr(0, at)), platform::text::trim(tail)};
}

// Bytes of the form 10xxxxxx continue a UTF-8 character. A cut on the second byte of a four-byte
// emoji moves three bytes on, so the suffix can be shorter than asked for.
std::string_view suffix_from(std::string_view text, std::size_t from) {
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return from >= text.size() ? std::string_view() : text.substr(from);
}

std::uint32_t quarter_tokens(std::size_t a, std::size_t b) {
  // Rounds down, so 10 and 7 bytes give 4 tokens.
  const std::uint64_t quarter = (static_cast<std::uint64_t>(a) + b) / 4;
  return quarter > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(quarter);
}

}  // namespace model_call
}  // namespace brenvik_agent_loop::observational_memory
