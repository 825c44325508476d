/*
 * Turns an error into display text, adding the status only for refusals.
 */
#include "sb_llm/llm.hpp"

namespace sb_llm {

std::string LlmError::message() const {
  if (kind_ == Kind::kRefused) return "The model refused the request (" + std::to_string(status_) + "): " + text_;
  return text_;
}

}  // namespace sb_llm
