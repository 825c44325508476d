/*
 * Supplies the JSON field tables of the session types, creates and timestamps sessions, and puts a
 * message list in order. Each describe overload is picked by its tag argument and hands out one
 * shared record pairing JSON keys with members. Ordering takes two passes: a sort by creation time
 * and identifier, then a repair that lifts user messages above their answers. The repair relies on
 * the sort, as it walks runs of equal creation times.
 */
#include "brenvik_conversation/session.hpp"

#include <algorithm>

#include <brenvik_protocol/identity.hpp>

namespace brenvik_conversation::session {

namespace json = platform::json;

const json::Record<SessionTime>& describe(json::Tag<SessionTime>) {
  // A function-local static is built once, on the first call, even when threads race to it; it
  // then lives until program exit, so the returned reference stays valid.
  static const json::Record<SessionTime> record{"SessionTime", {
      json::field("created", &SessionTime::created),
      json::field("updated", &SessionTime::updated),
      json::field("compacting", &SessionTime::compacting),
      json::field("archived", &SessionTime::archived),
  }};
  return record;
}

const json::Record<SessionSummary>& describe(json::Tag<SessionSummary>) {
  static const json::Record<SessionSummary> record{"SessionSummary", {
      json::field("additions", &SessionSummary::additions),
      json::field("deletions", &SessionSummary::deletions),
      json::field("files", &SessionSummary::files),
      json::field("diffs", &SessionSummary::diffs),
  }};
  return record;
}

const json::Record<ShareInfo>& describe(json::Tag<ShareInfo>) {
  static const json::Record<ShareInfo> record{"ShareInfo", {json::field("url", &ShareInfo::url)}};
  return record;
}

const json::Record<RevertInfo>& describe(json::Tag<RevertInfo>) {
  static const json::Record<RevertInfo> record{"RevertInfo", {
      json::field("message_id", &RevertInfo::message_id),
      json::field("part_id", &RevertInfo::part_id),
      json::field("snapshot", &RevertInfo::snapshot),
      json::field("diff", &RevertInfo::diff),
  }};
  return record;
}

const json::Record<Session>& describe(json::Tag<Session>) {
  static const json::Record<Session> record{"Session", {
      json::field("id", &Session::id, json::defaulted),
      json::field("project_id", &Session::project_id, json::defaulted),
      json::field("directory", &Session::directory, json::defaulted),
      json::field("parent_id", &Session::parent_id),
      json::field("summary", &Session::summary),
      json::field("share", &Session::share),
      json::field("title", &Session::title, json::defaulted),
      json::field("version", &Session::version, json::defaulted),
      json::field("time", &Session::time, json::defaulted),
      json::field("revert", &Session::revert),
  }};
  return record;
}

Session Session::create(std::string project_id, std::string directory) {
  Session session;
  session.id = brenvik_protocol::identity::Identifier::session();
  session.project_id = std::move(project_id);
  session.directory = std::move(directory);
  session.title = "New Session";
  session.version = "0.1.0";
  // One clock reading serves both stamps, so a new session starts with created equal to updated;
  // two readings could differ.
  const std::int64_t now = brenvik_protocol::identity::unix_millis_now();
  session.time.created = now;
  session.time.updated = now;
  return session;
}

void Session::touch() { time.updated = brenvik_protocol::identity::unix_millis_now(); }

namespace {

// Tries the user form, then dereferences the assistant form unchecked, so a message must be one of
// the two.
std::int64_t created_of(const Message& message) {
  if (const auto* user = message.user()) return user->time.created;
  return message.assistant()->time.created;
}

// Whether `child` is an answer to `user` (a user message).
bool answers(const Message& child, const Message& user) {
  const auto* assistant = child.assistant();
  return assistant != nullptr && assistant->parent_id == user.id();
}

}  // namespace

void sort_messages(Messages& messages) {
  // A total order first: time, then identifier bytes (std::string compares as
  // unsigned bytes, a prefix first).
  std::stable_sort(messages.begin(), messages.end(), [](const MessageWithParts& a, const MessageWithParts& b) {
    const std::int64_t ta = created_of(a.message);
    const std::int64_t tb = created_of(b.message);
    if (ta != tb) return ta < tb;
    return a.message.id() < b.message.id();
  });
  // Then, among messages of one millisecond, each user message moves to just
  // before the first of its answers when it stands after it. Comparing "user
  // before its answer" pairwise can form a cycle with the identifier order,
  // which no sort can honour; this keeps every other message where it is.
  for (auto group = messages.begin(); group != messages.end();) {
    const std::int64_t time = created_of(group->message);
    auto end = std::find_if(group, messages.end(),
                            [time](const MessageWithParts& m) { return created_of(m.message) != time; });
    // Identifiers are gathered before anything moves, since the rotations below shift elements and
    // a walk over the group could skip or repeat some.
    std::vector<std::string> users;
    for (auto it = group; it != end; ++it) {
      if (it->message.user() != nullptr) users.push_back(it->message.id());
    }
    for (const std::string& user_id : users) {
      // The search succeeds, as the identifier came from this group and rotations only reorder
      // within it; that keeps std::next(user) in range.
      auto user = std::find_if(group, end, [&](const MessageWithParts& m) {
        return m.message.user() != nullptr && m.message.id() == user_id;
      });
      // Looks only at the stretch before the user message; getting `user` back means no answer
      // precedes it and nothing moves.
      auto answer = std::find_if(group, user, [&](const MessageWithParts& m) { return answers(m.message, user->message); });
      // Those in between shift one place right in their old order: [answer, other, user] becomes
      // [user, answer, other].
      if (answer != user) std::rotate(answer, user, std::next(user));
    }
    group = end;
  }
}

}  // namespace brenvik_conversation::session
