/*
 * Turns a JSON override file into a complete set of service values and makes it the process's own.
 * `apply_from_environment` finds the file, `read_file` loads it within the size limit, and `read`
 * copies the base values and replaces those the file names. The member table drives the work: each
 * row links a JSON name to the form its value must have and the field it fills, and `checked` both
 * tests a value and gives it in its final spelling. Errors travel back as text, and process-wide
 * state changes only after the whole file has been accepted.
 */
#include "ostrel_services/overrides.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <ostrel_http/client.hpp>
#include <ostrel_http/url.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace ostrel_services::overrides {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// What a member's value must be.
enum class Form { kEndpoint, kUrl, kOrigin, kDomain, kHost, kPemFile, kSeconds };

// The longest first update check a file may ask for: a day.
constexpr std::uint64_t kMaxSeconds = 86400;

// One row per setting. `field` points to the member of Services that receives the checked value,
// so a new string setting of an existing form needs only its field and a row here.
struct Member {
  std::string_view name;
  Form form;
  std::string Services::*field;
};

// The order matters for messages: values are checked in this order, not the file's. With both
// `api_host` and `search_origin` wrong, `api_host` is reported.
constexpr Member kMembers[] = {
    {"hosted_endpoint", Form::kEndpoint, &Services::hosted_endpoint},
    {"signin_base", Form::kUrl, &Services::signin_base},
    {"display_domain", Form::kDomain, &Services::display_domain},
    {"api_host", Form::kHost, &Services::api_host},
    {"account_web", Form::kUrl, &Services::account_web},
    {"search_origin", Form::kOrigin, &Services::search_origin},
    {"model_hub", Form::kUrl, &Services::model_hub},
    {"video_origin", Form::kOrigin, &Services::video_origin},
    {"ca_file", Form::kPemFile, &Services::ca_file},
    {"first_update_check_seconds", Form::kSeconds, &Services::first_update_check_seconds},
};

constexpr std::string_view kLoopbackNote = ", or http on 127.0.0.1, [::1] or localhost";

bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

