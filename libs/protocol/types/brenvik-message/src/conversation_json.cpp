// The JSON forms of the conversation records.

#include "brenvik_message/conversation.hpp"

namespace brenvik_message::conversation {

namespace json = platform::json;

// Each describe overload below is chosen by its Tag parameter and returns a table kept in a
// function-local static. The table is built on the first call, once even under concurrent calls,
// and later calls return the same object.
const json::Enum<Role>& describe(json::Tag<Role>) {
  static const json::Enum<Role> table{
      "Role",
      {{Role::System, "system"}, {Role::User, "user"}, {Role::Assistant, "assistant"}, {Role::Tool, "tool"}}};
  return table;
}

// Uses the table that also serves JSON, so a role's display text and its JSON text cannot drift
// apart.
std::string_view text(Role role) { return describe(json::Tag<Role>{}).text(role); }

// --- Provenance ---

const json::Record<InputOrigin::Memory>& describe(json::Tag<InputOrigin::Memory>) {
  static const json::Record<InputOrigin::Memory> record{json::struct_variant("InputOrigin::Memory"),
                                                        {json::field("source_id", &InputOrigin::Memory::source_id)}};
  return record;
}

// The fields do not include the "type" key, because that key belongs to the InputOrigin union
// further down.
const json::Record<InputOrigin::Tool>& describe(json::Tag<InputOrigin::Tool>) {
  static const json::Record<InputOrigin::Tool> record{json::struct_variant("InputOrigin::Tool"),
                                                      {json::field("call_id", &InputOrigin::Tool::call_id)}};
  return record;
}

const json::Record<InputOrigin::Approval>& describe(json::Tag<InputOrigin::Approval>) {
  static const json::Record<InputOrigin::Approval> record{
      json::struct_variant("InputOrigin::Approval"), {json::field("call_id", &InputOrigin::Approval::call_id)}};
  return record;
}

const json::Union<decltype(InputOrigin::kind)>& describe(json::Tag<decltype(InputOrigin::kind)>) {
  // The tags pair with the alternatives of kind by position, so their order must follow the
  // variant's. A Tool origin with call id "c1" takes the form {"type":"tool","call_id":"c1"}.
  static const json::Union<decltype(InputOrigin::kind)> table{
      "InputOrigin", json::internally_tagged("type"), {"memory", "tool", "approval"}};
  return table;
}

const json::Record<SkillBinding>& describe(json::Tag<SkillBinding>) {
  using B = SkillBinding;
  // Only owns_trailing_separator is marked defaulted, so a binding that lacks this key still
  // reads; the other five fields have no such allowance.
  static const json::Record<B> record{
      "SkillBinding",
      {
          json::field("raw_start", &B::raw_start),
          json::field("raw_end", &B::raw_end),
          json::field("name", &B::name),
          json::field("path", &B::path),
          json::field("display_source", &B::display_source),
          json::field("owns_trailing_separator", &B::owns_trailing_separator, json::defaulted),
      }};
  return record;
}

const json::Record<UserInputProvenance>& describe(json::Tag<UserInputProvenance>) {
  using P = UserInputProvenance;
  // The two options on skills belong together: an empty list is left out on writing, so reading
  // must accept its absence. Without defaulted, a provenance written without skills would not read
  // back.
  static const json::Record<P> record{
      "UserInputProvenance",
      {
          json::field("input_id", &P::input_id),
          json::field("turn_id", &P::turn_id),
          json::field("origin", &P::origin),
          json::field("skills", &P::skills, json::defaulted, json::omit_when_empty),
      }};
  return record;
}

// --- Content parts ---

const json::Record<ImageSource::Base64>& describe(json::Tag<ImageSource::Base64>) {
  using S = ImageSource::Base64;
  // data stays base64 text; nothing here decodes it. ContentPart::saved_image fills both fields by
  // splitting a data URL.
  static const json::Record<S> record{
      json::struct_variant("ImageSource::Base64"),
      {json::field("media_type", &S::media_type), json::field("data", &S::data)}};
  return record;
}

const json::Record<ImageSource::Url>& describe(json::Tag<ImageSource::Url>) {
  static const json::Record<ImageSource::Url> record{json::struct_variant("ImageSource::Url"),
                                                     {json::field("url", &ImageSource::Url::url)}};
  return record;
}

const json::Union<decltype(ImageSource::kind)>& describe(json::Tag<decltype(ImageSource::kind)>) {
  // Paired by position as for InputOrigin: "base64" must stand where Base64 stands in the variant
  // and "url" where Url stands.
  static const json::Union<decltype(ImageSource::kind)> table{"ImageSource", json::internally_tagged("type"),
                                                              {"base64", "url"}};
  return table;
}

const json::Record<ContentPart::Text>& describe(json::Tag<ContentPart::Text>) {
  static const json::Record<ContentPart::Text> record{json::struct_variant("ContentPart::Text"),
                                                      {json::field("text", &ContentPart::Text::text)}};
  return record;
}

// The source is itself a tagged object, so the JSON holds two "type" keys at different levels:
// {"type":"image","source":{"type":"url","url":"u"}}.
const json::Record<ContentPart::Image>& describe(json::Tag<ContentPart::Image>) {
  static const json::Record<ContentPart::Image> record{json::struct_variant("ContentPart::Image"),
                                                       {json::field("source", &ContentPart::Image::source)}};
  return record;
}

const json::Record<ContentPart::ToolUse>& describe(json::Tag<ContentPart::ToolUse>) {
  using U = ContentPart::ToolUse;
  // id is what a later ToolResult repeats in tool_use_id. input is compared with == when a pending
  // call is searched, so a change in how it reads back would stop recorded calls from matching.
  static const json::Record<U> record{
      json::struct_variant("ContentPart::ToolUse"),
      {json::field("id", &U::id), json::field("name", &U::name), json::field("input", &U::input)}};
  return record;
}

const json::Record<ContentPart::ToolResult>& describe(json::Tag<ContentPart::ToolResult>) {
  using R = ContentPart::ToolResult;
  // tool_use_id is the only link to the call being answered; the tool's name is not stored here.
  // is_error may be without a value, which is a different state from false.
  static const json::Record<R> record{json::struct_variant("ContentPart::ToolResult"),
                                      {
                                          json::field("tool_use_id", &R::tool_use_id),
                                          json::field("content", &R::content),
                                          json::field("is_error", &R::is_error),
                                      }};
  return record;
}

// Has the same "text" key as ContentPart::Text, so only the tag tells the two apart in JSON.
// Message::text picks the Text alternative alone, which keeps thinking out of the joined text.
const json::Record<ContentPart::Thinking>& describe(json::Tag<ContentPart::Thinking>) {
  static const json::Record<ContentPart::Thinking> record{json::struct_variant("ContentPart::Thinking"),
                                                          {json::field("text", &ContentPart::Thinking::text)}};
  return record;
}

const json::Union<decltype(ContentPart::kind)>& describe(json::Tag<decltype(ContentPart::kind)>) {
  // A new alternative needs its tag at the matching position. Changing an existing tag means that
  // JSON written with the old one no longer matches.
  static const json::Union<decltype(ContentPart::kind)> table{
      "ContentPart", json::internally_tagged("type"), {"text", "image", "tool_use", "tool_result", "thinking"}};
  return table;
}

// --- Messages ---

const json::Record<Message>& describe(json::Tag<Message>) {
  // role goes through the Role table and content through the ContentPart codec, so a change to
  // either also changes the form of a message.
  static const json::Record<Message> record{"Message",
                                            {
                                                json::field("role", &Message::role),
                                                json::field("content", &Message::content),
                                                json::field("provenance", &Message::provenance),
                                            }};
  return record;
}

}  // namespace brenvik_message::conversation

