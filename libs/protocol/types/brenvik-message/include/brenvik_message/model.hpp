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
  double chars_per_token = 0;
  friend bool operator==(const TokenizerInfo&, const TokenizerInfo&) = default;
};

struct ModelInfo {
  std::string id;
  std::string provider_id;
  std::optional<std::string> family;
  ModelCapabilities capabilities;
  ModelCost cost;
  ModelLimit limit;
  ModelStatus status = ModelStatus::Active;
  TokenizerInfo tokenizer;
  std::string name;  // for display
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

}  // namespace brenvik_message::model
