/*
 * Builds conversation messages, records where their input came from, and searches a message list
 * for a tool call that still awaits its result. The with_ methods return the message by value, so
 * they can be chained; each const& overload copies the message and leaves the work to its &&
 * overload. The two public searches share one helper and differ only in what they return.
 */
#include "brenvik_message/conversation.hpp"

namespace brenvik_message::conversation {

namespace {

Message with_text(Role role, std::string text) {
  Message message;
  message.role = role;
  message.content.push_back(ContentPart{ContentPart::Text{std::move(text)}});
  return message;
}

// is_error has three states: tool_result leaves it without a value and tool_error sets it to true,
// so a plain result makes no explicit claim of success.
Message with_result(std::string call_id, std::string content, std::optional<bool> is_error) {
  Message message;
  message.role = Role::Tool;
  message.content.push_back(ContentPart{ContentPart::ToolResult{std::move(call_id), std::move(content), is_error}});
  return message;
}

}  // namespace

Message Message::system(std::string text) { return with_text(Role::System, std::move(text)); }
Message Message::user(std::string text) { return with_text(Role::User, std::move(text)); }
Message Message::assistant(std::string text) { return with_text(Role::Assistant, std::move(text)); }

Message Message::tool_result(std::string call_id, std::string content) {
  return with_result(std::move(call_id), std::move(content), std::nullopt);
}

Message Message::tool_error(std::string call_id, std::string content) {
  return with_result(std::move(call_id), std::move(content), true);
}

// Joins without a separator and skips other kinds of part: texts "ab" and "cd" around an image
// give "abcd".
std::string Message::text() const {
  std::string joined;
  for (const ContentPart& part : content) {
    if (const auto* text_part = std::get_if<ContentPart::Text>(&part.kind)) joined += text_part->text;
  }
  return joined;
}

bool Message::is_turn_start() const {
  if (role != Role::User) return false;
  if (!provenance) return true;
  if (provenance->origin && !std::holds_alternative<InputOrigin::Approval>(provenance->origin->kind)) return false;
  // Reached with no origin or an Approval origin. An input_id "a" in turn "a" starts the turn, "b"
  // in turn "a" does not. Two empty identifiers, as with_skill_bindings can leave them, are equal
  // and count as a start.
  return provenance->input_id == provenance->turn_id;
}

Message Message::with_provenance(std::string input_id, std::string turn_id) const& {
  // The temporary copy is an rvalue, so this picks the && overload instead of calling itself.
  return Message(*this).with_provenance(std::move(input_id), std::move(turn_id));
}

Message Message::with_provenance(std::string input_id, std::string turn_id) && {
  // A provenance that exists keeps its origin and skills; only the two identifiers change.
  if (!provenance) provenance.emplace();
  provenance->input_id = std::move(input_id);
  provenance->turn_id = std::move(turn_id);
  return std::move(*this);
}

Message Message::with_tool_origin(std::string input_id, std::string turn_id, std::string call_id) const& {
  return Message(*this).with_tool_origin(std::move(input_id), std::move(turn_id), std::move(call_id));
}

Message Message::with_tool_origin(std::string input_id, std::string turn_id, std::string call_id) && {
  // Replaces the whole provenance, including skill bindings set earlier. To have both, call
  // with_skill_bindings after this method.
  provenance = UserInputProvenance{std::move(input_id), std::move(turn_id),
                                   InputOrigin{InputOrigin::Tool{std::move(call_id)}}, {}};
  return std::move(*this);
}

Message Message::with_skill_bindings(std::vector<SkillBinding> skills) const& {
  return Message(*this).with_skill_bindings(std::move(skills));
}

// An empty list leaves a message without provenance as it is; a non-empty one
// gives such a message a provenance with empty identifiers. A provenance that
// exists has its bindings replaced, even by an empty list.
Message Message::with_skill_bindings(std::vector<SkillBinding> skills) && {
  if (!provenance && skills.empty()) return std::move(*this);
  if (!provenance) provenance.emplace();
  provenance->skills = std::move(skills);
  return std::move(*this);
}

std::optional<ContentPart> ContentPart::saved_image(std::string_view media_type,
                                                    const std::optional<std::string>& url) {
  if (!media_type.starts_with("image/") || !url) return std::nullopt;
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  const std::string_view text = *url;
  if (!text.starts_with(kData)) return ContentPart{Image{ImageSource{ImageSource::Url{*url}}}};
  // For "data:image/png;base64,AAAA", rest is "image/png;base64,AAAA" and the marker is found at
  // 9. The media type is then "image/png", and the data starts at 9 + 8 = 17, giving "AAAA". The
  // stored type comes from the URL; the media_type argument only decides whether the image is
  // accepted.
  const std::string_view rest = text.substr(kData.size());
  const auto marker = rest.find(kBase64);
  if (marker == std::string_view::npos) return std::nullopt;
  return ContentPart{Image{ImageSource{ImageSource::Base64{std::string(rest.substr(0, marker)),
                                                           std::string(rest.substr(marker + kBase64.size()))}}}};
}

namespace {

// A result flagged as an error also counts as an answer.
bool answers(const Message& message, std::string_view call_id) {
  for (const ContentPart& part : message.content) {
    const auto* result = std::get_if<ContentPart::ToolResult>(&part.kind);
    if (result && result->tool_use_id == call_id) return true;
  }
  return false;
}

// tool_use points into the searched messages, so it is usable only while they live and stay
// unchanged.
struct FoundCall {
  std::size_t message_index;
  const ContentPart::ToolUse* tool_use;
};

std::optional<FoundCall> find_pending_call(std::span<const Message> messages, std::string_view call_id,
                                           std::string_view tool_name, const Value& input) {
  if (call_id.empty() || tool_name.empty()) return std::nullopt;
  std::size_t last = messages.size();
  // Testing before the decrement lets the unsigned index reach 0 without wrapping inside the body:
  // three messages are visited as 2, 1, 0. Only the last assistant message can hold a pending
  // call; one in an earlier message does not count, even if unanswered.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == Role::Assistant) {
      last = i;
      break;
    }
  }
  if (last == messages.size()) return std::nullopt;

  const ContentPart::ToolUse* found = nullptr;
  for (const ContentPart& part : messages[last].content) {
    const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind);
    if (use == nullptr || use->id != call_id) continue;
    if (found != nullptr) return std::nullopt;  // the identifier is not unique in the message
    found = use;
  }
  // The id alone is not enough: a request whose tool name or input differs from the recorded call
  // finds nothing.
  if (found == nullptr || found->name != tool_name || !(found->input == input)) return std::nullopt;
  for (std::size_t i = last + 1; i < messages.size(); ++i) {
    if (answers(messages[i], call_id)) return std::nullopt;
  }
  return FoundCall{last, found};
}

}  // namespace

std::optional<PendingToolCall> pending_tool_call(std::span<const Message> messages, std::string_view call_id,
                                                 std::string_view tool_name, const Value& input) {
  const auto found = find_pending_call(messages, call_id, tool_name, input);
  if (!found) return std::nullopt;
  return PendingToolCall{found->message_index, *found->tool_use};
}

// The index counts within the given span, so it no longer fits once messages before it are added
// or removed.
std::optional<std::size_t> pending_tool_call_index(std::span<const Message> messages, std::string_view call_id,
                                                   std::string_view tool_name, const Value& input) {
  const auto found = find_pending_call(messages, call_id, tool_name, input);
  if (!found) return std::nullopt;
  return found->message_index;
}

}  // namespace brenvik_message::conversation
