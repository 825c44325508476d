/*
 * Turns decoded stream items and final errors into single text lines, so that tests can compare a
 * whole answer as a list of strings. An item is dispatched on its variant to an overload that
 * writes a leading word and then the fields, with free text passed through one JSON quoting
 * helper. The fixture files hold the same lines, so a change of wording or spacing here must be
 * made in them too.
 */
#pragma once
// One line of text per stream item, as the fixture .items files write them:
//   TextDelta "text"   ToolCall "id" "name" "arguments"   ServedBy "provider"
//   FinishStep end_turn in=12(reported) out=0(unreported) cache_read=8 cache_write=0 reasoning=1
//   Error "display text of the provider error"
// Texts are JSON strings.

#include <string>

#include "brenvik_message/stream.hpp"
#include "platform/json/write.hpp"

namespace brenvik_provider::testing_render {

// Gives the text as a quoted JSON string. Escaping turns a line break into \n, which keeps each
// item on one line, as the fixtures are compared line by line.
inline std::string json_text(std::string_view text) {
  std::string out;
  platform::json::append_string(out, text);
  return out;
}

inline std::string render(const brenvik_message::stream::StreamChunk& chunk) {
  using C = brenvik_message::stream::StreamChunk;
  // std::visit needs an overload for each alternative of the variant, so a new kind of item does
  // not compile until it gets its text here.
  struct Visitor {
    std::string operator()(const C::ResolvedProvider& c) const { return "ServedBy " + json_text(c.name); }
    std::string operator()(const C::TextStart&) const { return "TextStart"; }
    std::string operator()(const C::TextDelta& c) const { return "TextDelta " + json_text(c.text); }
    std::string operator()(const C::TextEnd&) const { return "TextEnd"; }
    std::string operator()(const C::ReasoningStart&) const { return "ReasoningStart"; }
    std::string operator()(const C::ReasoningDelta& c) const { return "ReasoningDelta " + json_text(c.text); }
    std::string operator()(const C::ReasoningEnd&) const { return "ReasoningEnd"; }
    // A start has no arguments; they show up in the ToolInputDelta and ToolCall lines.
    std::string operator()(const C::ToolCallStart& c) const {
      return "ToolCallStart " + json_text(c.id) + " " + json_text(c.name);
    }
    std::string operator()(const C::ToolInputDelta& c) const {
      return "ToolInputDelta " + json_text(c.id) + " " + json_text(c.text);
    }
    std::string operator()(const C::ToolCall& c) const {
      return "ToolCall " + json_text(c.id) + " " + json_text(c.name) + " " + json_text(c.input);
    }
    std::string operator()(const C::ToolObserved& c) const {
      return "ToolObserved " + json_text(c.id) + " " + json_text(c.name) + " " + json_text(c.input);
    }
    std::string operator()(const C::ToolResultObserved& c) const {
      return "ToolResultObserved " + json_text(c.id) + " " + json_text(c.result) + (c.success ? " ok" : " failed");
    }
    std::string operator()(const C::FinishStep& c) const {
      const auto& u = c.usage;
      // Tells a count that was sent as zero, in=0(reported), from one that never came,
      // in=0(unreported). The cache and reasoning counts carry no such mark.
      auto state = [](bool reported) { return reported ? "(reported)" : "(unreported)"; };
      return "FinishStep " + std::string(brenvik_message::stream::text(c.reason)) + " in=" + std::to_string(u.input) +
             state(u.input_reported) + " out=" + std::to_string(u.output) + state(u.output_reported) +
             " cache_read=" + std::to_string(u.cache_read) + " cache_write=" + std::to_string(u.cache_write) +
             " reasoning=" + std::to_string(u.reasoning);
    }
    // An error that is itself an item of the stream reads "StreamError", which keeps it apart from
    // the "Error" line that render_error writes.
    std::string operator()(const C::Error& c) const { return "StreamError " + json_text(c.message); }
  };
  return std::visit(Visitor{}, chunk.kind);
}

// Takes the plain text rather than an error object, so tests can also pass messages they put
// together themselves, such as "IO error: ...".
inline std::string render_error(std::string_view message) { return "Error " + json_text(message); }

}  // namespace brenvik_provider::testing_render
