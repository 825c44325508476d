#pragma once
// The SourceBooks model provider made at start-up, before any model
// connection is known: it answers with fixed texts until a connection is
// bound, then forwards to the bound provider. Binding again replaces the
// provider; calls already running keep the one they started with.
//
// Thread-safe. The lock is held only to copy the bound provider out, never
// across a model call.

#include <memory>
#include <shared_mutex>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <sb_llm/llm.hpp>
#include <sb_provider_ostrel/provider.hpp>

namespace memory_llm {
class LlmProvider;
}

namespace zizo_diruzuzoro_vadivad::late_provider {

inline constexpr std::string_view kUnconnectedName = "ostrel:unconnected";
inline constexpr std::string_view kConnectDetail = "Connect a model in Settings";
inline constexpr std::string_view kConnectMessage =
    "Connect a model in Settings so SourceBooks can read sources into its wiki";
inline constexpr std::string_view kCannotScope = "The model connection cannot be scoped for SourceBooks";

class LateProvider final : public sb_llm::LlmProvider {
 public:
  explicit LateProvider(std::shared_ptr<memory_llm::LlmProvider> root);

  // Binds a provider scoped to "sourcebooks" on `root`; when the root cannot
  // be scoped, fails with kCannotScope and keeps the previous one.
  tl::expected<void, std::string> bind(const brenvik_message::attempt_record::Binding& binding,
                                       const sb_provider_ostrel::StageModel& stage);
  // Replaces the bound provider.
  void set(std::shared_ptr<const sb_llm::LlmProvider> provider);

  std::string name() const override;
  sb_llm::ProviderStatus status(const platform::async::CancellationToken& token,
                                platform::async::Deadline deadline) const override;
  sb_llm::ReplyResult complete(sb_llm::Request request, std::shared_ptr<const sb_llm::TextCallback> on_text,
                               const platform::async::CancellationToken& token,
                               platform::async::Deadline deadline) const override;

 private:
  std::shared_ptr<const sb_llm::LlmProvider> current() const;

  std::shared_ptr<memory_llm::LlmProvider> root_;  // constant after construction
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const sb_llm::LlmProvider> bound_;  // guarded by mutex_
};

}  // namespace zizo_diruzuzoro_vadivad::late_provider
