#pragma once
// The observer: one model call that compresses a run of conversation messages
// into an observation log, parsed into observations together with the model's
// note of the current task and a suggested response.
//
// `run` blocks the calling thread (the turn's) while the model answers; it
// takes no token: once started, the call runs to its end. An agent holds no
// locks; one run at a time per agent.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <brenvik_observational_memory/observation.hpp>

namespace brenvik_provider {
class LanguageModel;
}

namespace brenvik_agent_loop::observational_memory {

using brenvik_observational_memory::Observation;
using brenvik_observational_memory::Time;

struct ObserverConfig {
  // These two names select nothing: the agent asks the model it was made with.
  std::string provider = "anthropic";
  std::string model = "claude-3-5-haiku-latest";
  std::uint32_t max_tokens = 4096;
  float temperature = 0.3f;
  float confidence = 0.8f;  // given to every parsed observation

  static ObserverConfig defaults() { return {}; }
};

struct ObserverResult {
  std::vector<Observation> observations;  // in text order, date groups flattened
  std::string raw_output;
  std::optional<std::string> current_task;
  std::optional<std::string> suggested_response;
  std::uint32_t input_tokens = 0;   // (instructions + user message bytes) / 4
  std::uint32_t output_tokens = 0;  // as reported, else reply bytes / 4
};

// Why a model call of the observer or reflector failed: the call could not
// start or the provider failed while streaming (`ProviderError`, with the
// provider's display text), or the stream carried an error item
// (`StreamError`, with its text).
struct ModelCallError {
  enum class Kind { ProviderError, StreamError };
  Kind kind = Kind::ProviderError;
  std::string text;

  // `ProviderError("…")` / `StreamError("…")`.
  std::string debug() const;
};

using ObserverError = ModelCallError;

// The user message for `messages` at `now`.
std::string build_observer_prompt(std::span<const brenvik_message::conversation::Message> messages, Time now);

// The reply read into observations (each with `confidence`), task and
// suggestion; the token counts are left 0.
ObserverResult parse_observer_output(std::string reply, float confidence);

class ObserverAgent {
 public:
  ObserverAgent(ObserverConfig config, std::shared_ptr<const brenvik_provider::LanguageModel> model)
      : config_(std::move(config)), model_(std::move(model)) {}

  const ObserverConfig& config() const { return config_; }

  // Observes `messages`; with none, an empty result and no model call.
  tl::expected<ObserverResult, ObserverError> run(std::span<const brenvik_message::conversation::Message> messages,
                                                  Time now) const;

 private:
  ObserverConfig config_;
  std::shared_ptr<const brenvik_provider::LanguageModel> model_;
};

}  // namespace brenvik_agent_loop::observational_memory
