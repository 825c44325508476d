#pragma once
// `AttemptObserver`: the one object through which a running answer attempt
// receives output, checkpoints, credential admission and tool facts.
//
// Output is persisted before anyone sees it. Deltas are buffered and committed
// as "attempt_progress" nodes of at most 16,384 bytes (never splitting a
// character): at once when no output was committed in the last 250 ms (so the
// first words of an answer are never held back), when the buffer holds a full
// piece, 250 ms after its oldest byte arrived (a timer on the memory runtime's clock, so a stalled stream still
// shows its text; a delta or checkpoint arriving later commits it too),
// before a restart or a tool fact, and on `flush`. After each node the listener gets a notice of it. Every call
// first checks that the attempt still admits output (`guard`); once it does
// not, buffered text is dropped and every later call is refused.
//
// Cheap to copy: copies share the view, its lock (fair, one holder at a time)
// and the buffer. The listener runs with the view lock held and must not call
// back into the observer. Any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <brenvik_message/attempt_record.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/dag/tool_record.hpp>
#include <memory_llm/stream_observer.hpp>
#include <tl/expected.hpp>

#include "memory_service/memory.hpp"
#include "memory_service/memory/attempts.hpp"

namespace memory_service::memory::attempt_observer {

using attempts::AttemptView;
using brenvik_message::attempt_record::Phase;
using memory_llm::LlmError;
using memory_llm::stream_observer::Checked;

// The largest "attempt_progress" piece, in bytes.
inline constexpr std::size_t kPieceBytes = 16'384;

// What the listener hears after one output node.
struct AttemptOutputNotice {
  std::string memory_id;
  std::string conversation_id;
  std::string attempt_id;
  std::uint64_t revision = 0;
  std::string node;
  std::optional<std::string> delta;  // none: the output restarted

  friend bool operator==(const AttemptOutputNotice&, const AttemptOutputNotice&) = default;
};

// What one observer's checks remember between calls: where the user message
// sits in the state and the fingerprint of the record seen there, and the
// last check that passed (the state's folded-node count, the view's node and
// the phase). With nothing folded since and the same view, every condition
// holds as it did, so the check is not made again.
struct InputCache {
  std::size_t position = 0;
  std::optional<brenvik_message::session_record::MessageWithParts> record;
  std::string fingerprint;
  std::optional<std::uint64_t> passed_at;
  std::string passed_node;
  Phase passed_phase = Phase::Running;
  // The node at which the observer's view was last read back from the
  // ledger: while the saved attempt is still at that node and revision, the
  // view is the saved state and is not compared with it member by member.
  std::string read_back_node;
  // The id of the memory checked last (`memory_of` names it; the observer
  // keeps that memory alive while it holds the cache). A memory's id
  // never changes, so later checks against the same memory compare with this
  // copy instead of taking the memory's lock for a fresh one.
  const void* memory_of = nullptr;
  std::string memory_id;
};

// Whether the attempt of `view` still admits output in phase `expected`:
// the memory's id, the whole folded attempt, its phase, its durable cursor,
// and its user message with the captured fingerprint (in the scope's
// conversation). Rejected "Attempt no longer admits output" otherwise.
Checked guard_phase(const Memory& memory, const AttemptView& view, Phase expected, InputCache* cache = nullptr);
// `guard_phase` for "Running".
Checked guard(const Memory& memory, const AttemptView& view, InputCache* cache = nullptr);

class AttemptObserver final : public memory_llm::stream_observer::StreamObserver {
 public:
  struct Shared;

  explicit AttemptObserver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::optional<brenvik_message::attempt_record::CapturedAttempt> captured_attempt() const override;
  // A gate that admits only the captured credential while the attempt runs.
  std::shared_ptr<ostrel_request_phases::admission::Admission> request_admission() const override;
  Checked checkpoint() override;
  Checked observe(std::optional<std::string_view> delta) override;

  // Commits every buffered byte.
  Checked flush();
  // Records a tool fact (buffered output first). `durability` is the fact's
  // own (buffered output is always synced).
  Result<void> record_tool(
      memory_domain::dag::tool_record::ToolRecord record,
      memory_domain::dag::ledger::Durability durability = memory_domain::dag::ledger::Durability::kSynced);
  // Commits an attempt payload (buffered output first) and checks the attempt
  // is then in `expected`. `durability` is the payload's own (buffered output
  // is always synced).
  Result<void> persist_fact(
      memory_domain::dag::payload::Payload payload, Phase expected,
      memory_domain::dag::ledger::Durability durability = memory_domain::dag::ledger::Durability::kSynced);
  // Records `approval` on the current view once the attempt is in `from`
  // (`guard_phase`; refused "Attempt no longer admits output" without a write
  // otherwise), and checks it is then in `to`.
  Result<void> persist_approval(brenvik_protocol::approval::ToolApproval approval, Phase from, Phase to,
                                memory_domain::dag::ledger::Durability durability);
  // A copy of the current view.
  AttemptView view() const;
  // The attempt's id, without copying the view.
  const std::string& attempt_id() const;

  // The credential check of `request_admission`'s gate.
  tl::expected<void, std::string> admit(std::string_view source, std::string_view identity) const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace memory_service::memory::attempt_observer
