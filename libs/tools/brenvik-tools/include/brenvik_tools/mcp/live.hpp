#pragma once
// One configured MCP server as a live tool source of the registry.
//
// - Plain mode (`from_catalog`): built on a client the bundle connected; tool
//   ids from the wrapper, or from an alias authority given to it, no status,
//   no reconnection. A re-list after the
//   server announced a change is bounded by 30 s; when it fails the previous
//   tools stay (logged), and the next announced change tries again. A tool
//   whose id is not 1 to 64 of [A-Za-z0-9_-] is left out (logged), since
//   model endpoints refuse such names.
// - Alias mode (`deferred`, `held`, `missing_environment`): tools named by
//   the registry's alias authority, a discovery status, connection on
//   demand, a retry task reconnecting with back-off (1, 2, 4, 8, 16, 30, 30 s,
//   then "failed") and watching the live transport, and a sign-in state for
//   servers with an OAuth root.
//
// `State` sits behind a fair lock held across a whole attempt (a connection
// may take 30 s): status reads wait for a running attempt, so never call them
// on the interface thread. All operations are blocking calls taking a token.
// The last release of a client (tools and running calls included) ends its
// session and its child process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/native_oauth.hpp>
#include <brenvik_mcp/protocol.hpp>
#include <brenvik_tools/registry/live.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/future.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

namespace brenvik_tools::mcp::live {

using registry::live::ToolList;

inline constexpr std::uint8_t kMaxAttempts = 8;
inline constexpr std::chrono::seconds kRelistLimit{30};

struct State {
  std::optional<std::uint64_t> catalog_revision;
  ToolList tools;
  std::optional<std::string> last_error;
  brenvik_mcp::native_oauth::LoginRevision login_revision;
  std::optional<brenvik_mcp::native::NativeTransport> pending_transport;
  std::optional<platform::async::SteadyTime> retry_at;
  std::uint8_t attempts = 0;
  std::shared_ptr<platform::async::Notify> changes = std::make_shared<platform::async::Notify>();
  std::shared_ptr<brenvik_mcp::native::NativeClient> client;
  std::optional<std::set<std::string>> selection;
  bool needs_login = false;
};

using StateLock = platform::async::Mutex<State>;

// The wait before the next attempt after a failure with `attempts` made;
// nullopt from the eighth on.
std::optional<std::chrono::milliseconds> retry_delay(std::uint8_t attempts);

// The tools of a catalog, in order; with an authority each is named by it.
tl::expected<ToolList, brenvik_tools_core::ToolError> project_catalog(
    const std::shared_ptr<brenvik_mcp::native::NativeClient>& client, const std::string& identity,
    const std::vector<platform::json::Value>& catalog,
    const std::shared_ptr<registry::aliases::McpAliasAuthority>& authority);

// A copy of a source's settings: what connection work needs.
struct ConnectionPlan {
  platform::async::RuntimeHandle runtime;
  std::string identity;
  std::vector<std::string> roots;
  std::optional<std::filesystem::path> oauth_root;
  std::optional<brenvik_mcp::native::NativeTransport> transport;
  std::shared_ptr<brenvik_mcp::native::InteractionSource> interaction;
  std::shared_ptr<registry::aliases::McpAliasAuthority> alias_authority;
  bool uses_source_aliases = false;

  // Connects when a transport is pending, then re-lists when the client's
  // tool-list counter moved.
  tl::expected<void, brenvik_tools_core::ToolError> refresh(State& state,
                                                            const platform::async::CancellationToken& cancel) const;
  // Records a failed attempt and schedules the next one.
  void failed(State& state, std::string message) const;
  // Classifies a sign-in need; the execution failure carrying `text`.
  brenvik_tools_core::ToolError request_error(State& state, const brenvik_mcp::McpError& error,
                                              std::string_view text) const;
  // One attempt when the schedule allows it.
  tl::expected<void, brenvik_tools_core::ToolError> guarded_attempt(
      State& state, const platform::async::CancellationToken& cancel) const;
  // The retry task.
  void run(const std::shared_ptr<StateLock>& state, const platform::async::CancellationToken& cancel) const;
};

class NativeMcpToolSource final : public registry::live::ToolSource {
 public:
  struct FixedStatus {
    std::string_view code;
    std::string message;
    registry::live::ToolSourceStatus::Remedy remedy;
  };

