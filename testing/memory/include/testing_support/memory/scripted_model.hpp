#pragma once
// A conversation-core model for tests that plays scripted stream items and
// records what it was asked: the messages and options of each `generate`, and
// what the current request-admission gate answered at that moment.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_provider/language_model.hpp>

namespace testing_support::memory {

struct ScriptedModelConfig {
  brenvik_message::model::ModelInfo info;
  std::string provider_id = "openai-compatible";
  bool credential_admission = false;
  std::optional<std::string> route;
  // Played by every `generate`; an error item ends the stream.
  std::vector<brenvik_provider::stream::ChunkStream::Item> items;
  // Returned by `generate` instead of a stream, when set.
  std::optional<brenvik_provider::error::ProviderError> generate_error;
  // What `with_model` answers: none when empty, else a model with this config.
  std::shared_ptr<const ScriptedModelConfig> other_model;
};

struct GenerateCall {
  std::vector<brenvik_message::conversation::Message> messages;
  brenvik_message::inference::GenerateOptions options;
  // admit() of the current gate, as the core would ask it: nullopt without a gate.
  std::optional<bool> admitted;
};

class ScriptedModel final : public brenvik_provider::LanguageModel {
 public:
  explicit ScriptedModel(ScriptedModelConfig config);

  brenvik_provider::GenerateResult generate(std::vector<brenvik_message::conversation::Message> messages,
                                            brenvik_message::inference::GenerateOptions options,
                                            const platform::async::CancellationToken& token) const override;
  const brenvik_message::model::ModelInfo& model_info() const override { return config_.info; }
  std::string_view provider_id() const override { return config_.provider_id; }
  bool supports_credential_admission() const override { return config_.credential_admission; }
  std::optional<std::string> native_route_identity() const override { return config_.route; }
  brenvik_provider::WithModelResult with_model(std::string_view model_id) const override;

  std::vector<GenerateCall> calls() const;
  std::vector<std::string> with_model_calls() const;

 private:
  ScriptedModelConfig config_;
  mutable std::mutex mutex_;
  mutable std::vector<GenerateCall> calls_;
  mutable std::vector<std::string> with_model_calls_;
};

}  // namespace testing_support::memory
