#include "ostrel_http/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <memory>

namespace ostrel_http {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
  CurlString() = default;
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;
};

std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  CurlString s;
  if (curl_url_get(h, part, &s.text, 0) != CURLUE_OK || s.text == nullptr) return std::nullopt;
  return std::string(s.text);
}

enum class Set { kFragment, kQuery, kSpecialQuery, kPath, kSegment };

bool in_set(unsigned char c, Set set) {
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
      return set == Set::kFragment || set == Set::kPath || set == Set::kSegment;
    case '#':
      return set != Set::kFragment;
    case '\'':
      return set == Set::kSpecialQuery;
    case '?':
    case '{':
    case '}':
      return set == Set::kPath || set == Set::kSegment;
    case '/':
    case '%':
      return set == Set::kSegment;
    default:
      return false;
  }
}

void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The URL standard's IPv6 serialiser: the longest run of two or more zero
// pieces (the first of equal runs) becomes "::", pieces in lower-case hex.
std::optional<std::string> serialise_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') return std::nullopt;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct Split {
  std::string before_fragment;
  std::optional<std::string> fragment;
};

// Removes tabs and newlines, trims C0 controls and spaces, reads "\" as "/"
// before the query for special schemes, and percent-encodes path, query and
// fragment. `authority_first` says whether the text starts with a scheme or
// "//" (its authority is left for curl).
bool starts_special(std::string_view text);
bool has_scheme(std::string_view text);

Split prepare(std::string_view input, bool base_special) {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  text = text.substr(begin, end - begin);
  const bool special = has_scheme(text) ? starts_special(text) : base_special;

  Split split;
  const std::size_t hash = text.find('#');
  if (hash != std::string::npos) {
    split.fragment = encoded(std::string_view(text).substr(hash + 1), Set::kFragment);
    text.resize(hash);
  }
  const std::size_t question = text.find('?');
  std::string_view head(text);
  std::string_view query;
  bool has_query = false;
  if (question != std::string::npos) {
    head = head.substr(0, question);
    query = std::string_view(text).substr(question + 1);
    has_query = true;
  }
  std::string head_text(head);
  if (special) {
    for (char& c : head_text) {
      if (c == '\\') c = '/';
    }
  }
  // The authority ends at the first "/" after "scheme://" or "//".
  std::size_t path_start = 0;
  const std::size_t scheme_end = head_text.find("://");
  const std::size_t first_slash = head_text.find('/');
  if (scheme_end != std::string::npos && scheme_end < first_slash) {
    path_start = head_text.find('/', scheme_end + 3);
  } else if (head_text.rfind("//", 0) == 0) {
    path_start = head_text.find('/', 2);
  }
  if (path_start == std::string::npos) path_start = head_text.size();
  std::string out = head_text.substr(0, path_start);
  encode_into(out, std::string_view(head_text).substr(path_start), Set::kPath);
  if (has_query) {
    out += '?';
    encode_into(out, query, special ? Set::kSpecialQuery : Set::kQuery);
  }
  split.before_fragment = std::move(out);
  return split;
}

// Whether the text starts with "scheme:" (a letter, then letters, digits, "+", "-", ".").
bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool starts_special(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return is_special_scheme(ascii_lower(text.substr(0, colon)));
}

UrlError error(std::string reason) { return UrlError{std::move(reason)}; }

}  // namespace

std::string encode_path_segment(std::string_view segment) { return encoded(segment, Set::kSegment); }

