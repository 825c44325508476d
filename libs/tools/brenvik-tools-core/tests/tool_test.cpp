/*
 * Checks the tool vocabulary that concrete tools build on: error texts, the base class's default
 * behaviour, outputs, contexts and the serialised review of a file change. Each test builds its
 * own values and shares nothing with the others. The defaults are checked through a small tool
 * that echoes its arguments and folder, so results reached by different entry points can be
 * compared with a direct execute call. Path mapping is tried on one context first without a
 * sandbox and then with a fake one, so the order of those steps matters.
 */
#include "brenvik_tools_core/tool.hpp"

#include <errno.h>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_sandbox/fake_runtime.hpp>

namespace brenvik_tools_core {
namespace {

namespace json = platform::json;
using tool::ToolResult;
using namespace std::chrono_literals;

TEST(ToolError, TextForms) {
  const json::Error parse_error = json::parse("{").error();
  const struct {
    ToolError error;
    ToolError::Kind kind;
    std::string_view text;
  } cases[] = {
      {ToolError::validation("bad"), ToolError::Kind::Validation, "Validation error: bad"},
      {ToolError::validation(""), ToolError::Kind::Validation, "Validation error: "},
      {ToolError::context_limit("too big"), ToolError::Kind::ContextLimit, "Context limit: too big"},
      {ToolError::permission_denied("Working folder has changed"), ToolError::Kind::PermissionDenied,
       "Permission denied: Working folder has changed"},
      {ToolError::execution_failed("boom"), ToolError::Kind::ExecutionFailed, "Execution failed: boom"},
      {ToolError::timeout(300s), ToolError::Kind::Timeout, "Timeout after 300s"},
      {ToolError::timeout(120s), ToolError::Kind::Timeout, "Timeout after 120s"},
      {ToolError::timeout(1500ms), ToolError::Kind::Timeout, "Timeout after 1.5s"},
      {ToolError::timeout(250ms), ToolError::Kind::Timeout, "Timeout after 250ms"},
      {ToolError::timeout(40us), ToolError::Kind::Timeout, "Timeout after 40\u00b5s"},
      {ToolError::cancelled(), ToolError::Kind::Cancelled, "Cancelled"},
      {ToolError::file_not_found("/a"), ToolError::Kind::FileNotFound, "File not found: /a"},
      {ToolError::io(ENOENT), ToolError::Kind::Io, "IO error: No such file or directory (os error 2)"},
      {ToolError::json(parse_error), ToolError::Kind::Json,
       "JSON error: EOF while parsing an object at line 1 column 1"},
  };
  // The timeout rows fix the choice of unit: 120s is not turned into minutes, 1500ms becomes the
  // fraction 1.5s, and 250ms and 40us stay below the second in their own units.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// Defines only what every tool must define; counts its executions.
class MinimalTool final : public Tool {
 public:
  std::string id() const override { return "minimal"; }
  std::string description() const override { return "A minimal tool"; }
  json::Value parameters_schema() const override { return json::parse(R"({"type":"object"})").value(); }
  ToolResult execute(json::Value args, const ToolContext& ctx) const override {
    // Counted before the refusal below, so failed calls are included in the total; the count is
    // mutable because execute is const.
    ++executions;
    // Only the key's presence matters: 1, true and even false all lead to the refusal.
    if (args.find("fail") != nullptr) return tl::unexpected(ToolError::validation("fail was set"));
    // The text depends on both inputs, for example {"a":1} in /w, so an entry point that passed on
    // other arguments or another folder would give a different result.
    return ToolOutput{"t", json::to_text(args) + " in " + ctx.directory.string(), nullptr};
  }
  mutable int executions = 0;
};

TEST(ToolDefaults, MinimalToolKeepsEveryDefault) {
  MinimalTool tool;
  EXPECT_EQ(tool.discovery_skills(), std::nullopt) << "no list, not an empty list";
  EXPECT_EQ(tool.mcp_metadata(), std::nullopt);
  EXPECT_TRUE(tool.requires_permission());
  EXPECT_FALSE(tool.has_verified_skill_reader());

  // Nothing prepared, even for arguments that execute would refuse; the
  // tool does not run.
  const auto prepared = tool.prepare_permission(json::parse(R"({"fail":1})").value(), "/nonexistent",
                                                platform::async::CancellationToken());
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(*prepared, nullptr);
  EXPECT_EQ(tool.executions, 0);

  const ToolContext ctx = ToolContext::minimal("s", "m", "build", "/w", platform::async::CancellationToken());
  for (const std::string_view text : {R"({"a":1})", R"({"fail":true})"}) {
    SCOPED_TRACE(text);
    const json::Value args = json::parse(text).value();
    const ToolResult direct = tool.execute(args, ctx);
    EXPECT_EQ(tool.execute_selected_skill(args, ctx), direct);
    EXPECT_EQ(tool.execute_after_permission(args, ctx), direct);
  }
  // Two argument texts times three entry points make 6. Equal results alone would not show that
  // both defaults run execute exactly once per call.
  EXPECT_EQ(tool.executions, 6);
}

TEST(ToolOutput, WithMetadataReplacesTheWholeValue) {
  ToolOutput out{"t", "o", json::parse(R"({"a":1,"b":2})").value()};
  out = std::move(out).with_metadata(json::parse(R"({"c":3})").value());
  // A merge would have kept "a" and "b" beside "c".
  EXPECT_EQ(json::to_text(out.metadata), R"({"c":3})");
}

TEST(ToolContext, MinimalAndPathMappings) {
  const auto token = platform::async::CancellationToken();
  ToolContext ctx = ToolContext::minimal("session", "selected-skill", "build", "/home/u/p", token);
  EXPECT_EQ(ctx.session_id, "session");
  EXPECT_EQ(ctx.message_id, "selected-skill");
  EXPECT_EQ(ctx.agent, "build");
  EXPECT_EQ(ctx.directory, "/home/u/p");
  EXPECT_EQ(ctx.root, "/home/u/p");
  EXPECT_TRUE(ctx.abort == token);
  EXPECT_EQ(ctx.snapshot_store, nullptr);
  EXPECT_EQ(ctx.file_time_state, nullptr);
  EXPECT_EQ(ctx.sandbox, nullptr);
  EXPECT_FALSE(ctx.events.has_value());
  EXPECT_TRUE(ctx.pass_through.empty());

  // Without a sandbox both directions return the path as given, even one under /workspace.
  EXPECT_EQ(ctx.to_sandbox_path("/home/u/p/a"), "/home/u/p/a");
  EXPECT_EQ(ctx.to_host_path("/workspace/a"), "/workspace/a");

  // From here the host folder /home/u/p stands for /workspace inside the sandbox, and mapping
  // swaps one prefix for the other while keeping the rest, here "/a".
  ctx.sandbox = std::make_shared<testing_sandbox::FakeSandboxRuntime>("/home/u/p", "/workspace");
  EXPECT_EQ(ctx.to_sandbox_path("/home/u/p/a"), "/workspace/a");
  EXPECT_EQ(ctx.to_host_path("/workspace/a"), "/home/u/p/a");
  EXPECT_EQ(ctx.to_sandbox_path("/etc/passwd"), "/etc/passwd") << "no counterpart: unchanged";
}

TEST(FileMutationReview, SerialisesItsKeysInOrder) {
  prepared::FileMutationReview review{"/w/a.txt", true, {"/w/x", "/w/x/y"}, 3, 1, "preview text", false};
  const auto value = review.serialize();
  ASSERT_TRUE(value.has_value());
  // Compared as text rather than as a value, so a changed key order fails as well.
  EXPECT_EQ(json::to_text(*value),
            R"({"path":"/w/a.txt","preimage_present":true,"parents_to_create":["/w/x","/w/x/y"],)"
            R"("additions":3,"deletions":1,"preview":"preview text","complete":false})");
  // The byte 0xff never occurs in UTF-8. The same review serialised just before, so this added
  // path is the only cause of the failure.
  review.parents_to_create.push_back("/w/\xff");
  EXPECT_FALSE(review.serialize().has_value()) << "a path that is not UTF-8 cannot be written";
}

}  // namespace
}  // namespace brenvik_tools_core
