#pragma once
// Payloads for the ledger's tests and their child process: a genesis,
// conversations, plain messages, canonical user and assistant records with
// texts of any length, and an attempt's stream of progress.

#include <cstdint>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>

#include "memory_domain/dag/payload.hpp"

namespace memory_domain::testing {

namespace ledger_samples {

inline dag::payload::Payload genesis(std::string name = "Notes") {
  return dag::payload::Genesis{std::move(name), config::MemoryConfig{}};
}

inline dag::payload::Payload conversation(std::string title = "Chat") {
  return dag::payload::ConversationStarted{std::move(title), "live", std::nullopt, std::nullopt};
}

inline dag::payload::Payload message(std::string conversation_id, std::string content, bool new_turn = false) {
  return dag::payload::Message{std::move(conversation_id), models::Speaker::kUser, std::move(content),
                               std::nullopt, new_turn};
}

// A canonical record read from its JSON (a record that does not read is a
// default record, which the ledger refuses).
inline dag::payload::MessageWithParts record_of(const std::string& text) {
  auto r = platform::json::read_text<dag::payload::MessageWithParts>(text);
  return r ? std::move(*r) : dag::payload::MessageWithParts{};
}

// A user message `id` of one text part "<id>_p" holding `text` (no
// characters that JSON escapes), starting a turn.
inline dag::payload::Payload canonical_user(const std::string& conversation_id, const std::string& id,
                                            const std::string& text, std::int64_t created_ms = 1700000000123) {
  const std::string record =
      R"({"message":{"role":"user","id":")" + id + R"(","session_id":")" + conversation_id +
      R"(","time":{"created":)" + std::to_string(created_ms) +
      R"(},"agent":"a","model":{"provider_id":"p","model_id":"x"}},"parts":[{"type":"text","id":")" + id +
      R"(_p","session_id":")" + conversation_id + R"(","message_id":")" + id + R"(","text":")" + text + R"("}]})";
  return dag::payload::CanonicalMessage{conversation_id, record_of(record), true};
}

// An assistant reply `id` to the user message `parent`.
inline dag::payload::Payload canonical_assistant(const std::string& conversation_id, const std::string& id,
                                                 const std::string& parent, const std::string& text,
                                                 std::int64_t created_ms = 1700000000500) {
  const std::string record =
      R"({"message":{"role":"assistant","id":")" + id + R"(","session_id":")" + conversation_id +
      R"(","time":{"created":)" + std::to_string(created_ms) + R"(},"parent_id":")" + parent +
      R"(","model_id":"x","provider_id":"p","agent":"a","path":{"cwd":"/","root":""},"cost":0.0,)"
      R"("tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}},"parts":[{"type":"text","id":")" +
      id + R"(_p","session_id":")" + conversation_id + R"(","message_id":")" + id + R"(","text":")" + text +
      R"("}]})";
  return dag::payload::CanonicalMessage{conversation_id, record_of(record), false};
}

// One streamed piece of an attempt's answer.
inline dag::payload::Payload progress(std::string attempt_id, std::uint64_t revision, std::uint64_t offset,
                                      std::string delta) {
  return dag::payload::AttemptProgress{std::move(attempt_id), revision, offset, std::move(delta)};
}

}  // namespace ledger_samples

}  // namespace memory_domain::testing
