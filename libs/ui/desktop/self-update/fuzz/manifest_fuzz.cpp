// The manifest reader with `offer`, the key and signature texts with the
// minisign readers, and the version parser, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <platform/crypto/minisign.hpp>

#include "ostrel_self_update/manifest.hpp"
#include "ostrel_self_update/semver.hpp"
#include "ostrel_self_update/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto release = ostrel_self_update::manifest::Release::parse(input)) {
    (void)release->offer("0.1.10", ostrel_self_update::manifest::platform_key());
  }
  if (auto text = ostrel_self_update::signature::text(input)) {
    (void)platform::crypto::minisign::read_public_key(*text);
    (void)platform::crypto::minisign::read_signature(*text);
  }
  if (auto version = ostrel_self_update::semver::parse(input)) {
    (void)ostrel_self_update::semver::compare(*version, *version);
  }
  (void)ostrel_self_update::semver::normalise(input);
  return 0;
}