tl::expected<Url, UrlError> Url::parse(std::string_view text) {
  const Split split = prepare(text, false);
  CurlUrl h(curl_url());
  if (!h) return tl::unexpected(error("out of memory"));
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, split.before_fragment.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(error(std::string("invalid URL: ") + curl_url_strerror(rc)));

  Url url;
  url.scheme_ = ascii_lower(get_part(h.get(), CURLUPART_SCHEME).value_or(""));
  url.username_ = get_part(h.get(), CURLUPART_USER).value_or("");
  url.password_ = get_part(h.get(), CURLUPART_PASSWORD);
  const std::string host = get_part(h.get(), CURLUPART_HOST).value_or("");
  if (host.empty()) return tl::unexpected(error("invalid URL: no host"));
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return tl::unexpected(error("invalid URL: host names beyond ASCII are not supported"));
  }
  if (host.front() == '[') {
    if (get_part(h.get(), CURLUPART_ZONEID)) return tl::unexpected(error("invalid URL: IPv6 zone identifiers are not supported"));
    auto v6 = serialise_ipv6(ascii_lower(host));
    if (!v6) return tl::unexpected(error("invalid URL: bad IPv6 address"));
    url.host_ = *v6;
  } else {
    // The URL standard's forbidden domain code points; curl lets some through.
    for (char c : host) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        return tl::unexpected(error("invalid URL: forbidden character in host"));
      }
    }
    url.host_ = ascii_lower(host);
  }
  if (auto port = get_part(h.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc{} || end != port->data() + port->size() || value > 65535) {
      return tl::unexpected(error("invalid URL: bad port"));
    }
    if (default_port(url.scheme_) != value) url.port_ = static_cast<std::uint16_t>(value);
  }
  url.path_ = get_part(h.get(), CURLUPART_PATH).value_or("/");
  if (url.path_.empty() || url.path_.front() != '/') url.path_.insert(0, "/");
  url.query_ = get_part(h.get(), CURLUPART_QUERY);
  url.fragment_ = split.fragment;
  url.reserialise();
  return url;
}

tl::expected<Url, UrlError> Url::join(std::string_view reference) const {
  const bool special = is_special_scheme(scheme_);
  const Split split = prepare(reference, special);
  Url base = *this;
  base.fragment_.reset();
  base.reserialise();
  if (split.before_fragment.empty()) {
    base.fragment_ = split.fragment;
    base.reserialise();
    return base;
  }
  CurlUrl h(curl_url());
  if (!h) return tl::unexpected(error("out of memory"));
  if (curl_url_set(h.get(), CURLUPART_URL, base.str().c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return tl::unexpected(error("invalid base URL"));
  }
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, split.before_fragment.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(error(std::string("invalid URL: ") + curl_url_strerror(rc)));
  auto resolved = get_part(h.get(), CURLUPART_URL);
  if (!resolved) return tl::unexpected(error("invalid URL"));
  auto url = parse(*resolved);
  if (!url) return url;
  url->fragment_ = split.fragment;
  url->reserialise();
  return url;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

void Url::set_path(std::string_view path) {
  path_.clear();
  if (path.empty() || path.front() != '/') path_ += '/';
  encode_into(path_, path, Set::kPath);
  reserialise();
}

void Url::pop_empty_segment() {
  if (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  reserialise();
}

tl::expected<void, UrlError> Url::push_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return tl::unexpected(error("invalid path segment: " + std::string(segment)));
  if (path_.empty() || path_.back() != '/') path_ += '/';
  encode_into(path_, segment, Set::kSegment);
  reserialise();
  return {};
}

void Url::set_query(std::optional<std::string_view> query) {
  if (query) {
    query_ = encoded(*query, is_special_scheme(scheme_) ? Set::kSpecialQuery : Set::kQuery);
  } else {
    query_.reset();
  }
  reserialise();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (fragment) {
    fragment_ = encoded(*fragment, Set::kFragment);
  } else {
    fragment_.reset();
  }
  reserialise();
}

void Url::reserialise() {
  std::string out = scheme_ + "://";
  if (!username_.empty() || password_) {
    out += username_;
    if (password_) out += ":" + *password_;
    out += '@';
  }
  out += host_;
  if (port_) out += ":" + std::to_string(*port_);
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  serialised_ = std::move(out);
}

}  // namespace ostrel_http