// Lower-case labels of letters, digits and "-" (never first or last), two or more.
bool domain(std::string_view text) {
  std::size_t labels = 0;
  while (true) {
    // For the last label `dot` is npos and `substr` takes the rest. A trailing dot, as in
    // "example.com.", leaves an empty label on the next round and is refused.
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

// Completes the sentence "<member> must be ..." in `read`, so each text has to fit after those
// words.
std::string form_text(Form form) {
  switch (form) {
    case Form::kEndpoint:
      return "an https URL whose path is /v1" + std::string(kLoopbackNote);
    case Form::kUrl:
      return "an https URL without user, query or fragment" + std::string(kLoopbackNote);
    case Form::kOrigin:
      return "an https origin (scheme, host and port only)" + std::string(kLoopbackNote);
    case Form::kDomain:
      return "a lower-case domain such as example.com, or localhost";
    case Form::kHost:
      return "a host such as api.example.com, optionally with a port";
    case Form::kPemFile:
      return "the absolute path of a readable PEM file of certificates";
    case Form::kSeconds:
      return "a number of seconds in decimal digits, at most " + std::to_string(kMaxSeconds);
  }
  return {};
}

// An http(s) URL this build may talk to; none when it is not one.
std::optional<ostrel_http::Url> service_url(std::string_view text) {
  auto url = ostrel_http::Url::parse(text);
  if (!url || url->host().empty() || !url->username().empty() || url->password() || url->query() ||
      url->fragment()) {
    return std::nullopt;
  }
  if (url->scheme() == "https" || (url->scheme() == "http" && loopback(url->host()))) return std::move(*url);
  return std::nullopt;
}

bool pem_file(const std::string& path) {
  // A relative path would depend on the working directory of whoever opens it later.
  if (!fs::path(path).is_absolute()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Only the first 64 KiB are searched, so the first certificate must begin within them. A shorter
  // file ends the read early, and `gcount` gives the bytes that arrived. The certificate's
  // contents are not examined.
  std::string head(kMaxFileBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

// The value as the program uses it, or none when it does not have its form.
std::optional<std::string> checked(Form form, const std::string& text) {
  switch (form) {
    case Form::kEndpoint: {
      auto url = service_url(text);
      // The path must match exactly; "/v1/" is refused, not trimmed.
      if (!url || url->path() != "/v1") return std::nullopt;
      return url->str();
    }
    case Form::kUrl: {
      auto url = service_url(text);
      if (!url) return std::nullopt;
      std::string kept = url->str();
      while (kept.ends_with('/') && kept.size() > url->origin().size()) kept.pop_back();
      return kept;
    }
    case Form::kOrigin: {
      auto url = service_url(text);
      if (!url || !(url->path().empty() || url->path() == "/")) return std::nullopt;
      return url->origin();
    }
    case Form::kDomain:
      // The loopback test admits "localhost", which has one label and fails `domain`.
      if (domain(text) || loopback(text)) return text;
      return std::nullopt;
    case Form::kHost: {
      // Parsed as an https URL's host and port, and given exactly so.
      auto url = ostrel_http::Url::parse("https://" + text);
      if (!url || url->host().empty() || !url->username().empty() || url->password() || url->query() ||
          url->fragment() || !(url->path().empty() || url->path() == "/")) {
        return std::nullopt;
      }
      const std::string host = url->host() + (url->port() ? ":" + std::to_string(*url->port()) : "");
      // The rebuilt host and port must equal the given text, which refuses spellings the parser
      // accepts but that are not plain. "api.example.com/" passes the path test above and fails
      // here.
      if (host != text || !(domain(url->host()) || loopback(url->host()))) return std::nullopt;
      return host;
    }
    case Form::kPemFile:
      if (pem_file(text)) return text;
      return std::nullopt;
    case Form::kSeconds: {
      // Five digits are enough for 86400 and keep `std::stoull` from throwing on an overlong
      // number. "86401" gets past this line and is refused by the next test; "000001" is refused
      // here for its length.
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      if (std::stoull(text) > kMaxSeconds) return std::nullopt;
      return text;
    }
  }
  return std::nullopt;
}

// Quotes a value from the file for an error message, with control characters replaced so that it
// stays on one line. The cast keeps bytes of 0x80 and above, as in UTF-8 text, from counting as
// negative and turning into "?".
std::string shown(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  }
  return out + "\"";
}

}  // namespace

tl::expected<Services, std::string> read(std::string_view text, const Services& base) {
  json::ParseOptions options;
  // Also limits text handed straight to `read`, which has not passed the size test of `read_file`.
  options.max_bytes = kMaxFileBytes;
  options.skip_byte_order_mark = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return tl::unexpected("it is not valid JSON: " + parsed.error().message());
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return tl::unexpected(std::string("it must hold one JSON object"));

  // Unknown names are collected before any value is checked, so one message lists them all, and a
  // misspelt name is reported ahead of a bad value.
  std::vector<std::string> unknown;
  for (const json::Member& given : *object) {
    bool known = false;
    for (const Member& member : kMembers) known = known || member.name == given.key();
    if (!known) unknown.push_back(shown(given.key()));
  }
  if (!unknown.empty()) {
    std::string names;
    for (const auto& name : unknown) names += (names.empty() ? "" : ", ") + name;
    std::string known;
    for (const Member& member : kMembers) known += (known.empty() ? "" : ", ") + std::string(member.name);
    return tl::unexpected("unknown member" + std::string(unknown.size() == 1 ? " " : "s ") + names +
                          " (known: " + known + ")");
  }

  Services services = base;
  for (const Member& member : kMembers) {
    const json::Value* value = object->find(member.name);
    if (value == nullptr) continue;
    const std::string* given = value->if_string();
    // A JSON null ends up here too; it does not mean "keep the build's value".
    if (given == nullptr) return tl::unexpected(std::string(member.name) + " must be a string");
    auto kept = checked(member.form, *given);
    if (!kept) {
      return tl::unexpected(std::string(member.name) + " must be " + form_text(member.form) + " (it is " +
                            shown(*given) + ")");
    }
    services.*member.field = std::move(*kept);
  }
  // The sign-in base follows the hosted endpoint when the build has it do so.
  if (object->contains("hosted_endpoint") && !object->contains("signin_base") &&
      base.signin_base == base.hosted_endpoint) {
    // The condition looks at `base` because the loop has already replaced the endpoint in
    // `services`. The value copied is the checked one.
    services.signin_base = services.hosted_endpoint;
  }
  return services;
}

tl::expected<Services, std::string> read_file(const std::filesystem::path& file, const Services& base) {
  const std::string named = "the service override file " + file.string();
  std::error_code error;
  // A missing file passes this test and fails at the open below, where `errno` supplies the
  // reason.
  if (fs::exists(file, error) && !fs::is_regular_file(file, error)) return tl::unexpected(named + " is not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected(named + " could not be read: " + std::strerror(errno));
  // One byte more than the limit, so that a file that is too large shows itself by filling it.
  // Reaching the end early sets the fail bit but not the bad bit, which is why only `bad()` is
  // tested.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return tl::unexpected(named + " could not be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    return tl::unexpected(named + " is larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB");
  }
  auto services = read(text, base);
  if (!services) return tl::unexpected(named + ": " + services.error());
  return services;
}

tl::expected<bool, std::string> apply_from_environment() {
  // `getenv` needs a terminated string, which a string view does not promise.
  const char* file = std::getenv(std::string(kVariable).c_str());
  if (file == nullptr || *file == '\0') return false;
  auto services = read_file(file, current());
  if (!services) return tl::unexpected(std::move(services.error()));
  // Every refusal has returned by now. The certificates are added before the new addresses become
  // visible through `current()`.
  if (!services->ca_file.empty()) ostrel_http::trust_also(services->ca_file);
  install(std::move(*services));
  return true;
}

}  // namespace ostrel_services::overrides
