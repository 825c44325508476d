#pragma once
// `ServiceError`: the one error of every memory-service operation, in five
// kinds. Only `Storage` adds a prefix to its display text ("storage: " and the
// store's text); the other kinds show their text as it is. Plain values; any
// thread.

#include <string>
#include <utility>
#include <variant>

#include <memory_llm/memory_llm.hpp>
#include <memory_storage/error.hpp>
#include <tl/expected.hpp>

namespace memory_domain::dag::ledger {
class DagError;
}
namespace memory_domain::dag::integrity {
class DagIntegrityError;
}
namespace memory_importers::error {
class ImportError;
}
namespace memory_pipeline::error {
class PipelineError;
}

namespace memory_service::error {

class ServiceError {
 public:
  enum class Kind { kNotFound, kBadRequest, kLlm, kStorage, kInternal };

  static ServiceError not_found(std::string text) { return {Kind::kNotFound, std::move(text)}; }
  static ServiceError bad_request(std::string text) { return {Kind::kBadRequest, std::move(text)}; }
  static ServiceError internal(std::string text) { return {Kind::kInternal, std::move(text)}; }
  static ServiceError llm(memory_llm::LlmError error) { return ServiceError(std::move(error)); }
  static ServiceError storage(memory_storage::StorageError error) { return ServiceError(std::move(error)); }
  // A model answer that could not be used: `Llm` of the invalid-output kind
  // with `text` (how a pipeline stage's unreadable output or missing prompt
  // reaches the caller).
  static ServiceError invalid_response(std::string text) {
    return llm(memory_llm::LlmError::invalid_output(std::move(text)));
  }
  // "memory " + id + " not found".
  static ServiceError memory_not_found(std::string_view id);

  // `Internal` with the error's display text.
  static ServiceError from(const memory_domain::dag::ledger::DagError& error);
  static ServiceError from(const memory_domain::dag::integrity::DagIntegrityError& error);
  // `BadRequest` with the error's display text.
  static ServiceError from(const memory_importers::error::ImportError& error);
  static ServiceError from(memory_storage::StorageError error) { return storage(std::move(error)); }
  // A stage's model error as `Llm` unchanged, its ledger error as `Internal`
  // with the ledger's text, and its unreadable output or missing prompt as
  // `Llm` of the invalid-output kind with the stage error's text.
  static ServiceError from(const memory_pipeline::error::PipelineError& error);

  Kind kind() const { return kind_; }
  // The model error of `Llm`, else null.
  const memory_llm::LlmError* llm_error() const { return std::get_if<memory_llm::LlmError>(&cause_); }
  // The store error of `Storage`, else null.
  const memory_storage::StorageError* storage_error() const {
    return std::get_if<memory_storage::StorageError>(&cause_);
  }

  // The display text.
  std::string message() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;

 private:
  ServiceError(Kind kind, std::string text) : kind_(kind), cause_(std::move(text)) {}
  explicit ServiceError(memory_llm::LlmError error) : kind_(Kind::kLlm), cause_(std::move(error)) {}
  explicit ServiceError(memory_storage::StorageError error) : kind_(Kind::kStorage), cause_(std::move(error)) {}

  Kind kind_;
  std::variant<std::string, memory_llm::LlmError, memory_storage::StorageError> cause_;
};

template <class T>
using Result = tl::expected<T, ServiceError>;

inline tl::unexpected<ServiceError> fail(ServiceError error) { return tl::unexpected<ServiceError>(std::move(error)); }

}  // namespace memory_service::error
