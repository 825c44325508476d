// The JSON forms of attempt records and captured attempts.

#include "brenvik_message/attempt_record.hpp"

namespace brenvik_message::attempt_record {

namespace json = platform::json;

// The table is built on the first call and shared from then on; initialisation of a local static
// is thread-safe, so the returned reference stays valid for every caller.
const json::Enum<Phase>& describe(json::Tag<Phase>) {
  // These texts are the stored form. Changing one means that records written with the earlier text
  // no longer match an entry, so a C++ enumerator may be renamed freely but its text may not.
  static const json::Enum<Phase> table{"Phase",
                                       {{Phase::Queued, "Queued"},
                                        {Phase::Running, "Running"},
                                        {Phase::AwaitingApproval, "AwaitingApproval"},
                                        {Phase::Stopped, "Stopped"},
                                        {Phase::Completed, "Completed"},
                                        {Phase::Failed, "Failed"},
                                        {Phase::Interrupted, "Interrupted"}}};
  return table;
}

// Takes the name from the JSON table, so the text shown for a phase and the text written for it
// cannot drift apart.
std::string_view text(Phase phase) { return describe(json::Tag<Phase>{}).text(phase); }

// Neither field is marked as defaulted, unlike those of ToolPreferences below.
const json::Record<Binding>& describe(json::Tag<Binding>) {
  static const json::Record<Binding> record{
      "Binding", {json::field("provider", &Binding::provider), json::field("account_ref", &Binding::account_ref)}};
  return record;
}

const json::Record<Usage>& describe(json::Tag<Usage>) {
  static const json::Record<Usage> record{"Usage",
                                          {json::field("input", &Usage::input), json::field("output", &Usage::output)}};
  return record;
}

// Every member may be missing (a missing "reads" is true, as in the default
// selection); null is refused for all of them.
const json::Record<ToolPreferences>& describe(json::Tag<ToolPreferences>) {
  using T = ToolPreferences;
  // The first six switches are written whatever their value, while the last three are left out
  // when empty. Since all nine are defaulted, a record lacking those three keys still reads.
  static const json::Record<T> record{
      "ToolPreferences",
      {
          json::field("reads", &T::reads, json::defaulted),
          json::field("edits", &T::edits, json::defaulted),
          json::field("commands", &T::commands, json::defaulted),
          json::field("web_search", &T::web_search, json::defaulted),
          json::field("code_search", &T::code_search, json::defaulted),
          json::field("mcp", &T::mcp, json::defaulted),
          json::field("sourcebooks", &T::sourcebooks, json::defaulted, json::omit_when_empty),
          json::field("media", &T::media, json::defaulted, json::omit_when_empty),
          json::field("subagents", &T::subagents, json::defaulted, json::omit_when_empty),
      }};
  return record;
}

// The kWritesCanFail argument is part of the return type, so the declaration and the static table
// must both carry it.
const json::Record<Attempt, json::kWritesCanFail>& describe(json::Tag<Attempt>) {
  using A = Attempt;
  // An absent `error` or `folder` is written as null, so its key stays in the record. `tools` is
  // the only defaulted field: an attempt stored without that key still reads.
  static const json::Record<A, json::kWritesCanFail> record{
      "Attempt",
      {
          json::field("id", &A::id),
          json::field("model", &A::model),
          json::field("phase", &A::phase),
          json::field("binding", &A::binding),
          json::field("usage", &A::usage),
          json::field("error", &A::error, json::null_when_absent),
          json::field("tools", &A::tools, json::defaulted),
          json::field("folder", &A::folder, json::null_when_absent),
      }};
  return record;
}

// The table only names the members. The rules on identifiers, fingerprint, heads and authority are
// applied by CapturedAttempt::validate_scope, so a scope that has been read still needs that call.
const json::Record<AttemptScope>& describe(json::Tag<AttemptScope>) {
  using S = AttemptScope;
  static const json::Record<S> record{"AttemptScope",
                                      {
                                          json::field("memory_id", &S::memory_id),
                                          json::field("conversation_id", &S::conversation_id),
                                          json::field("request_id", &S::request_id),
                                          json::field("user_message_id", &S::user_message_id),
                                          json::field("assistant_message_id", &S::assistant_message_id),
                                          json::field("input", &S::input),
                                          json::field("input_fingerprint", &S::input_fingerprint),
                                          json::field("heads", &S::heads),
                                          json::field("authority", &S::authority),
                                      }};
  return record;
}

// Carries kWritesCanFail like Attempt, which it contains.
const json::Record<CapturedAttempt, json::kWritesCanFail>& describe(json::Tag<CapturedAttempt>) {
  // The two parts stay separate objects under "attempt" and "scope", so the attempt's "id" is not
  // mixed with the identifiers of the scope.
  static const json::Record<CapturedAttempt, json::kWritesCanFail> record{
      "CapturedAttempt",
      {json::field("attempt", &CapturedAttempt::attempt), json::field("scope", &CapturedAttempt::scope)}};
  return record;
}

}  // namespace brenvik_message::attempt_record
