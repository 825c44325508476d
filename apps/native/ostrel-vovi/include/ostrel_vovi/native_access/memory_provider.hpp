#pragma once
// `MemoryResolver`: the memory engine's way to the bound model of a memory's
// account. A memory of the signed-in account (account_binding.hpp) is served
// by the account's active connection, as is a memory not bound yet; another
// account's memory is refused. Signed out, the binding's `account_ref` names
// a saved connection whose kind must be its `provider`.
//
// Immutable; shared; `resolve` blocks and may run on any thread.

#include <memory>
#include <string_view>

#include <memory_provider_ostrel/resolver.hpp>

#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::native_access::memory_provider {

inline constexpr std::string_view kProviderMismatch = "Memory provider does not match its saved connection";

class MemoryResolver final : public memory_provider_ostrel::resolver::ModelResolver {
 public:
  explicit MemoryResolver(std::shared_ptr<const AccessProfile> profile) : profile_(std::move(profile)) {}

  memory_provider_ostrel::resolver::ResolveResult resolve(const brenvik_message::attempt_record::Binding& binding,
                                                          std::string_view model_id,
                                                          const platform::async::CancellationToken& token,
                                                          platform::async::Deadline deadline) const override;
  memory_provider_ostrel::resolver::ResolveResult resolve_unbound(std::string_view model_id,
                                                                  const platform::async::CancellationToken& token,
                                                                  platform::async::Deadline deadline) const override;

 private:
  const std::shared_ptr<const AccessProfile> profile_;
};

}  // namespace ostrel_vovi::native_access::memory_provider
