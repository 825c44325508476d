#include "brenvik_provider/chat_completion_wire.hpp"

#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "wire_log.hpp"
#include "platform/text/utf8.hpp"
#include "stream_items.hpp"
#include "wire_records.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using detail::kLog;

namespace items = detail::items;
using error::ProviderError;
using records::ChatChunk;

constexpr std::size_t kExcerptChars = 200;
constexpr std::size_t kMaxServedByBytes = 128;
constexpr std::size_t kMaxCodeChars = 64;

// The provider that served the request, from a finish chunk's
// "providerMetadata": gateway.routing.finalProvider, or resolvedProvider when
// finalProvider is missing; 1 to 128 visible ASCII bytes, else none.
std::optional<std::string> served_by_of(const std::optional<platform::json::Value>& metadata) {
  if (!metadata) return std::nullopt;
  const platform::json::Value* routing = metadata->find("gateway");
  if (routing != nullptr) routing = routing->find("routing");
  if (routing == nullptr) return std::nullopt;
  const platform::json::Value* name = routing->find("finalProvider");
  if (name == nullptr) name = routing->find("resolvedProvider");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string& text = name->string();
  if (text.empty() || text.size() > kMaxServedByBytes) return std::nullopt;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return std::nullopt;
  }
  return text;
}

// The error a server sent inside the stream: the "error" member of a chunk, or
// the data of an "error" event. Its message (cut as excerpts are) and code
// become the API error; a numeric code, or else "status_code", is the status
// and a text code follows the message.
ProviderError api_error_of(const platform::json::Value& error) {
  std::string message;
  std::string code;
  std::uint16_t status = 0;
  auto status_of = [](const platform::json::Value* v) -> std::optional<std::uint16_t> {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    auto n = v->as_u64();
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  };
  if (error.is_string()) {
    message = error.string();
  } else if (error.is_object()) {
    if (const auto* m = error.find("message"); m != nullptr && m->is_string()) message = m->string();
    const auto* c = error.find("code");
    if (auto n = status_of(c)) {
      status = *n;
    } else if (c != nullptr && c->is_string()) {
      code = std::string(platform::text::first_chars(c->string(), kMaxCodeChars));
    }
    if (status == 0) status = status_of(error.find("status_code")).value_or(0);
  }
  if (message.empty()) message = platform::json::to_text(error);
  message = std::string(platform::text::first_chars(message, kExcerptChars));
  if (!code.empty()) message += " (" + code + ")";
  return ProviderError::ApiError{status, std::move(message)};
}

// The data of an "error" event: a JSON object with or without an "error"
// member, or any other text as the message.
ProviderError error_event(std::string_view payload) {
  auto value = platform::json::parse(payload);
  if (!value) return api_error_of(platform::json::Value(std::string(payload)));
  if (const auto* inner = value->find("error"); inner != nullptr && !inner->is_null()) return api_error_of(*inner);
  return api_error_of(*value);
}

}  // namespace

StreamDecoder::StreamDecoder(bool strict) : strict_(strict) {}

std::vector<brenvik_message::stream::StreamChunk> StreamDecoder::line(std::string_view line) {
  std::vector<brenvik_message::stream::StreamChunk> out;
  this->line(line, out);
  return out;
}

void StreamDecoder::count_unreadable(std::string_view payload, std::string_view reason) {
  ++unreadable_;
  if (strict_) {
    kLog.trace("Malformed strict completion data", {{"data_len", payload.size()}});
    return;
  }
  kLog.trace("Failed to parse chunk", {{"error", reason}, {"data_len", payload.size()}});
  if (first_unreadable_.empty()) first_unreadable_ = std::string(platform::text::first_chars(payload, kExcerptChars));
}

