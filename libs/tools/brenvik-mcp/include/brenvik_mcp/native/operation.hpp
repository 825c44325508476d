#pragma once
// The scope of one client operation and the per-client legacy gate.
//
// - An `Operation` has its own cancellation token and an extension map that
//   travels with its requests and holds its `ScopedInteraction` (when there
//   is an interaction source). Releasing it cancels the token, and tells the
//   source `abandoned` when it was never finished.
// - A `LegacyGate` serialises operations on servers whose protocol version
//   cannot tie a server request to the operation that caused it (a fair
//   lock, FIFO, no time limit), and remembers the running one's interaction.
// - A `LegacyLease` is the gate held by one operation: releasing it clears
//   the slot (unless its lock is poisoned) and then unlocks the gate.
//
// InteractionSource objects are shared between tasks and must be thread-safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/pending.hpp>
#include <platform/json/value.hpp>
#include <platform/mcp_client/extensions.hpp>

namespace brenvik_mcp::native {

// How a server of a given version asks a question (elicitation).
enum class ElicitationProtocol : int { kOther = 0, k20250618 = 1, k20251125 = 2 };

// Reaches the user for questions and sampling. No component supplies one;
// every use is skipped without it.
class InteractionSource {
 public:
  virtual ~InteractionSource() = default;
  virtual std::shared_ptr<InteractionSource> for_connection() { return nullptr; }
  virtual std::shared_ptr<InteractionSource> for_operation() { return nullptr; }
  virtual void abandoned() {}
  virtual void closing() {}
  virtual tl::expected<void, McpError> finished(bool produced_result,
                                                const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<void, McpError> elicitation_completed(const std::string& elicitation_id,
                                                             const platform::async::CancellationToken& cancel) = 0;
  virtual platform::json::Value elicitation_capabilities() = 0;
  // The answer, pending: the handler waits for it with its own limits.
  virtual platform::async::Pending<tl::expected<platform::json::Value, McpError>> elicit(
      ElicitationProtocol protocol, platform::json::Value params) = 0;
  virtual void reserved() {}
  virtual tl::expected<platform::json::Value, McpError> sample(platform::json::Value params,
                                                               const platform::async::CancellationToken& cancel) = 0;
};

namespace operation {

struct ScopedInteraction {
  std::shared_ptr<InteractionSource> interaction;
  platform::async::CancellationToken cancel;
};

class LegacyGate {
 public:
  LegacyGate() = default;
  LegacyGate(const LegacyGate&) = delete;
  LegacyGate& operator=(const LegacyGate&) = delete;

  // A copy of the running operation's interaction; none when empty or poisoned.
  std::optional<ScopedInteraction> current() const;
  // Puts `interaction` into the slot unless the slot's lock is poisoned.
  void set_current(std::optional<ScopedInteraction> interaction);
  // Clears the slot unless poisoned.
  void clear();
  // Marks the slot's lock poisoned (as code failing while it held the lock would).
  void poison();

  platform::async::Mutex<>& serial() { return serial_; }

 private:
  platform::async::Mutex<> serial_;
  mutable std::mutex slot_mutex_;
  // Guarded by slot_mutex_.
  std::optional<ScopedInteraction> current_;
  bool poisoned_ = false;
};

class LegacyLease {
 public:
  LegacyLease(std::shared_ptr<LegacyGate> gate, platform::async::Mutex<>::Guard guard)
      : gate_(std::move(gate)), guard_(std::move(guard)) {}
  LegacyLease(LegacyLease&& other) noexcept = default;
  LegacyLease& operator=(LegacyLease&&) = delete;
  ~LegacyLease();

 private:
  std::shared_ptr<LegacyGate> gate_;
  std::optional<platform::async::Mutex<>::Guard> guard_;
};

class Operation {
 public:
  explicit Operation(const std::shared_ptr<InteractionSource>* source);
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  const platform::async::CancellationToken& token() const { return token_; }
  const platform::mcp_client::Extensions& extensions() const { return extensions_; }
  platform::mcp_client::Extensions& extensions() { return extensions_; }
  const std::shared_ptr<InteractionSource>& interaction() const { return interaction_; }
  void set_lease(LegacyLease lease) { lease_.emplace(std::move(lease)); }

  // Tells the interaction (when there is one) that the operation ended and
  // whether it produced a result; its failure becomes the caller's error.
  tl::expected<void, McpError> finish(bool produced_result);

 private:
  platform::async::CancellationToken token_;
  platform::mcp_client::Extensions extensions_;
  std::shared_ptr<InteractionSource> interaction_;
  platform::async::CancelOnDrop cancel_guard_;
  std::optional<LegacyLease> lease_;
  bool finished_ = false;
};

}  // namespace operation
}  // namespace brenvik_mcp::native
