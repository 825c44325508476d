#pragma once
// `journal::Journal`: keeps one tool call of a memory answer attempt durable.
// The executor uses it as the call's permission checker and effect admission;
// through them, and through the operations dispatch calls, it records in the
// attempt: the approval without and then with its decision (the attempt waits
// for approval in between), the running part with evidence "uncertain" just
// before the tool may act, the decision of a review a time-out or a stop left
// open, and the final record. Once the attempt has ended, records are written
// against its exact saved revision instead (late settlement), and a record
// equal to the saved one is accepted without a write.
//
// The journal asks no one itself: the inner checker (the memory approvals)
// posts the review and waits for the user; the journal checks the call
// against its captured declaration first and bounds the wait (300 s unless a
// time-out is given) on the runtime's clock, against its own token. The two
// approval records, like the pending part dispatch records before them, are
// left for the call's next record to sync.
//
// Every failure told to the executor is the execution failure "Tool journal
// unavailable"; only `save_tool` returns the memory service's error.
//
// Shared between dispatch and the executor's task (std::shared_ptr); `part`
// is guarded by its own lock, which `before_effect` holds across its durable
// write. Calls block the calling thread.

#include <atomic>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_agent_loop/context.hpp>
#include <brenvik_agent_loop/standard/tools.hpp>
#include <brenvik_message/session_record/tool.hpp>
#include <brenvik_protocol/approval.hpp>
#include <memory_domain/dag/tool_record.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempt_observer.hpp>
#include <memory_service/memory/attempts.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/runtime.hpp>

namespace ostrel_vovi_memory_tools::bounded {
class DeadlineTimer;
}

namespace ostrel_vovi_memory_tools::journal {

using brenvik_protocol::approval::ApprovalDecision;
using brenvik_tools_core::ToolError;

// The declaration the attempt's catalogue offered for the called tool, and
// whether an attached tool source (an MCP server) owns that tool.
struct Declaration {
  memory_llm::ToolSpec spec;
  bool source_owned = false;
};

class Journal final : public brenvik_agent_loop::context::PermissionChecker,
                      public brenvik_agent_loop::standard::tools::ToolEffectAdmission {
 public:
  using Memory = memory_service::memory::Memory;
  using AttemptObserver = memory_service::memory::attempt_observer::AttemptObserver;
  using AttemptView = memory_service::memory::attempts::AttemptView;

  Journal(Memory memory, AttemptObserver observer, brenvik_message::session_record::ToolPart pending,
          std::string source_identity, std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
          platform::async::CancellationToken cancel, Declaration declaration, platform::async::RuntimeHandle runtime,
          std::shared_ptr<bounded::DeadlineTimer> deadlines = nullptr);

  // ---- the journal's own operations ----------------------------------------------
  // The final record: through the observer, else settled late.
  memory_service::error::Result<void> save_tool(memory_domain::dag::tool_record::ToolRecord record);
  tl::expected<void, ToolError> save_approval(const brenvik_protocol::approval::ToolApproval& approval);
  // Gives a review of this call still waiting in the saved attempt `decision`.
  tl::expected<void, ToolError> settle_cancelled_review(ApprovalDecision decision);
  static ToolError journal_error();

  // Whether the running part is durable (acquire).
  bool effect_admitted() const { return effect_admitted_.load(std::memory_order_acquire); }
  // Whether this journal told the executor no: a preparation it did not
  // allow, or a review that did not end allowing the call (a denial, a stop,
  // a time-out or a refusal of the review itself). A permission refusal
  // without it is the tool's own (acquire).
  bool refused() const { return refused_.load(std::memory_order_acquire); }
  // A copy of the call's part as last recorded.
  brenvik_message::session_record::ToolPart part() const;

  // ---- PermissionChecker -------------------------------------------------------------
  // False for every request.
  bool check_permission(std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
                        brenvik_agent_loop::context::PermissionTimeout timeout,
                        const platform::async::CancellationToken& token) override;
  tl::expected<bool, ToolError> check_permission_outcome(
      std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
      brenvik_agent_loop::context::PermissionTimeout timeout,
      const brenvik_agent_loop::context::PermissionContext* context,
      const platform::async::CancellationToken& token) override;
  bool allows_preparation(const brenvik_agent_loop::context::PermissionCheckRequest& request,
                          const platform::async::CancellationToken& token) override;
  bool is_sandbox_running() const override { return false; }

  // ---- ToolEffectAdmission -----------------------------------------------------------
  // Records the running part once, while the attempt still runs.
  tl::expected<void, ToolError> before_effect() override;

 private:
  // Records or settles late; nothing on success, else `failed`.
  tl::expected<void, ToolError> settle_approval_late(const brenvik_protocol::approval::ToolApproval& approval);

  // Constant after construction.
  AttemptObserver observer_;
  const std::string source_identity_;
  const Declaration declaration_;
  const Memory memory_;
  const std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals_;
  const platform::async::CancellationToken cancel_;
  platform::async::RuntimeHandle runtime_;
  // The toolbox's deadline timer, else the journal's own on `runtime_`.
  const std::shared_ptr<bounded::DeadlineTimer> deadlines_;

  // The pending part, then the running part once the effect is admitted.
  mutable platform::async::Mutex<brenvik_message::session_record::ToolPart> part_;
  std::atomic<bool> effect_admitted_{false};
  std::atomic<bool> refused_{false};
};

}  // namespace ostrel_vovi_memory_tools::journal