  // Plain mode over a connected client: each record wrapped in order.
  static std::shared_ptr<NativeMcpToolSource> create(platform::async::RuntimeHandle runtime,
                                                     std::shared_ptr<brenvik_mcp::native::NativeClient> client,
                                                     std::string identity, std::uint64_t catalog_revision,
                                                     std::vector<brenvik_mcp::protocol::McpTool> tools);
  // With `aliases`, the tools (and those of every re-list) are named by it.
  static tl::expected<std::shared_ptr<NativeMcpToolSource>, brenvik_tools_core::ToolError> from_catalog(
      platform::async::RuntimeHandle runtime, std::shared_ptr<brenvik_mcp::native::NativeClient> client,
      std::string identity, std::uint64_t catalog_revision, const std::vector<platform::json::Value>& catalog,
      std::shared_ptr<registry::aliases::McpAliasAuthority> aliases = nullptr);
  static std::shared_ptr<NativeMcpToolSource> deferred(platform::async::RuntimeHandle runtime,
                                                       brenvik_mcp::native::NativeTransport transport,
                                                       std::string identity, std::vector<std::string> roots,
                                                       std::shared_ptr<brenvik_mcp::native::InteractionSource> interaction,
                                                       bool always_loaded);
  // Before the source is shared.
  static std::shared_ptr<NativeMcpToolSource> with_oauth_root(std::shared_ptr<NativeMcpToolSource> source,
                                                              std::optional<std::filesystem::path> oauth_root);
  static std::shared_ptr<NativeMcpToolSource> missing_environment(platform::async::RuntimeHandle runtime,
                                                                  const std::string& server, std::string variable);
  static std::shared_ptr<NativeMcpToolSource> held(platform::async::RuntimeHandle runtime, const std::string& server,
                                                   std::string_view code, std::string message);

  ~NativeMcpToolSource() override;

  const std::string& identity() const { return identity_; }
  const std::string& server_name() const { return server_name_; }
  ConnectionPlan connection_plan() const;
  tl::expected<void, brenvik_tools_core::ToolError> refresh(State& state,
                                                            const platform::async::CancellationToken& cancel);
  tl::expected<void, brenvik_tools_core::ToolError> start_retry();
  // Whether a retry task is running (for tests and diagnostics).
  bool retry_running() const;
  // The state, for diagnostics; take its lock like every operation does.
  const std::shared_ptr<StateLock>& state() const { return state_; }

  tl::expected<void, brenvik_tools_core::ToolError> close(const platform::async::CancellationToken& token) override;
  std::optional<registry::live::ToolSourceStatus> discovery_status(const platform::async::CancellationToken& token) override;
  bool uses_source_aliases() const override { return uses_source_aliases_; }
  std::shared_ptr<registry::aliases::McpAliasAuthority> alias_authority() const override;
  tl::expected<void, brenvik_tools_core::ToolError> set_alias_authority(
      std::shared_ptr<registry::aliases::McpAliasAuthority> authority) override;
  bool always_loaded() const override { return always_loaded_; }
  tl::expected<ToolList, brenvik_tools_core::ToolError> snapshot(const platform::async::CancellationToken& token) override;
  std::optional<std::string> discovery_server() const override;
  bool may_discover(std::string_view alias) const override;
  tl::expected<ToolList, brenvik_tools_core::ToolError> discover(const platform::async::CancellationToken& token) override;
  tl::expected<void, brenvik_tools_core::ToolError> select(std::span<const std::string> names,
                                                          const platform::async::CancellationToken& token) override;

 private:
  NativeMcpToolSource(platform::async::RuntimeHandle runtime, std::string identity, std::string server_name,
                      bool uses_source_aliases, bool always_loaded);

  struct RetryTask {
    platform::async::JoinHandle<void> handle;
    platform::async::CancelOnDrop stop;  // aborts the task when released
  };

  platform::async::RuntimeHandle runtime_;
  std::string identity_;
  std::string server_name_;
  std::vector<std::string> roots_;
  std::optional<std::filesystem::path> oauth_root_;
  std::optional<FixedStatus> fixed_status_;
  std::optional<brenvik_mcp::native::NativeTransport> transport_;
  std::shared_ptr<StateLock> state_;
  std::shared_ptr<brenvik_mcp::native::InteractionSource> interaction_;
  mutable std::mutex authority_mutex_;
  std::shared_ptr<registry::aliases::McpAliasAuthority> authority_;
  mutable std::mutex retry_mutex_;
  std::optional<RetryTask> retry_;
  bool uses_source_aliases_;
  bool always_loaded_;
};

}  // namespace brenvik_tools::mcp::live
