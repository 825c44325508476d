#pragma once
// What the generate operations read of the caller's request options.

#include "brenvik_message/inference.hpp"

namespace brenvik_provider::detail {

// Whether the request options are an object whose "require_completion" is the
// JSON value true (the text "true" does not count).
inline bool requires_completion(const brenvik_message::inference::GenerateOptions& options) {
  if (!options.request_options || !options.request_options->is_object()) return false;
  const platform::json::Value* value = options.request_options->find("require_completion");
  return value != nullptr && value->is_bool() && value->boolean();
}

}  // namespace brenvik_provider::detail
