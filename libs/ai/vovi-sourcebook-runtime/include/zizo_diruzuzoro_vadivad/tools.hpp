#pragma once
// The agent tools of a conversation's SourceBooks: `sourcebook_lookup` and
// the "sourcebook_" reading tools, all over one chat context so that passage
// numbers stay stable across calls. Every call answers the citations of all
// passages numbered so far under "citations" in its metadata.
//
// Each call runs as one blocking-pool job that holds the context's mutex for
// its whole length; the caller waits with its own token.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_tools_core/tool.hpp>
#include <platform/async/runtime.hpp>
#include <sb_chat/context.hpp>

namespace zizo_diruzuzoro_vadivad::tools {

inline constexpr std::string_view kLookupId = "sourcebook_lookup";
inline constexpr std::string_view kInterrupted = "The SourceBook lookup was interrupted";
inline constexpr std::string_view kNoQuestion = "Enter the question to look up";

struct SharedContext {
  std::mutex mutex;
  sb_chat::context::Context context;  // guarded by mutex
};

class SourcebookTool final : public brenvik_tools_core::Tool {
 public:
  SourcebookTool(std::string id, std::string description, std::optional<std::string> tool,
                 platform::json::Value parameters, std::shared_ptr<SharedContext> context,
                 platform::async::RuntimeHandle runtime);

  std::string id() const override { return id_; }
  std::string description() const override { return description_; }
  platform::json::Value parameters_schema() const override { return parameters_; }
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
  bool requires_permission() const override { return false; }

  // The chat context this tool shares with the others of its set.
  const std::shared_ptr<SharedContext>& context() const { return context_; }

 private:
  std::string id_;
  std::string description_;
  std::optional<std::string> tool_;  // the reading tool's name; none for the lookup
  platform::json::Value parameters_;
  std::shared_ptr<SharedContext> context_;
  platform::async::RuntimeHandle runtime_;
};

// No tools without shelves; else the lookup first, then the six reading tools.
std::vector<std::shared_ptr<brenvik_tools_core::Tool>> tools_for(std::vector<sb_chat::context::Shelf> shelves,
                                                                 platform::async::RuntimeHandle runtime);

}  // namespace zizo_diruzuzoro_vadivad::tools
