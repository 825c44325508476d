// Saving a running attempt's conversation: records, snapshot, title, view.

#include "ostrel_vovi/native_session/progress.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <variant>

#include <brenvik_conversation/session/snapshot.hpp>
#include <platform/json/nesting.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session {

namespace async = platform::async;
namespace snapshot = brenvik_conversation::session::snapshot;
using brenvik_conversation::session::Session;
using brenvik_conversation::session::SessionRepository;
using brenvik_message::session_record::MessageWithParts;
using brenvik_message::session_record::TextPart;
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

// A text part's start time as the codec writes it, up to the digits: the
// quotes of every string in compact text are escaped, so outside a key this
// text cannot occur.
constexpr std::string_view kStartTime = "\"time\":{\"start\":";

// The start time of a part written as `"time":{"start":<digits>}`, or none.
const brenvik_message::session_record::PartTime* start_only(const brenvik_message::session_record::MessagePart& part) {
  const TextPart* text = part.get_if<TextPart>();
  if (text == nullptr || !text->time || text->time->end) return nullptr;
  return &*text->time;
}

struct Digits {
  char buffer[24];
  std::size_t size;
  explicit Digits(std::int64_t value)
      : size(static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer)) {}
  std::string_view view() const { return {buffer, size}; }
};

}  // namespace

void Progress::KeptText::truncate(std::size_t count) {
  records.resize(std::min(count, records.size()));
  text.resize(records.empty() ? 0 : records.back().end);
  cuts.resize(records.empty() ? 0 : records.back().cuts_end);
}

bool Progress::KeptText::keep(std::string_view compact, const MessageWithParts& record, std::size_t nesting) {
  const std::size_t text_before = text.size();
  const std::size_t cuts_before = cuts.size();
  // Each text part writes its start time once; the message writes none (its
  // time has no start) and a text part nothing more (a kept one has no
  // metadata). More or fewer places than parts, or digits that are not the
  // part's own, and the record is not kept.
  std::size_t from = 0;
  std::size_t part = 0;
  for (std::size_t at = compact.find(kStartTime); at != std::string_view::npos;
       at = compact.find(kStartTime, at + kStartTime.size())) {
    const auto* time = part < record.parts.size() ? start_only(record.parts[part]) : nullptr;
    const std::size_t digits_at = at + kStartTime.size();
    const Digits digits(time != nullptr ? time->start : 0);
    if (time == nullptr || compact.substr(digits_at, digits.size) != digits.view() ||
        compact.substr(digits_at + digits.size, 1) != "}") {
      text.resize(text_before);
      cuts.resize(cuts_before);
      return false;
    }
    text.append(compact.substr(from, digits_at - from));
    cuts.push_back(text.size());
    from = digits_at + digits.size;
    ++part;
  }
  if (part != record.parts.size()) {
    text.resize(text_before);
    cuts.resize(cuts_before);
    return false;
  }
  text.append(compact.substr(from));
  records.push_back(Record{text.size(), cuts.size(), nesting});
  return true;
}

bool Progress::KeptText::splice(std::size_t index, const MessageWithParts& record, std::string& out) const {
  std::size_t from = index == 0 ? 0 : records[index - 1].end;
  const std::size_t first_cut = index == 0 ? 0 : records[index - 1].cuts_end;
  if (records[index].cuts_end - first_cut != record.parts.size()) return false;
  for (std::size_t part = 0; part < record.parts.size(); ++part) {
    const auto* time = start_only(record.parts[part]);
    if (time == nullptr) return false;
    const std::size_t cut = cuts[first_cut + part];
    out.append(text, from, cut - from);
    out += Digits(time->start).view();
    from = cut;
  }
  out.append(text, from, records[index].end - from);
  return true;
}

tl::expected<std::uint64_t, brenvik_conversation::CoreError> Progress::write_snapshot(
    SessionRepository::BlockingConversationReplacement replacing, const Records& records,
    const std::shared_ptr<const Records>& shown, std::size_t carried) {
  KeptText& kept = kept_text_;
  // The kept text stands for the list this sink published last; it is made
  // again here, and stands for the list this save publishes once it does.
  const bool same_list = kept.list.lock() == shown;
  kept.list.reset();
  kept.truncate(same_list ? carried : 0);
  if (records.empty()) return std::move(replacing).finish(records);

  // The codec writes a list as "[" + its records joined by "," + "]", nested
  // one deeper than its deepest record.
  std::string document = replacing.compact_buffer();
  document += '[';
  std::size_t nesting = 0;
  const std::size_t spliced = kept.records.size();
  for (std::size_t i = 0; i < spliced; ++i) {
    if (i != 0) document += ',';
    if (!kept.splice(i, records[i], document)) {
      kept.truncate(0);
      return std::move(replacing).finish(records);
    }
    nesting = std::max(nesting, kept.records[i].nesting);
  }
  for (std::size_t i = spliced; i < records.size(); ++i) {
    if (i != 0) document += ',';
    kept.written.clear();
    auto deepest = platform::json::try_write_compact_text_nesting(kept.written, records[i]);
    // The codec's failure is reported as the whole list's write reports it.
    if (!deepest) {
      kept.truncate(0);
      return std::move(replacing).finish(records);
    }
    nesting = std::max(nesting, *deepest);
    if (kept.records.size() == i) kept.keep(kept.written, records[i], *deepest);
    document += kept.written;
  }
  document += ']';
  return std::move(replacing).finish_compact(std::move(document), nesting + 1);
}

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

  // Keeping the stored records, continuing the live assistant may rewrite
  // the last kept record (the live one); the records before it are the stored
  // ones with new start times.
  const std::size_t carried = !preserved ? 0 : continued_live ? stored.size() - 1 : stored.size();
  auto written = write_snapshot(std::move(replacing), records, shown.messages, carried);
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
  // The carried records are the ones whose strings were found valid; the
  // kept text was made for this very list.
  checked_ = published;
  checked_count_ = carried;
  kept_text_.list = published;
  return {};
}

}  // namespace ostrel_vovi::native_session
