#pragma once
// The service override file of test builds (built with OV_SERVICE_OVERRIDES;
// a release has only `apply_from_environment`, which reads nothing): a JSON object whose members replace the build's service
// values, so that tests can point the program at loopback servers on ports
// chosen at run time. Every member is optional and a string:
//
//   {
//     "hosted_endpoint": "http://127.0.0.1:41000/v1",  // URL whose path is /v1
//     "signin_base": "http://127.0.0.1:41000/v1",      // URL
//     "display_domain": "example.test",                // domain
//     "api_host": "127.0.0.1:41000",                   // host[:port]
//     "account_web": "http://127.0.0.1:41000/account", // URL
//     "search_origin": "http://127.0.0.1:41001",       // origin
//     "model_hub": "http://127.0.0.1:41003",           // base URL
//     "video_origin": "http://127.0.0.1:41002",        // origin
//     "ca_file": "/tmp/test-ca.pem",                   // absolute path of a PEM file
//     "first_update_check_seconds": "0"                // decimal digits, at most 86400
//   }
//
// URLs and origins are https, or http on 127.0.0.1, [::1] or localhost only;
// they carry no user, query or fragment. A file naming "hosted_endpoint" but
// not "signin_base" moves the sign-in base with it when the build's sign-in
// base is the hosted endpoint. An unknown member is refused by name.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_services/services.hpp"

namespace ostrel_services::overrides {

// The environment variable that names the file.
inline constexpr std::string_view kVariable = "OSTREL_VOVI_SERVICE_OVERRIDES";
// Larger files are refused unread.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

// `base` with the values the JSON text names in their place, or what is wrong
// with the text (naming the member).
tl::expected<Services, std::string> read(std::string_view text, const Services& base);

// The same for a file; errors name the file.
tl::expected<Services, std::string> read_file(const std::filesystem::path& file, const Services& base);

// At start: with the variable unset (or empty), and always in a release,
// nothing happens and the result is false. Otherwise the file it names is read over `current()`, installed,
// and its CA file trusted by every HTTP client; the result is true, or the
// reason the file could not be used (then nothing has changed).
tl::expected<bool, std::string> apply_from_environment();

}  // namespace ostrel_services::overrides
