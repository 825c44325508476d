#pragma once
// A `ModelResolver` for tests: serves every binding with one model (or fails
// with one error) and records what it was asked; a memory without a binding
// is served only after `serve_unbound`, and recorded with an empty binding.
// Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <memory_provider_ostrel/resolver.hpp>

namespace testing_support::memory {

class TestModelResolver final : public memory_provider_ostrel::resolver::ModelResolver {
 public:
  explicit TestModelResolver(brenvik_provider::LanguageModelHandle model) : model_(std::move(model)) {}
  explicit TestModelResolver(memory_llm::LlmError error) : error_(std::move(error)) {}

  memory_provider_ostrel::resolver::ResolveResult resolve(const brenvik_message::attempt_record::Binding& binding,
                                                          std::string_view model_id,
                                                          const platform::async::CancellationToken&,
                                                          platform::async::Deadline) const override {
    {
      std::lock_guard guard(mutex_);
      calls_.emplace_back(binding, std::string(model_id));
    }
    if (error_) return tl::unexpected(*error_);
    return model_;
  }

  memory_provider_ostrel::resolver::ResolveResult resolve_unbound(std::string_view model_id,
                                                                  const platform::async::CancellationToken& token,
                                                                  platform::async::Deadline deadline) const override {
    if (!unbound_) return ModelResolver::resolve_unbound(model_id, token, deadline);
    return resolve(brenvik_message::attempt_record::Binding{}, model_id, token, deadline);
  }
  void serve_unbound() { unbound_ = true; }

  // Every (binding, model id) asked so far.
  std::vector<std::pair<brenvik_message::attempt_record::Binding, std::string>> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  brenvik_provider::LanguageModelHandle model_;
  std::optional<memory_llm::LlmError> error_;
  bool unbound_ = false;  // set before the resolver is shared
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<brenvik_message::attempt_record::Binding, std::string>> calls_;
};

}  // namespace testing_support::memory
