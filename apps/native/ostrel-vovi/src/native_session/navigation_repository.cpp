// The conversation menu's actions: rename, pin, archive, delete.

#include <platform/text/utf8.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session {

namespace nav = navigation_repository;
using brenvik_conversation::session::Session;

namespace {

tl::unexpected<std::string> action_failed(std::string text) { return tl::unexpected(std::move(text)); }

}  // namespace

// Runs one menu action while holding the work permit. run() and set_folder() ask for the same
// permit, so an action is refused during a response and a response cannot start halfway through an
// action.
tl::expected<void, std::string> NativeSession::manage(nav::ConversationAction action) {
  auto permit = try_begin_work();
  if (!permit) return action_failed("Wait until this conversation finishes working");
  // A copy taken once the permit is held. The actions receive its session id by reference, which
  // stays valid while they change the live view.
  const View current = view();
  if (current.deleted) return action_failed("Conversation has been deleted");
  return std::visit(
      [&](auto& act) -> tl::expected<void, std::string> {
        using A = std::decay_t<decltype(act)>;
        // Each alternative compiles only its own return, so an action type added to the variant
        // needs a line here too.
        if constexpr (std::is_same_v<A, nav::Rename>) return rename(current.session, act.name);
        if constexpr (std::is_same_v<A, nav::Pin>) return pin(act.pinned);
        if constexpr (std::is_same_v<A, nav::Archive>) return archive(current.session, act.archived);
        if constexpr (std::is_same_v<A, nav::Delete>) return remove(current.session);
      },
      action);
}

tl::expected<void, std::string> NativeSession::rename(const std::string& session, const std::string& name) {
  // Trimmed first, then cut, so a space at the 80th character stays.
  const std::string title(platform::text::first_chars(platform::text::trim(name), nav::kNameChars));
  // A name of nothing but whitespace trims to empty and is refused before anything is stored.
  if (title.empty()) return action_failed("Enter a conversation name");
  // Stored first and shown second: if the update fails, the view keeps the old title. The lambda
  // may borrow title because get() waits for the update.
  auto updated = sessions_.update(std::string(kProject), session, [&](Session& s) { s.title = title; }).get();
  if (!updated) return action_failed(error(updated.error()));
  change_view([&](View& v) { v.title = title; });
  return {};
}

tl::expected<void, std::string> NativeSession::pin(bool pinned) {
  auto metadata = metadata_.lock(platform::async::CancellationToken::none());
  // The metadata is written whole, so a failed pin left in memory would be stored by the next
  // write of any other field. With pinned false and a failed write of true, it goes back to false.
  const bool before = (*metadata)->pinned;
  (*metadata)->pinned = pinned;
  // Written even when unchanged; the lock stays held across the write.
  auto written = storage_.write({"vovi_session", (*metadata)->session}, **metadata).get();
  if (!written) {
    (*metadata)->pinned = before;
    return action_failed(error(written.error()));
  }
  change_view([&](View& v) { v.pinned = pinned; });
  return {};
}

tl::expected<void, std::string> NativeSession::archive(const std::string& session, bool archived) {
  auto updated = sessions_
                     .update(std::string(kProject), session,
                             [&](Session& s) {
                               s.touch();
                               if (archived) {
                                 // Set after touch(), so the archive time equals the updated time
                                 // the record has at that point.
                                 s.time.archived = s.time.updated;
                               } else {
                                 s.time.archived.reset();
                               }
                             })
                     .get();
  if (!updated) return action_failed(error(updated.error()));
  change_view([&](View& v) { v.archived = archived; });
  return {};
}

// Removes the session record first, then the attempts, and the metadata last. The first failure
// ends the sequence and is returned.
tl::expected<void, std::string> NativeSession::remove(const std::string& session) {
  auto deleted = sessions_.delete_session(std::string(kProject), session).get();
  if (!deleted) return action_failed(error(deleted.error()));
  // Done as soon as the session record is gone, so manage() and run() refuse the conversation from
  // here on, even if a later removal fails. The message list is replaced, not emptied, because the
  // published list is const and shared with other copies of the view.
  change_view([](View& v) {
    v.deleted = true;
    v.messages = std::make_shared<const Messages>();
  });
  auto attempts = storage_.list({"vovi_attempt", session}).get();
  if (!attempts) return action_failed(error(attempts.error()));
  for (const auto& key : *attempts) {
    if (auto removed = storage_.remove(key).get(); !removed) return action_failed(error(removed.error()));
  }
  if (auto removed = storage_.remove({"vovi_session", session}).get(); !removed) {
    return action_failed(error(removed.error()));
  }
  return {};
}

}  // namespace ostrel_vovi::native_session