// Gives each tool-call fragment without an index the one it continues (the
// accumulator with its non-empty id) or a new one after the last, and bounds
// what one chunk may make the decoder hold: a fragment index beyond
// kMaxToolCalls, or arguments that would grow a call past
// kMaxToolArgumentBytes, refuse the whole chunk. A call that overflowed is
// dropped at the end.
std::optional<std::string> StreamDecoder::place_fragments(records::ChatChunk& chunk) {
  // Calls this chunk adds or extends, by index: ids it sets and arguments it adds
  // (chunks hold few fragments).
  struct Added {
    std::uint64_t index;
    std::string_view id;
    std::size_t arguments;
  };
  std::vector<Added> added;
  std::uint64_t count = tool_calls_.size();
  auto id_at = [&](std::uint64_t index) -> std::string_view {
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      if (it->index == index && !it->id.empty()) return it->id;
    }
    return index < tool_calls_.size() ? std::string_view(tool_calls_[index].id) : std::string_view();
  };
  for (records::ChunkChoice& choice : chunk.choices) {
    if (!choice.delta.tool_calls) continue;
    for (records::ToolCallDelta& fragment : *choice.delta.tool_calls) {
      const std::string_view id = fragment.id ? std::string_view(*fragment.id) : std::string_view();
      if (!fragment.index) {
        std::uint64_t index = count;
        if (!id.empty()) {
          for (std::uint64_t i = 0; i < count; ++i) {
            if (id_at(i) == id) {
              index = i;
              break;
            }
          }
        }
        fragment.index = index;
      }
      const std::uint64_t index = *fragment.index;
      if (index >= kMaxToolCalls) {
        return "tool-call index " + std::to_string(index) + " beyond the limit of " + std::to_string(kMaxToolCalls - 1);
      }
      count = std::max(count, index + 1);
      const std::size_t size = fragment.function && fragment.function->arguments ? fragment.function->arguments->size() : 0;
      auto it = std::find_if(added.begin(), added.end(), [&](const Added& a) { return a.index == index; });
      if (it == added.end()) {
        added.push_back({index, id, size});
      } else {
        it->arguments += size;
        if (!id.empty()) it->id = id;
      }
    }
  }
  for (const Added& a : added) {
    std::size_t held = a.index < tool_calls_.size() ? tool_calls_[a.index].arguments.size() : 0;
    if (a.arguments > kMaxToolArgumentBytes - held) {
      if (a.index >= tool_calls_.size()) tool_calls_.resize(a.index + 1);
      tool_calls_[a.index].oversized = true;
      return "tool-call arguments beyond " + std::to_string(kMaxToolArgumentBytes) + " bytes";
    }
  }
  return std::nullopt;
}

void StreamDecoder::line(std::string_view line, std::vector<brenvik_message::stream::StreamChunk>& out) {
  if (error_) return;
  if (!line.empty() && line.front() == 'e' && line.starts_with("event:")) {
    in_error_event_ = platform::text::trim(line.substr(6)) == "error";
    return;
  }
  std::optional<std::string_view> payload = line_payload(line);
  if (!payload) {
    // A blank line ends the event, and its name with it.
    if (platform::text::trim(line).empty()) in_error_event_ = false;
    return;
  }
  if (in_error_event_) {
    error_ = error_event(*payload);
    return;
  }
  auto chunk = platform::json::read_text<ChatChunk>(*payload);
  if (!chunk) {
    count_unreadable(*payload, kLog.enabled(platform::log::Level::kTrace) ? chunk.error().message() : std::string());
    return;
  }
  if (chunk->error) {
    error_ = api_error_of(*chunk->error);
    return;
  }
  if (auto refused = place_fragments(*chunk)) {
    count_unreadable(*payload, *refused);
    return;
  }
  decode(std::move(*chunk), out);
}

