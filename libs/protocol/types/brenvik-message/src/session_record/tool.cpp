/*
 * Creates tool parts, records the result of a tool call in them and describes them to the JSON
 * codec. A part starts in the Pending state; apply_tool_result moves it to Completed or Error and
 * carries the input over. The same result is also written to the part's lifecycle snapshot by
 * record_result_in_lifecycle, which creates the snapshot if there is none. That step must run
 * first, because the output text is moved into the new state afterwards. The describe overloads
 * cover the four states, their union under the status key, the snapshot and the part itself.
 */
#include "brenvik_message/session_record/tool.hpp"

#include <brenvik_protocol/identity.hpp>

namespace brenvik_message::session_record {

using brenvik_protocol::identity::Identifier;
using brenvik_protocol::identity::unix_millis_now;
using brenvik_protocol::update::ToolLifecyclePhase;
using brenvik_protocol::update::ToolTerminalStatus;

// The two empty values are the end and compacted times.
ToolTime ToolTime::started() { return ToolTime{unix_millis_now(), std::nullopt, std::nullopt}; }

// Works in every state because all four alternatives have an input member. The reference points
// into the current state, so it must not be kept across apply_tool_result, which moves the input
// out and replaces that state.
const platform::json::Value& ToolState::input() const {
  return std::visit([](const auto& s) -> const platform::json::Value& { return s.input; }, kind);
}

// Does not touch lifecycle, metadata or order, which stay at their defaults. The first four
// parameters are all std::string, so their order at the call site is not checked by the compiler.
ToolPart ToolPart::create(std::string session_id, std::string message_id, std::string call_id, std::string tool,
                          platform::json::Value input, std::string raw) {
  ToolPart part;
  part.id = Identifier::part();
  part.session_id = std::move(session_id);
  part.message_id = std::move(message_id);
  part.call_id = std::move(call_id);
  part.tool = std::move(tool);
  part.state = ToolState::Pending{std::move(input), std::move(raw)};
  return part;
}

// Can be called on a part with or without a snapshot. Fields not assigned here, such as
// description, keep what an earlier update put there. The part's state is not changed;
// apply_tool_result does that.
void record_result_in_lifecycle(ToolPart& part, std::string_view output, ToolOutcome outcome,
                                const OptionalJson& metadata) {
  if (!part.lifecycle) {
    ToolLifecycleSnapshot fresh;
    // Only a fresh snapshot takes its name from the part; an existing one keeps the tool_name it
    // already has.
    fresh.tool_name = part.tool;
    part.lifecycle = std::move(fresh);
  }
  ToolLifecycleSnapshot& snapshot = *part.lifecycle;
  // Any outcome other than kSuccess counts as a failure, so phase and terminal_status always
  // change together: Completed with Success, or Failed with Error.
  const bool success = outcome == ToolOutcome::kSuccess;
  snapshot.phase = success ? ToolLifecyclePhase::Completed : ToolLifecyclePhase::Failed;
  snapshot.output = std::string(output);
  // Set to the size of the whole output, not added to an earlier count. It counts bytes, not
  // characters: "é" in UTF-8 gives 2.
  snapshot.output_bytes_received = output.size();
  snapshot.input_complete = true;
  snapshot.terminal_status = success ? ToolTerminalStatus::Success : ToolTerminalStatus::Error;
  // Absent metadata does not erase what the snapshot already holds; it is replaced only when the
  // result brings its own.
  if (metadata) snapshot.metadata = metadata;
}

// Takes output and metadata by value so they can be moved into the new state; the lifecycle gets
// its own copies first. The previous state is not checked: whichever of the four it is, its input
// is kept and the rest of it is dropped.
void apply_tool_result(ToolPart& part, std::string output, ToolOutcome outcome, OptionalJson metadata) {
  // The lifecycle records the output text too; do it while the text is still ours.
  record_result_in_lifecycle(part, output, outcome, metadata);
  // The state is replaced below, so its input can be moved out.
  platform::json::Value input = std::visit([](auto& s) { return std::move(s.input); }, part.state.kind);
  ToolTime time = ToolTime::started();
  time.end = unix_millis_now();
  if (outcome == ToolOutcome::kSuccess) {
    // Completed stores a plain JSON value, so absent metadata becomes a default-constructed Value
    // there. Error stores the optional itself, so in that state absent metadata stays absent.
    platform::json::Value state_metadata = metadata ? *metadata : platform::json::Value();
    // The values follow the member order input, output, title, metadata, time, attachments. The
    // tool's name therefore serves as the title, and the attachments start out absent.
    part.state = ToolState::Completed{std::move(input), std::move(output), part.tool, std::move(state_metadata),
                                      time, std::nullopt};
    return;
  }
  // On failure the output text becomes the error text of the state, while the lifecycle snapshot
  // still holds it as output.
  part.state = ToolState::Error{std::move(input), std::move(output), std::move(metadata), time};
}

}  // namespace brenvik_message::session_record

