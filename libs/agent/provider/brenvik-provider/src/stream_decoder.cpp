#include "brenvik_provider/chat_completion_wire.hpp"

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "stream_items.hpp"
#include "wire_records.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

const platform::log::Logger kLog{"brenvik_provider::chat_completion_wire"};

namespace items = detail::items;
using error::ProviderError;
using records::ChatChunk;

constexpr std::size_t kExcerptChars = 200;
constexpr std::size_t kMaxServedByBytes = 128;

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

// Bounds what one chunk may make the decoder hold: a fragment index beyond
// kMaxToolCalls, or arguments that would grow a call past
// kMaxToolArgumentBytes, refuse the whole chunk. A call that overflowed is
// dropped at the end.
std::optional<std::string> StreamDecoder::refusal(const records::ChatChunk& chunk) {
  // Arguments this chunk adds per index (chunks hold few fragments).
  std::vector<std::pair<std::uint64_t, std::size_t>> added;
  for (const records::ChunkChoice& choice : chunk.choices) {
    if (!choice.delta.tool_calls) continue;
    for (const records::ToolCallDelta& fragment : *choice.delta.tool_calls) {
      if (fragment.index >= kMaxToolCalls) {
        return "tool-call index " + std::to_string(fragment.index) + " beyond the limit of " +
               std::to_string(kMaxToolCalls - 1);
      }
      if (!fragment.function || !fragment.function->arguments) continue;
      std::size_t size = fragment.function->arguments->size();
      auto it = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.first == fragment.index; });
      if (it == added.end()) {
        added.emplace_back(fragment.index, size);
      } else {
        it->second += size;
      }
    }
  }
  for (const auto& [index, size] : added) {
    std::size_t held = index < tool_calls_.size() ? tool_calls_[index].arguments.size() : 0;
    if (size > kMaxToolArgumentBytes - held) {
      if (index >= tool_calls_.size()) tool_calls_.resize(index + 1);
      tool_calls_[index].oversized = true;
      return "tool-call arguments beyond " + std::to_string(kMaxToolArgumentBytes) + " bytes";
    }
  }
  return std::nullopt;
}

void StreamDecoder::line(std::string_view line, std::vector<brenvik_message::stream::StreamChunk>& out) {
  std::optional<std::string_view> payload = line_payload(line);
  if (!payload) return;
  auto chunk = platform::json::read_text<ChatChunk>(*payload);
  if (!chunk) {
    count_unreadable(*payload, kLog.enabled(platform::log::Level::kTrace) ? chunk.error().message() : std::string());
    return;
  }
  if (auto refused = refusal(*chunk)) {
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

    if (delta.content && !delta.content->empty()) {
      if (reasoning_open_) {
        out.push_back(items::reasoning_end());
        reasoning_open_ = false;
      }
      if (!text_open_) out.push_back(items::text_start());
      text_open_ = true;
      out.push_back(items::text_delta(std::move(*delta.content)));
    }

    if (delta.tool_calls) {
      if (reasoning_open_) {
        out.push_back(items::reasoning_end());
        reasoning_open_ = false;
      }
      for (records::ToolCallDelta& fragment : *delta.tool_calls) {
        // The index is below kMaxToolCalls (checked by `refusal`).
        auto index = static_cast<std::size_t>(fragment.index);
        if (tool_calls_.size() <= index) tool_calls_.resize(index + 1);
        ToolCallAccumulator& call = tool_calls_[index];
        if (fragment.id) call.id = std::move(*fragment.id);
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
