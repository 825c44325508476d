#pragma once
// Finds the model connection that serves a memory's account binding. The
// application's model access implements it.

#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_provider/language_model.hpp>
#include <memory_llm/memory_llm.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>

namespace memory_provider_ostrel::resolver {

using ResolveResult = tl::expected<brenvik_provider::LanguageModelHandle, memory_llm::LlmError>;

// Shared; `resolve` may run on any thread, several at once.
class ModelResolver {
 public:
  virtual ~ModelResolver() = default;

  // The model bound to the saved connection the binding names, with `model_id`
  // selected; blocks on the caller's thread.
  virtual ResolveResult resolve(const brenvik_message::attempt_record::Binding& binding, std::string_view model_id,
                                const platform::async::CancellationToken& token,
                                platform::async::Deadline deadline) const = 0;

  // The model for a memory that has no binding yet (it has never been
  // answered, as a restored memory rebuilding its knowledge): by default
  // none, which refuses the request.
  virtual ResolveResult resolve_unbound(std::string_view model_id, const platform::async::CancellationToken& token,
                                        platform::async::Deadline deadline) const;
};

}  // namespace memory_provider_ostrel::resolver
