/*
 * Stores sessions and their conversations in a JsonStorage and announces session changes on the
 * event bus. A conversation can exist as one versioned document under "conversation", or as
 * separate "message" and "part" documents; messages() prefers the first and falls back to the
 * second. Most operations run as one job on the blocking pool, in which the helpers below wait for
 * the store step by step, while the blocking variants go through the store's blocking calls. Store
 * errors are turned into CoreError on the way out. Events go out only after the writes or removals
 * they report have succeeded.
 */
#include <algorithm>
#include <utility>

#include <brenvik_message/session_record/part.hpp>

#include "brenvik_conversation/session.hpp"

namespace brenvik_conversation::session {

namespace async = platform::async;
using brenvik_storage::Key;
using brenvik_storage::json::JsonStorage;
using error::SessionError;

namespace {

// Wraps a store error so that it can be returned from a function with any value type.
tl::unexpected<CoreError> storage_failure(brenvik_storage::StorageError error) {
  return tl::unexpected(CoreError::storage(std::move(error)));
}

// Runs `fn` (returning tl::expected<T, CoreError>) on the blocking pool; it
// waits for the store's own jobs one after another.
template <class T, class Fn>
Pending<T> run(const JsonStorage& store, std::string name, Fn fn) {
  // The jobs given to this function capture their own copies of the store and, where needed, the
  // bus, so they do not refer back to the repository object.
  async::RuntimeHandle runtime = store.runtime();
  return pending<T>(runtime.spawn_blocking(std::move(name), std::move(fn)));
}

// Sessions are grouped by project, so listing the prefix {"session", project} finds the sessions
// of one project. Conversation and message keys carry no project, just the session id.
Key session_key(const std::string& project_id, const std::string& session_id) {
  return {"session", project_id, session_id};
}
Key conversation_key(const std::string& session_id) { return {"conversation", session_id}; }

// A session record as read: the record, not found, or the store's error.
tl::expected<Session, CoreError> judge_session(brenvik_storage::Result<std::optional<Session>> read,
                                               const std::string& session_id) {
  // Two layers are checked in turn: the outer one tells whether the read worked, the inner one
  // whether a document was there.
  if (!read) return storage_failure(std::move(read.error()));
  if (!*read) return tl::unexpected(CoreError::session(SessionError::not_found(session_id)));
  return std::move(**read);
}

// Waits for the store on the current thread, so it belongs inside a pool job such as the one in
// update().
tl::expected<Session, CoreError> read_session(const JsonStorage& store, const std::string& project_id,
                                              const std::string& session_id) {
  return judge_session(store.read<Session>(session_key(project_id, session_id)).get(), session_id);
}

// A replacement's outcome: the revision written, or the store's error.
tl::expected<std::uint64_t, CoreError> judge_revision(brenvik_storage::Result<std::uint64_t> revision) {
  if (!revision) return storage_failure(std::move(revision.error()));
  return *revision;
}

// Unlike judge_session, a missing document is a normal outcome here and comes back as an empty
// optional.
tl::expected<std::optional<Snapshot>, CoreError> judge_snapshot(
    brenvik_storage::Result<std::optional<Snapshot>> snapshot) {
  if (!snapshot) return storage_failure(std::move(snapshot.error()));
  return std::move(*snapshot);
}

// Any read error gives up the whole list rather than returning some of the parts.
tl::expected<std::vector<MessagePart>, CoreError> read_parts(const JsonStorage& store, const std::string& message_key) {
  auto keys = store.list({"part", message_key}).get();
  if (!keys) return storage_failure(std::move(keys.error()));
  std::vector<MessagePart> parts;
  parts.reserve(keys->size());
  for (const Key& key : *keys) {
    auto part = store.read<MessagePart>(key).get();
    if (!part) return storage_failure(std::move(part.error()));
    if (*part) parts.push_back(std::move(**part));  // a vanished document is skipped
  }
  // The listing order of keys is not relied on; the parts are put into their own order before they
  // are returned.
  brenvik_message::session_record::sort_parts(parts);
  return parts;
}

// Stops at the first failure; parts removed before it stay removed. With no parts listed it
// succeeds without doing anything.
tl::expected<void, CoreError> remove_parts(const JsonStorage& store, const std::string& message_key) {
  auto keys = store.list({"part", message_key}).get();
  if (!keys) return storage_failure(std::move(keys.error()));
  for (const Key& key : *keys) {
    if (auto removed = store.remove(key).get(); !removed) return storage_failure(std::move(removed.error()));
  }
  return {};
}

// Parts go before the message document. If removing a part fails, the message is still listed, so
// a later remove_messages can find it and reach the remaining parts; the other order could leave
// parts with nothing leading to them.
tl::expected<void, CoreError> remove_message(const JsonStorage& store, const std::string& session_id,
                                             const std::string& message_key) {
  if (auto parts = remove_parts(store, message_key); !parts) return parts;
  if (auto removed = store.remove({"message", session_id, message_key}).get(); !removed) {
    return storage_failure(std::move(removed.error()));
  }
  return {};
}

tl::expected<void, CoreError> remove_messages(const JsonStorage& store, const std::string& session_id) {
  auto keys = store.list({"message", session_id}).get();
  if (!keys) return storage_failure(std::move(keys.error()));
  for (const Key& key : *keys) {
    // The last component of the key is the message's own key: {"message", "s1", "m1"} gives "m1",
    // which is also the second component of its parts' keys.
    if (auto removed = remove_message(store, session_id, key.back()); !removed) return removed;
  }
  return {};
}

}  // namespace

SessionRepository::SessionRepository(JsonStorage store, brenvik_events::Bus bus)
    : store_(std::move(store)), bus_(std::move(bus)) {}

Pending<Session> SessionRepository::get(std::string project_id, std::string session_id) const {
  // One job: the store's read; the record is judged on the waiting thread.
  auto reading = store_.read<Session>(session_key(project_id, session_id));
  // The key was already built in the statement above, so session_id can be moved into the
  // continuation, which needs it for the not-found error.
  return std::move(reading).then([session_id = std::move(session_id)](
                brenvik_storage::Result<std::optional<Session>> read) -> tl::expected<Session, CoreError> {
        return judge_session(std::move(read), session_id);
      });
}

// Shares judge_session with get(), so both give the same errors for the same outcome.
tl::expected<Session, CoreError> SessionRepository::get_blocking(const std::string& project_id,
                                                                 const std::string& session_id) const {
  return judge_session(store_.read_blocking<Session>(session_key(project_id, session_id)), session_id);
}

Pending<std::vector<Session>> SessionRepository::list(std::string project_id) const {
  return run<std::vector<Session>>(store_, "session_list", [store = store_, project_id = std::move(project_id)]()
                                                               -> tl::expected<std::vector<Session>, CoreError> {
    auto keys = store.list({"session", project_id}).get();
    if (!keys) return storage_failure(std::move(keys.error()));
    std::vector<Session> sessions;
    for (const Key& key : *keys) {
      auto read = store.read<Session>(key).get();
      if (!read) return storage_failure(std::move(read.error()));
      // A session removed between the listing and this read is skipped, not reported as an error.
      if (*read) sessions.push_back(std::move(**read));
    }
    // Fixes the result by session id, whatever order the store lists its keys in.
    std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
    return sessions;
  });
}

Pending<Session> SessionRepository::create(Session session) const {
  return run<Session>(store_, "session_create",
                      [store = store_, bus = bus_, session = std::move(session)]() mutable
                      -> tl::expected<Session, CoreError> {
                        // Done before the write, so the stored document and the returned session
                        // are the same. It changes the captured copy, which is why the lambda is
                        // mutable.
                        session.touch();
                        if (auto written = store.write(session_key(session.project_id, session.id), session).get();
                            !written) {
                          return storage_failure(std::move(written.error()));
                        }
                        // Published after the write, so a listener that reacts by reading can find
                        // the session; a failed write publishes nothing.
                        bus.publish(brenvik_events::SessionCreated{session.id, session.project_id, session.title});
                        return session;
                      });
}

// Reads the record, applies `change` to it inside the pool job, and writes it back. A missing
// session ends in not found, and `change` is then not called.
Pending<Session> SessionRepository::update(std::string project_id, std::string session_id,
                                           std::function<void(Session&)> change) const {
  return run<Session>(store_, "session_update",
                      [store = store_, bus = bus_, project_id = std::move(project_id),
                       session_id = std::move(session_id), change = std::move(change)]()
                          -> tl::expected<Session, CoreError> {
                        auto session = read_session(store, project_id, session_id);
                        if (!session) return session;
                        // An empty function is allowed; the session is then just touched and
                        // written again.
                        if (change) change(*session);
                        session->touch();
                        // The key comes from the arguments and not from the changed record, so the
                        // document stays in its place whatever `change` does to the fields.
                        if (auto written = store.write(session_key(project_id, session_id), *session).get(); !written) {
                          return storage_failure(std::move(written.error()));
                        }
                        bus.publish(brenvik_events::SessionUpdated{session_id});
                        return session;
                      });
}

// Removes messages with their parts first, then the session record, then the conversation
// document. If clearing the messages fails, the session record is still there and the deletion can
// be asked for again. The event is sent only once all three steps have succeeded.
Pending<void> SessionRepository::delete_session(std::string project_id, std::string session_id) const {
  return run<void>(store_, "session_delete",
                   [store = store_, bus = bus_, project_id = std::move(project_id),
                    session_id = std::move(session_id)]() -> tl::expected<void, CoreError> {
                     if (auto messages = remove_messages(store, session_id); !messages) return messages;
                     if (auto removed = store.remove(session_key(project_id, session_id)).get(); !removed) {
                       return storage_failure(std::move(removed.error()));
                     }
                     if (auto removed = store.remove(conversation_key(session_id)).get(); !removed) {
                       return storage_failure(std::move(removed.error()));
                     }
                     bus.publish(brenvik_events::SessionDeleted{session_id});
                     return {};
                   });
}

// Without a limit the whole conversation is returned; a limit of 0 gives an empty list in both
// forms.
Pending<Messages> SessionRepository::messages(std::string session_id, std::optional<std::size_t> limit) const {
  return run<Messages>(store_, "session_messages", [store = store_, session_id = std::move(session_id),
                                                    limit]() -> tl::expected<Messages, CoreError> {
    auto snapshot = store.read_versioned<Messages>(conversation_key(session_id)).get();
    if (!snapshot) return storage_failure(std::move(snapshot.error()));
    // An existing document decides the result even if its list is empty; the separate messages are
    // then not looked at.
    if (*snapshot) {
      Messages stored = std::move((*snapshot)->value);
      // Keeps the front of the list: with 5 stored messages and a limit of 2, the first 2 are
      // returned.
      if (limit && stored.size() > *limit) stored.resize(*limit);
      return stored;
    }
    auto keys = store.list({"message", session_id}).get();
    if (!keys) return storage_failure(std::move(keys.error()));
    Messages messages;
    // Counts keys, not messages returned. With a limit of 3 and one of the first three documents
    // gone, 2 messages come back.
    std::size_t walked = 0;
    for (const Key& key : *keys) {
      if (limit && walked == *limit) break;  // keys beyond the limit are never read
      ++walked;
      auto message = store.read<Message>(key).get();
      if (!message) return storage_failure(std::move(message.error()));
      if (!*message) continue;  // vanished meanwhile
      auto parts = read_parts(store, key.back());
      if (!parts) return tl::unexpected(std::move(parts.error()));
      messages.push_back(MessageWithParts{std::move(**message), std::move(*parts)});
    }
    // Sorting comes after the limit, so the limit picks by the store's key order and the sort
    // arranges just what was picked.
    sort_messages(messages);
    return messages;
  });
}

// Reads the separate part documents and does not consult the conversation document.
Pending<std::vector<MessagePart>> SessionRepository::parts(std::string message_key) const {
  return run<std::vector<MessagePart>>(store_, "session_parts", [store = store_, message_key = std::move(message_key)] {
    return read_parts(store, message_key);
  });
}

Pending<std::optional<Snapshot>> SessionRepository::conversation_snapshot(std::string session_id) const {
  return run<std::optional<Snapshot>>(store_, "conversation_snapshot", [store = store_,
                                                                        session_id = std::move(session_id)]()
                                                                           -> tl::expected<std::optional<Snapshot>, CoreError> {
    return judge_snapshot(store.read_versioned<Messages>(conversation_key(session_id)).get());
  });
}

tl::expected<std::optional<Snapshot>, CoreError> SessionRepository::conversation_snapshot_blocking(
    const std::string& session_id) const {
  return judge_snapshot(store_.read_blocking<Snapshot>(conversation_key(session_id)));
}

// The two-step replacement in one call, for a caller that already has the messages at hand.
Pending<std::uint64_t> SessionRepository::replace_conversation(std::string session_id, const Messages& messages,
                                                               std::uint64_t expected) const {
  return start_replacing_conversation(session_id, expected).finish(messages);
}

// Gives the store the key and the expected revision before the messages are ready; finish()
// supplies the content later.
SessionRepository::ConversationReplacement SessionRepository::start_replacing_conversation(
    const std::string& session_id, std::uint64_t expected) const {
  return ConversationReplacement(store_.start_versioned_write(conversation_key(session_id), expected));
}

// Callable only on an rvalue, because it moves the pending write out: one replacement can be
// finished once. The store's result is turned into a revision or a CoreError when it arrives.
Pending<std::uint64_t> SessionRepository::ConversationReplacement::finish(const Messages& messages) && {
  // One job: the store's own, for the file work.
  return std::move(write_).finish(messages).then(
      [](brenvik_storage::Result<std::uint64_t> revision) { return judge_revision(std::move(revision)); });
}

SessionRepository::BlockingConversationReplacement SessionRepository::start_blocking_conversation_replacement(
    const std::string& session_id, std::uint64_t expected) const {
  return BlockingConversationReplacement(store_.start_blocking_versioned_write(conversation_key(session_id), expected));
}

// Also consumes the replacement, but hands back the outcome directly instead of a Pending.
tl::expected<std::uint64_t, CoreError> SessionRepository::BlockingConversationReplacement::finish(
    const Messages& messages) && {
  return judge_revision(std::move(write_).finish(messages));
}

// For a caller that has already serialised the conversation: the text is moved to the store along
// with its nesting value, and no Messages object is needed.
tl::expected<std::uint64_t, CoreError> SessionRepository::BlockingConversationReplacement::finish_compact(
    std::string document, std::size_t nesting) && {
  return judge_revision(std::move(write_).finish_compact(std::move(document), nesting));
}

// Separate message documents are kept, so messages() falls back to them afterwards.
Pending<void> SessionRepository::delete_conversation_snapshot(std::string session_id) const {
  return run<void>(store_, "conversation_delete",
                   [store = store_, session_id = std::move(session_id)]() -> tl::expected<void, CoreError> {
                     if (auto removed = store.remove(conversation_key(session_id)).get(); !removed) {
                       return storage_failure(std::move(removed.error()));
                     }
                     return {};
                   });
}

// Removes the separate message document and its parts, and leaves the conversation document as it
// is.
Pending<void> SessionRepository::delete_message(std::string session_id, std::string message_key) const {
  return run<void>(store_, "message_delete",
                   [store = store_, session_id = std::move(session_id), message_key = std::move(message_key)] {
                     return remove_message(store, session_id, message_key);
                   });
}

// Removes a single part by its full key; the message it belongs to and the other parts remain.
Pending<void> SessionRepository::delete_part(std::string message_key, std::string part_key) const {
  return run<void>(store_, "part_delete",
                   [store = store_, message_key = std::move(message_key),
                    part_key = std::move(part_key)]() -> tl::expected<void, CoreError> {
                     if (auto removed = store.remove({"part", message_key, part_key}).get(); !removed) {
                       return storage_failure(std::move(removed.error()));
                     }
                     return {};
                   });
}

// Clears the separate messages with their parts, but keeps the session record and the conversation
// document. No event is published, unlike in delete_session.
Pending<void> SessionRepository::delete_all_messages(std::string session_id) const {
  return run<void>(store_, "messages_delete",
                   [store = store_, session_id = std::move(session_id)] { return remove_messages(store, session_id); });
}

// The message document itself stays; only its parts are removed.
Pending<void> SessionRepository::delete_all_parts(std::string message_key) const {
  return run<void>(store_, "parts_delete",
                   [store = store_, message_key = std::move(message_key)] { return remove_parts(store, message_key); });
}

}  // namespace brenvik_conversation::session
