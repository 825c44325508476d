#pragma once
// Conversation sessions: the `Session` record and the `SessionRepository` that
// reads sessions and their messages out of the JSON document store.
//
// Documents (keys of the store):
//   ["session", project_id, session_id]      the Session record
//   ["conversation", session_id]             the conversation snapshot: a versioned
//                                            document whose value is the array of the
//                                            session's MessageWithParts in order
//   ["message", session_id, message key]     older layout: one message per document
//   ["part", message key, part key]          older layout: one part per document
//
// Session JSON: keys in the order of the fields below; "parent_id", "summary",
// "share" and "revert" only when present (null also reads as absent); a missing
// text reads as empty, a missing "time" as all zeros; duplicate keys and nulls
// in the other fields are refused. The reader also takes the array of all ten
// values.
//
// The repository keeps no cache and takes no lock for reading; its operations
// run on the runtime (file work on the blocking pool) and may be called from
// any thread. Writes publish the session events on the bus.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_events/bus.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_storage/json.hpp>
#include <brenvik_storage/transaction.hpp>
#include <platform/json/codec_fwd.hpp>

#include "brenvik_conversation/error.hpp"
#include "brenvik_conversation/pending.hpp"

namespace brenvik_conversation::session {

using brenvik_message::session_record::FileDiff;
using brenvik_message::session_record::Message;
using brenvik_message::session_record::MessagePart;
using brenvik_message::session_record::MessageWithParts;

struct SessionTime {
  std::int64_t created = 0;  // Unix milliseconds
  std::int64_t updated = 0;
  std::optional<std::int64_t> compacting;
  std::optional<std::int64_t> archived;
  friend bool operator==(const SessionTime&, const SessionTime&) = default;
};

struct SessionSummary {
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::uint32_t files = 0;
  std::optional<std::vector<FileDiff>> diffs;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct ShareInfo {
  std::string url;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};

struct RevertInfo {
  std::string message_id;
  std::optional<std::string> part_id;
  std::optional<std::string> snapshot;
  std::optional<std::string> diff;
  friend bool operator==(const RevertInfo&, const RevertInfo&) = default;
};

struct Session {
  std::string id;
  std::string project_id;
  std::string directory;
  std::optional<std::string> parent_id;
  std::optional<SessionSummary> summary;
  std::optional<ShareInfo> share;
  std::string title;
  std::string version;
  SessionTime time;
  std::optional<RevertInfo> revert;

  // A new session of `project_id` in `directory`: a new (descending) session
  // identifier, "New Session", version "0.1.0", created and updated now.
  static Session create(std::string project_id, std::string directory);

  // Sets the updated time to now.
  void touch();

  friend bool operator==(const Session&, const Session&) = default;
};

const platform::json::Record<SessionTime>& describe(platform::json::Tag<SessionTime>);
const platform::json::Record<SessionSummary>& describe(platform::json::Tag<SessionSummary>);
const platform::json::Record<ShareInfo>& describe(platform::json::Tag<ShareInfo>);
const platform::json::Record<RevertInfo>& describe(platform::json::Tag<RevertInfo>);
const platform::json::Record<Session>& describe(platform::json::Tag<Session>);

using Messages = std::vector<MessageWithParts>;
using Snapshot = brenvik_storage::transaction::Versioned<Messages>;

// The order of messages read from the older layout: by creation time, a user
// message before the first of its answers created in the same millisecond, and
// otherwise by identifier (bytes, shorter first). Stable; a strict weak order
// whatever the stored parent links say.
void sort_messages(Messages& messages);

class SessionRepository {
 public:
  SessionRepository(brenvik_storage::json::JsonStorage store, brenvik_events::Bus bus);

  const brenvik_storage::json::JsonStorage& store() const { return store_; }

  // The session, "session error: session not found: " + id when there is none,
  // or the store's error.
  Pending<Session> get(std::string project_id, std::string session_id) const;
  // `get` on the calling thread, for a caller that would only wait for the
  // job (a task's own thread, blocking-pool work).
  tl::expected<Session, CoreError> get_blocking(const std::string& project_id, const std::string& session_id) const;

  // The sessions of a project, by identifier in ascending byte order.
  Pending<std::vector<Session>> list(std::string project_id) const;

