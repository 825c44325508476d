/*
 * Acts as a language model provider that can be handed out before a model is connected, and
 * forwards calls to whatever provider is bound at that moment. Binding scopes the root provider to
 * one connection and stage model, then swaps the result in under a mutex; name, status and
 * complete read it under the same mutex. Until a bind or set has succeeded, they answer with fixed
 * texts.
 */
#include "zizo_diruzuzoro_vadivad/late_provider.hpp"

#include <mutex>

#include <memory_llm/memory_llm.hpp>

namespace zizo_diruzuzoro_vadivad::late_provider {

LateProvider::LateProvider(std::shared_ptr<memory_llm::LlmProvider> root) : root_(std::move(root)) {}

tl::expected<void, std::string> LateProvider::bind(const brenvik_message::attempt_record::Binding& binding,
                                                   const sb_provider_ostrel::StageModel& stage) {
  auto provider = root_ ? sb_provider_ostrel::OstrelSourcebookProvider::bound(*root_, "sourcebooks", binding, stage)
                        : nullptr;
  // A null root and a failed scoping both end here, before set, so an earlier binding stays in
  // use.
  if (!provider) return tl::unexpected(std::string(kCannotScope));
  set(std::move(provider));
  return {};
}

void LateProvider::set(std::shared_ptr<const sb_llm::LlmProvider> provider) {
  std::shared_ptr<const sb_llm::LlmProvider> previous;  // released after the lock
  std::unique_lock lock(mutex_);
  // Locals are destroyed in reverse order, so the mutex is free again before the old provider's
  // destructor can run.
  previous = std::exchange(bound_, std::move(provider));
}

std::shared_ptr<const sb_llm::LlmProvider> LateProvider::current() const {
  std::shared_lock lock(mutex_);
  return bound_;
}

std::string LateProvider::name() const {
  if (auto provider = current()) return provider->name();
  return std::string(kUnconnectedName);
}

sb_llm::ProviderStatus LateProvider::status(const platform::async::CancellationToken& token,
                                            platform::async::Deadline deadline) const {
  if (auto provider = current()) return provider->status(token, deadline);
  return sb_llm::ProviderStatus{"ostrel", std::nullopt, std::string(kConnectDetail), false};
}

sb_llm::ReplyResult LateProvider::complete(sb_llm::Request request, std::shared_ptr<const sb_llm::TextCallback> on_text,
                                           const platform::async::CancellationToken& token,
                                           platform::async::Deadline deadline) const {
  // The local shared pointer keeps the provider alive through the call, even if set swaps it out
  // meanwhile.
  if (auto provider = current()) return provider->complete(std::move(request), std::move(on_text), token, deadline);
  return tl::unexpected(sb_llm::LlmError::unavailable(std::string(kConnectMessage)));
}

}  // namespace zizo_diruzuzoro_vadivad::late_provider
