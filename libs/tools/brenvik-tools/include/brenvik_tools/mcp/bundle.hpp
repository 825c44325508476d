#pragma once
// The configured MCP servers of one tool set-up as live tool sources.
//
// `connect_cancellable` takes the servers one after another: checks the name,
// connects (or, with deferred start, builds a source that connects later),
// lists the catalog when the server announces tools, builds and binds the
// source, and records one status object per server. Any failure closes what
// was opened before it is reported (the text then ends in "; MCP cleanup did
// not complete" when that was not possible), so callers never close a failed
// set-up. Failures are fixed texts; the MCP client's own errors are dropped.
//
// `close` shuts every source of a successful set-up down.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_mcp/native.hpp>
#include <brenvik_tools/registry/live.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

namespace brenvik_tools::mcp::bundle {

struct Held {
  std::string reason;
  std::string_view status;
};
struct Unsupported {
  std::string_view reason;
};
struct MissingEnv {
  std::string variable;
};
struct Native {
  brenvik_mcp::native::NativeTransport transport;
};
struct NativeWithOauth {
  std::filesystem::path oauth_root;
  brenvik_mcp::native::NativeTransport transport;
};
struct LegacySse {
  std::string url;
  brenvik_mcp::native::StringMap headers;
};

using Transport = std::variant<Held, Unsupported, MissingEnv, Native, NativeWithOauth, LegacySse>;

using NativeTarget = std::pair<brenvik_mcp::native::NativeTransport, std::optional<std::filesystem::path>>;
tl::expected<NativeTarget, std::string> into_native(Transport transport);

struct Server {
  std::string name;
  Transport transport;
  bool always_loaded = false;
  // The name the user knows the server by, for the failure texts; empty:
  // `name`.
  std::string label{};
};

struct Connections {
  std::vector<registry::live::ToolSourceBinding> bindings;
  registry::live::ToolList tools;
  std::vector<platform::json::Value> statuses;

  // Releases the tools, then closes every source in order ("MCP source
  // shutdown failed" when any close failed; the others are still closed).
  static tl::expected<void, std::string> close(Connections connections,
                                               const platform::async::CancellationToken& cancel =
                                                   platform::async::CancellationToken::none());
};

// With `aliases`, the tools of the servers connected here are named by that
// authority ("mcp_" + server + "_" + tool, at most 64 bytes) in place of
// their plain ids, which a long server name can push past what model
// endpoints accept.
tl::expected<Connections, std::string> connect_cancellable(
    platform::async::RuntimeHandle runtime, std::vector<Server> servers, const std::vector<std::string>& roots,
    const platform::async::CancellationToken& cancel, bool defer_start, const std::string& legacy_sse_reason,
    std::shared_ptr<registry::aliases::McpAliasAuthority> aliases = nullptr);

}  // namespace brenvik_tools::mcp::bundle
