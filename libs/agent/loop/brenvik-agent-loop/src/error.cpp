/*
 * Sorts provider errors into loop errors and turns a loop error into text. A context overflow
 * becomes an alternative of its own, so callers can tell it from other provider failures without
 * reading the message. Two visits over the same variant then give a readable sentence and a
 * compact form that names the alternative.
 */
#include "brenvik_agent_loop/error.hpp"

#include <platform/json/write.hpp>

namespace brenvik_agent_loop::error {

namespace {

// Merges the lambdas into one callable, from which std::visit picks by the alternative held.
// Without the using line the inherited call operators would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the bases from the lambdas, so Overload{...} needs no template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;

// A text payload's debug form: quoted and escaped.
std::string json_quoted(std::string_view text) {
  std::string out;
  platform::json::append_string(out, text);
  return out;
}

}  // namespace

LoopError LoopError::from_provider_error(brenvik_provider::error::ProviderError error) {
  // The test must come before the move below. ContextOverflow carries nothing over from the
  // provider's error.
  if (brenvik_provider::error::ProviderError::is_context_overflow(error)) return ContextOverflow{};
  return Provider{std::move(error)};
}

// std::visit needs one return type from all lambdas, hence the explicit std::string around bare
// literals. A new alternative needs a lambda here and in debug().
std::string LoopError::message() const {
  return std::visit(Overload{
                        [](const Provider& v) { return "Provider error: " + v.error.message(); },
                        [](const ToolExecution& v) { return "Tool execution failed: " + v.text; },
                        [](const PermissionDenied& v) { return "Permission denied: " + v.text; },
                        [](const DoomLoop& v) { return "Doom loop detected: " + v.text; },
                        [](const Cancelled&) { return std::string("Cancelled"); },
                        [](const ContextLimitExceeded&) { return std::string("Context limit exceeded"); },
                        [](const ContextOverflow&) { return std::string("Context overflow: compaction needed"); },
                        [](const MaxIterations& v) {
                          return "Maximum iterations reached: " + std::to_string(v.limit);
                        },
                        [](const Persistence& v) { return "Session progress could not be saved: " + v.text; },
                        [](const Internal& v) { return "Internal error: " + v.text; },
                    },
                    value_);
}

// Text payloads are quoted so that a quote or line break inside them cannot be taken for the
// payload's end. A limit of 50 gives MaxIterations(50).
std::string LoopError::debug() const {
  return std::visit(Overload{
                        [](const Provider& v) { return "Provider(" + v.error.debug() + ")"; },
                        [](const ToolExecution& v) { return "ToolExecution(" + json_quoted(v.text) + ")"; },
                        [](const PermissionDenied& v) { return "PermissionDenied(" + json_quoted(v.text) + ")"; },
                        [](const DoomLoop& v) { return "DoomLoop(" + json_quoted(v.text) + ")"; },
                        [](const Cancelled&) { return std::string("Cancelled"); },
                        [](const ContextLimitExceeded&) { return std::string("ContextLimitExceeded"); },
                        [](const ContextOverflow&) { return std::string("ContextOverflow"); },
                        [](const MaxIterations& v) { return "MaxIterations(" + std::to_string(v.limit) + ")"; },
                        [](const Persistence& v) { return "Persistence(" + json_quoted(v.text) + ")"; },
                        [](const Internal& v) { return "Internal(" + json_quoted(v.text) + ")"; },
                    },
                    value_);
}

}  // namespace brenvik_agent_loop::error
