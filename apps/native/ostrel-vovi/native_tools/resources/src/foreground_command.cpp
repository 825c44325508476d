/*
 * Offers the bash tool for foreground use only. The schema and the execution come from the wrapped
 * BashTool, and execute steps in just to refuse background runs before handing the call on.
 */
#include "ostrel_vovi_native_resources/resources.hpp"

#include <brenvik_tools_bash/bash.hpp>

namespace ostrel_vovi_native_resources::resources {

ForegroundCommand::ForegroundCommand(platform::async::RuntimeHandle runtime)
    : shell_(std::make_unique<brenvik_tools_bash::BashTool>(std::move(runtime))) {}

// Defined here, where BashTool is a complete type, because unique_ptr needs that to delete it.
ForegroundCommand::~ForegroundCommand() = default;

std::string ForegroundCommand::description() const {
  return "Execute a shell command in the conversation's working folder, after explicit user approval. Commands have "
         "the user's OS permissions; this is not an OS sandbox. Background commands are unavailable.";
}

platform::json::Value ForegroundCommand::parameters_schema() const { return shell_->parameters_schema(); }

brenvik_tools_core::tool::ToolResult ForegroundCommand::execute(platform::json::Value args,
                                                                const brenvik_tools_core::ToolContext& ctx) const {
  if (args.is_object()) {
    const auto* background = args.find("run_in_background");
    // Only a boolean true is refused; false, a missing key or another type goes to the shell tool
    // unchanged.
    if (background && background->is_bool() && background->boolean()) {
      return tl::unexpected(brenvik_tools_core::ToolError::validation("Background commands are unavailable"));
    }
  }
  return shell_->execute(std::move(args), ctx);
}

}  // namespace ostrel_vovi_native_resources::resources
