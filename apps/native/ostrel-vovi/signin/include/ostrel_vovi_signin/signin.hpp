#pragma once
// The account service's sign-in client. One `Signin` serves one step of the
// sign-in screen: `request_code` asks the service to e-mail a one-time code;
// `verify_and_mint` exchanges the code for a session held in cookies, reads
// the account, mints a new access key named after this device, and then
// deletes the device's earlier keys of that name (so a failed mint leaves the
// old keys usable). The cookies live only as long as the object.
//
// The base URL must be https, or http to an exact loopback host, so codes
// and cookies never travel in clear text; redirects are never followed.
// Bodies are read up to 1 MiB. No code, cookie or key reaches a log.
//
// Calls block the calling thread (never the interface thread) and end early
// when the token is cancelled. The cookie list is guarded by a mutex; one
// call at a time per object is the intended use.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <ostrel_http/client.hpp>
#include <ostrel_services/services.hpp>
#include <platform/async/cancellation.hpp>

namespace ostrel_vovi_signin {

// The sign-in base URL an enclosing component may provide as a context value.
struct SigninBase {
  std::string url;
  // The process's sign-in base (the hosted model endpoint by default).
  static SigninBase standard() { return {ostrel_services::current().signin_base}; }
  bool operator==(const SigninBase&) const = default;
};

// What the texts and the key check need to know of the service.
struct ServiceNames {
  std::string display_domain = ostrel_services::current().display_domain;
  // Two lower-case letters and "_": every minted key starts with it.
  std::string key_prefix;
};

inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::string_view kStartFailed = "Could not start the sign-in client";
inline constexpr std::string_view kInvalidEmail = "Enter a valid email address";
inline constexpr std::string_view kEnterCode = "Enter the code from your email";

// "Ostrel Vovi · " + the first four bytes of the public key in lower-case hex.
std::string key_name(const std::array<std::uint8_t, 32>& public_key);

struct Minted {
  std::string key;
  std::string email;  // possibly empty
  // The account the key belongs to: what ties this device's memories to the
  // account across sign-ins and devices.
  std::string account_id;
};

class Signin {
 public:
  using Token = platform::async::CancellationToken;

  static tl::expected<std::unique_ptr<Signin>, std::string> at(std::string_view base, ServiceNames names);
  static tl::expected<std::unique_ptr<Signin>, std::string> with_base(std::string base, ServiceNames names);

  // The code request's id.
  tl::expected<std::string, std::string> request_code(std::string_view email, bool signup, const Token& token);
  tl::expected<Minted, std::string> verify_and_mint(std::string_view request_id, std::string_view code,
                                                    std::string_view key_name, const Token& token);

  tl::expected<ostrel_http::Response, std::string> get_authenticated(const std::string& url, const Token& token);
  void absorb_cookies(const ostrel_http::Headers& headers);
  std::string cookie_header() const;

  const std::string& base() const { return base_; }

  Signin(std::string base, ostrel_http::Client client, ServiceNames names);

 private:
  tl::expected<ostrel_http::Response, std::string> send(ostrel_http::Request request, const Token& token,
                                                        bool with_cookies) const;
  std::string unreachable() const;

  const std::string base_;
  const ostrel_http::Client client_;
  const ServiceNames names_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> cookies_;  // guarded by mutex_
};

}  // namespace ostrel_vovi_signin