void StreamDecoder::decode(records::ChatChunk&& chunk, std::vector<brenvik_message::stream::StreamChunk>& out) {
  saw_chunk_ = true;
  if (chunk.usage) usage_ = std::move(chunk.usage);
  for (records::ChunkChoice& choice : chunk.choices) {
    records::ChunkDelta& delta = choice.delta;
    if (choice.finish_reason) served_by_ = served_by_of(chunk.provider_metadata);

    // An empty "reasoning_content" still hides "reasoning".
    std::optional<std::string>& reasoning = delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
    if (reasoning && !reasoning->empty()) {
      if (!reasoning_open_) out.push_back(items::reasoning_start());
      reasoning_open_ = true;
      out.push_back(items::reasoning_delta(std::move(*reasoning)));
    }

    // A refusal is what the model answered; it is shown as the answer's text.
    for (std::optional<std::string>* text : {&delta.content, &delta.refusal}) {
      if (!*text || (*text)->empty()) continue;
      if (reasoning_open_) {
        out.push_back(items::reasoning_end());
        reasoning_open_ = false;
      }
      if (!text_open_) out.push_back(items::text_start());
      text_open_ = true;
      out.push_back(items::text_delta(std::move(**text)));
    }

    if (delta.tool_calls) {
      if (reasoning_open_) {
        out.push_back(items::reasoning_end());
        reasoning_open_ = false;
      }
      for (records::ToolCallDelta& fragment : *delta.tool_calls) {
        // The index is set and below kMaxToolCalls (by `place_fragments`).
        auto index = static_cast<std::size_t>(*fragment.index);
        if (tool_calls_.size() <= index) tool_calls_.resize(index + 1);
        ToolCallAccumulator& call = tool_calls_[index];
        // Some servers repeat "id":"" on later fragments; it never clears the id.
        if (fragment.id && !fragment.id->empty()) call.id = std::move(*fragment.id);
        if (!fragment.function) continue;
        if (fragment.function->name) {
          call.name = std::move(*fragment.function->name);
          out.push_back(items::tool_call_start(call.id, call.name));
        }
        if (fragment.function->arguments) call.arguments += *fragment.function->arguments;
      }
    }

    if (choice.finish_reason) {
      brenvik_message::stream::FinishReason reason = items::finish_from_openai(*choice.finish_reason);
      if (!strict_ && items::is_other(reason)) reason = items::end_turn();
      finish_ = reason;
    }
  }
}

tl::expected<std::vector<brenvik_message::stream::StreamChunk>, error::ProviderError> StreamDecoder::end() {
  auto invalid = [](std::string message) { return tl::unexpected(ProviderError(ProviderError::InvalidResponse{std::move(message)})); };
  if (error_) return tl::unexpected(*error_);
  if (strict_ && unreadable_ > 0) return invalid("stream contained malformed completion data");
  if (strict_ && !finish_) return invalid("stream ended without a completion reason");
  if (!saw_chunk_ && unreadable_ > 0) {
    return invalid("the endpoint did not answer with an OpenAI-compatible stream; the first of " +
                   std::to_string(unreadable_) + " unreadable lines was: " + first_unreadable_);
  }
  if (strict_) {
    if (auto fault = items::check_tool_identities(tool_calls_)) return invalid(std::move(*fault));
  }

  std::vector<brenvik_message::stream::StreamChunk> out;
  if (reasoning_open_) {
    out.push_back(items::reasoning_end());
    reasoning_open_ = false;
  }
  if (served_by_) {
    out.push_back(items::served_by(std::move(*served_by_)));
    served_by_.reset();
  }
  if (text_open_) {
    out.push_back(items::text_end());
    text_open_ = false;
  }
  for (ToolCallAccumulator& call : tool_calls_) {
    if (call.id.empty() || call.name.empty() || call.oversized) continue;
    out.push_back(items::tool_call(std::move(call.id), std::move(call.name), std::move(call.arguments)));
  }
  tool_calls_.clear();
  if (saw_chunk_) {
    out.push_back(items::finish_step(finish_.value_or(items::end_turn()), usage_));
    finish_.reset();
  }
  return out;
}

}  // namespace brenvik_provider::chat_completion_wire
