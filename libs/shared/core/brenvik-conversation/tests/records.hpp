/*
 * Fills in user and assistant messages and text and reasoning parts from the identifiers, times
 * and texts a test passes, with fixed values for agent, model and folders. Nothing is linked or
 * checked here: a part belongs to a message, and an answer to its question, only if the caller
 * passes matching identifiers.
 */
#pragma once
// Small builders of session records for the conversation tests.

#include <cstdint>
#include <string>

#include <brenvik_message/session_record/message_with_parts.hpp>

namespace conversation_test {

namespace sr = brenvik_message::session_record;

inline sr::Message user(std::string id, std::string session, std::int64_t created,
                        std::optional<std::string> turn = std::nullopt) {
  sr::UserMessage m;
  m.id = std::move(id);
  m.turn_id = std::move(turn);
  m.session_id = std::move(session);
  m.time.created = created;
  m.agent = "build";
  m.model = {"openai", "gpt"};
  return m;
}

// The parent should be the identifier of the question answered; sorting uses it to put a question
// before its answer when both have the same creation time.
inline sr::Message assistant(std::string id, std::string session, std::string parent, std::int64_t created) {
  sr::AssistantMessage m;
  m.id = std::move(id);
  m.session_id = std::move(session);
  m.parent_id = std::move(parent);
  m.time.created = created;
  m.model_id = "gpt";
  m.provider_id = "openai";
  m.agent = "build";
  m.path = {"/w", "/w"};
  return m;
}

inline sr::MessagePart text(std::string id, std::string session, std::string message, std::string body) {
  sr::TextPart p;
  p.id = std::move(id);
  p.session_id = std::move(session);
  p.message_id = std::move(message);
  p.text = std::move(body);
  return p;
}

inline sr::MessagePart reasoning(std::string id, std::string session, std::string message, std::string body) {
  sr::ReasoningPart p;
  p.id = std::move(id);
  p.session_id = std::move(session);
  p.message_id = std::move(message);
  p.text = std::move(body);
  return p;
}

}  // namespace conversation_test
