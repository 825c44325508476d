/*
 * Builds the context and the JSON argument object that the file-tool tests hand to the tools.
 */
#pragma once
// Contexts and argument objects for the file-tool tests.

#include <memory>
#include <string>
#include <utility>

#include <brenvik_tools_core/context.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/json/value.hpp>

namespace fs_tools_test {

inline brenvik_tools_core::ToolContext context(const std::filesystem::path& root,
                                               platform::async::CancellationToken token = {}) {
  auto ctx = brenvik_tools_core::ToolContext::minimal("session-1", "msg-1", "standard", root, std::move(token));
  // Each context gets a state of its own, so a read recorded in one test cannot satisfy the guard
  // in another.
  ctx.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
  return ctx;
}

inline platform::json::Value args(std::initializer_list<std::pair<std::string, platform::json::Value>> members) {
  platform::json::Object out;
  // A repeated key keeps its last value.
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return platform::json::Value(std::move(out));
}

}  // namespace fs_tools_test
