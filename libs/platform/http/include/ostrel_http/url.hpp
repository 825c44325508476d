#pragma once
// Absolute URLs for the HTTP client and its callers.
//
// Parsing is the URL standard's basic URL parser for the special schemes
// http, https, ws, wss and ftp, so that URLs compare by their serialised
// form: scheme and host in lower case, hosts percent-decoded, IPv4 hosts
// (decimal, octal or hex, with or without a trailing dot) in dotted decimal,
// IPv6 hosts compressed in brackets, a port equal to the scheme's default
// dropped, dot segments (also written "%2e") removed, tabs and newlines
// removed, a backslash read as "/" before the query, and the bytes of the
// standard's percent-encode sets encoded in credentials, path, query and
// fragment. An empty fragment ("…#") is kept apart from no fragment.
//
// Refused where the standard would accept: file: URLs and every non-special
// scheme (they have no place in an HTTP client); host names beyond ASCII and
// ASCII labels in Punycode ("xn--"), which need IDNA processing; control
// bytes in credentials.
//
// A `Url` is a value; the setters edit it in place. Thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel_http {

struct UrlError {
  std::string reason;
  std::string message() const { return reason; }
};

class Url {
 public:
  // Parses an absolute URL ("scheme://authority/path?query#fragment").
  static tl::expected<Url, UrlError> parse(std::string_view text);

  // Parses `reference` with this URL as its base, as the standard's parser
  // does: an absolute URL, "//authority…", "/path", "path", "?query",
  // "#fragment" or empty.
  tl::expected<Url, UrlError> join(std::string_view reference) const;

  // The serialised URL.
  const std::string& str() const { return serialised_; }

  const std::string& scheme() const { return scheme_; }
  // Percent-encoded; empty when none. The password is never empty.
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // Serialised host: lower case, IPv6 in brackets.
  const std::string& host() const { return host_; }
  // The port when it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the default of http (80) and https (443); none for other
  // schemes without a port.
  std::optional<std::uint16_t> port_or_default() const;
  // Starts with "/".
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" with the port only when it is not the default.
  std::string origin() const;

  // Replaces the path; characters outside the path set are percent-encoded,
  // "%" escapes are kept. A path not starting with "/" gets one.
  void set_path(std::string_view path);
  // Removes one trailing "/" (an empty last segment), unless the path is "/".
  void pop_empty_segment();
  // Appends one segment, percent-encoding "/" and "%" too, so a segment can
  // never add path levels. "." and ".." are refused.
  tl::expected<void, UrlError> push_segment(std::string_view segment);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.serialised_ == b.serialised_; }

 private:
  Url() = default;
  static tl::expected<Url, UrlError> run_parser(std::string_view input, const Url* base);
  void reserialise();

  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialised_;
};

// The byte-level encoder behind `push_segment`: percent-encodes the URL
// standard's path set plus "/" and "%".
std::string encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte; a
// malformed escape stays as it is.
std::string form_decode(std::string_view text);

// The decoded value of the first pair of a form-encoded query whose decoded
// name is `name`: "" for a bare name, nothing when no pair has it.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace ostrel_http
