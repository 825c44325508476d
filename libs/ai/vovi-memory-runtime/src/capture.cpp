/*
 * Turns a chat view and a typed text into a user message record and the queued attempt that is to
 * answer it, and returns both. The message is built first because the attempt's scope refers to
 * its id and carries a fingerprint of it. A refusal or a failed check comes back as display text.
 */
#include "vovi_memory_runtime/capture.hpp"

#include <brenvik_protocol/identity.hpp>
#include <memory_domain/dag/attempt.hpp>
#include <platform/text/utf8.hpp>

namespace vovi_memory_runtime::capture {

namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
using brenvik_protocol::identity::Identifier;

tl::expected<std::pair<ar::CapturedAttempt, sr::MessageWithParts>, std::string> MemoryExecution::capture_text(
    const commands::ChatView& chat, std::string_view text) const {
  if (platform::text::is_blank(text) || chat.archived) return tl::unexpected(std::string(kChooseOpenConversation));

  sr::UserMessage user = sr::UserMessage::create(chat.conversation_id, "default",
                                                 sr::ModelRef{authority.provider, authority.model});
  // One fresh id names the turn in three places: the message's turn_id and the scope's input_id
  // and turn_id.
  const std::string turn = Identifier::message();
  user.turn_id = turn;
  // Copied before `user` is moved into the record, since the text part and the scope both need it.
  const std::string user_id = user.id;
  sr::MessageWithParts record{sr::Message(std::move(user)),
                              {sr::MessagePart(sr::TextPart::create(chat.conversation_id, user_id, std::string(text)))}};

  ar::CapturedAttempt captured;
  captured.attempt.id = Identifier::message();
  captured.attempt.model = authority.model;
  captured.attempt.binding = binding;
  captured.attempt.tools = tools;
  if (folder) captured.attempt.folder = std::filesystem::path(*folder);
  captured.attempt.phase = ar::Phase::Queued;

  auto& scope = captured.scope;
  scope.memory_id = chat.memory_id;
  scope.conversation_id = chat.conversation_id;
  scope.request_id = Identifier::message();
  scope.user_message_id = user_id;
  scope.assistant_message_id = Identifier::message();
  scope.input.input_id = turn;
  scope.input.turn_id = turn;
  // Taken over the finished record; changing the record after this would leave the scope with a
  // stale fingerprint.
  auto fingerprint = memory_domain::dag::attempt::input_fingerprint(record);
  if (!fingerprint) return tl::unexpected(std::move(fingerprint.error()));
  scope.input_fingerprint = std::move(*fingerprint);
  // The heads come from the view the caller holds and are not read again here.
  scope.heads = chat.heads;
  scope.authority = authority;
  if (auto valid = captured.validate_scope(); !valid) return tl::unexpected(valid.error().message());
  return std::pair{std::move(captured), std::move(record)};
}

}  // namespace vovi_memory_runtime::capture
