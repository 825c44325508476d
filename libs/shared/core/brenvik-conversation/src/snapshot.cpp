#include "brenvik_conversation/session/snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <platform/json/codec.hpp>
#include <platform/text/utf8.hpp>

#include "brenvik_conversation/message_convert.hpp"

namespace brenvik_conversation::session::snapshot {

namespace json = platform::json;
namespace conversation = brenvik_message::conversation;
using brenvik_message::session_record::AssistantMessage;
using brenvik_message::session_record::PartTime;
using brenvik_message::session_record::ReasoningPart;
using brenvik_message::session_record::TextPart;

namespace {

tl::unexpected<CoreError> refuse(error::SnapshotRefusal reason) { return tl::unexpected(CoreError::refusal(reason)); }

// The first provider message of a record, or none.
std::optional<conversation::Message> first_provider_message(const MessageWithParts& record) {
  auto converted = message_convert::session_to_provider(record.message, record.parts);
  if (converted.empty()) return std::nullopt;
  return std::move(converted.front());
}

// The content items `session_to_provider` makes of a record's parts for its
// first message, walked without building it: text, reasoning and tool calls
// (answers only for the last two); the rest give nothing. A file part makes
// the walk give up (`files`), as its image needs building.
class ContentWalk {
 public:
  explicit ContentWalk(const MessageWithParts& record)
      : parts_(record.parts), user_(record.message.user() != nullptr) {}

  // The next part that gives an item, or null at the end.
  const MessagePart* next() {
    while (at_ < parts_.size()) {
      const MessagePart& part = parts_[at_++];
      if (part.get_if<brenvik_message::session_record::FilePart>() != nullptr) {
        files = true;
        return nullptr;
      }
      if (part.get_if<TextPart>() != nullptr) return &part;
      if (!user_ && (part.get_if<ReasoningPart>() != nullptr ||
                     part.get_if<brenvik_message::session_record::ToolPart>() != nullptr)) {
        return &part;
      }
    }
    return nullptr;
  }

  bool files = false;

