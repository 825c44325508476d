/*
 * Turns the errors of the ledger, the importers and the pipeline into one service error, and
 * renders its cause as text. Ledger and integrity failures become internal errors, and import
 * failures become bad requests.
 */
#include "memory_service/error.hpp"

#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_importers/error.hpp>
#include <memory_pipeline/error.hpp>

namespace memory_service::error {

ServiceError ServiceError::memory_not_found(std::string_view id) {
  return not_found("memory " + std::string(id) + " not found");
}

ServiceError ServiceError::from(const memory_domain::dag::ledger::DagError& error) {
  return internal(error.message());
}

ServiceError ServiceError::from(const memory_domain::dag::integrity::DagIntegrityError& error) {
  return internal(error.message());
}

ServiceError ServiceError::from(const memory_importers::error::ImportError& error) {
  return bad_request(error.message());
}

// A model or ledger error is unwrapped, so it keeps its own category. The other kinds leave the
// switch and become an invalid response carrying the pipeline's text.
ServiceError ServiceError::from(const memory_pipeline::error::PipelineError& error) {
  using Kind = memory_pipeline::error::PipelineError::Kind;
  switch (error.kind()) {
    case Kind::kLlm:
      return llm(*error.llm_error());
    case Kind::kLedger:
      return from(*error.ledger_error());
    case Kind::kInvalid:
    case Kind::kNoPrompt:
      break;
  }
  return invalid_response(error.message());
}

std::string ServiceError::message() const {
  if (const auto* llm = std::get_if<memory_llm::LlmError>(&cause_)) return llm->message();
  if (const auto* storage = std::get_if<memory_storage::StorageError>(&cause_)) return "storage: " + storage->message();
  // Plain text is what remains here; another cause type would need its own branch above, or this
  // throws.
  return std::get<std::string>(cause_);
}

}  // namespace memory_service::error
