/*
 * Lets a test decide what the registry hears from a tool or a source: public fields are set by the
 * test and handed back by the overrides. Tests keep a shared pointer to the object they gave away,
 * so a later change counts from the next call on. Snapshots run on the registry's tasks, so the
 * tool list is swapped under a lock, and two events show when a blocking snapshot has begun and
 * let the test end it. Plain fields have no lock and should be set before a refresh starts.
 * Builders add simple tools and schemas of an exact size.
 */
#pragma once
// Scripted tools and tool sources for the registry's tests.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <brenvik_tools/registry.hpp>
#include <brenvik_tools/registry/aliases.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/wait.hpp>

namespace brenvik_tools::testing {

namespace json = platform::json;
using brenvik_tools_core::McpToolMetadata;
using brenvik_tools_core::Tool;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::PrepareResult;
using brenvik_tools_core::tool::ToolResult;

// The result is taken without a check, so the text must be valid JSON.
inline json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A tool whose every answer is set by the test.
class ScriptedTool final : public Tool {
 public:
  explicit ScriptedTool(std::string id, std::string description = "A tool", json::Value schema = parse(R"({"type":"object"})"))
      : id_(std::move(id)), description_(std::move(description)), schema_(std::move(schema)) {}

  std::string id() const override { return id_; }
  std::string description() const override { return description_; }
  json::Value parameters_schema() const override { return schema_; }
  std::optional<McpToolMetadata> mcp_metadata() const override { return mcp_; }
  bool has_verified_skill_reader() const override { return verified_reader_; }
  bool requires_permission() const override { return requires_permission_; }
  PrepareResult prepare_permission(json::Value args, const std::filesystem::path& root,
                                   const platform::async::CancellationToken& token) const override {
    // Without a prepare_ function the tool behaves like the base class. With one, the function
    // gets the arguments but neither the root nor the token.
    if (prepare_) return prepare_(std::move(args));
    return Tool::prepare_permission(std::move(args), root, token);
  }
  // Arguments and context are ignored; each call returns a copy of result_.
  ToolResult execute(json::Value, const ToolContext&) const override { return result_; }

  // Empty by default, so the tool reports no MCP metadata until a test fills it in.
  std::optional<McpToolMetadata> mcp_;
  bool verified_reader_ = false;
  bool requires_permission_ = true;
  ToolResult result_ = ToolOutput{"title", "output", nullptr};
  std::function<PrepareResult(json::Value)> prepare_;

 private:
  std::string id_;
  std::string description_;
  json::Value schema_;
};

inline std::shared_ptr<ScriptedTool> tool(std::string id) { return std::make_shared<ScriptedTool>(std::move(id)); }

// A tool source whose answers are set by the test. Thread-safe where the
// registry's tasks call it (snapshot).
class FakeSource final : public registry::live::ToolSource {
 public:
  tl::expected<void, ToolError> close(const platform::async::CancellationToken&) override { return {}; }
  std::optional<registry::live::ToolSourceStatus> discovery_status(const platform::async::CancellationToken&) override {
    return status_;
  }
  bool uses_source_aliases() const override { return uses_aliases_; }
  std::shared_ptr<registry::aliases::McpAliasAuthority> alias_authority() const override { return authority_; }
  tl::expected<void, ToolError> set_alias_authority(std::shared_ptr<registry::aliases::McpAliasAuthority> a) override {
    // Counted before the refusals below, so a refused call counts too and zero means the source
    // was not asked.
    ++set_authority_calls_;
    if (refuse_authority_) return tl::unexpected(ToolError::validation("MCP alias authority already assigned"));
    // Being given the authority it already holds is accepted, so binding may be repeated without
    // an error.
    if (authority_ && authority_ != a) return tl::unexpected(ToolError::validation("MCP alias authority already assigned"));
    authority_ = std::move(a);
    return {};
  }
  bool always_loaded() const override { return always_loaded_; }
  tl::expected<registry::live::ToolList, ToolError> snapshot(const platform::async::CancellationToken& token) override {
    // Counted on entry, so a snapshot that is still blocked is already included.
    ++snapshots_;
    if (blocking_ != Blocking::None) {
      // Must be set before the wait, because the test cancels or releases the snapshot only after
      // seeing it.
      started_.set();
      // This way the snapshot ends with a cancelled error and no tools. In the other blocking mode
      // it goes on after release_ and answers normally, even though the caller may have given up
      // long before.
      if (blocking_ == Blocking::UntilCancelled) {
        (void)token.cancelled();
        return tl::unexpected(ToolError::cancelled());
      }
      (void)release_.wait();
    }
    // Locked after the waiting is over; holding the lock while blocked would make set_tools wait
    // as well.
    std::lock_guard lock(mutex_);
    // A set error wins over the tool list and stays in force until the test clears it.
    if (snapshot_error_) return tl::unexpected(*snapshot_error_);
    return tools_;
  }
  std::optional<std::string> discovery_server() const override { return discovery_server_; }
  bool may_discover(std::string_view alias) const override {
    // Without a discovery server the first half is false, which also keeps the empty optional from
    // being read.
    return discovery_server_ && registry::aliases::McpAliasAuthority::matches_server(alias, *discovery_server_);
  }
  tl::expected<registry::live::ToolList, ToolError> discover(const platform::async::CancellationToken&) override {
    return tools_;
  }
  tl::expected<void, ToolError> select(std::span<const std::string>, const platform::async::CancellationToken&) override {
    return {};
  }

  void set_tools(registry::live::ToolList tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
  }

  bool uses_aliases_ = false;
  bool refuse_authority_ = false;
  bool always_loaded_ = false;
  // How `snapshot` blocks: not at all, until its token fires, or until the
  // test sets `release_` whatever the token does.
  enum class Blocking { None, UntilCancelled, IgnoringToken };
  Blocking blocking_ = Blocking::None;
  testing_support::Event started_;
  testing_support::Event release_;
  std::optional<std::string> discovery_server_;
  std::optional<ToolError> snapshot_error_;
  std::optional<registry::live::ToolSourceStatus> status_;
  std::shared_ptr<registry::aliases::McpAliasAuthority> authority_;
  int set_authority_calls_ = 0;
  // Atomic because the registry's tasks count here while the test's thread may read.
  std::atomic<int> snapshots_{0};

 private:
  std::mutex mutex_;
  registry::live::ToolList tools_;
};

// A JSON object schema whose compact text is exactly `bytes` long (at least 30).
inline json::Value schema_of_size(std::size_t bytes, std::string_view extra_key = {}) {
  // Builds the object with an empty description, measures it, and fills the description with the
  // missing bytes. An x needs no escaping, so each adds exactly one byte: for 40 bytes the base is
  // 34 and six are added. The size asked for must not be below the base, since the subtraction is
  // unsigned.
  json::Object object;
  object.insert_or_assign("type", "object");
  // Added before measuring, so the extra key's bytes are part of the total.
  if (!extra_key.empty()) object.insert_or_assign(std::string(extra_key), "demo");
  object.insert_or_assign("description", "");
  const std::size_t base = json::to_text(json::Value(object)).size();
  object.insert_or_assign("description", std::string(bytes - base, 'x'));
  return json::Value(std::move(object));
}

}  // namespace brenvik_tools::testing
