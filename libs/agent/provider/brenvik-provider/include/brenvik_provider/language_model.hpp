#pragma once
// `LanguageModel`: the one interface of every model backend. A holder can
// stream an answer, ask which model and provider it speaks for, how its
// requests are admitted and identified, list the endpoint's models, switch to
// another model, and ask about reasoning effort, sessions and tool time-outs.
//
// Operations that wait (`generate`, `discover_models`, the session ones) run
// on the calling thread, in the caller's task, so the request-admission gate
// of that task applies; `token` ends such a wait the way dropping the
// operation would: the exchange is abandoned, nothing is logged, and the
// result is `ProviderError::Cancelled`.
//
// Implementations are immutable after construction and used through shared
// handles; every operation may run on any thread, any number at once. The
// caller keeps the model alive for the duration of a call; a stream that
// `generate` hands out owns what it needs and may outlive the model.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "brenvik_message/conversation.hpp"
#include "brenvik_message/inference.hpp"
#include "brenvik_message/model.hpp"
#include "brenvik_provider/error.hpp"
#include "brenvik_provider/stream.hpp"
#include "models_api/inference_options.hpp"
#include "models_api/openai_compat.hpp"
#include "platform/async/cancellation.hpp"

namespace brenvik_provider {

class LanguageModel;
using LanguageModelHandle = std::shared_ptr<const LanguageModel>;

using GenerateResult = tl::expected<std::unique_ptr<stream::ChunkStream>, error::ProviderError>;
using DiscoverResult = tl::expected<std::optional<std::vector<models_api::openai_compat::OpenAIModel>>,
                                    error::ProviderError>;
using WithModelResult = tl::expected<std::optional<LanguageModelHandle>, error::ProviderError>;

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  // Streams one answer: at most one request, never retried. Returns once the
  // response headers are in and checked, with the answer's stream, or with
  // the error. `token` also stays with the stream: cancelling it later ends
  // the answer as the stream says.
  virtual GenerateResult generate(std::vector<brenvik_message::conversation::Message> messages,
                                  brenvik_message::inference::GenerateOptions options,
                                  const platform::async::CancellationToken& token =
                                      platform::async::CancellationToken::none()) const = 0;

  // The model's descriptor, valid as long as the model.
  virtual const brenvik_message::model::ModelInfo& model_info() const = 0;
  virtual std::string_view provider_id() const = 0;

  // Whether requests pass admission with a known credential authority.
  virtual bool supports_credential_admission() const { return false; }
  // What identifies a native route's endpoint.
  virtual std::optional<std::string> native_route_identity() const { return std::nullopt; }
  // The endpoint's models; none when this model does not discover.
  virtual DiscoverResult discover_models(const platform::async::CancellationToken& token =
                                             platform::async::CancellationToken::none()) const;
  // A new model of the same provider for `model_id`; none when the provider
  // cannot switch (the caller builds a new provider then).
  virtual WithModelResult with_model(std::string_view model_id) const;
  // The inference options the model declares, valid as long as the model.
  virtual const models_api::inference_options::InferenceOptions* declared_inference_options() const {
    return nullptr;
  }
  // "low" / low when the descriptor's reasoning capability is set; the two
  // always agree.
  virtual std::optional<std::string_view> lowest_reasoning_effort_name() const;
  virtual std::optional<brenvik_message::inference::ReasoningEffort> lowest_reasoning_effort() const;
  virtual bool is_stateful() const { return false; }
  // Sets the session id to none.
  virtual void reset_session(const platform::async::CancellationToken& token =
                                 platform::async::CancellationToken::none()) const;
  virtual std::optional<std::string> get_cli_session_id(const platform::async::CancellationToken& token =
                                                            platform::async::CancellationToken::none()) const;
  virtual void set_cli_session_id(std::optional<std::string> session_id,
                                  const platform::async::CancellationToken& token =
                                      platform::async::CancellationToken::none()) const;
  // The model's time limit for tool calls.
  virtual std::optional<std::chrono::milliseconds> tool_timeout() const { return std::nullopt; }
};

}  // namespace brenvik_provider