 private:
  const std::vector<MessagePart>& parts_;
  bool user_;
  std::size_t at_ = 0;
};

// Whether two parts give the same content item (both came from one walk kind).
bool same_item(const MessagePart& a, const MessagePart& b) {
  using brenvik_message::session_record::ToolPart;
  if (a.kind.index() != b.kind.index()) return false;
  if (const auto* text = a.get_if<TextPart>()) return text->text == b.get_if<TextPart>()->text;
  if (const auto* reasoning = a.get_if<ReasoningPart>()) return reasoning->text == b.get_if<ReasoningPart>()->text;
  const auto* tool = a.get_if<ToolPart>();
  const auto* other = b.get_if<ToolPart>();
  return tool->call_id == other->call_id && tool->tool == other->tool && tool->state.input() == other->state.input();
}

// The provenance `session_to_provider` gives a user record.
conversation::UserInputProvenance provenance_of(const MessageWithParts& record) {
  const auto* user = record.message.user();
  std::vector<const json::Value*> metadata;
  for (const MessagePart& part : record.parts) {
    if (const auto* text = part.get_if<TextPart>(); text != nullptr && text->metadata) {
      metadata.push_back(&*text->metadata);
    }
  }
  return conversation::UserInputProvenance::from_metadata(user->id, user->turn_id.value_or(user->id),
                                                          std::span<const json::Value* const>(metadata));
}

// Whether the first provider messages of two records are equal (provenance
// left out when asked), as building and comparing them would say.
bool same_first_message(const MessageWithParts& fresh, const MessageWithParts& kept, bool with_provenance) {
  const bool user = fresh.message.user() != nullptr;
  if (user == (kept.message.user() == nullptr)) return false;  // one role each
  ContentWalk a(fresh);
  ContentWalk b(kept);
  for (;;) {
    const MessagePart* x = a.next();
    const MessagePart* y = b.next();
    if (a.files || b.files) break;
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      if (!user || !with_provenance) return true;
      return provenance_of(fresh) == provenance_of(kept);
    }
    if (!same_item(*x, *y)) return false;
  }
  // Images: build both messages.
  auto fresh_first = first_provider_message(fresh);
  auto kept_first = first_provider_message(kept);
  if (!with_provenance) {
    if (fresh_first) fresh_first->provenance.reset();
    if (kept_first) kept_first->provenance.reset();
  }
  return fresh_first == kept_first;
}

// Whether the three identifiers of a text or reasoning part can be set in
// place, its JSON form reading back as exactly the part with them set: every
// string valid UTF-8 (the writer would replace invalid bytes) and no metadata.
// Other parts go through the JSON rewrite.
bool settable_directly(const MessagePart& part, std::string_view id, std::string_view message_id,
                       std::string_view session_id) {
  const auto valid = [](std::string_view text) { return platform::text::is_valid_utf8(text); };
  if (!valid(id) || !valid(message_id) || !valid(session_id)) return false;
  if (const auto* text = part.get_if<TextPart>()) return !text->metadata && valid(text->text);
  if (const auto* reasoning = part.get_if<ReasoningPart>()) return valid(reasoning->text);
  return false;
}

// Sets them on a part `settable_directly` accepted. Each is assigned in
// place (an identifier of the same length reuses its string), and a view of
// the part's own text may be passed: assigning a string its own text keeps it.
void set_identity(MessagePart& part, std::string_view id, std::string_view message_id, std::string_view session_id) {
  const auto set = [&](auto& kind) {
    kind.id.assign(id);
    kind.message_id.assign(message_id);
    kind.session_id.assign(session_id);
  };
  if (auto* text = part.get_if<TextPart>()) {
    set(*text);
  } else if (auto* reasoning = part.get_if<ReasoningPart>()) {
    set(*reasoning);
  }
}

// The identity rewrite through the part's JSON form.
tl::expected<MessagePart, CoreError> written_identity(const MessagePart& part, std::string_view id,
                                                      std::string_view message_id, std::string_view session_id);

// Rewrites the parts of `target` for the message `message_id`: part j takes the
// identifier of `source`'s part j when that is of the same kind.
tl::expected<void, CoreError> adopt_parts(std::vector<MessagePart>& target, const std::vector<MessagePart>& source,
                                          std::string_view message_id, const std::string* session_id) {
  for (std::size_t j = 0; j < target.size(); ++j) {
    MessagePart& part = target[j];
    const bool same_kind = j < source.size() && source[j].kind.index() == part.kind.index();
    const std::string_view id = same_kind ? source[j].id() : part.id();
    const std::string_view session = session_id != nullptr ? *session_id : part.session_id();
    if (settable_directly(part, id, message_id, session)) {
      set_identity(part, id, message_id, session);
      continue;
    }
    auto rewritten = written_identity(part, id, message_id, session);
    if (!rewritten) return tl::unexpected(std::move(rewritten.error()));
    part = std::move(*rewritten);
  }
  return {};
}

tl::expected<void, CoreError> continue_live(std::span<MessageWithParts> new_messages, const Messages& shown,
                                            std::string_view live_id) {
  if (shown.empty() || new_messages.empty()) return refuse(error::SnapshotRefusal::kLiveIdentityMismatch);
  const MessageWithParts& live = shown.back();
  const AssistantMessage* shown_answer = live.message.assistant();
  AssistantMessage* new_answer = new_messages.back().message.assistant();
  if (shown_answer == nullptr || shown_answer->id != live_id || new_answer == nullptr) {
    return refuse(error::SnapshotRefusal::kLiveIdentityMismatch);
  }
  if (new_answer->session_id != shown_answer->session_id || new_answer->parent_id != shown_answer->parent_id ||
      new_answer->provider_id != shown_answer->provider_id || new_answer->model_id != shown_answer->model_id) {
    return refuse(error::SnapshotRefusal::kLiveIdentityMismatch);
  }
  new_answer->id = shown_answer->id;
  new_answer->time.created = shown_answer->time.created;
  return adopt_parts(new_messages.back().parts, live.parts, live_id, &shown_answer->session_id);
}

}  // namespace

tl::expected<void, CoreError> validate_ownership(std::string_view session_id, const Messages& messages) {
  for (const MessageWithParts& record : messages) {
    if (record.message.session_id() != session_id) return refuse(error::SnapshotRefusal::kOwnershipMismatch);
    for (const MessagePart& part : record.parts) {
      if (part.session_id() != session_id || part.message_id() != record.message.id()) {
        return refuse(error::SnapshotRefusal::kOwnershipMismatch);
      }
    }
  }
  return {};
}

