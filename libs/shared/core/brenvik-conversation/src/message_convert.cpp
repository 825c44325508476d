/*
 * Converts between provider messages, which hold a role and a list of content parts, and the
 * session records that are saved. In the saving direction, canonical_records_after walks the
 * messages in order, makes a record for each user and assistant message, and writes tool results
 * back into the record that made the call. In the other direction, session_to_provider splits an
 * answer with finished tools into an assistant message and a tool message. Both directions carry
 * input provenance through the metadata of user text parts. Images travel as file parts, inline
 * data being packed into a data URL.
 */
#include "brenvik_conversation/message_convert.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include <brenvik_protocol/identity.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

namespace brenvik_conversation::message_convert {

namespace json = platform::json;
using brenvik_protocol::identity::Identifier;
using conversation::ContentPart;
using conversation::Role;
using session_record::MessagePart;
using session_record::MessageWithParts;

namespace {

const platform::log::Logger kLog{"brenvik_conversation::message_convert"};

}  // namespace

// The session, model and provider identifiers are all string views, so swapped arguments still
// compile; the model comes before the provider here. Every context made this way starts with the
// agent "build".
ConversionContext ConversionContext::create(std::string_view session_id, std::string_view model_id,
                                            std::string_view provider_id, std::string cwd, std::string root) {
  return ConversionContext{std::string(session_id), std::string(model_id), std::string(provider_id), std::move(cwd),
                           std::move(root), "build"};
}

// Leaves `order` for the caller to set, because user and assistant records number their parts
// differently.
session_record::FilePart image_part(const conversation::ImageSource& source, std::string session_id,
                                    std::string message_id) {
  session_record::FilePart part;
  part.id = Identifier::part();
  part.session_id = std::move(session_id);
  part.message_id = std::move(message_id);
  if (const auto* url = std::get_if<conversation::ImageSource::Url>(&source.kind)) {
    // A plain address does not tell the image's type, so a wildcard stands in for it.
    part.mime = "image/*";
    part.url = url->url;
  } else {
    const auto& data = std::get<conversation::ImageSource::Base64>(source.kind);
    part.mime = data.media_type;
    // Type "image/png" with data "AAAA" becomes "data:image/png;base64,AAAA". session_to_provider
    // brings back images of this inline form, so the type has to be kept in the URL as well as in
    // `mime`.
    part.url = "data:" + data.media_type + ";base64," + data.data;
  }
  return part;
}

MessageWithParts convert_user_message(const conversation::Message& message, const ConversionContext& context) {
  const auto& provenance = message.provenance;
  // An input id given by the provenance becomes the record's id, so converting the same message
  // again keeps its identity. Without provenance, or with an empty input id, a new identifier is
  // requested.
  std::string id = provenance && !provenance->input_id.empty() ? provenance->input_id : Identifier::message();
  // Stays unset when there is no turn id; session_to_provider then uses the message's own id in
  // its place.
  std::optional<std::string> turn_id;
  if (provenance && !provenance->turn_id.empty()) turn_id = provenance->turn_id;

  session_record::UserMessage user;
  user.id = id;
  user.turn_id = std::move(turn_id);
  user.session_id = context.session_id;
  user.time = session_record::MessageTime::now();
  user.agent = context.agent;
  // ModelRef takes the provider first, the reverse of the order in ConversionContext::create.
  user.model = session_record::ModelRef{context.provider_id, context.model_id};

  std::optional<json::Value> metadata;
  bool synthetic = false;
  if (provenance) {
    metadata = provenance->metadata();
    // The parts count as synthetic as soon as the provenance names an origin, whatever that origin
    // is.
    synthetic = provenance->origin.has_value();
  }

  // `user` is moved away here, so the parts below take their message id from the separate `id`
  // string.
  MessageWithParts out{session_record::Message(std::move(user)), {}};
  for (std::size_t position = 0; position < message.content.size(); ++position) {
    // The order is the position in the message, so skipped content leaves gaps: text, tool result,
    // image gives orders 0 and 2. convert_assistant_message numbers without gaps.
    const auto order = static_cast<std::uint32_t>(position);
    const ContentPart& content = message.content[position];
    if (const auto* text = std::get_if<ContentPart::Text>(&content.kind)) {
      auto part = session_record::TextPart::create(context.session_id, id, text->text);
      part.order = order;
      // Every text part gets its own copy of the metadata, from which session_to_provider rebuilds
      // the provenance. Image parts carry none, so a message of images alone saves no provenance
      // metadata.
      if (metadata) part.metadata = *metadata;
      if (synthetic) part.synthetic = true;
      out.parts.emplace_back(std::move(part));
    } else if (const auto* image = std::get_if<ContentPart::Image>(&content.kind)) {
      auto part = image_part(image->source, context.session_id, id);
      part.order = order;
      out.parts.emplace_back(std::move(part));
    }
    // Tool uses, tool results and thinking have no place in a user record.
  }
  return out;
}

// `parent_id` is the id of the record before this answer, or empty when there is none. Tool parts
// are created here from the call alone; their results arrive later through update_tool_state.
MessageWithParts convert_assistant_message(const conversation::Message& message, const ConversionContext& context,
                                           std::string parent_id) {
  // The log lines are made only for a log that records them: a save converts
  // the whole conversation every time.
  const bool info = kLog.enabled(platform::log::Level::kInfo);
  const bool debug = kLog.enabled(platform::log::Level::kDebug);
  if (info) {
    std::size_t texts = 0;
    for (const ContentPart& content : message.content) {
      if (std::holds_alternative<ContentPart::Text>(content.kind)) ++texts;
    }
    kLog.info("📥 CONVERT_ASSISTANT_MESSAGE: Converting " + std::to_string(message.content.size()) +
              " content parts (" + std::to_string(texts) + " text)");
  }

  auto assistant = session_record::AssistantMessage::create(context.session_id, std::move(parent_id), context.agent,
                                                            context.provider_id, context.model_id, context.cwd,
                                                            context.root);
  // Copied before the record is moved into `out`, since every part needs it.
  const std::string id = assistant.id;
  MessageWithParts out{session_record::Message(std::move(assistant)), {}};
  // Grows only when a part is stored, so text, tool result, tool use gives orders 0 and 1.
  std::uint32_t order = 0;
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    const ContentPart& content = message.content[i];
    auto prefix = [i] { return "📥 CONVERT_ASSISTANT_MESSAGE: ContentPart[" + std::to_string(i) + "] = "; };
    if (const auto* text = std::get_if<ContentPart::Text>(&content.kind)) {
      // The conversation's own words stay out of the info log.
      if (debug) kLog.debug(prefix() + "Text(" + std::string(platform::text::first_chars(text->text, 50)) + "...)");
      auto part = session_record::TextPart::create(context.session_id, id, text->text);
      part.order = order++;
      out.parts.emplace_back(std::move(part));
    } else if (const auto* image = std::get_if<ContentPart::Image>(&content.kind)) {
      if (debug) kLog.debug(prefix() + "Other");
      auto part = image_part(image->source, context.session_id, id);
      part.order = order++;
      out.parts.emplace_back(std::move(part));
    } else if (const auto* tool_use = std::get_if<ContentPart::ToolUse>(&content.kind)) {
      if (info) kLog.info(prefix() + "ToolUse");
      // The input is handed over twice, as a JSON value and as its serialised text.
      auto part = session_record::ToolPart::create(context.session_id, id, tool_use->id, tool_use->name,
                                                   tool_use->input, json::to_text(tool_use->input));
      part.order = order++;
      out.parts.emplace_back(std::move(part));
    } else if (const auto* thinking = std::get_if<ContentPart::Thinking>(&content.kind)) {
      if (debug) kLog.debug(prefix() + "Other");
      auto part = session_record::ReasoningPart::create(context.session_id, id, thinking->text);
      part.order = order++;
      out.parts.emplace_back(std::move(part));
    } else {
      if (debug) kLog.debug(prefix() + "Other");  // a tool result: dropped, and the order does not grow
    }
  }
  return out;
}

