/*
 * Turns whichever error a pipeline error holds into one readable text; the visitor needs an
 * overload for each alternative, or the visit does not compile.
 */
#include "memory_pipeline/error.hpp"

namespace memory_pipeline::error {

std::string PipelineError::message() const {
  struct Show {
    std::string operator()(const memory_llm::LlmError& e) const { return e.message(); }
    std::string operator()(const Invalid& e) const { return e.message; }
    std::string operator()(const NoPrompt& e) const { return "no prompt for stage '" + e.name + "'"; }
    std::string operator()(const memory_domain::dag::ledger::DagError& e) const { return e.message(); }
  };
  return std::visit(Show{}, value_);
}

}  // namespace memory_pipeline::error
