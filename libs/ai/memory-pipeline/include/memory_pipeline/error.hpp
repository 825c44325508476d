#pragma once
// The one error of the consolidation pipeline: of every stage, of the stage
// model call and of the turn summariser. Its display text is what the stage
// runner puts into "stage.failed" and what the memory service keeps.

#include <string>
#include <variant>

#include <memory_domain/dag/ledger.hpp>
#include <memory_llm/memory_llm.hpp>

namespace memory_pipeline::error {

class PipelineError {
 public:
  enum class Kind {
    kLlm,       // a model error, also a configuration refusal; shown by its own text
    kInvalid,   // a finished message (invalid output, a value out of range)
    kNoPrompt,  // the prompt table has no text for the name
    kLedger,    // a commit failed; shown by the ledger error's own text
  };

  static PipelineError llm(memory_llm::LlmError error) { return PipelineError(std::move(error)); }
  static PipelineError invalid(std::string message) { return PipelineError(Invalid{std::move(message)}); }
  static PipelineError no_prompt(std::string name) { return PipelineError(NoPrompt{std::move(name)}); }
  static PipelineError ledger(memory_domain::dag::ledger::DagError error) { return PipelineError(std::move(error)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The model error, or nullptr for another kind.
  const memory_llm::LlmError* llm_error() const { return std::get_if<memory_llm::LlmError>(&value_); }
  // The ledger error, or nullptr for another kind.
  const memory_domain::dag::ledger::DagError* ledger_error() const {
    return std::get_if<memory_domain::dag::ledger::DagError>(&value_);
  }

  // The model or ledger error's text unchanged, the invalid-output text as it
  // is, or "no prompt for stage '" + name + "'".
  std::string message() const;

  friend bool operator==(const PipelineError&, const PipelineError&) = default;

 private:
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct NoPrompt {
    std::string name;
    friend bool operator==(const NoPrompt&, const NoPrompt&) = default;
  };
  using Value = std::variant<memory_llm::LlmError, Invalid, NoPrompt, memory_domain::dag::ledger::DagError>;

  explicit PipelineError(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace memory_pipeline::error
