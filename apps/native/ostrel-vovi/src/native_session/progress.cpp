// Saving a running attempt's conversation: records, snapshot, title, view.

#include "ostrel_vovi/native_session/progress.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <brenvik_conversation/session/snapshot.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session {

namespace async = platform::async;
namespace snapshot = brenvik_conversation::session::snapshot;
using brenvik_conversation::session::Session;
using brenvik_message::attempt_record::Phase;
using brenvik_message::conversation::InputOrigin;
using brenvik_message::conversation::Message;
using brenvik_message::conversation::Role;

namespace {

tl::unexpected<std::string> save_failed(std::string text) { return tl::unexpected(std::move(text)); }

// A user message that may open a turn, whatever its identifiers say.
bool may_open_turn(const Message& message) {
  if (message.role != Role::User) return false;
  if (!message.provenance || !message.provenance->origin) return true;
  return std::holds_alternative<InputOrigin::Approval>(message.provenance->origin->kind);
}

}  // namespace

void Progress::GiveBack::operator()(Records* records) const {
  std::unique_ptr<Records> owned(records);
  const std::shared_ptr<Spare> kept = spare.lock();
  if (!kept) return;
  std::unique_ptr<Records> dropped;  // freed outside the lock
  std::lock_guard lock(kept->mutex);
  dropped = std::exchange(kept->records, std::move(owned));
}

std::unique_ptr<Progress::Records> Progress::take_spare() {
  std::lock_guard lock(spare_->mutex);
  return std::move(spare_->records);
}

Progress::Progress(std::string attempt_id, brenvik_conversation::message_convert::ConversionContext context,
                   std::shared_ptr<NativeSession> session)
    : attempt_id_(std::move(attempt_id)), context_(std::move(context)), session_(std::move(session)) {}

tl::expected<void, std::string> Progress::persist(std::span<const Message> messages,
                                                  const brenvik_agent_loop::context::update::LoopUpdate*) {
  NativeSession& session = *session_;
  auto revision = session.revision().lock(async::CancellationToken::none());
  if (!revision) return save_failed(std::string(kStaleAttempt));

  const View shown = session.view();
  if (closed_.load(std::memory_order_acquire) || !shown.attempt || shown.attempt->phase != Phase::Running ||
      shown.attempt->id != attempt_id_) {
    return save_failed(std::string(kStaleAttempt));
  }
  const std::string& id = shown.session;
  // The snapshot's file work (lock, revision check, temporary file) runs on
  // the pool while the records are made; this thread waits for the save
  // anyway, so it installs the document itself when that work is done by
  // then. A save that fails before its write drops the replacement, which
  // then writes nothing.
  auto replacing = session.sessions().start_blocking_conversation_replacement(id, **revision);

  // The view's messages are the stored snapshot: the session is the only
  // writer, and every successful save publishes what it wrote.
  const Messages& stored = *shown.messages;
  // A step mostly adds to a history it saved before: the stored records of
  // the unchanged messages are taken as they are instead of being made again.
  std::unique_ptr<Records> room = take_spare();
  // The leading records of the list this sink published, kept ones, were
  // found valid UTF-8 when they were kept; that list is immutable.
  const std::size_t known_valid = checked_.lock() == shown.messages ? checked_count_ : 0;
  std::optional<Messages> kept = snapshot::records_keeping_stored(messages, context_, stored,
                                                                  room ? std::move(*room) : Messages(), known_valid);
  const bool preserved = kept.has_value();
  Messages records =
      preserved ? std::move(*kept) : brenvik_conversation::message_convert::canonical_records(messages, context_);

  auto live = live_assistant_.lock(async::CancellationToken::none());
  if (!live) return save_failed(std::string(kStaleAttempt));
  const bool continued_live = (**live).has_value();
  if (continued_live) {
    auto continued = preserved ? snapshot::continue_preserved_live_sequence(std::move(records), stored, ***live)
                               : snapshot::continue_live_assistant_sequence(std::move(records), stored, ***live);
    if (!continued) return save_failed(error(continued.error()));
    records = std::move(*continued);
  }

  // The session record is small: read here rather than waited for as a job.
  auto record = session.sessions().get_blocking(std::string(kProject), id);
  if (!record) return save_failed(error(record.error()));
  if (auto owned = snapshot::validate_ownership(id, records); !owned) return save_failed(error(owned.error()));

  // Continuing the live assistant, or keeping the stored records, already
  // carried the stored identities over; a second pass would find the same
  // messages and change nothing.
  if (!continued_live && !preserved) {
    auto carried = snapshot::preserve_identities(std::move(records), stored);
    if (!carried) return save_failed(error(carried.error()));
    records = std::move(*carried);
  }

  auto written = std::move(replacing).finish(records);
  if (!written) return save_failed(error(written.error()));
  **revision = *written;

  if (!records.empty() && records.back().message.assistant() != nullptr) {
    **live = records.back().message.id();
  } else {
    (*live)->reset();
  }

  if (session.view().title.empty()) {
    for (const Message& message : messages) {
      if (!may_open_turn(message)) continue;
      const std::string title(platform::text::first_chars(message.text(), kTitleScalars));
      if (title.empty()) break;
      auto updated = session.sessions()
                         .update(std::string(kProject), id, [&](Session& s) { s.title = title; })
                         .get();
      if (!updated) return save_failed(error(updated.error()));
      session.change_view([&](View& v) { v.title = title; });
      break;
    }
  }

  // Handed back to the spare once the view and every copy of it let go.
  std::shared_ptr<const Messages> published(
      std::unique_ptr<Records, GiveBack>(std::make_unique<Records>(std::move(records)).release(), GiveBack{spare_}));
  session.change_view([&](View& v) { v.messages = published; });
  // Continuing the live assistant may rewrite the last kept record (the live
  // one); the records before it stay as they were kept.
  checked_ = published;
  checked_count_ = !preserved ? 0 : continued_live ? stored.size() - 1 : stored.size();
  return {};
}

}  // namespace ostrel_vovi::native_session
