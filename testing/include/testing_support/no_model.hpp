#pragma once
// A SourceBooks model provider that answers nothing: for books that read,
// store and search without a model, in tests and benches.
#include <memory>
#include <optional>
#include <string>

#include <sb_llm/llm.hpp>

namespace testing_support {

class NoModel final : public sb_llm::LlmProvider {
 public:
  std::string name() const override { return "none"; }
  sb_llm::ProviderStatus status(const platform::async::CancellationToken&, platform::async::Deadline) const override {
    return {"none", std::nullopt, std::nullopt, false};
  }
  sb_llm::ReplyResult complete(sb_llm::Request, std::shared_ptr<const sb_llm::TextCallback>,
                               const platform::async::CancellationToken&, platform::async::Deadline) const override {
    return tl::unexpected(sb_llm::LlmError::unavailable("no model here"));
  }
};

}  // namespace testing_support