namespace detail {

tl::expected<MessagePart, CoreError> rewrite_identity(json::Value written, std::string_view id,
                                                      std::string_view message_id, std::string_view session_id) {
  json::Object* object = written.if_object();
  if (object == nullptr) return refuse(error::SnapshotRefusal::kPartNotObject);
  // An existing key keeps its place; a missing one goes last.
  object->insert_or_assign("id", json::Value(id));
  object->insert_or_assign("message_id", json::Value(message_id));
  object->insert_or_assign("session_id", json::Value(session_id));
  auto read = json::read_value<MessagePart>(written);
  if (!read) return tl::unexpected(CoreError::json(std::move(read.error())));
  return std::move(*read);
}

}  // namespace detail

namespace {

tl::expected<MessagePart, CoreError> written_identity(const MessagePart& part, std::string_view id,
                                                      std::string_view message_id, std::string_view session_id) {
  auto written = json::try_write_value(part);
  if (!written) return tl::unexpected(CoreError::json(std::move(written.error())));
  return detail::rewrite_identity(std::move(*written), id, message_id, session_id);
}

}  // namespace

tl::expected<MessagePart, CoreError> part_identity(const MessagePart& part, std::string_view id,
                                                   std::string_view message_id, std::string_view session_id) {
  if (!settable_directly(part, id, message_id, session_id)) return written_identity(part, id, message_id, session_id);
  MessagePart copy = part;
  set_identity(copy, id, message_id, session_id);
  return copy;
}

namespace {

// New message identifiers and the stored ones that replace them, looked up
// as a map would be: the latest entry for an identifier wins.
class Renames {
 public:
  explicit Renames(std::size_t capacity) { entries_.reserve(capacity); }

  void add(std::string fresh, const std::string& kept) { entries_.push_back({std::move(fresh), &kept}); }
  bool empty() const { return entries_.empty(); }
  // Called once every entry is in.
  void seal() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.fresh < b.fresh; });
  }
  // The stored identifier `fresh` becomes, or null.
  const std::string* find(std::string_view fresh) const {
    auto after = std::upper_bound(entries_.begin(), entries_.end(), fresh,
                                  [](std::string_view key, const Entry& e) { return key < e.fresh; });
    if (after == entries_.begin() || std::prev(after)->fresh != fresh) return nullptr;
    return std::prev(after)->kept;
  }

 private:
  struct Entry {
    std::string fresh;
    const std::string* kept;  // in the stored list, which outlives this
  };
  std::vector<Entry> entries_;
};

}  // namespace

tl::expected<Messages, CoreError> preserve_identities(Messages new_messages, const Messages& stored) {
  const std::size_t n = std::min(new_messages.size(), stored.size());
  Renames renamed(n);
  for (std::size_t i = 0; i < n; ++i) {
    MessageWithParts& fresh = new_messages[i];
    const MessageWithParts& kept = stored[i];
    const auto* fresh_user = fresh.message.user();
    // A user message without a turn has a provenance made up from fresh
    // identifiers: compare the content only.
    if (!same_first_message(fresh, kept, fresh_user == nullptr || fresh_user->turn_id.has_value())) break;

    renamed.add(fresh.message.id(), kept.message.id());
    fresh.message = kept.message;
    if (auto adopted = adopt_parts(fresh.parts, kept.parts, kept.message.id(), nullptr); !adopted) {
      return tl::unexpected(std::move(adopted.error()));
    }
  }
  if (!renamed.empty()) {
    renamed.seal();
    for (MessageWithParts& record : new_messages) {
      if (auto* user = record.message.user(); user != nullptr && user->turn_id) {
        if (const std::string* kept = renamed.find(*user->turn_id)) *user->turn_id = *kept;
      } else if (auto* answer = record.message.assistant()) {
        if (const std::string* kept = renamed.find(answer->parent_id)) answer->parent_id = *kept;
      }
    }
  }
  return new_messages;
}

tl::expected<void, CoreError> continue_live_assistant(Messages& new_messages, const Messages& shown,
                                                      std::string_view live_id) {
  return continue_live(std::span<MessageWithParts>(new_messages), shown, live_id);
}

