#pragma once
// One retained tool call of an answer attempt: the session's tool part and
// what is known of whether the call ran. JSON {"part":…,"evidence":…}, both
// always written and required. A plain value; any thread.

#include <brenvik_message/session_record/tool.hpp>
#include <brenvik_protocol/execution.hpp>
#include <platform/json/codec.hpp>

namespace memory_domain::dag::tool_record {

namespace json = platform::json;

struct ToolRecord {
  brenvik_message::session_record::ToolPart part;
  brenvik_protocol::execution::ToolEvidence evidence = brenvik_protocol::execution::ToolEvidence::None;

  friend bool operator==(const ToolRecord&, const ToolRecord&) = default;
};

const json::Record<ToolRecord>& describe(json::Tag<ToolRecord>);

}  // namespace memory_domain::dag::tool_record
