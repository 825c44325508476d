/*
 * Turns an e-mailed code into an access key through a short series of JSON requests. The id that
 * request_code returns goes back in with the typed code in verify_and_mint, whose first answer
 * supplies the cookies that the account, key list, create and delete requests then carry. Each
 * request passes through send, which reports only transport failures; the callers judge the status
 * and choose the text the user sees. Answer structs are filled by read_body and decode, where an
 * oversized, broken or incomplete body becomes an empty optional. Cookies are the only state kept
 * between calls.
 */
#include "ostrel_vovi_signin/signin.hpp"

#include <algorithm>
#include <optional>

#include <brenvik_provider/native_endpoint.hpp>
#include <ostrel_http/request.hpp>
#include <ostrel_http/url.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/log/log.hpp>

namespace ostrel_vovi_signin {

namespace json = platform::json;

namespace {

const platform::log::Logger kSigninLog{"ostrel_vovi_signin"};

// The structs from here on mirror the JSON bodies; the describe overloads below tie each member to
// its field name.
struct GenerateRequest {
  std::string email;
  bool is_signup = false;
};
// id is the one request_code returned, and token is the code the user typed, not a cancellation
// token.
struct VerifyRequest {
  std::string id;
  std::string token;
};
struct CreateKeyRequest {
  std::string name;
  std::string account_id;
};
struct GenerateResponse {
  std::string id;
};
struct AccountsResponse {
  std::string selected_account_id;
};
struct ApiKeyEntry {
  std::string id;
  std::string name;
};
struct ApiKeysListResponse {
  std::vector<ApiKeyEntry> data;
};
struct CreateKeyResponse {
  std::string secret;
};

// The tag argument only selects the overload by type. The record is a function-local static, built
// once on first use, so the returned reference stays valid. The overloads below follow the same
// pattern, and a new body type needs its own.
const json::Record<GenerateRequest>& describe(json::Tag<GenerateRequest>) {
  static const json::Record<GenerateRequest> r{
      "GenerateRequest",
      {json::field("email", &GenerateRequest::email), json::field("is_signup", &GenerateRequest::is_signup)}};
  return r;
}
const json::Record<VerifyRequest>& describe(json::Tag<VerifyRequest>) {
  static const json::Record<VerifyRequest> r{
      "VerifyRequest", {json::field("id", &VerifyRequest::id), json::field("token", &VerifyRequest::token)}};
  return r;
}
const json::Record<CreateKeyRequest>& describe(json::Tag<CreateKeyRequest>) {
  static const json::Record<CreateKeyRequest> r{"CreateKeyRequest",
                                                {json::field("name", &CreateKeyRequest::name),
                                                 json::field("account_id", &CreateKeyRequest::account_id)}};
  return r;
}
const json::Record<GenerateResponse>& describe(json::Tag<GenerateResponse>) {
  static const json::Record<GenerateResponse> r{"GenerateResponse", {json::field("id", &GenerateResponse::id)}};
  return r;
}
const json::Record<AccountsResponse>& describe(json::Tag<AccountsResponse>) {
  static const json::Record<AccountsResponse> r{
      "AccountsResponse", {json::field("selected_account_id", &AccountsResponse::selected_account_id)}};
  return r;
}
const json::Record<ApiKeyEntry>& describe(json::Tag<ApiKeyEntry>) {
  static const json::Record<ApiKeyEntry> r{
      "ApiKeyEntry", {json::field("id", &ApiKeyEntry::id), json::field("name", &ApiKeyEntry::name)}};
  return r;
}
const json::Record<ApiKeysListResponse>& describe(json::Tag<ApiKeysListResponse>) {
  // The only field marked defaulted. A value of the wrong type, such as {"data":{}}, still fails
  // to decode.
  static const json::Record<ApiKeysListResponse> r{
      "ApiKeysListResponse", {json::field("data", &ApiKeysListResponse::data, json::defaulted)}};
  return r;
}
const json::Record<CreateKeyResponse>& describe(json::Tag<CreateKeyResponse>) {
  static const json::Record<CreateKeyResponse> r{"CreateKeyResponse",
                                                 {json::field("secret", &CreateKeyResponse::secret)}};
  return r;
}

// Copies a constant text into the std::string that the results use as their error type.
std::string own(std::string_view s) { return std::string(s); }

// A fixed ASCII set, so the result does not depend on the locale, and a negative char is no
// problem as it would be for std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the argument, so the source must outlive it. Text made up only of blanks
// gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Redirects are not followed, so a 3xx answer arrives here and counts as a failure.
bool ok_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// A query value: everything but the unreserved characters percent-encoded.
std::string query_value(std::string_view value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // Made unsigned so that bytes from 0x80 up give table indexes of 8 to 15 instead of negative
    // ones.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      // The high four bits come first: "/" is 0x2F and becomes "%2F", so "acct 1/x" turns into
      // "acct%201%2Fx". A multi-byte UTF-8 character is encoded byte by byte.
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

// The body, at most kBodyLimit bytes; none when it cannot be read whole.
std::optional<std::string> read_body(ostrel_http::Response& response, const platform::async::CancellationToken& token) {
  auto body = response.body().read_all(token, kBodyLimit);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Folds an unread body and a body that does not fit T into one empty result, so callers need a
// single check.
template <class T>
std::optional<T> decode(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto decoded = json::read_text<T>(*body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Tab and printable ASCII only. Control bytes such as CR or LF would otherwise end up inside the
// Cookie header that cookie_header builds.
bool cookie_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

}  // namespace

// Two digits a byte, high half first, so 0xd7 0x5a 0x98 0x01 ends the name in "d75a9801". The name
// has to come out the same at each sign-in, because verify_and_mint finds the device's earlier
// keys by comparing it exactly.
std::string key_name(const std::array<std::uint8_t, 32>& public_key) {
  static const char* digits = "0123456789abcdef";
  std::string name = "Ostrel Vovi \u00B7 ";
  for (std::size_t i = 0; i < 4; ++i) {
    name += digits[public_key[i] >> 4];
    name += digits[public_key[i] & 0xF];
  }
  return name;
}

// Public so that std::make_unique can reach it; the base URL is checked in with_base, not here.
Signin::Signin(std::string base, ostrel_http::Client client, ServiceNames names)
    : base_(std::move(base)), client_(std::move(client)), names_(std::move(names)) {}

tl::expected<std::unique_ptr<Signin>, std::string> Signin::at(std::string_view base, ServiceNames names) {
  return with_base(std::string(base), std::move(names));
}

tl::expected<std::unique_ptr<Signin>, std::string> Signin::with_base(std::string base, ServiceNames names) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Codes and cookies go only over https, or to this machine.
  if (!brenvik_provider::registry::native_endpoint::validate_native_endpoint(base)) {
    // Says that the URL was refused without writing the URL itself to the log.
    kSigninLog.warn("The sign-in base URL is refused");
    return tl::unexpected(own(kStartFailed));
  }
  ostrel_http::ClientOptions options;
  // A redirect comes back as an ordinary answer and fails the status checks, so the cookies are
  // not carried on to wherever it points.
  options.redirects = ostrel_http::RedirectPolicy::none();
  options.connect_timeout = std::chrono::milliseconds(kConnectTimeout);
  auto client = ostrel_http::Client::create(std::move(options));
  if (!client) return tl::unexpected(own(kStartFailed));
  return std::make_unique<Signin>(std::move(base), std::move(*client), std::move(names));
}

// Ends without a full stop, so that callers can append ". Check your connection." or use it as it
// is.
std::string Signin::unreachable() const { return "Could not reach " + names_.display_domain; }

// Fails only when there is no response at all; a 404 or 500 is a successful result here, and the
// caller must look at the status.
tl::expected<ostrel_http::Response, std::string> Signin::send(ostrel_http::Request request, const Token& token,
                                                              bool with_cookies) const {
  request.timeout(std::chrono::milliseconds(kRequestTimeout));
  // cookie_header returns a copy made under the lock, so the mutex is not held while the request
  // waits on the network.
  if (with_cookies) request.header("Cookie", cookie_header());
  auto response = client_.execute(std::move(request), token);
  if (!response) {
    kSigninLog.info("A sign-in request got no response", {{"error", response.error().message()}});
    // The error is left empty: the cause has gone to the log, and each caller supplies its own
    // text.
    return tl::unexpected(std::string());
  }
  return std::move(*response);
}

// Keeps the name and value of each Set-Cookie header and drops the attributes. A header that does
// not qualify is passed over, and the rest are still read.
void Signin::absorb_cookies(const ostrel_http::Headers& headers) {
  std::lock_guard lock(mutex_);
  for (std::string_view value : headers.get_all("set-cookie")) {
    // The whole header value is tested, attributes included, so one bad byte after the semicolon
    // also discards the pair.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return cookie_byte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    // Without a semicolon find gives npos and the whole value is the pair; ";a=1" gives an empty
    // pair and is skipped.
    std::string_view pair = value.substr(0, value.find(';'));
    if (pair.empty()) continue;
    // Splits at the first equals sign, so "a=b=c" stores "b=c" under "a".
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(trimmed(pair.substr(0, equals)));
    const std::string cookie(trimmed(pair.substr(equals + 1)));
    if (name.empty()) continue;
    // Keeps one entry a name and puts the newest last: a=1, b=2, a=3 is sent as "b=2; a=3".
    std::erase_if(cookies_, [&](const auto& stored) { return stored.first == name; });
    cookies_.emplace_back(name, cookie);
  }
}

std::string Signin::cookie_header() const {
  std::lock_guard lock(mutex_);
  std::string header;
  for (const auto& [name, value] : cookies_) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

// Takes a full URL, not a path. Any status outside 2xx is reported as a refused session, and the
// error is ready to show to the user.
tl::expected<ostrel_http::Response, std::string> Signin::get_authenticated(const std::string& url,
                                                                           const Token& token) {
  auto response = send(ostrel_http::Request::get(url), token, true);
  if (!response) return tl::unexpected(unreachable());
  if (!ok_status(response->status())) return tl::unexpected(own("Your sign-in session was not accepted"));
  return response;
}

tl::expected<std::string, std::string> Signin::request_code(std::string_view email, bool signup,
                                                            const Token& token) {
  const std::string_view address = trimmed(email);
  // A rough check that spares a pointless request; the service has the final word on the address.
  if (address.empty() || address.find('@') == std::string_view::npos) return tl::unexpected(own(kInvalidEmail));
  const std::string body = json::write_text(GenerateRequest{std::string(address), signup});
  auto response = send(ostrel_http::Request::post(base_ + "/auth/otp/generate").json(body), token, false);
  if (!response) return tl::unexpected(unreachable() + ". Check your connection.");
  const std::uint16_t status = response->status();
  // The statuses with a text of their own must be tested before the general check, which would
  // otherwise swallow them.
  if (status == 429) return tl::unexpected(own("Too many attempts. Wait a few minutes and try again."));
  if (status == 404) return tl::unexpected(own("No ostrel account for that email. Create one to continue."));
  if (!ok_status(status)) return tl::unexpected(own("Could not send the code. Check the email and try again."));
  auto decoded = decode<GenerateResponse>(read_body(*response, token));
  if (!decoded) return tl::unexpected(names_.display_domain + " sent an unexpected response");
  return std::move(decoded->id);
}

// Each step feeds the next: cookies, then the account id, then the key list, then the new key. Any
// failure up to the key check returns at once, with nothing deleted yet.
tl::expected<Minted, std::string> Signin::verify_and_mint(std::string_view request_id, std::string_view code,
                                                          std::string_view name, const Token& token) {
  const std::string_view typed = trimmed(code);
  if (typed.empty()) return tl::unexpected(own(kEnterCode));

  // The session.
  const std::string verify_body = json::write_text(VerifyRequest{std::string(request_id), std::string(typed)});
  // Sent without cookies, even if the object still holds some from an earlier call.
  auto verified = send(ostrel_http::Request::post(base_ + "/auth/otp/verify").json(verify_body), token, false);
  if (!verified) return tl::unexpected(unreachable() + ". Check your connection.");
  const std::uint16_t status = verified->status();
  // These statuses are put down to the code itself, so the user is told to retype it; other
  // failures get the general text.
  if (status == 400 || status == 401 || status == 422) {
    return tl::unexpected(own("That code is incorrect or expired. Try again."));
  }
  if (!ok_status(status)) return tl::unexpected(own("Sign-in failed. Try again."));
  // Must come before the first get_authenticated call, which has no other source for the session.
  absorb_cookies(verified->headers());
  // The address is optional. Each level is checked for presence and type, and a gap anywhere
  // leaves it empty without stopping the sign-in.
  std::string email;
  if (auto body = read_body(*verified, token)) {
    if (auto parsed = json::parse(*body); parsed && parsed->is_object()) {
      if (const json::Value* user = parsed->find("user"); user != nullptr && user->is_object()) {
        if (const json::Value* address = user->find("email"); address != nullptr && address->is_string()) {
          email = address->string();
        }
      }
    }
  }

  // The account.
  auto accounts = get_authenticated(base_ + "/accounts", token);
  if (!accounts) return tl::unexpected(std::move(accounts.error()));
  auto account = decode<AccountsResponse>(read_body(*accounts, token));
  if (!account) return tl::unexpected(own("Could not read your ostrel account"));
  // Refers into account, which stays alive to the end of the function.
  const std::string& account_id = account->selected_account_id;

  // The device's earlier keys, read before the new one exists, so the new
  // key can never be among those deleted below.
  auto listed = get_authenticated(
      base_ + "/auth/apikeys?account_id=" + query_value(account_id) + "&items_per_page=100", token);
  if (!listed) return tl::unexpected(std::move(listed.error()));
  // Only this one page of up to 100 keys is read, so a same-named key beyond it is left alone.
  auto keys = decode<ApiKeysListResponse>(read_body(*listed, token));
  if (!keys) return tl::unexpected(own("Could not read your existing access keys"));

  // The new key. A failure here leaves the earlier keys in place.
  const std::string create_body = json::write_text(CreateKeyRequest{std::string(name), account_id});
  auto created = send(ostrel_http::Request::post(base_ + "/auth/apikeys").json(create_body), token, true);
  if (!created) return tl::unexpected(unreachable());
  // An unreadable body becomes empty text here, so a bad status is reported first and the parse
  // below deals with the rest.
  std::string text = read_body(*created, token).value_or(std::string());
  if (!ok_status(created->status())) return tl::unexpected(own("Could not create an access key for your account"));
  auto minted = json::read_text<CreateKeyResponse>(text);
  if (!minted) return tl::unexpected(names_.display_domain + " sent an unexpected response");
  const std::string& secret = minted->secret;
  // Runs before any deletion, so an unusable answer does not cost the device its old keys. The
  // empty prefix is ruled out explicitly because every string starts with it. With the prefix
  // "ov_", both "ov" and "sk_live_123" are refused.
  if (secret.size() < 3 || names_.key_prefix.empty() || !secret.starts_with(names_.key_prefix)) {
    return tl::unexpected(names_.display_domain + " returned an invalid key");
  }

  // Only now the same-named keys go; each outcome is ignored.
  for (const ApiKeyEntry& entry : keys->data) {
    // An exact, case-sensitive match; a name that differs only in case is kept.
    if (entry.name != name) continue;
    // Parsed afresh for each key, since push_segment changes the URL it is called on.
    auto url = ostrel_http::Url::parse(base_ + "/auth/apikeys");
    // The id is added as a single escaped segment, so "a/b?c" becomes "a%2Fb%3Fc" rather than a
    // deeper path with a query. An id such as ".." is refused, and its key stays.
    if (!url || !url->push_segment(entry.id)) {
      kSigninLog.info("Skipping an access key whose id cannot be a path segment");
      continue;
    }
    (void)send(ostrel_http::Request::del(url->str()), token, true);
  }
  kSigninLog.info("Access key minted");
  return Minted{secret, std::move(email), account_id};
}

}  // namespace ostrel_vovi_signin
