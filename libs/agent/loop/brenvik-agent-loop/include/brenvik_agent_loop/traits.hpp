#pragma once
// `AgentLoop`: what a conversation session asks of an agent loop: run one
// prompt to its end with a lent context, answering the final text or the
// error that ended the turn. `standard::StandardLoop` is the implementation.
//
// Blocks the calling thread for the whole turn; the context's token stops it.

#include <string>

#include <tl/expected.hpp>

#include "brenvik_agent_loop/context.hpp"
#include "brenvik_agent_loop/error.hpp"

namespace brenvik_agent_loop::traits {

class AgentLoop {
 public:
  virtual ~AgentLoop() = default;
  virtual tl::expected<std::string, LoopError> run_prompt(std::string prompt, context::LoopContext& context) = 0;
};

}  // namespace brenvik_agent_loop::traits
