#pragma once
// What the system knows of a model, as the provider catalogue describes it.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace brenvik_message::model {

struct ModalitySupport {
  bool text = false;
  bool image = false;
  bool audio = false;
  bool video = false;
  bool pdf = false;
  friend bool operator==(const ModalitySupport&, const ModalitySupport&) = default;
};

struct ModelCapabilities {
  bool temperature = false;
  bool reasoning = false;
  bool attachment = false;
  bool tool_call = false;
  ModalitySupport input;
  ModalitySupport output;
  bool interleaved = false;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

// Prices.
struct ModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  friend bool operator==(const ModelCost&, const ModelCost&) = default;
};

// Token limits.
struct ModelLimit {
  std::uint32_t context = 0;
  std::uint32_t output = 0;
  friend bool operator==(const ModelLimit&, const ModelLimit&) = default;
};

enum class ModelStatus { Alpha, Beta, Deprecated, Active };

struct TokenizerInfo {
  std::optional<std::string> id;  // the tokenizer's name ("o200k_base"), when known
  float chars_per_token = 0;
  friend bool operator==(const TokenizerInfo&, const TokenizerInfo&) = default;
};

struct ModelInfo {
  std::string id;           // the model name sent to the endpoint
  std::string provider_id;  // the provider profile the model belongs to
  std::string name;         // for display
  std::optional<std::string> family;
  TokenizerInfo tokenizer;
  ModelCost cost;  // per million tokens
  ModelLimit limit;
  ModelCapabilities capabilities;
  ModelStatus status = ModelStatus::Active;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

}  // namespace brenvik_message::model