namespace {

// A user or answer message whose conversion, its identities carried over from
// `kept`, is `kept` itself with new part start times: text parts only, each
// the kept text part at its place, and no provenance on a user message (its
// record would take identifiers and metadata from it). Every string the
// identities touch is valid UTF-8, so carrying them over sets them in place.
enum class Strings { kCheck, kKnownValid };

bool converts_to_kept(const conversation::Message& message, const MessageWithParts& kept,
                      const message_convert::ConversionContext& context, Strings strings) {
  const bool check = strings == Strings::kCheck;
  if (message.role == conversation::Role::User) {
    if (message.provenance || kept.message.user() == nullptr) return false;
  } else if (message.role != conversation::Role::Assistant || kept.message.assistant() == nullptr) {
    return false;
  }
  if (message.content.size() != kept.parts.size()) return false;
  const std::string& id = kept.message.id();
  if (check && !platform::text::is_valid_utf8(id)) return false;
  for (std::size_t j = 0; j < message.content.size(); ++j) {
    const auto* text = std::get_if<conversation::ContentPart::Text>(&message.content[j].kind);
    const auto* part = kept.parts[j].get_if<TextPart>();
    if (text == nullptr || part == nullptr) return false;
    const bool plain = part->order == static_cast<std::uint32_t>(j) && !part->synthetic && !part->ignored;
    if (!plain || part->metadata) return false;
    if (part->session_id != context.session_id || part->message_id != id || part->text != text->text) return false;
    if (check && (!platform::text::is_valid_utf8(part->id) || !platform::text::is_valid_utf8(part->text))) return false;
  }
  return true;
}

}  // namespace

std::optional<Messages> records_keeping_stored(std::span<const conversation::Message> messages,
                                               const message_convert::ConversionContext& context,
                                               const Messages& stored, Messages room, std::size_t known_valid) {
  // The conversion writes log lines for each answer; they are kept.
  if (stored.empty() || messages.size() < stored.size() || message_convert::logs_answers()) return std::nullopt;
  if (!platform::text::is_valid_utf8(context.session_id)) return std::nullopt;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!converts_to_kept(messages[i], stored[i], context, i < known_valid ? Strings::kKnownValid : Strings::kCheck)) {
      return std::nullopt;
    }
  }
  // Every stored record is carried over whole, so no link of a later record
  // names a new identifier of an earlier one: the later messages convert as
  // they follow the kept records.
  // Assigning over the room's records reuses their allocations.
  room.assign(stored.begin(), stored.end());
  for (MessageWithParts& record : room) {
    for (MessagePart& part : record.parts) part.get_if<TextPart>()->time = PartTime::started();
  }
  return message_convert::canonical_records_after(std::move(room), messages.subspan(stored.size()), context);
}

namespace {

enum class Identities { kToPreserve, kPreserved };

tl::expected<Messages, CoreError> continue_sequence(Messages new_messages, const Messages& shown,
                                                    std::string_view live_id, Identities identities) {
  if (shown.empty()) return refuse(error::SnapshotRefusal::kLiveSequenceMismatch);
  const AssistantMessage* live = shown.back().message.assistant();
  if (live == nullptr || live->id != live_id) return refuse(error::SnapshotRefusal::kLiveSequenceMismatch);
  const std::size_t k = shown.size();
  if (new_messages.size() != k && new_messages.size() != k + 1)
    return refuse(error::SnapshotRefusal::kLiveSequenceMismatch);

  Messages messages;
  if (identities == Identities::kToPreserve) {
    auto preserved = preserve_identities(std::move(new_messages), shown);
    if (!preserved) return preserved;
    messages = std::move(*preserved);
  } else {
    messages = std::move(new_messages);
  }
  const std::string noted = messages[k - 1].message.id();
  if (auto continued = continue_live(std::span<MessageWithParts>(messages.data(), k), shown, live_id); !continued) {
    return tl::unexpected(std::move(continued.error()));
  }
  if (messages.size() == k) return messages;

  AssistantMessage* following = messages[k].message.assistant();
  if (following == nullptr) return refuse(error::SnapshotRefusal::kLiveSequenceMismatch);
  if (following->parent_id == noted) following->parent_id = std::string(live_id);
  if (following->parent_id != live_id || following->session_id != live->session_id ||
      following->model_id != live->model_id || following->provider_id != live->provider_id) {
    return refuse(error::SnapshotRefusal::kLiveSequenceMismatch);
  }
  return messages;
}

}  // namespace

tl::expected<Messages, CoreError> continue_live_assistant_sequence(Messages new_messages, const Messages& shown,
                                                                   std::string_view live_id) {
  return continue_sequence(std::move(new_messages), shown, live_id, Identities::kToPreserve);
}

tl::expected<Messages, CoreError> continue_preserved_live_sequence(Messages preserved, const Messages& shown,
                                                                   std::string_view live_id) {
  return continue_sequence(std::move(preserved), shown, live_id, Identities::kPreserved);
}

}  // namespace brenvik_conversation::session::snapshot
