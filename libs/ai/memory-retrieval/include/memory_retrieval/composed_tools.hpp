#pragma once
// The memory's own toolbox and an outside tool catalog offered as one
// toolbox. The outside catalog is captured when the composition is made; an
// outside tool is offered and run only while it is still offered unchanged.
// Budgets, the trail and the stop reason are the memory toolbox's.
//
// Borrows both toolboxes, which must outlive it; driven by one thread.

#include <vector>

#include <tl/expected.hpp>

#include "memory_retrieval/navigation.hpp"

namespace memory_retrieval::composed_tools {

class ComposedToolbox final : public navigation::Toolbox {
 public:
  // Refuses an outside catalog with an empty, repeated or reserved name (the
  // wiki and turn tools, and what `memory` offers now).
  static tl::expected<ComposedToolbox, memory_llm::LlmError> create(navigation::Toolbox& memory,
                                                                    navigation::Toolbox& external);

  std::vector<memory_llm::ToolSpec> tools() const override;
  // Memory tools only.
  navigation::Executed execute(const memory_llm::ToolCall& call) override;
  navigation::ExecResult execute_checked(const memory_llm::ToolCall& call,
                                         const platform::async::CancellationToken& token,
                                         platform::async::Deadline deadline) override;
  // A memory tool offered now, or an outside tool still offered as captured
  // (its step's note becomes "skipped"); any other call is refused.
  navigation::ExecResult execute_in_context(const memory_llm::ToolCall& call,
                                            std::span<const memory_llm::ChatMessage> conversation,
                                            const platform::async::CancellationToken& token,
                                            platform::async::Deadline deadline) override;
  const std::vector<navigation::NavStep>& trail() const override { return memory_->trail(); }
  std::uint64_t loaded_chars() const override { return memory_->loaded_chars(); }
  std::optional<navigation::StopReason> stop_reason() const override;
  memory_llm::Usage tool_usage() const override { return memory_->tool_usage() + external_->tool_usage(); }

  const std::vector<memory_llm::ToolSpec>& catalog() const { return catalog_; }

 private:
  ComposedToolbox(navigation::Toolbox& memory, navigation::Toolbox& external,
                  std::vector<memory_llm::ToolSpec> catalog)
      : catalog_(std::move(catalog)), memory_(&memory), external_(&external) {}

  const memory_llm::ToolSpec* captured(std::string_view name) const;

  std::vector<memory_llm::ToolSpec> catalog_;
  navigation::Toolbox* memory_;
  navigation::Toolbox* external_;
};

}  // namespace memory_retrieval::composed_tools