namespace brenvik_message::session_record {

namespace json = platform::json;

const json::Record<ToolTime>& describe(json::Tag<ToolTime>) {
  static const json::Record<ToolTime> r{"ToolTime",
                                        {
                                            json::field("start", &ToolTime::start),
                                            json::field("end", &ToolTime::end),
                                            json::field("compacted", &ToolTime::compacted),
                                        }};
  return r;
}

// The four state tables do not list a status key; the ToolState union below supplies it.
const json::Record<ToolState::Pending>& describe(json::Tag<ToolState::Pending>) {
  using S = ToolState::Pending;
  static const json::Record<S> r{json::struct_variant("ToolState::Pending"),
                                 {
                                     json::field("input", &S::input),
                                     json::field("raw", &S::raw),
                                 }};
  return r;
}

const json::Record<ToolState::Running>& describe(json::Tag<ToolState::Running>) {
  using S = ToolState::Running;
  static const json::Record<S> r{json::struct_variant("ToolState::Running"),
                                 {
                                     json::field("input", &S::input),
                                     json::field("title", &S::title),
                                     json::field("metadata", &S::metadata),
                                     json::field("time", &S::time),
                                 }};
  return r;
}

const json::Record<ToolState::Completed>& describe(json::Tag<ToolState::Completed>) {
  using S = ToolState::Completed;
  static const json::Record<S> r{json::struct_variant("ToolState::Completed"),
                                 {
                                     json::field("input", &S::input),
                                     json::field("output", &S::output),
                                     json::field("title", &S::title),
                                     json::field("metadata", &S::metadata),
                                     json::field("time", &S::time),
                                     json::field("attachments", &S::attachments),
                                 }};
  return r;
}

const json::Record<ToolState::Error>& describe(json::Tag<ToolState::Error>) {
  using S = ToolState::Error;
  static const json::Record<S> r{json::struct_variant("ToolState::Error"),
                                 {
                                     json::field("input", &S::input),
                                     json::field("error", &S::error),
                                     json::field("metadata", &S::metadata),
                                     json::field("time", &S::time),
                                 }};
  return r;
}

const json::Union<ToolState::Kind>& describe(json::Tag<ToolState::Kind>) {
  // The position of each name must match its alternative in ToolState::Kind. A pending state is
  // written with "status":"pending" next to its own input and raw keys.
  static const json::Union<ToolState::Kind> u{
      "ToolState", json::internally_tagged("status"), {"pending", "running", "completed", "error"}};
  return u;
}

// The two byte counts and input_complete are marked json::defaulted; the remaining fields follow
// the codec's plain field rule.
const json::Record<ToolLifecycleSnapshot>& describe(json::Tag<ToolLifecycleSnapshot>) {
  using S = ToolLifecycleSnapshot;
  static const json::Record<S> r{
      "ToolLifecycleSnapshot",
      {
          json::field("phase", &S::phase),
          json::field("tool_name", &S::tool_name),
          json::field("description", &S::description),
          json::field("input", &S::input),
          json::field("input_bytes_received", &S::input_bytes_received, json::defaulted),
          json::field("input_complete", &S::input_complete, json::defaulted),
          json::field("output", &S::output),
          json::field("output_bytes_received", &S::output_bytes_received, json::defaulted),
          json::field("terminal_status", &S::terminal_status),
          json::field("metadata", &S::metadata),
      }};
  return r;
}

// The state and the lifecycle snapshot are stored side by side under their own keys, so after a
// result the output text appears in both. The part's type key is not listed because the
// MessagePart union adds it.
const json::Record<ToolPart>& describe(json::Tag<ToolPart>) {
  static const json::Record<ToolPart> r{"ToolPart",
                                        {
                                            json::field("id", &ToolPart::id),
                                            json::field("session_id", &ToolPart::session_id),
                                            json::field("message_id", &ToolPart::message_id),
                                            json::field("call_id", &ToolPart::call_id),
                                            json::field("tool", &ToolPart::tool),
                                            json::field("state", &ToolPart::state),
                                            json::field("lifecycle", &ToolPart::lifecycle),
                                            json::field("metadata", &ToolPart::metadata),
                                            json::field("order", &ToolPart::order, json::may_end_array),
                                        }};
  return r;
}

}  // namespace brenvik_message::session_record
