#pragma once
// Running one answer attempt: `Memory::run_attempt_with_owned_tools`
// (memory.hpp), defined in attempt_runner.cpp.
//
// Admission (the earlier-admission check, the request checks, the
// conversation, the durable start, the execution start and the registration
// of the attempt's stop token) holds the memory's attempt gate, which every
// stop takes too; it is released before the model is called. The run then
// answers with the responder on a task of the memory's runtime, raced against
// the caller's token and the attempt's own stop token, checks the model's
// completion evidence and completes, stops or fails the attempt.
//
// While a run executes, `Memory`'s `active_attempts` holds its stop token
// under the attempt id; `Active` removes that entry when the run ends, and
// only while the entry is still its own.

#include <cstdint>
#include <string>

#include <platform/async/cancellation.hpp>

#include "memory_service/memory.hpp"

namespace memory_service::memory::attempt_runner {

class Active {
 public:
  // Registers `token` for `attempt_id`, replacing any entry.
  Active(Memory memory, std::string attempt_id, platform::async::CancellationToken token);
  ~Active();
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

  const platform::async::CancellationToken& token() const { return token_; }

 private:
  Memory memory_;
  std::string attempt_id_;
  platform::async::CancellationToken token_;
  std::uint64_t number_ = 0;
};

}  // namespace memory_service::memory::attempt_runner
