// Late settlement of an attempt's tool facts and reviews: written only over
// the exact saved revision of an attempt that has ended.
#include <memory_domain/dag/payload.hpp>

#include "memory_service/memory.hpp"
#include "memory_service/memory/attempts.hpp"

namespace memory_service::memory {

namespace {

namespace payload = memory_domain::dag::payload;

// The saved attempt when it is at `expected_revision` and terminal; `refusal`
// as a bad request otherwise, or the read's own failure.
Memory::AttemptResult exact_terminal(const Memory& memory, std::string_view attempt_id,
                                     std::uint64_t expected_revision, std::string_view refusal) {
  auto view = memory.attempt(attempt_id);
  if (!view) return view;
  if (view->state.revision != expected_revision || attempts::is_open(view->phase()))
    return error::fail(ServiceError::bad_request(std::string(refusal)));
  return view;
}

}  // namespace

Memory::AttemptResult Memory::settle_attempt_tool(std::string attempt_id, std::uint64_t expected_revision,
                                                  memory_domain::dag::tool_record::ToolRecord record) const {
  auto saved = exact_terminal(*this, attempt_id, expected_revision, "Late settlement needs an exact terminal attempt");
  if (!saved) return saved;
  payload::AttemptToolUpdated change{attempt_id, expected_revision, std::move(record)};
  return write_attempt(std::move(attempt_id), std::move(change));
}

Memory::AttemptResult Memory::settle_attempt_approval(std::string attempt_id, std::uint64_t expected_revision,
                                                      brenvik_protocol::approval::ToolApproval record) const {
  auto saved = exact_terminal(*this, attempt_id, expected_revision,
                              "Late approval settlement needs an exact terminal attempt");
  if (!saved) return saved;
  payload::AttemptApprovalUpdated change{attempt_id, expected_revision, std::move(record)};
  return write_attempt(std::move(attempt_id), std::move(change));
}

}  // namespace memory_service::memory
