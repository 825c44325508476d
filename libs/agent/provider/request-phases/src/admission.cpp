#include "ostrel_request_phases/admission.hpp"

namespace ostrel_request_phases::admission {
namespace {

// A gate that throws refuses: nothing is sent on an unchecked admission.

// The installed gate, or nullptr (no scope, or a scope with an empty pointer).
Admission* current_gate() {
  const std::shared_ptr<Admission>* slot = CURRENT.get();
  return slot != nullptr ? slot->get() : nullptr;
}

}  // namespace

Outcome Admission::admit_unidentified(const platform::async::CancellationToken&) {
  return tl::unexpected(std::string(kUnavailableAuthority));
}

Outcome admit_unidentified(const platform::async::CancellationToken& cancel) {
  Admission* gate = current_gate();
  if (gate == nullptr) return {};
  try {
    return gate->admit_unidentified(cancel);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("Request admission failed: ") + e.what());
  } catch (...) {
    return tl::unexpected(std::string("Request admission failed"));
  }
}

Outcome admit(CredentialAuthority authority, const platform::async::CancellationToken& cancel) {
  Admission* gate = current_gate();
  if (gate == nullptr) return {};
  try {
    return gate->admit(std::move(authority), cancel);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("Request admission failed: ") + e.what());
  } catch (...) {
    return tl::unexpected(std::string("Request admission failed"));
  }
}

}  // namespace ostrel_request_phases::admission
