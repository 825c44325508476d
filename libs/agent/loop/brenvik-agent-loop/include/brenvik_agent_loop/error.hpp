#pragma once
// `LoopError`: the one error with which a turn that does not end normally
// ends. Provider failures keep the provider's error whole, except a context
// overflow, which becomes `ContextOverflow` so the caller can compact and
// retry without looking at provider texts.
//
// Plain values; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <brenvik_provider/error.hpp>

namespace brenvik_agent_loop::error {

class LoopError {
 public:
  struct Provider { brenvik_provider::error::ProviderError error; };
  struct ToolExecution { std::string text; };
  struct PermissionDenied { std::string text; };
  struct DoomLoop { std::string text; };
  struct Cancelled {};
  struct ContextLimitExceeded {};
  struct ContextOverflow {};
  struct MaxIterations { std::uint32_t limit = 0; };
  struct Persistence { std::string text; };
  struct Internal { std::string text; };

  // The variants in their fixed order; `kind()` is the index.
  using Variant = std::variant<Provider, ToolExecution, PermissionDenied, DoomLoop, Cancelled, ContextLimitExceeded,
                               ContextOverflow, MaxIterations, Persistence, Internal>;
  enum class Kind {
    kProvider, kToolExecution, kPermissionDenied, kDoomLoop, kCancelled, kContextLimitExceeded,
    kContextOverflow, kMaxIterations, kPersistence, kInternal,
  };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LoopError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit from each variant

  static LoopError internal(std::string_view text) { return Internal{std::string(text)}; }
  static LoopError persistence(std::string_view text) { return Persistence{std::string(text)}; }
  // `ContextOverflow` when the error says the context window overflowed (the
  // provider error is dropped), otherwise `Provider` with the error unchanged.
  static LoopError from_provider_error(brenvik_provider::error::ProviderError error);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&value_); }

  // "Maximum iterations reached: 12", "Internal error: ", ...
  std::string message() const;
  // The variant name, then the payload's debug form in parentheses:
  // `MaxIterations(12)`, `Internal("x")`, `Cancelled`.
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace brenvik_agent_loop::error

namespace brenvik_agent_loop {
using error::LoopError;
}