// Takes the output by value and moves it on. Without metadata, `given` stays in its default state,
// which is what canonical_records_after relies on for plain results.
void update_tool_state(session_record::ToolPart& part, std::string output, bool success,
                       std::optional<json::Value> metadata) {
  session_record::OptionalJson given;
  if (metadata) given = std::move(*metadata);
  session_record::apply_tool_result(part, std::move(output),
                                    success ? session_record::ToolOutcome::kSuccess
                                            : session_record::ToolOutcome::kError,
                                    std::move(given));
}

// Covers both levels used by convert_assistant_message, as either one alone already makes it write
// lines.
bool logs_answers() { return kLog.enabled(platform::log::Level::kInfo) || kLog.enabled(platform::log::Level::kDebug); }

std::vector<MessageWithParts> canonical_records(std::span<const conversation::Message> messages,
                                                const ConversionContext& context) {
  return canonical_records_after({}, messages, context);
}

// Continues a list of records already made: `earlier` is moved in and extended, and tool results
// among the new messages may still change parts of those earlier records. The returned list
// therefore replaces the old one as a whole, not just its tail.
std::vector<MessageWithParts> canonical_records_after(std::vector<MessageWithParts> earlier,
                                                      std::span<const conversation::Message> messages,
                                                      const ConversionContext& context) {
  std::vector<MessageWithParts> records = std::move(earlier);
  // At most one record a message: the list is built without moving records.
  records.reserve(records.size() + messages.size());
  // The parent of the first new answer is the last earlier record, or the empty string when the
  // list starts here.
  std::string previous = records.empty() ? std::string() : records.back().message.id();
  for (const conversation::Message& message : messages) {
    switch (message.role) {
      case Role::User:
        records.push_back(convert_user_message(message, context));
        // Read back from the stored record, because the id may have been chosen during conversion.
        // With user u1 followed by answers a1 and a2, a1 has parent u1 and a2 has parent a1.
        previous = records.back().message.id();
        break;
      case Role::Assistant:
        records.push_back(convert_assistant_message(message, context, previous));
        previous = records.back().message.id();
        break;
      case Role::Tool:
        // A tool message makes no record of its own and leaves `previous` alone, so the next
        // answer is still chained to the last user or assistant record. A result whose call is
        // found in no record is dropped.
        for (const ContentPart& content : message.content) {
          const auto* result = std::get_if<ContentPart::ToolResult>(&content.kind);
          if (result == nullptr) continue;
          // The newest record that made this call: providers may reuse call
          // identifiers ("call_0") in every answer, and a later result must not
          // overwrite an earlier turn's.
          for (auto record = records.rbegin(); record != records.rend(); ++record) {
            bool matched = false;
            for (MessagePart& part : record->parts) {
              auto* tool = part.get_if<session_record::ToolPart>();
              if (tool == nullptr || tool->call_id != result->tool_use_id) continue;
              // A missing is_error counts as success. Every part of this record with the same call
              // id gets the result, while older records are left untouched once a match is found.
              update_tool_state(*tool, result->content, !result->is_error.value_or(false), std::nullopt);
              matched = true;
            }
            if (matched) break;
          }
        }
        break;
      case Role::System:
        // System messages are not saved and do not change the parent chain.
        break;
    }
  }
  return records;
}