  // Touches and writes the session; publishes "session.created". Gives the
  // record as written.
  Pending<Session> create(Session session) const;

  // Reads the session (failing as `get`), applies `change`, touches, writes it
  // and publishes "session.updated". Gives the record as written.
  Pending<Session> update(std::string project_id, std::string session_id,
                          std::function<void(Session&)> change) const;

  // Removes the session's older-layout messages with their parts, the session
  // record and the conversation snapshot; publishes "session.deleted".
  Pending<void> delete_session(std::string project_id, std::string session_id) const;

  // The session's messages with their parts, oldest first: the first `limit`
  // of the conversation snapshot as stored, or else the older layout (the first
  // `limit` keys as listed, then sorted). Nothing partial on a failure.
  Pending<Messages> messages(std::string session_id, std::optional<std::size_t> limit = std::nullopt) const;

  // The parts of one older-layout message (by the key it is listed under), sorted.
  Pending<std::vector<MessagePart>> parts(std::string message_key) const;

  // The conversation snapshot as stored (retired ones included), or none.
  Pending<std::optional<Snapshot>> conversation_snapshot(std::string session_id) const;
  // The same read on the calling thread (see get_blocking).
  tl::expected<std::optional<Snapshot>, CoreError> conversation_snapshot_blocking(const std::string& session_id) const;

  // Replaces the snapshot with `messages` as revision `expected` + 1, when the
  // stored one is still at `expected` ("Concurrent modification detected"
  // otherwise). Gives the new revision. The document is made from `messages`
  // before this returns (nothing is copied); the file work runs on the pool.
  Pending<std::uint64_t> replace_conversation(std::string session_id, const Messages& messages,
                                              std::uint64_t expected) const;

  // `replace_conversation` in two steps, for a caller that makes the messages
  // in the meantime: the file work starts here, and `finish` makes the
  // document and gives the outcome. Dropped unfinished, it writes nothing
  // (JsonStorage::start_versioned_write).
  class ConversationReplacement {
   public:
    Pending<std::uint64_t> finish(const Messages& messages) &&;

   private:
    friend class SessionRepository;
    explicit ConversationReplacement(brenvik_storage::json::JsonStorage::StartedVersionedWrite write)
        : write_(std::move(write)) {}
    brenvik_storage::json::JsonStorage::StartedVersionedWrite write_;
  };
  ConversationReplacement start_replacing_conversation(const std::string& session_id, std::uint64_t expected) const;

  // The same two steps for a caller whose thread may block and that waits
  // for the outcome anyway: `finish` gives it, and installs the document on
  // the calling thread when the file work is done by then
  // (JsonStorage::start_blocking_versioned_write).
  class BlockingConversationReplacement {
   public:
    tl::expected<std::uint64_t, CoreError> finish(const Messages& messages) &&;
    // finish for messages whose compact text the caller makes in place: it
    // appends exactly what the codec writes for them to compact_buffer and
    // hands that to finish_compact, nested `nesting` deep
    // (JsonStorage::BlockingVersionedWrite::finish_compact).
    std::string compact_buffer() const { return write_.compact_buffer(); }
    tl::expected<std::uint64_t, CoreError> finish_compact(std::string document, std::size_t nesting) &&;

   private:
    friend class SessionRepository;
    explicit BlockingConversationReplacement(brenvik_storage::json::JsonStorage::BlockingVersionedWrite write)
        : write_(std::move(write)) {}
    brenvik_storage::json::JsonStorage::BlockingVersionedWrite write_;
  };
  BlockingConversationReplacement start_blocking_conversation_replacement(const std::string& session_id,
                                                                          std::uint64_t expected) const;

  Pending<void> delete_conversation_snapshot(std::string session_id) const;

  // Older layout: one message and its parts; one part; all of them.
  Pending<void> delete_message(std::string session_id, std::string message_key) const;
  Pending<void> delete_part(std::string message_key, std::string part_key) const;
  Pending<void> delete_all_messages(std::string session_id) const;
  Pending<void> delete_all_parts(std::string message_key) const;

 private:
  brenvik_storage::json::JsonStorage store_;
  brenvik_events::Bus bus_;
};

}  // namespace brenvik_conversation::session
