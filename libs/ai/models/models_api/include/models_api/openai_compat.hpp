#pragma once
// One entry of an OpenAI-compatible endpoint's model list ("/models"), as
// read from the endpoint and as stored with a saved model connection. Members
// not listed are ignored when reading. Plain values, deep copies; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/codec_fwd.hpp>

#include "models_api/inference_options.hpp"

namespace models_api::openai_compat {

struct OpenAIPermission {
  std::string id;
  std::string object;
  std::int64_t created = 0;
  bool allow_create_engine = false;
  bool allow_sampling = false;
  bool allow_logprobs = false;
  bool allow_search_indices = false;
  bool allow_view = false;
  bool allow_fine_tuning = false;
  std::string organization;
  std::optional<std::string> group;  // written as null when absent
  bool is_blocking = false;

  friend bool operator==(const OpenAIPermission&, const OpenAIPermission&) = default;
};

struct OpenAIModel {
  inference_options::InferenceOptions inference_options;  // missing: empty; null refused
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<bool> supports_streaming;
  std::optional<bool> supports_functions;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_json_mode;
  std::string id;
  std::string object;
  std::int64_t created = 0;
  std::string owned_by;
  std::optional<std::vector<OpenAIPermission>> permission;
  std::string root;                   // missing: empty; null refused; always written
  std::optional<std::string> parent;  // always written, null when absent

  friend bool operator==(const OpenAIModel&, const OpenAIModel&) = default;
};

const platform::json::Record<OpenAIPermission>& describe(platform::json::Tag<OpenAIPermission>);
const platform::json::Record<OpenAIModel>& describe(platform::json::Tag<OpenAIModel>);

}  // namespace models_api::openai_compat
