// A memory's conversations and messages: start, begin, add, change, rename,
// delete, archive and pin, and the direct answer probe.
#include "memory_service/chat.hpp"

#include <memory_domain/dag/payload.hpp>
#include <memory_domain/forget.hpp>
#include <memory_pipeline/context.hpp>
#include <memory_pipeline/responder.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>
#include <platform/text/utf8.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

namespace {

namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
namespace json = platform::json;
using platform::async::CancellationToken;

constexpr std::string_view kChatTarget = "memory_service::memory";

}  // namespace

namespace chat {

// A shallow merge in which `b` wins: {"n":1,"x":2} with {"n":3} gives {"n":3,"x":2}, and nested
// objects are replaced, not combined. If either value is not an object, `a` comes back unchanged.
json::Value merged(json::Value a, const json::Value& b) {
  json::Object* into = a.if_object();
  const json::Object* from = b.if_object();
  if (into == nullptr || from == nullptr) return a;
  for (const json::Member& member : *from) into->insert_or_assign(member.key(), member.value());
  return a;
}

// The step's own keys are written last, so a step key named "stage" or "probe" would replace the
// value set here.
json::Object step_event(std::string_view stage, bool probe, const memory_retrieval::navigation::NavStep& step) {
  json::Object event;
  event.insert_or_assign("stage", std::string(stage));
  event.insert_or_assign("probe", probe);
  const json::Value keys = memory_retrieval::navigation::to_json(step);
  if (const json::Object* members = keys.if_object())
    for (const json::Member& member : *members) event.insert_or_assign(member.key(), member.value());
  return event;
}

}  // namespace chat

// ---- conversations -------------------------------------------------------------

Result<models::Conversation> Memory::start_conversation(std::optional<std::string> title,
                                                        const CancellationToken& token) const {
  // Live conversations are counted for the default title: with two live, the next is "Chat 3". The
  // number is a count and not an identity, so a title can come up again after a conversation is
  // deleted or archived out of the count.
  const std::size_t live = inner_->state.read([](const MemoryState& state) {
    std::size_t count = 0;
    for (const models::Conversation& conversation : state.conversations)
      if (conversation.is_live()) ++count;
    return count;
  });
  std::string chosen;
  // A blank title is treated like a missing one; any other is kept exactly as given, without
  // trimming.
  if (title && !platform::text::is_blank(*title)) chosen = std::move(*title);
  else chosen = "Chat " + std::to_string(live + 1);
  return begin_conversation(std::move(chosen), "live", std::nullopt, std::nullopt, false, token);
}

Result<models::Conversation> Memory::begin_conversation(std::string title, std::string source,
                                                        std::optional<std::string> path,
                                                        std::optional<memory_domain::ids::Time> created_at,
                                                        bool consolidate_now, const CancellationToken& token) const {
  // The active conversation is ended before the new one is committed. If ending fails, the new one
  // is not started.
  if (auto ended = end_active(std::nullopt, consolidate_now, token); !ended) return error::fail(std::move(ended.error()));
  auto folded = commit(payload::ConversationStarted{std::move(title), std::move(source), std::move(path), created_at});
  if (!folded) return error::fail(std::move(folded.error()));
  // The conversation is parsed from the value the commit returned. Should that parse fail, the
  // caller gets an error and no event goes out, although the commit has been made.
  auto conversation = chat::parsed<models::Conversation>(folded->value);
  if (!conversation) return conversation;
  emit("conversation.started", folded->value);
  return conversation;
}

// The id is not checked here, so an unknown conversation is left to the commit to judge. The
// returned message, with its turn, comes from the committed value and not from the arguments.
Result<models::Message> Memory::add_message(std::string conversation_id, models::Speaker role, std::string content,
                                            std::optional<memory_domain::ids::Time> created_at, bool new_turn) const {
  auto folded =
      commit(payload::Message{std::move(conversation_id), role, std::move(content), created_at, new_turn});
  if (!folded) return error::fail(std::move(folded.error()));
  auto message = chat::parsed<models::Message>(folded->value);
  if (!message) return message;
  // The turn is set before the emit, so the log's current turn is already the new one when the
  // message event is written.
  if (new_turn) inner_->events->set_current_turn(message->turn);
  emit("message.added", folded->value);
  return message;
}

