#pragma once
// A stage model request the ledger accepts for the test configuration (every
// stage on "test-model", effort "low"): an observer request of one message.

#include <string>

#include <memory_llm/memory_llm.hpp>

namespace memory_service::stage_fixture {

inline memory_llm::LlmRequest stage_request(std::string text) {
  memory_llm::LlmRequest request = memory_llm::LlmRequest::make(
      "observer", "Observe the conversation.",
      {memory_llm::ChatMessage{memory_llm::Role::User, std::move(text), {}, {}, {}}}, "test-model", "low");
  request.json_schema = platform::json::Object{};
  return request;
}

}  // namespace memory_service::stage_fixture
