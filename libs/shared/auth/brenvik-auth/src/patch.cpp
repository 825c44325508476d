/*
 * Applies a batch of slot changes to the credential document in one mutate call, so they are
 * stored together or not at all.
 */
#include "brenvik_auth/file.hpp"

namespace brenvik_auth::file {

tl::expected<bool, AuthError> patch(const secret_backend::Target& target, const Changes& changes) {
  return persistence::mutate(target, [&changes](platform::json::Object& document) {
    bool any_present = false;
    for (const auto& [slot, value] : changes) {
      // Tested before the slot is touched: the result reports earlier presence, so setting a new
      // slot gives false.
      if (document.contains(slot)) any_present = true;
      if (value) {
        document.insert_or_assign(slot, *value);
      } else {
        document.erase(slot);
      }
    }
    return any_present;
  });
}

}  // namespace brenvik_auth::file
