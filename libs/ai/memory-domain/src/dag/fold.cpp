/*
 * Applies the payloads of DAG nodes, one after another, to a MemoryState, and works out which
 * earlier nodes a payload builds on. `apply` measures the state's lists, runs the payload's fold
 * under a seed taken from the node, then records in `node_of` which node each new or touched id
 * came from and advances `dag_folded`. `inputs` later reads `node_of` to turn the ids in a payload
 * back into node ids. An `Index` of positions in the state's lists travels along with the folds,
 * and has to be caught up or rebuilt as those lists change. `catch_up` resumes at `dag_folded` and
 * folds the remaining nodes with reports switched off.
 */
#include "memory_domain/dag/fold.hpp"

#include <limits>

#include "memory_domain/audience.hpp"
#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/attempt_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"
#include "memory_domain/dag/viewer_notes.hpp"
#include "memory_domain/forget.hpp"
#include "fold_detail.hpp"
#include "text_table.hpp"

namespace memory_domain::dag::fold {

namespace detail {

namespace {
// One flag per thread, so a quiet catch-up on one thread leaves folds on another thread reporting
// as before.
thread_local bool t_quiet = false;
}  // namespace

bool reporting() { return !t_quiet; }
// The earlier value is kept rather than assumed false, so when scopes nest, the end of the inner
// one leaves the outer one still quiet.
QuietScope::QuietScope() : saved_(t_quiet) { t_quiet = true; }
QuietScope::~QuietScope() { t_quiet = saved_; }

}  // namespace detail

namespace {

namespace p = payload;
namespace sr = brenvik_message::session_record;

// Stays at the maximum instead of wrapping to 0, so turns and fold counts built with it do not go
// backwards.
std::uint64_t plus_one(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

// An empty value comes back both when the fold is quiet and when the record cannot be written, so
// callers cannot tell the two apart. The state itself does not depend on the result.
template <class T>
json::Value value_of(const T& record) {
  if (!detail::reporting()) return {};
  auto value = json::try_write_value(record);
  return value ? std::move(*value) : json::Value();
}

// Whether the record's first text part with metadata names an audience: the
// record then has one of its own, even when it is the host.
bool names_audience(const sr::MessageWithParts& record) {
  for (const auto& part : record.parts) {
    const auto* text = part.get_if<sr::TextPart>();
    if (text == nullptr || !text->metadata) continue;
    // The first text part with metadata settles the answer even when it lacks the key: if part 1
    // has metadata without "audience" and part 2 has it, the result is false.
    return text->metadata->find("audience") != nullptr;
  }
  return false;
}

// Splits milliseconds into whole seconds and a non-negative remainder. Division in C++ truncates
// toward zero, so times before 1970 need the correction below: -1 ms gives seconds 0 and rest -1,
// which becomes seconds -1 and rest 999, that is 999,000,000 ns.
std::optional<ids::Time> record_time(const sr::Message& message) {
  const std::int64_t millis = message.user() ? message.user()->time.created : message.assistant()->time.created;
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  // `rest` is 0 to 999 here, so the nanoseconds are at most 999,000,000 and fit in 32 bits.
  return ids::Time::from_unix(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Index

struct Index::Impl {
  // Within one conversation: the first message with an id, and the first
  // user message with it (kNone when there is none).
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Both fields are positions in `state.messages`, not positions counted within the conversation.
  struct InConversation {
    std::size_t first = kNone;
    std::size_t first_user = kNone;
  };
  template <class V>
  using Table = dag::detail::TextTable<V>;

  dag::detail::TextArena keys;  // every table's keys; declared first, so dropped last
  // Also the position where the next `catch_up` resumes, since everything before it is already in
  // the tables.
  std::size_t seen = 0;  // messages taken in
  std::string last_message_id;  // the id of the last of them
  Table<std::size_t> by_id{keys};
  Table<Table<InConversation>> by_conversation{keys};
  // The turn of the message most recently taken in for each conversation; a conversation without
  // messages has no entry.
  Table<std::uint64_t> last_turn{keys};
  // The entries of the conversation of the last message taken in, which the
  // next message most often shares. Only taking in a message adds keys to
  // these two tables, and it sets these anew when it does; making room
  // clears them.
  std::string current_conversation;
  // These two point into entries of `by_conversation` and `last_turn`, so they hold only while
  // those entries stay where they are. Null means the entries must be looked up again.
  Table<InConversation>* current_messages = nullptr;
  std::uint64_t* current_turn = nullptr;
  std::size_t conversations_seen = 0;
  std::string last_conversation_id;
  Table<std::size_t> conversations{keys};
  // For observations and reflections only the count is kept, without a last id: a shorter list
  // triggers a rebuild, while one of equal length counts as already taken in.
  std::size_t observations_seen = 0;
  // Holds every position for an id, because several observations may share one; the reflections
  // table below keeps a single position per id.
  Table<std::vector<std::size_t>> observations{keys};
  std::size_t reflections_seen = 0;
  Table<std::size_t> reflections{keys};
  // The last record fingerprinted through the index, with its fingerprint.
  std::optional<brenvik_message::session_record::MessageWithParts> fingerprinted;
  std::string fingerprint;
};

namespace {

// Whether `list` still holds, at the last position the index took in, the
// record it took in there: a list that was replaced or cut (rather than
// appended to) is indexed afresh.
template <class List>
bool last_seen_in_place(const List& list, std::size_t seen, const std::string& last_id) {
  // Nothing was taken in yet, so there is no position to compare and any list is acceptable.
  if (seen == 0) return true;
  // The size test comes first because it guards the element access. With `seen` 5, a list of 7
  // whose element 4 still has the remembered id passes and is resumed at 5; a list of 4 fails.
  return list.size() >= seen && list[seen - 1].id == last_id;
}

}  // namespace

Index::Index(const state::MemoryState& state) : impl_(std::make_unique<Impl>()) { catch_up(state); }
// Defined here because `Impl` is complete only in this source, and destroying or replacing the
// owned object needs the complete type.
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

// `state` must be the one the index was last caught up with, since the table stores positions and
// not messages. The pointer leads into `state.messages`, so adding a message may invalidate it.
const models::Message* Index::message(const state::MemoryState& state, std::string_view id) const {
  const std::size_t* found = impl_->by_id.find(id);
  return found == nullptr ? nullptr : &state.messages[*found];
}

// Looks in the conversation's own table, so an equal id in another conversation is not returned.
// `first` needs no check for kNone: `catch_up` fills it in as soon as it creates the entry.
const models::Message* Index::message_in(const state::MemoryState& state, std::string_view conversation_id,
                                         std::string_view id) const {
  const auto* conversation = impl_->by_conversation.find(conversation_id);
  if (conversation == nullptr) return nullptr;
  const auto* found = conversation->find(id);
  return found == nullptr ? nullptr : &state.messages[found->first];
}

bool Index::has_user_message(std::string_view conversation_id, std::string_view id) const {
  const auto* conversation = impl_->by_conversation.find(conversation_id);
  if (conversation == nullptr) return false;
  const auto* found = conversation->find(id);
  // An id held only by assistant messages of this conversation has an entry, but its `first_user`
  // is still kNone, so the answer is false.
  return found != nullptr && found->first_user != Impl::kNone;
}

const models::Conversation* Index::conversation(const state::MemoryState& state, std::string_view id) const {
  const std::size_t* found = impl_->conversations.find(id);
  return found == nullptr ? nullptr : &state.conversations[*found];
}

std::optional<std::uint64_t> Index::last_turn(std::string_view conversation_id) const {
  const std::uint64_t* found = impl_->last_turn.find(conversation_id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

const std::vector<std::size_t>& Index::observations_with(std::string_view id) const {
  // The function returns a reference, so a miss needs an empty vector that outlives the call.
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>* found = impl_->observations.find(id);
  return found == nullptr ? kNone : *found;
}

std::optional<std::size_t> Index::reflection_at(std::string_view id) const {
  const std::size_t* found = impl_->reflections.find(id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// Remembers one record only, and compares the record itself rather than its id, so a changed
// record with the same id misses. The pointer is good until another fingerprint is remembered or
// the index is rebuilt.
const std::string* Index::remembered_fingerprint(
    const brenvik_message::session_record::MessageWithParts& record) const {
  return impl_->fingerprinted && *impl_->fingerprinted == record ? &impl_->fingerprint : nullptr;
}

// Can be const although it stores something, because it writes to the object behind `impl_` and
// not to the index itself.
void Index::remember_fingerprint(const brenvik_message::session_record::MessageWithParts& record,
                                 std::string fingerprint) const {
  impl_->fingerprinted = record;
  impl_->fingerprint = std::move(fingerprint);
}

// Starts from an empty `Impl`, which also drops the remembered fingerprint and any reserved room.
// The zero counts make the checks in `catch_up` pass, so the two functions do not call each other
// endlessly.
void Index::rebuild(const state::MemoryState& state) {
  impl_ = std::make_unique<Impl>();
  catch_up(state);
}

void Index::reserve(std::size_t messages, std::size_t conversations) {
  Impl& x = *impl_;
  x.by_id.reserve(messages);
  x.by_conversation.reserve(conversations);
  x.last_turn.reserve(conversations);
  x.current_messages = nullptr;  // the entries may have moved
  x.current_turn = nullptr;
  x.conversations.reserve(conversations);
}

// Takes in only what was added since the last call, so its cost follows the number of new entries
// and not the size of the state. That holds as long as the lists were appended to; a detected cut
// or replacement leads to a full rebuild.
void Index::catch_up(const state::MemoryState& state) {
  Impl& x = *impl_;
  if (!last_seen_in_place(state.messages, x.seen, x.last_message_id) ||
      !last_seen_in_place(state.conversations, x.conversations_seen, x.last_conversation_id) ||
      state.observations.size() < x.observations_seen || state.reflections.size() < x.reflections_seen) {
    rebuild(state);
    return;
  }
  for (std::size_t i = x.seen; i < state.messages.size(); ++i) {
    const models::Message& m = state.messages[i];
    x.by_id.find_or_add(m.id, [&] { return i; });
    if (m.conversation_id) {
      // Consecutive messages of one conversation skip both table lookups. The pointer is tested as
      // well as the name because a new index, or one that just reserved room, has no entries to
      // point to.
      if (x.current_messages == nullptr || x.current_conversation != *m.conversation_id) {
        x.current_messages =
            x.by_conversation.find_or_add(*m.conversation_id, [&] { return Impl::Table<Impl::InConversation>(x.keys); })
                .first;
        // Retaken together with `current_messages`: a new key may move the entries of either
        // table, and both pointers must belong to the conversation named in
        // `current_conversation`.
        x.current_turn = x.last_turn.find_or_add(*m.conversation_id, [] { return std::uint64_t{0}; }).first;
        x.current_conversation = *m.conversation_id;
      }
      Impl::InConversation& entry = *x.current_messages->find_or_add(m.id, [] { return Impl::InConversation{}; }).first;
      // An id may occur more than once in a conversation, and the earliest position wins for each
      // field. If an assistant message at 4 and a user message at 9 share an id, `first` is 4 and
      // `first_user` is 9.
      if (entry.first == Impl::kNone) entry.first = i;
      if (entry.first_user == Impl::kNone && m.role == models::Speaker::kUser) entry.first_user = i;
      *x.current_turn = m.turn;
    }
  }
  x.seen = state.messages.size();
  // With no messages the old id may stay, since it is not compared while `seen` is 0.
  if (x.seen) x.last_message_id = state.messages.back().id;
  for (std::size_t i = x.conversations_seen; i < state.conversations.size(); ++i)
    x.conversations.find_or_add(state.conversations[i].id, [&] { return i; });
  x.conversations_seen = state.conversations.size();
  if (x.conversations_seen) x.last_conversation_id = state.conversations.back().id;
  for (std::size_t i = x.observations_seen; i < state.observations.size(); ++i)
    x.observations.find_or_add(state.observations[i].id, [] { return std::vector<std::size_t>{}; }).first->push_back(i);
  x.observations_seen = state.observations.size();
  for (std::size_t i = x.reflections_seen; i < state.reflections.size(); ++i)
    x.reflections.find_or_add(state.reflections[i].id, [&] { return i; });
  x.reflections_seen = state.reflections.size();
}

// ---------------------------------------------------------------------------
// Messages

models::Message new_message(state::MemoryState& state, const Index& index,
                            std::optional<std::string> conversation_id, models::Speaker role, std::string content,
                            std::optional<ids::Time> created_at, bool new_turn) {
  // Picks one of three turns. With `state.turn` at 7, a new turn moves the state to 8 and the
  // message gets 8. Otherwise the message joins the turn of its conversation's last message, say
  // 5, even though the state is further on. Without a conversation, or in one with no messages
  // yet, it gets 7.
  std::uint64_t turn = state.turn;
  if (new_turn) {
    state.turn = plus_one(state.turn);
    turn = state.turn;
  } else if (conversation_id) {
    // Relies on the index having taken in every earlier message; a stale one would give an older
    // turn.
    if (auto last = index.last_turn(*conversation_id)) turn = *last;
  }
  models::Message message = models::Message::create(std::move(conversation_id), role, std::move(content), turn);
  if (created_at) message.created_at = *created_at;
  return message;
}

namespace {

Folded conversation_started(state::MemoryState& state, const p::ConversationStarted& payload) {
  models::Conversation conversation = models::Conversation::create(payload.title, payload.source);
  conversation.path = payload.path;
  if (payload.created_at) conversation.created_at = *payload.created_at;
  // The state's own turn is left alone: at turn 7 the conversation records 8, the number the next
  // new turn will get.
  conversation.started_turn = plus_one(state.turn);
  Folded out;
  // Written before the push, because the record is moved from there.
  out.value = value_of(conversation);
  state.conversations.push_back(std::move(conversation));
  return out;
}

// Only the fields present in the payload are written, and an unknown id changes nothing and
// returns an empty result. Neither ids nor positions change, so the index needs no update.
Folded conversation_changed(state::MemoryState& state, const p::ConversationChanged& payload) {
  for (models::Conversation& conversation : state.conversations) {
    if (conversation.id != payload.conversation_id) continue;
    if (payload.title) conversation.title = *payload.title;
    if (payload.archived) conversation.archived = *payload.archived;
    if (payload.pinned) conversation.pinned = *payload.pinned;
    if (payload.status) conversation.status = *payload.status;
    return Folded{{}, value_of(conversation)};
  }
  return {};
}

Folded message(state::MemoryState& state, Index& index, const p::Message& payload) {
  models::Message m = new_message(state, index, payload.conversation_id, payload.role, payload.content,
                                  payload.created_at, payload.new_turn);
  Folded out;
  out.value = value_of(m);
  state.messages.push_back(std::move(m));
  // Done at once so that the next message of this conversation sees this one's turn and can find
  // it by id.
  index.catch_up(state);
  return out;
}

Folded canonical(state::MemoryState& state, Index& index, const p::CanonicalMessage& payload) {
  return detail::fold_canonical(state, index, payload.conversation_id, payload.record, payload.new_turn);
}

}  // namespace

// Builds a message from the record's visible text, then lets the record override the id and supply
// the audience. The value is taken after all fields are set, and the index is caught up last so
// that a reply folded next can find this message as its parent.
Folded detail::fold_canonical(state::MemoryState& state, Index& index, std::string_view conversation_id,
                              const payload::MessageWithParts& record, bool new_turn) {
  const bool user = record.message.user() != nullptr;
  std::string content;
  bool first = true;
  for (const auto& part : record.parts) {
    const auto* text = part.get_if<sr::TextPart>();
    // Synthetic and ignored text stays out of `content` but remains in the copy of the record kept
    // in `canonical`.
    if (!text || text->synthetic.value_or(false) || text->ignored.value_or(false)) continue;
    // A flag is used rather than testing whether `content` is empty, so that an empty first part
    // still counts as a line: the parts "" and "b" give "\nb".
    if (!first) content += '\n';
    first = false;
    content += text->text;
  }
  models::Message m = new_message(state, index, std::string(conversation_id),
                                  user ? models::Speaker::kUser : models::Speaker::kAssistant, std::move(content),
                                  record_time(record.message), new_turn);
  // Replaces the id the message was created with, so that replies naming the record's id as their
  // parent find it.
  m.id = record.message.id();
  m.canonical = record;
  m.audience = audience::Audience::of_record(record);
  // A reply that names no audience takes over its parent's. The parent must already be folded into
  // this conversation; if it is not found, the audience read from the record stands.
  if (!user && !names_audience(record)) {
    // The parent is looked up in this conversation only: another
    // conversation's message may share its id.
    if (const models::Message* parent =
            index.message_in(state, conversation_id, record.message.assistant()->parent_id))
      m.audience = parent->audience;
  }
  Folded out;
  out.value = value_of(m);
  state.messages.push_back(std::move(m));
  index.catch_up(state);
  return out;
}

namespace {

void message_notes(state::MemoryState& state, const Index& index, const p::MessageNotes& payload) {
  for (const p::MessageNote& note : payload.notes) {
    const models::Message* found = index.message(state, note.message_id);
    // Notes for ids that are not in the state are skipped, and the remaining notes still apply.
    if (!found) continue;
    // The index hands out a const pointer, so its offset in the list is used to reach the same
    // message for writing.
    models::Message& m = state.messages[static_cast<std::size_t>(found - state.messages.data())];
    if (note.charge) m.charge(note.charge->stage, note.charge->input_tokens, note.charge->output_tokens, note.charge->calls);
    if (note.context_tokens) m.context_tokens = note.context_tokens;
    // Three cases: absent lookups leave the message as it is, an empty list clears what it had,
    // and any other list replaces it.
    if (note.lookups) {
      if (note.lookups->empty()) m.lookups.reset();
      else m.lookups = note.lookups;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

Folded apply_payload(state::MemoryState& state, const payload::Payload& payload, Index& index) {
  // Chooses the branch by payload type at compile time, so each branch sees only its own kind's
  // fields. Branches that replace or remove records rebuild the index themselves; those that
  // append messages catch it up.
  return std::visit(
      [&](const auto& k) -> Folded {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::Base>) {
          state = k.state;
          // Rebuilt explicitly, since the check in `catch_up` looks at sizes and last ids only,
          // and a different state could happen to match them.
          index.rebuild(state);
          return {};
        } else if constexpr (std::is_same_v<K, p::ViewerNoteSuggested> || std::is_same_v<K, p::ViewerNoteDecided>) {
          return viewer_notes::apply(state, payload);
        } else if constexpr (std::is_same_v<K, p::StageWorkCaptured> || std::is_same_v<K, p::StageWorkChanged>) {
          return stage_work::apply(state, payload);
        } else if constexpr (std::is_same_v<K, p::ConversationStarted>) {
          return conversation_started(state, k);
        } else if constexpr (std::is_same_v<K, p::ConversationChanged>) {
          return conversation_changed(state, k);
        } else if constexpr (std::is_same_v<K, p::ConversationRemoved>) {
          auto removed =
              state.remove_conversation(k.conversation_id, k.forget ? forget::Mode::kForget : forget::Mode::kDelete);
          // Removing records can shift the positions of those behind them, so the stored positions
          // cannot be kept.
          index.rebuild(state);
          return Folded{{}, removed ? value_of(*removed) : json::Value()};
        } else if constexpr (std::is_same_v<K, p::Message>) {
          return message(state, index, k);
        } else if constexpr (std::is_same_v<K, p::CanonicalMessage>) {
          return canonical(state, index, k);
        } else if constexpr (std::is_same_v<K, p::MessageNotes>) {
          message_notes(state, index, k);
          return {};
        } else if constexpr (std::is_same_v<K, p::TurnSummaries>) {
          // A later summary under the same key replaces the earlier one.
          for (const p::TurnSummary& s : k.summaries) state.turn_summaries.insert_or_assign(s.key, s.summary);
          return {};
        } else if constexpr (std::is_same_v<K, p::AttemptStarted> || std::is_same_v<K, p::AttemptExecutionStarted> ||
                             std::is_same_v<K, p::AttemptApprovalUpdated> ||
                             std::is_same_v<K, p::AttemptToolUpdated> || std::is_same_v<K, p::AttemptFailed> ||
                             std::is_same_v<K, p::AttemptChanged> || std::is_same_v<K, p::AttemptProgress> ||
                             std::is_same_v<K, p::AttemptRestarted> || std::is_same_v<K, p::AttemptCompleted>) {
          return attempt::apply(state, payload, index);
        } else if constexpr (std::is_same_v<K, p::Observations> || std::is_same_v<K, p::Reflections> ||
                             std::is_same_v<K, p::Promotion> || std::is_same_v<K, p::Garden> ||
                             std::is_same_v<K, p::Split>) {
          return apply_consolidation(state, payload, index);
        } else {
          // genesis, config and renamed change nothing.
          return {};
        }
      },
      payload);
}

// ---------------------------------------------------------------------------
// Node bookkeeping

Counts counts(const state::MemoryState& state) {
  return {state.conversations.size(), state.messages.size(), state.observations.size(), state.reflections.size()};
}

// Treats whatever lies beyond the earlier sizes as created by this node, which fits folds that
// append. After a removal a list may be shorter than before, and then its loop does not run.
void record_created(state::MemoryState& state, const Counts& before, const node::NodeId& node_id) {
  // Each id in turn, as a view where the state holds its text: a key is
  // copied only when it is new.
  const auto note = [&](std::string_view id) {
    // An id seen before is moved to the newer node, so `node_of` names the latest node that
    // created a record under it.
    if (node::NodeId* known = state.node_of.find(id)) *known = node_id;
    else state.node_of.append_new(std::string(id), node_id);
  };
  for (std::size_t i = before.conversations; i < state.conversations.size(); ++i) note(state.conversations[i].id);
  for (std::size_t i = before.messages; i < state.messages.size(); ++i) {
    const models::Message& m = state.messages[i];
    note(m.id);
    // The ids found inside the record lead to the same node as the message, so a later payload may
    // refer to any of them.
    if (m.canonical)
      for (const std::string& id : canonical_message::identities(*m.canonical)) note(id);
  }
  for (std::size_t i = before.observations; i < state.observations.size(); ++i) note(state.observations[i].id);
  for (std::size_t i = before.reflections; i < state.reflections.size(); ++i) note(state.reflections[i].id);
}

namespace {

// The keys a kind registers beyond the records it created, in order.
std::vector<std::string> kind_keys(const state::MemoryState& state, const payload::Payload& payload) {
  // Runs after the fold, so for a `Base` it reads the state that has just been put in place. Kinds
  // without a branch add no keys: after a `ConversationChanged`, the conversation's id still leads
  // to the node it led to before.
  return std::visit(
      [&](const auto& k) -> std::vector<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::StageWorkCaptured>) {
          return {k.captured->id};
        } else if constexpr (std::is_same_v<K, p::StageWorkChanged>) {
          return {k.work_id};
        } else if constexpr (std::is_same_v<K, p::Base>) {
          std::vector<std::string> keys;
          for (const auto& note : state.viewer_notes) keys.push_back(note.id);
          for (const auto& [id, work] : state.stage_work) keys.push_back(id);
          for (const auto& [id, attempt] : state.attempts) {
            for (const auto& [tool, record] : attempt.tools) keys.push_back(tool);
            for (const auto& [approval, record] : attempt.approvals) keys.push_back(approval);
            keys.push_back(id);
            keys.push_back(attempt.captured.scope.request_id);
          }
          return keys;
        } else if constexpr (std::is_same_v<K, p::ViewerNoteSuggested> || std::is_same_v<K, p::ViewerNoteDecided>) {
          return {k.note_id};
        } else if constexpr (std::is_same_v<K, p::AttemptStarted>) {
          return {k.captured->attempt.id, k.captured->scope.request_id};
        } else if constexpr (std::is_same_v<K, p::AttemptApprovalUpdated>) {
          return {k.attempt_id, k.record->id};
        } else if constexpr (std::is_same_v<K, p::AttemptToolUpdated>) {
          return {k.attempt_id, k.record->part.id};
        } else if constexpr (std::is_same_v<K, p::AttemptExecutionStarted> || std::is_same_v<K, p::AttemptFailed> ||
                             std::is_same_v<K, p::AttemptChanged> || std::is_same_v<K, p::AttemptProgress> ||
                             std::is_same_v<K, p::AttemptRestarted> || std::is_same_v<K, p::AttemptCompleted>) {
          return {k.attempt_id};
        } else {
          return {};
        }
      },
      payload);
}

// Everything in the seed comes from the node: its id's hash, or its content hash when the id has
// none, a counter starting at 0 and the node's own time. Folding the same node again therefore
// starts from the same seed.
ids::Seed seed_of(const node::Node& node) {
  ids::Seed seed;
  if (auto hash = node.id.hash()) seed.seed = *hash;
  else seed.seed = node.content_hash();
  seed.counter = 0;
  seed.frozen = node.time.time();
  return seed;
}

}  // namespace

Folded apply(state::MemoryState& state, const node::Node& node, Index& index) {
  // Both values are read before the fold, because a `Base` payload replaces the whole state,
  // `dag_folded` included. If 41 nodes were folded, the count becomes 42 whatever the new state
  // carried.
  const Counts before = counts(state);
  const std::uint64_t folded = state.dag_folded;
  Folded out;
  {
    // The block ends the seed scope as soon as the payload is folded, so the bookkeeping below
    // runs outside it.
    ids::SeedScope scope(seed_of(node));
    out = apply_payload(state, node.payload, index);
  }
  const bool base = std::holds_alternative<p::Base>(node.payload);
  if (base) {
    // A base stands in for everything before it, so earlier origins are dropped, and the zero
    // counts attribute every record in the state to this node.
    state.node_of = {};
    record_created(state, Counts{}, node.id);
  } else {
    record_created(state, before, node.id);
  }
  // Assigns over older entries, so a key follows the latest node that touched it. If node A
  // captured a piece of stage work and node B changed it, its id now leads to B, and the next
  // change gets B as its input.
  for (const std::string& key : kind_keys(state, node.payload)) state.node_of.insert_or_assign(key, node.id);
  // Filled in here and not in the payload's own fold because it needs the id of the node, which
  // `apply_payload` does not receive.
  if (const auto* started = std::get_if<p::AttemptExecutionStarted>(&node.payload)) {
    if (auto* attempt = state.attempts.find(started->attempt_id))
      attempt->execution = attempt::ExecutionContext{started->config, started->heads, node.id.text()};
  }
  state.dag_folded = plus_one(folded);
  return out;
}

// Indexes the entire state for a single node. To fold a series, keep one index and pass it to the
// other overload.
Folded apply(state::MemoryState& state, const node::Node& node) {
  Index index(state);
  return apply(state, node, index);
}

// `dag_folded` serves as a position in `nodes`, so the list must start at the first node and keep
// its order. With 3 folded and 5 nodes given, nodes 3 and 4 are folded and the result is 2.
std::uint64_t catch_up(state::MemoryState& state, const std::vector<node::Node>& nodes) {
  // Leaves before the index is built, so a call with nothing new costs little. It also ensures
  // that the start position below fits in `std::size_t`.
  if (state.dag_folded >= nodes.size()) return 0;
  Index index(state);
  detail::QuietScope quiet;
  std::uint64_t count = 0;
  for (std::size_t i = static_cast<std::size_t>(state.dag_folded); i < nodes.size(); ++i, ++count)
    apply(state, nodes[i], index);
  return count;
}

// ---------------------------------------------------------------------------
// Inputs

std::vector<node::NodeId> inputs(const state::MemoryState& state, const payload::Payload& payload) {
  // Gathers distinct node ids in the order they are first met. Call it before the payload is
  // folded: afterwards `node_of` may already lead from the payload's ids to its own node. Kinds
  // without a branch, such as `Base` and `ConversationStarted`, give an empty list.
  std::vector<node::NodeId> out;
  const auto add = [&](const node::NodeId& id) {
    // A plain scan keeps the order of first mention; its cost grows with the square of the number
    // of distinct inputs.
    for (const node::NodeId& known : out)
      if (known == id) return;
    out.push_back(id);
  };
  const auto through = [&](std::string_view record) {
    // An id with no known node is left out without an error.
    if (const node::NodeId* node = state.node_of.find(record)) add(*node);
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::StageWorkCaptured>) {
          // Heads are already the texts of node ids, so they are added directly and not looked up
          // in `node_of`.
          for (const std::string& head : k.captured->heads) add(node::NodeId(head));
        } else if constexpr (std::is_same_v<K, p::StageWorkChanged>) {
          through(k.work_id);
        } else if constexpr (std::is_same_v<K, p::ViewerNoteSuggested>) {
          if (k.source) through(*k.source);
        } else if constexpr (std::is_same_v<K, p::ViewerNoteDecided>) {
          through(k.note_id);
        } else if constexpr (std::is_same_v<K, p::ConversationChanged> || std::is_same_v<K, p::ConversationRemoved> ||
                             std::is_same_v<K, p::Message>) {
          through(k.conversation_id);
        } else if constexpr (std::is_same_v<K, p::CanonicalMessage>) {
          through(k.conversation_id);
          // A reply depends on its parent as well as its conversation; a user record has no parent
          // to follow.
          if (const auto* assistant = k.record->message.assistant()) through(assistant->parent_id);
        } else if constexpr (std::is_same_v<K, p::MessageNotes>) {
          for (const auto& note : k.notes) through(note.message_id);
        } else if constexpr (std::is_same_v<K, p::Observations> || std::is_same_v<K, p::Reflections>) {
          for (const std::string& id : k.batch) through(id);
        } else if constexpr (std::is_same_v<K, p::Promotion>) {
          for (const auto& decision : k.decisions) through(decision.id);
        } else if constexpr (std::is_same_v<K, p::TurnSummaries>) {
          for (const auto& summary : k.summaries) through(summary.key);
        } else if constexpr (std::is_same_v<K, p::AttemptStarted> || std::is_same_v<K, p::AttemptExecutionStarted> ||
                             std::is_same_v<K, p::AttemptApprovalUpdated> ||
                             std::is_same_v<K, p::AttemptToolUpdated> || std::is_same_v<K, p::AttemptFailed> ||
                             std::is_same_v<K, p::AttemptChanged> || std::is_same_v<K, p::AttemptProgress> ||
                             std::is_same_v<K, p::AttemptRestarted> || std::is_same_v<K, p::AttemptCompleted>) {
          // Supplies the whole list for these kinds, so it is assigned as it comes and does not
          // pass through `add`.
          out = attempt::inputs(state, payload);
        }
      },
      payload);
  return out;
}

}  // namespace memory_domain::dag::fold
