/*
 * Supplies the JSON operations for a tool's lifecycle phase and its optional terminal status. Both
 * reads turn away numbers before the enumeration table sees them, and the status also maps null to
 * an empty optional and back.
 */
#include "fields.hpp"

#include <optional>

#include <brenvik_protocol/update.hpp>

namespace brenvik_message::session_record::detail {

namespace json = platform::json;
using brenvik_protocol::update::ToolLifecyclePhase;
using brenvik_protocol::update::ToolTerminalStatus;

namespace {

const json::Enum<ToolLifecyclePhase>& phase_table() {
  using P = ToolLifecyclePhase;
  using brenvik_protocol::update::text;
  // The texts come from the protocol's own text function, but the list of enumerators is kept by
  // hand: a new phase needs an entry here too.
  static const json::Enum<P> e{"ToolLifecyclePhase",
                               {
                                   {P::Detected, text(P::Detected)},
                                   {P::IdentityKnown, text(P::IdentityKnown)},
                                   {P::ReceivingInput, text(P::ReceivingInput)},
                                   {P::ReadyToExecute, text(P::ReadyToExecute)},
                                   {P::Executing, text(P::Executing)},
                                   {P::StreamingOutput, text(P::StreamingOutput)},
                                   {P::Completed, text(P::Completed)},
                                   {P::Failed, text(P::Failed)},
                                   {P::Interrupted, text(P::Interrupted)},
                                   {P::Cancelled, text(P::Cancelled)},
                               }};
  return e;
}

const json::Enum<ToolTerminalStatus>& status_table() {
  using S = ToolTerminalStatus;
  using brenvik_protocol::update::text;
  static const json::Enum<S> e{"ToolTerminalStatus",
                               {
                                   {S::Success, text(S::Success)},
                                   {S::Error, text(S::Error)},
                                   {S::Interrupted, text(S::Interrupted)},
                                   {S::Cancelled, text(S::Cancelled)},
                               }};
  return e;
}

// The enumeration's read, refusing numbers first (the codec's enumerations
// take an index from a buffered object).
template <const json::TypeOps& (*Base)()>
bool read_text_only(const void* context, void* out, json::Node in, json::ReadContext& cx) {
  // A bare 3 is reported as an invalid type instead of selecting a table entry by its index.
  if (in.kind() == json::Kind::kNumber) return cx.invalid_type(in, json::expect::kStringOrMap);
  return Base().read(context, out, in, cx);
}

// These accessors serve as template arguments for read_text_only, which can then reach a table
// that is built only on first use.
const json::TypeOps& phase_base() { return phase_table().ops(); }
const json::TypeOps& status_base() { return status_table().ops(); }

bool read_optional_status(const void*, void* out, json::Node in, json::ReadContext& cx) {
  auto& status = *static_cast<std::optional<ToolTerminalStatus>*>(out);
  if (in.is_null()) {
    status.reset();
    return true;
  }
  // The enumeration read needs an existing object to fill. If it fails, the optional still holds a
  // value, so callers must go by the returned bool.
  status.emplace();
  // Passes the status table's own context, because the optional's operations do not set one.
  return read_text_only<&status_base>(status_base().context, &*status, in, cx);
}

bool write_optional_status(const void*, const void* in, json::Sink& out) {
  const auto& status = *static_cast<const std::optional<ToolTerminalStatus>*>(in);
  if (!status) {
    out.null();
    return true;
  }
  return status_base().write(status_base().context, &*status, out);
}

}  // namespace

const json::TypeOps& lifecycle_phase_ops() {
  static const json::TypeOps ops = [] {
    // Starts from a copy of the table's operations and swaps only read, so writing and the context
    // that read_text_only passes on remain the table's.
    json::TypeOps t = phase_base();
    t.read = &read_text_only<&phase_base>;
    return t;
  }();
  return ops;
}

const json::TypeOps& optional_terminal_status_ops() {
  static const json::TypeOps ops = [] {
    // Built from fresh operations, not from a copy of the table's, because the pointers here
    // address an optional and not a bare enumerator.
    json::TypeOps t;
    t.read = &read_optional_status;
    t.write = &write_optional_status;
    // Tells an empty status from a set one without writing it.
    t.is_absent = [](const void* in) { return !static_cast<const std::optional<ToolTerminalStatus>*>(in)->has_value(); };
    t.nullable = true;
    return t;
  }();
  return ops;
}

}  // namespace brenvik_message::session_record::detail
