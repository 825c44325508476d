// The JSON tables of the attempt, tool and stage-work records.
#include <utility>

#include <platform/crypto/blake3.hpp>
#include <platform/crypto/hex.hpp>

#include <brenvik_protocol/json_value.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/stage_work.hpp"
#include "memory_domain/dag/tool_record.hpp"

namespace memory_domain::dag {

namespace tool_record {

// The table is a function-local static, built on the first call and handed out by reference, so
// later calls return the same object and pay nothing for it.
const json::Record<ToolRecord>& describe(json::Tag<ToolRecord>) {
  static const json::Record<ToolRecord> r{"ToolRecord",
                                          {
                                              json::field("part", &ToolRecord::part),
                                              json::field("evidence", &ToolRecord::evidence),
                                          }};
  return r;
}

}  // namespace tool_record

namespace attempt {

const json::Record<ExecutionContext>& describe(json::Tag<ExecutionContext>) {
  using R = ExecutionContext;
  static const json::Record<R> r{"ExecutionContext",
                                 {
                                     json::field("config", &R::config),
                                     json::field("heads", &R::heads),
                                     json::field("node", &R::node),
                                 }};
  return r;
}

// kWritesCanFail is part of the record's type, so the return type here and the static below must
// both carry it. The three fields marked defaulted and omit_when_empty are the optional ones;
// captured, revision and execution have no such marks.
const json::Record<AttemptState, json::kWritesCanFail>& describe(json::Tag<AttemptState>) {
  using R = AttemptState;
  static const json::Record<R, json::kWritesCanFail> r{
      "AttemptState",
      {
          json::field("captured", &R::captured),
          json::field("revision", &R::revision),
          json::field("partial", &R::partial, json::defaulted, json::omit_when_empty),
          json::field("execution", &R::execution),
          json::field("tools", &R::tools, json::defaulted, json::omit_when_empty),
          json::field("approvals", &R::approvals, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

}  // namespace attempt

namespace stage_work {

// Fills the record from its parts and derives the id from them. The heads are stored but take no
// part in the id, so two captures that differ only in their heads get the same one.
CapturedStageWork CapturedStageWork::create(std::string memory_id, brenvik_message::attempt_record::Binding binding,
                                            config::MemoryConfig config, std::vector<std::string> heads,
                                            json::Value request) {
  CapturedStageWork work;
  work.memory_id = std::move(memory_id);
  work.binding = std::move(binding);
  work.config = std::move(config);
  work.heads = std::move(heads);
  // Set before the id is computed, because the format number is part of the hashed text.
  // validate_captured accepts no other value than 1.
  work.request_format = 1;
  work.request = std::move(request);
  // Must come after the assignments above, since identity() reads the members. This is the id for
  // a request with no stopped captures; once the state holds some, validate_captured expects
  // identity(stopped) with their count instead.
  work.id = work.identity();
  return work;
}

std::string CapturedStageWork::identity() const { return identity(0); }

std::string CapturedStageWork::identity(std::uint64_t stopped) const {
  return IdentityPrefix(memory_id, binding, config, request_format).identity(request, stopped);
}

// Writes the part of the hashed array that does not depend on the request, so one prefix can give
// the ids of many requests. Canonical text keeps equal values hashing alike.
IdentityPrefix::IdentityPrefix(std::string memory_id, const brenvik_message::attempt_record::Binding& binding,
                               const config::MemoryConfig& config, std::uint16_t request_format)
    : memory_id_(std::move(memory_id)) {
  using brenvik_protocol::json_value::append_canonical_json;
  head_ = "[";
  // Reads the member, as the parameter of nearly the same name was moved from in the initialiser
  // list.
  append_canonical_json(head_, json::Value(memory_id_));
  head_ += ',';
  append_canonical_json(head_, json::write_value(binding));
  head_ += ',';
  append_canonical_json(head_, json::write_value(config));
  head_ += ',';
  append_canonical_json(head_, json::Value(request_format));
  // The head ends in a comma with the array still open, as in ["m",{...},{...},1, and identity()
  // supplies the request and the closing bracket.
  head_ += ',';
}

// The canonical text of the array [memory_id, binding, config,
// request_format, request] (with `stopped` appended when above 0), hashed in
// pieces: the request's text, which may be megabytes, is neither copied into
// an array nor joined to the head.
std::string IdentityPrefix::identity(const json::Value& request, std::uint64_t stopped) const {
  platform::crypto::Blake3 hash;
  hash.update(head_);
  hash.update(brenvik_protocol::json_value::canonical_json(request));
  std::string tail;
  // With stopped = 2 the tail is ",2]", and with 0 it is just "]". A first capture therefore
  // hashes a five-element array, and each later count gives a different text and so a new id.
  if (stopped > 0) {
    tail += ',';
    brenvik_protocol::json_value::append_canonical_json(tail, json::Value(stopped));
  }
  tail += ']';
  hash.update(tail);
  return "stage_" + platform::crypto::to_hex(hash.finish());
}

// The id is stored beside the fields it is derived from; validate_captured computes it again and
// refuses a record where the two differ.
const json::Record<CapturedStageWork>& describe(json::Tag<CapturedStageWork>) {
  using R = CapturedStageWork;
  static const json::Record<R> r{"CapturedStageWork",
                                 {
                                     json::field("id", &R::id),
                                     json::field("memory_id", &R::memory_id),
                                     json::field("binding", &R::binding),
                                     json::field("config", &R::config),
                                     json::field("heads", &R::heads),
                                     json::field("request_format", &R::request_format),
                                     json::field("request", &R::request),
                                 }};
  return r;
}

// result and error are optional: validate_changed lets a result come only with Completed, and an
// error only with Failed or Interrupted.
const json::Record<StageWorkState>& describe(json::Tag<StageWorkState>) {
  using R = StageWorkState;
  static const json::Record<R> r{"StageWorkState",
                                 {
                                     json::field("captured", &R::captured),
                                     json::field("revision", &R::revision),
                                     json::field("phase", &R::phase),
                                     json::field("result", &R::result, json::null_when_absent),
                                     json::field("error", &R::error, json::null_when_absent),
                                 }};
  return r;
}

}  // namespace stage_work

}  // namespace memory_domain::dag
