#pragma once
// SourceBooks model records to and from the memory engine's: requests reach
// the memory engine as stages named "sourcebook." + purpose ("sourcebook" for
// none), tool-call arguments must be JSON objects (null counts as {}), usage
// is capped at the largest signed 64-bit count, and the memory error kinds
// fold into the three SourceBooks kinds. Pure.

#include <memory_llm/memory_llm.hpp>
#include <sb_llm/llm.hpp>
#include <tl/expected.hpp>

namespace sb_provider_ostrel::mapping {

// Fails with kInvalid "Tool arguments must be a JSON object" for arguments
// that are neither null nor an object.
tl::expected<memory_llm::LlmRequest, sb_llm::LlmError> request(const sb_llm::Request& request,
                                                               const std::string& model, const std::string& effort);
tl::expected<memory_llm::ChatMessage, sb_llm::LlmError> message(const sb_llm::Message& message);
sb_llm::Reply reply(memory_llm::LlmResponse response);
// auth and unavailable: kUnavailable; invalid_output and the kind after it:
// kInvalid; rejected and any other: kRefused with status 400.
sb_llm::LlmError error(const memory_llm::LlmError& error);

}  // namespace sb_provider_ostrel::mapping
