#pragma once
// A model provider that answers nothing: for the benches whose books read,
// store and search without a model.
#include <memory>
#include <optional>
#include <string>

#include <sb_llm/llm.hpp>

namespace sourcebook_bench {

class NoModel final : public sb_llm::LlmProvider {
 public:
  std::string name() const override { return "none"; }
  sb_llm::ProviderStatus status(const platform::async::CancellationToken&, platform::async::Deadline) const override {
    return {"none", std::nullopt, std::nullopt, false};
  }
  sb_llm::ReplyResult complete(sb_llm::Request, std::shared_ptr<const sb_llm::TextCallback>,
                               const platform::async::CancellationToken&, platform::async::Deadline) const override {
    return tl::unexpected(sb_llm::LlmError::unavailable("none"));
  }
};

}  // namespace sourcebook_bench