// Shared by rename, archive and pin, each of which fills one field and passes nullopt for the
// others. It emits no event and does not save the state; that is left to the callers.
Result<models::Conversation> Memory::change_conversation(std::string conversation_id,
                                                         std::optional<std::string> title,
                                                         std::optional<bool> archived,
                                                         std::optional<bool> pinned) const {
  // Checking first gives the caller a not-found error that names the conversation, instead of
  // whatever the commit would report.
  const bool exists = inner_->state.read(
      [&](const MemoryState& state) { return state.conversation(conversation_id) != nullptr; });
  if (!exists) return error::fail(ServiceError::not_found("conversation " + conversation_id + " not found"));
  payload::ConversationChanged change;
  change.conversation_id = std::move(conversation_id);
  change.title = std::move(title);
  change.archived = archived;
  change.pinned = pinned;
  auto folded = commit(std::move(change));
  if (!folded) return error::fail(std::move(folded.error()));
  return chat::parsed<models::Conversation>(folded->value);
}

Result<models::Conversation> Memory::rename_conversation(std::string conversation_id, std::string_view title) const {
  // Trimming comes before the empty test, so a title of spaces is refused, and the trimmed text is
  // what gets saved and reported.
  const std::string trimmed(platform::text::trim(title));
  if (trimmed.empty()) return error::fail(ServiceError::bad_request("a conversation needs a title"));
  // The old title has to be read before the change overwrites it. An unknown id gives an empty
  // string here, which goes no further because change_conversation then fails.
  std::string before = inner_->state.read([&](const MemoryState& state) {
    const models::Conversation* found = state.conversation(conversation_id);
    return found != nullptr ? found->title : std::string();
  });
  auto changed = change_conversation(conversation_id, trimmed, std::nullopt, std::nullopt);
  if (!changed) return changed;
  json::Object event;
  event.insert_or_assign("id", conversation_id);
  event.insert_or_assign("before", std::move(before));
  event.insert_or_assign("after", trimmed);
  // Sent only after the change was committed. The result of the state save that follows is
  // ignored, so a failed save does not turn the rename into an error.
  emit("conversation.renamed", std::move(event));
  (void)save_state();
  return changed;
}

// ---- deletion, archiving, pinning ----------------------------------------------

Result<json::Value> Memory::delete_conversation(std::string conversation_id, bool forget,
                                                const CancellationToken& token) const {
  // Set when the queue holds an item of this conversation with turns left, such as cursor 3 of 5;
  // an item at 5 of 5 does not count.
  bool unfinished = false;
  {
    const std::lock_guard lock(inner_->queue_mutex);
    for (const QueueItem& item : inner_->queue)
      if (item.conversation_id == conversation_id && item.cursor < item.turns) unfinished = true;
  }
  // Unfinished items block the deletion only while a replay is running. With the replay paused it
  // goes ahead, and the items are removed from the queue below.
  if (unfinished && is_replaying())
    return error::fail(ServiceError::bad_request("this conversation is being replayed; pause the replay first"));

  // Held until the function returns, so the removal, the queue clean-up and the snapshot happen
  // under one hold of the pipeline lock. The wait can be ended through the token.
  auto guard = inner_->pipeline_lock.lock(token);
  if (!guard)
    return error::fail(ServiceError::internal("pipeline lock: " + std::string(platform::async::describe(guard.error()))));

  // The title is copied out before the removal, since the event and the snapshot label need it
  // afterwards. An optional is used so that an empty title is not mistaken for a missing
  // conversation.
  std::optional<std::string> title = inner_->state.read([&](const MemoryState& state) -> std::optional<std::string> {
    const models::Conversation* found = state.conversation(conversation_id);
    if (found == nullptr) return std::nullopt;
    return found->title;
  });
  if (!title) return error::fail(ServiceError::not_found("conversation " + conversation_id + " not found"));

  auto folded = commit(payload::ConversationRemoved{conversation_id, forget});
  if (!folded) return error::fail(std::move(folded.error()));
  // Kept as a copy because it goes into both the event and the result.
  const json::Value removed = folded->value;

  bool dropped = false;
  {
    // The mutex covers just the erase and is released before save_queue runs. The queue is saved
    // only if an item was dropped.
    const std::lock_guard lock(inner_->queue_mutex);
    dropped = std::erase_if(inner_->queue, [&](const QueueItem& item) { return item.conversation_id == conversation_id; }) > 0;
  }
  if (dropped) save_queue();

  json::Object event;
  event.insert_or_assign("id", conversation_id);
  event.insert_or_assign("title", *title);
  event.insert_or_assign("forget", forget);
  event.insert_or_assign("removed", removed);
  emit("conversation.deleted", std::move(event));

  // The snapshot is taken after the removal, so it holds the memory without the conversation. For
  // a title "Trip" with forget set, the label is "deleted Trip (forgotten)".
  std::string label = "deleted " + *title;
  if (forget) label += " (forgotten)";
  snapshot(std::nullopt, std::move(label), token);

  json::Object result;
  // The last use of the id, which is why it may be moved here and not earlier.
  result.insert_or_assign("deleted", std::move(conversation_id));
  result.insert_or_assign("forget", forget);
  result.insert_or_assign("removed", removed);
  return json::Value(std::move(result));
}

