#include "brenvik_tools_core/tool.hpp"

namespace brenvik_tools_core::tool {

PrepareResult Tool::prepare_permission(platform::json::Value args, const std::filesystem::path& /*root*/,
                                       const platform::async::CancellationToken& /*token*/) const {
  // Nothing to prepare; the arguments are released unread when this returns.
  (void)args;
  return std::unique_ptr<prepared::PreparedToolCall>();
}

}  // namespace brenvik_tools_core::tool
