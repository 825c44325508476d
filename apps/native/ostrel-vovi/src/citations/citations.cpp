/*
 * Collects what an answer shows from the finished tool calls in its message. Both public functions
 * walk the parts in order, let `completed_call` pass only completed tool parts, then choose by
 * tool name. `from_parts` hands the calls' metadata and the answer text to `resolve`, while
 * `generated_media` reads link targets straight out of the output text.
 */
#include "ostrel_vovi/citations.hpp"

#include <ostrel_vovi_citations/citations.hpp>
#include <platform/text/utf8.hpp>

namespace ostrel_vovi::citations {

namespace {

namespace record = brenvik_message::session_record;

// `*tool` is set even when the call is not completed and null is returned; for other parts it is
// left untouched.
const record::ToolState::Completed* completed_call(const record::MessagePart& part, const record::ToolPart** tool) {
  const auto* t = part.get_if<record::ToolPart>();
  if (t == nullptr) return nullptr;
  *tool = t;
  return std::get_if<record::ToolState::Completed>(&t->state.kind);
}

bool has_whitespace(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto d = platform::text::decode_at(text, at);
    if (d.valid && platform::text::is_whitespace(d.code_point)) return true;
    at += d.length;
  }
  return false;
}

}  // namespace

std::vector<ostrel_vovi_citations::CitedSource> from_parts(const std::vector<record::MessagePart>& parts,
                                                           std::string_view text) {
  std::vector<platform::json::Value> metadata;
  for (const record::MessagePart& part : parts) {
    const record::ToolPart* tool = nullptr;
    const auto* done = completed_call(part, &tool);
    // The null test must come first, as `tool` may still be null.
    if (done == nullptr || !tool->tool.starts_with("sourcebook_")) continue;
    metadata.push_back(done->metadata);
  }
  if (metadata.empty()) return {};
  return ostrel_vovi_citations::resolve(metadata, text);
}

std::vector<std::string> generated_media(const std::vector<record::MessagePart>& parts) {
  std::vector<std::string> out;
  for (const record::MessagePart& part : parts) {
    const record::ToolPart* tool = nullptr;
    const auto* done = completed_call(part, &tool);
    if (done == nullptr || (tool->tool != "generate_image" && tool->tool != "generate_video")) continue;
    const std::string_view output = done->output;
    std::size_t at = output.find("](");
    while (at != std::string_view::npos) {
      const std::size_t begin = at + 2;
      // Stopping at the next "](" keeps an unclosed target from running into the following link:
      // "](u1) ![b](u2)" gives "u1) ![b", then "u1".
      const std::size_t next = output.find("](", begin);
      std::string_view piece = output.substr(begin, next == std::string_view::npos ? output.npos : next - begin);
      const std::size_t close = piece.find(')');
      if (close != std::string_view::npos) piece = piece.substr(0, close);
      piece = platform::text::trim(piece);
      // Duplicates stay, in order of appearance.
      if (piece.starts_with("https://") && !has_whitespace(piece)) out.emplace_back(piece);
      at = next;
    }
  }
  return out;
}

}  // namespace ostrel_vovi::citations