namespace platform::json {

using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::ImageSource;
using brenvik_message::conversation::InputOrigin;

// InputOrigin is a struct around the variant kind. Reading straight into that member makes the
// union's object stand for the whole struct, with no "kind" key around it.
bool Codec<InputOrigin>::read(InputOrigin& out, Node in, ReadContext& cx) {
  return MemberCodec<&InputOrigin::kind>::read(out, in, cx);
}
// Must mirror read: both go through the same member, so what is written has the shape that read
// expects.
bool Codec<InputOrigin>::write(const InputOrigin& in, Sink& out) {
  return MemberCodec<&InputOrigin::kind>::write(in, out);
}

// Reached through the source field of an image part; it unwraps kind in the same way as
// InputOrigin.
bool Codec<ImageSource>::read(ImageSource& out, Node in, ReadContext& cx) {
  return MemberCodec<&ImageSource::kind>::read(out, in, cx);
}
bool Codec<ImageSource>::write(const ImageSource& in, Sink& out) {
  return MemberCodec<&ImageSource::kind>::write(in, out);
}

// Handles one element of a message's content. The member codec's outcome is returned unchanged, so
// a part that fails to read is reported to the caller.
bool Codec<ContentPart>::read(ContentPart& out, Node in, ReadContext& cx) {
  return MemberCodec<&ContentPart::kind>::read(out, in, cx);
}
bool Codec<ContentPart>::write(const ContentPart& in, Sink& out) {
  return MemberCodec<&ContentPart::kind>::write(in, out);
}

}  // namespace platform::json
