#pragma once
// One model request of a memory processing stage, captured before it is sent,
// and its folded state. Plain values; any thread.
//
// JSON (keys in this order):
//   CapturedStageWork {"id","memory_id","binding","config","heads",
//     "request_format","request"}: all always written, all required; a null
//     "request" is the value null. "request_format" is a u16.
//   StageWorkState {"captured","revision","phase","result","error"}: all
//     always written, an absent result or error as null; "result" and "error"
//     may be missing or null (absent), the rest are required.
// "request" and "result" keep their members in read order and their numbers
// as read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_message/attempt_record.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "memory_domain/config.hpp"

namespace memory_domain::dag::stage_work {

namespace json = platform::json;

struct CapturedStageWork {
  std::string id;  // "stage_" + 64 lower-case hex digits, see `identity`
  std::string memory_id;
  brenvik_message::attempt_record::Binding binding;
  config::MemoryConfig config;
  std::vector<std::string> heads;  // ledger heads at capture; not part of the id
  std::uint16_t request_format = 1;
  json::Value request;

  // A capture of `request` with format 1 and the id of `identity`.
  static CapturedStageWork create(std::string memory_id, brenvik_message::attempt_record::Binding binding,
                                  config::MemoryConfig config, std::vector<std::string> heads,
                                  json::Value request);

  // "stage_" + hex BLAKE3 of the canonical JSON of
  // [memory_id, binding, config, request_format, request]: the same request
  // under the same memory, binding and configuration gives the same id
  // whatever the order of its keys.
  std::string identity() const;
  // The identity of a repeated capture of a request whose `stopped` earlier
  // captures all ended Stopped: the same array with that count appended (0
  // gives `identity()`), so a stopped request can run again under a new id.
  std::string identity(std::uint64_t stopped) const;

  friend bool operator==(const CapturedStageWork&, const CapturedStageWork&) = default;
};

// The identities of requests captured under one memory, binding,
// configuration and format: the canonical text those four share is made once,
// so each identity costs only its request's canonical text and hash.
class IdentityPrefix {
 public:
  IdentityPrefix(std::string memory_id, const brenvik_message::attempt_record::Binding& binding,
                 const config::MemoryConfig& config, std::uint16_t request_format);

  // `CapturedStageWork::identity(stopped)` of a work with these fields and
  // `request`.
  std::string identity(const json::Value& request, std::uint64_t stopped) const;

  const std::string& memory_id() const { return memory_id_; }

 private:
  std::string memory_id_;
  // "[" and the canonical text of memory_id, binding, config and
  // request_format, each followed by ",": the identity array up to its request.
  std::string head_;
};

struct StageWorkState {
  CapturedStageWork captured;
  std::uint64_t revision = 0;
  brenvik_message::attempt_record::Phase phase = brenvik_message::attempt_record::Phase::Queued;
  std::optional<json::Value> result;  // present exactly when Completed
  std::optional<std::string> error;   // present exactly when Failed or Interrupted

  friend bool operator==(const StageWorkState&, const StageWorkState&) = default;
};

const json::Record<CapturedStageWork>& describe(json::Tag<CapturedStageWork>);
const json::Record<StageWorkState>& describe(json::Tag<StageWorkState>);

}  // namespace memory_domain::dag::stage_work
