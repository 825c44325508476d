/*
 * Builds user and assistant messages and describes them to the JSON codec. The create functions
 * start from a default-constructed message, give it an id and the current time, and move the
 * caller's strings in; complete() later closes an assistant message. Message holds either kind in
 * a variant, and its accessors reach the common fields through std::visit. The describe overloads
 * are told apart by their tag type; each returns a static table built on first use, and the last
 * one joins the two message tables under a single role key.
 */
#include "brenvik_message/session_record/message.hpp"

#include <brenvik_protocol/identity.hpp>

namespace brenvik_message::session_record {

using brenvik_protocol::identity::Identifier;
using brenvik_protocol::identity::unix_millis_now;

MessageTime MessageTime::now() { return MessageTime{unix_millis_now()}; }

// Sets id, session, time, agent and model only. The other fields, such as summary, system and
// tools, keep the values of a default-constructed UserMessage, so a caller that needs them must
// fill them in afterwards.
UserMessage UserMessage::create(std::string session_id, std::string agent, ModelRef model) {
  UserMessage message;
  message.id = Identifier::message();
  message.session_id = std::move(session_id);
  message.time = MessageTime::now();
  message.agent = std::move(agent);
  message.model = std::move(model);
  return message;
}

// All seven parameters are std::string, so two swapped arguments still compile. Take care with
// provider_id and model_id: the provider comes first here, while the assignments below and the
// JSON table name the model first.
AssistantMessage AssistantMessage::create(std::string session_id, std::string parent_id, std::string agent,
                                          std::string provider_id, std::string model_id, std::string cwd,
                                          std::string root) {
  AssistantMessage message;
  message.id = Identifier::message();
  message.session_id = std::move(session_id);
  // The completion time starts empty and is filled by complete(). The error, cost, tokens and
  // finish fields are not touched here either and stay at their defaults.
  message.time = AssistantTime{unix_millis_now(), std::nullopt};
  message.parent_id = std::move(parent_id);
  message.model_id = std::move(model_id);
  message.provider_id = std::move(provider_id);
  message.agent = std::move(agent);
  message.path = PathContext{std::move(cwd), std::move(root)};
  return message;
}

// Overwrites both fields on every call: a second call replaces the completion time, and passing
// std::nullopt clears a finish reason set earlier. The creation time, error, cost and tokens are
// left as they are.
void AssistantMessage::complete(std::optional<std::string> finish_reason) {
  time.completed = unix_millis_now();
  finish = std::move(finish_reason);
}

// The lambda is compiled for each alternative, so every message type needs a member named id. Its
// written-out reference return type matters: with a deduced type it would return a copy, and this
// function would hand out a reference to a dead temporary. The result stays valid only while this
// Message lives and kind is not switched to the other alternative.
const std::string& Message::id() const {
  return std::visit([](const auto& m) -> const std::string& { return m.id; }, kind);
}

// Works as id() does, with the same limit on how long the returned reference may be kept.
const std::string& Message::session_id() const {
  return std::visit([](const auto& m) -> const std::string& { return m.session_id; }, kind);
}

}  // namespace brenvik_message::session_record

namespace brenvik_message::session_record {

namespace json = platform::json;

const json::Record<MessageTime>& describe(json::Tag<MessageTime>) {
  static const json::Record<MessageTime> r{"MessageTime", {json::field("created", &MessageTime::created)}};
  return r;
}

const json::Record<AssistantTime>& describe(json::Tag<AssistantTime>) {
  static const json::Record<AssistantTime> r{"AssistantTime",
                                             {
                                                 json::field("created", &AssistantTime::created),
                                                 json::field("completed", &AssistantTime::completed),
                                             }};
  return r;
}

const json::Record<ModelRef>& describe(json::Tag<ModelRef>) {
  static const json::Record<ModelRef> r{"ModelRef",
                                        {
                                            json::field("provider_id", &ModelRef::provider_id),
                                            json::field("model_id", &ModelRef::model_id),
                                        }};
  return r;
}

const json::Record<PathContext>& describe(json::Tag<PathContext>) {
  static const json::Record<PathContext> r{"PathContext",
                                           {
                                               json::field("cwd", &PathContext::cwd),
                                               json::field("root", &PathContext::root),
                                           }};
  return r;
}

const json::Record<FileDiff>& describe(json::Tag<FileDiff>) {
  static const json::Record<FileDiff> r{"FileDiff",
                                        {
                                            json::field("file", &FileDiff::file),
                                            json::field("before", &FileDiff::before),
                                            json::field("after", &FileDiff::after),
                                            json::field("additions", &FileDiff::additions),
                                            json::field("deletions", &FileDiff::deletions),
                                        }};
  return r;
}

// The codec's plain field rule treats only std::optional members as optional; diffs is marked
// json::defaulted instead, so it does not follow the same rule as title and body.
const json::Record<UserSummary>& describe(json::Tag<UserSummary>) {
  static const json::Record<UserSummary> r{"UserSummary",
                                           {
                                               json::field("title", &UserSummary::title),
                                               json::field("body", &UserSummary::body),
                                               json::field("diffs", &UserSummary::diffs, json::defaulted),
                                           }};
  return r;
}

const json::Record<UserMessage>& describe(json::Tag<UserMessage>) {
  static const json::Record<UserMessage> r{"UserMessage",
                                           {
                                               json::field("id", &UserMessage::id),
                                               json::field("turn_id", &UserMessage::turn_id, json::may_end_array),
                                               json::field("session_id", &UserMessage::session_id),
                                               json::field("time", &UserMessage::time),
                                               json::field("summary", &UserMessage::summary),
                                               json::field("agent", &UserMessage::agent),
                                               json::field("model", &UserMessage::model),
                                               json::field("system", &UserMessage::system),
                                               json::field("tools", &UserMessage::tools),
                                           }};
  return r;
}

const json::Record<AssistantMessage>& describe(json::Tag<AssistantMessage>) {
  static const json::Record<AssistantMessage> r{"AssistantMessage",
                                                {
                                                    json::field("id", &AssistantMessage::id),
                                                    json::field("session_id", &AssistantMessage::session_id),
                                                    json::field("time", &AssistantMessage::time),
                                                    json::field("error", &AssistantMessage::error),
                                                    json::field("parent_id", &AssistantMessage::parent_id),
                                                    json::field("model_id", &AssistantMessage::model_id),
                                                    json::field("provider_id", &AssistantMessage::provider_id),
                                                    json::field("agent", &AssistantMessage::agent),
                                                    json::field("path", &AssistantMessage::path),
                                                    json::field("summary", &AssistantMessage::summary),
                                                    json::field("cost", &AssistantMessage::cost),
                                                    json::field("tokens", &AssistantMessage::tokens),
                                                    json::field("finish", &AssistantMessage::finish),
                                                }};
  return r;
}

const json::Union<Message::Kind>& describe(json::Tag<Message::Kind>) {
  // The names carry no types, so they pair with the variant's alternatives by position: "user"
  // must stand where UserMessage stands in Kind, and "assistant" where AssistantMessage does.
  // Reordering one list without the other would tie each role to the wrong table. With internal
  // tagging the role sits among the message's own keys, as in {"role":"user","id":...}, which is
  // why neither message table lists it.
  static const json::Union<Message::Kind> u{"Message", json::internally_tagged("role"), {"user", "assistant"}};
  return u;
}

}  // namespace brenvik_message::session_record