// A user record gives exactly one message. An assistant record gives the answer, followed by a
// tool message if at least one of its tools has finished.
std::vector<conversation::Message> session_to_provider(const session_record::Message& message,
                                                       const std::vector<MessagePart>& parts) {
  std::vector<conversation::Message> out;
  // Only images saved as data URLs come back; an image known by its address
  // alone is dropped.
  auto saved_image = [](const session_record::FilePart& file) -> std::optional<ContentPart> {
    auto image = ContentPart::saved_image(file.mime, file.url);
    if (!image) return std::nullopt;
    const auto& source = std::get<ContentPart::Image>(image->kind).source;
    if (!std::holds_alternative<conversation::ImageSource::Base64>(source.kind)) return std::nullopt;
    return image;
  };

  if (const auto* user = message.user()) {
    conversation::Message provider;
    provider.role = Role::User;
    // Holds pointers into `parts`, which stays alive and unchanged for the whole call.
    std::vector<const json::Value*> metadata;
    for (const MessagePart& part : parts) {
      if (const auto* text = part.get_if<session_record::TextPart>()) {
        provider.content.push_back(ContentPart{ContentPart::Text{text->text}});
        if (text->metadata) metadata.push_back(&*text->metadata);
      } else if (const auto* file = part.get_if<session_record::FilePart>()) {
        if (auto image = saved_image(*file)) provider.content.push_back(std::move(*image));
      }
    }
    // Metadata of all text parts is offered together, in part order. The record's id serves as
    // input id, which matches convert_user_message, where a given input id becomes the record's
    // id.
    provider.provenance = conversation::UserInputProvenance::from_metadata(
        user->id, user->turn_id.value_or(user->id), std::span<const json::Value* const>(metadata));
    out.push_back(std::move(provider));
    return out;
  }

  conversation::Message answer;
  answer.role = Role::Assistant;
  // Filled alongside `answer` in one pass, so results keep the order of their calls.
  conversation::Message results;
  results.role = Role::Tool;
  for (const MessagePart& part : parts) {
    if (const auto* text = part.get_if<session_record::TextPart>()) {
      answer.content.push_back(ContentPart{ContentPart::Text{text->text}});
    } else if (const auto* reasoning = part.get_if<session_record::ReasoningPart>()) {
      answer.content.push_back(ContentPart{ContentPart::Thinking{reasoning->text}});
    } else if (const auto* file = part.get_if<session_record::FilePart>()) {
      if (auto image = saved_image(*file)) answer.content.push_back(std::move(*image));
    } else if (const auto* tool = part.get_if<session_record::ToolPart>()) {
      // The call is emitted whatever its state. A tool that has neither completed nor failed
      // therefore appears as a call with no result.
      answer.content.push_back(ContentPart{ContentPart::ToolUse{tool->call_id, tool->tool, tool->state.input()}});
      using State = session_record::ToolState;
      if (const auto* done = std::get_if<State::Completed>(&tool->state.kind)) {
        results.content.push_back(ContentPart{ContentPart::ToolResult{tool->call_id, done->output, false}});
      } else if (const auto* failed = std::get_if<State::Error>(&tool->state.kind)) {
        results.content.push_back(ContentPart{ContentPart::ToolResult{tool->call_id, failed->error, true}});
      }
    }
  }
  // Pushed even when it has no content, and before the results, since those refer to calls made in
  // the answer.
  out.push_back(std::move(answer));
  if (!results.content.empty()) out.push_back(std::move(results));
  return out;
}

// Joins the text parts with nothing between them; reasoning, images and tool output are left out.
std::string session_text(const session_record::Message& message, const std::vector<MessagePart>& parts) {
  std::string out;
  bool results = false;
  for (const MessagePart& part : parts) {
    if (const auto* text = part.get_if<session_record::TextPart>()) {
      out += text->text;
    } else if (const auto* tool = part.get_if<session_record::ToolPart>()) {
      using State = session_record::ToolState;
      // Looks for the same two finished states that make session_to_provider emit a tool message.
      // Text "Hi" with a completed tool gives "Hi" and a blank line; with an unfinished tool it
      // gives just "Hi".
      results = results || std::holds_alternative<State::Completed>(tool->state.kind) ||
                std::holds_alternative<State::Error>(tool->state.kind);
    }
  }
  // A user message is one provider message; an answer with results is two.
  if (message.user() == nullptr && results && !out.empty()) out += "\n\n";
  return out;
}

}  // namespace brenvik_conversation::message_convert