// Serves both directions: the flag is passed on as given, and the event carries it so that
// listeners can tell archiving from restoring.
Result<models::Conversation> Memory::archive_conversation(std::string conversation_id, bool archived) const {
  auto changed = change_conversation(conversation_id, std::nullopt, archived, std::nullopt);
  if (!changed) return changed;
  json::Object event;
  event.insert_or_assign("id", std::move(conversation_id));
  // The title comes from the changed conversation, so no extra read is needed.
  event.insert_or_assign("title", changed->title);
  event.insert_or_assign("archived", archived);
  emit("conversation.archived", std::move(event));
  (void)save_state();
  return changed;
}

// Unlike rename and archive, this emits no event of its own, so a caller that shows pins has to
// use the returned conversation.
Result<models::Conversation> Memory::pin_conversation(std::string conversation_id, bool pinned) const {
  auto changed = change_conversation(std::move(conversation_id), std::nullopt, std::nullopt, pinned);
  if (!changed) return changed;
  (void)save_state();
  return changed;
}

// ---- probe ---------------------------------------------------------------------

Result<json::Value> Memory::probe(std::string_view message, const CancellationToken& token) const {
  const platform::log::Span span = platform::log::Span::open(platform::log::Level::kInfo, kChatTarget, "probe",
                                                             {"memory.id"}, {{"memory.id", id()}});
  const platform::log::Span::Entered entered = span.enter();

  if (auto refusal = config().require_inference()) return error::fail(ServiceError::bad_request(std::move(*refusal)));
  // One copy of the configuration serves the whole reply, so a change made meanwhile does not
  // reach it halfway.
  const MemoryConfig copy = config();
  const std::shared_ptr<event_log::EventLog> events = inner_->events;
  const std::string memory_id = id();
  auto binding = inner_->state.read([](const MemoryState& state) { return state.memory_binding; });

  std::optional<memory_pipeline::responder::Responder> scoped;
  // A provider for this memory and its binding gets a responder of its own, built with the shared
  // responder's builder. If none is given, the shared responder answers.
  if (auto provider = inner_->provider->for_memory(memory_llm::MemoryScope{memory_id, binding}))
    scoped.emplace(std::move(provider), inner_->responder.builder());
  // Refers to `scoped` or to the shared responder, so `scoped` must stay declared outside the
  // branch and live until the reply is done.
  const memory_pipeline::responder::Responder& responder = scoped ? *scoped : inner_->responder;

  memory_pipeline::responder::ReplyInput input;
  input.user_text = std::string(message);
  // The callback holds the local `events` pointer by reference, so it must not be called after
  // this function returns. Steps are marked as probe steps to set them apart from those of a real
  // reply.
  input.on_step = [&events](const memory_retrieval::navigation::NavStep& step) {
    (void)events->emit("retrieval.step", memory_domain::events::payload(chat::step_event("responder", true, step)));
  };
  // The question goes in as plain input and this function adds no message for it or for the
  // answer, so a probe does not extend a conversation here.
  auto reply = responder.reply_with_tools_checked(inner_->state, copy, input, token);
  if (!reply) return error::fail(ServiceError::llm(std::move(reply.error())));

  const json::Value summary = reply->context.summary();
  json::Object performed;
  performed.insert_or_assign("probe", true);
  performed.insert_or_assign("question", std::string(message));
  performed.insert_or_assign("answer", reply->text);
  // The summary is merged last, so a summary key with the same name as one set above takes its
  // place.
  emit("retrieval.performed", chat::merged(json::Value(std::move(performed)), summary));

  json::Object result;
  result.insert_or_assign("answer", reply->text);
  result.insert_or_assign("context", summary);
  result.insert_or_assign("latency_ms", reply->response.latency_ms);
  return json::Value(std::move(result));
}

}  // namespace memory_service::memory
