/*
 * Parses, resolves, edits and writes URLs by the rules of the URL standard, limited to http,
 * https, ws, wss and ftp. Url::run_parser() walks the trimmed text through a state machine that
 * fills Parts, using parse_host() for names and IPv4 and IPv6 addresses. Url keeps its components
 * already percent-encoded, next to the full text in serialised_, so whatever changes a component
 * must end with reserialise(). The form helpers read query strings and do not depend on the
 * parser.
 */
#include "ostrel_http/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

#include <unicode/uidna.h>

#include "ascii.hpp"

namespace ostrel_http {
namespace {

// Bytes are widened through unsigned char to 0..255 before comparison, so -1 cannot be mistaken
// for one.
constexpr int kEof = -1;

// The URL standard's percent-encode sets, as byte tests. Every byte above
// 0x7E is in all of them, so encoding UTF-8 text byte by byte encodes each
// code point's UTF-8 form, as the standard does.
enum class Set { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kSegment };

// The sets differ in small ways: kSpecialQuery is kQuery plus the apostrophe, and kSegment is
// kPath plus "/" and "%".
bool in_set(unsigned char c, Set set) {
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
      return set != Set::kQuery && set != Set::kSpecialQuery;
    case '#':
      return set != Set::kFragment;
    case '\'':
      return set == Set::kSpecialQuery;
    case '?':
    case '^':
    case '{':
    case '}':
      return set == Set::kPath || set == Set::kUserinfo || set == Set::kSegment;
    case '/':
      return set == Set::kUserinfo || set == Set::kSegment;
    case '%':
      // The other sets let "%" through so that escapes already in a URL are not encoded twice. A
      // segment is raw text, so its "%" must be escaped: "a%20b" becomes "a%2520b".
      return set == Set::kSegment;
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '|':
      return set == Set::kUserinfo;
    default:
      return false;
  }
}

void encode_byte(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  // The high half comes first: byte 0xE9 becomes "%E9".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void encode_into(std::string& out, std::string_view text, Set set) {
  for (char ch : text) encode_byte(out, static_cast<unsigned char>(ch), set);
}

std::string encoded(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Used both to drop a port that says nothing new and to supply one that was left out.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using ascii::lower;
// Needs a digit that is_hex() accepts. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (lower(static_cast<char>(c)) - 'a' + 10); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

UrlError error(std::string reason) { return UrlError{"invalid URL: " + std::move(reason)}; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must exist and be hex digits; otherwise the "%" stays as it is, so "%4"
    // and "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns at least one part, even for an empty text, so callers may use back() without a check.
// "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number in decimal, octal ("0" prefix) or hex ("0x" prefix).
// Values past 2^32 are clamped: any of them makes the address fail.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x7f" is 127 and "010" is 8. "08" is no number at all, a lone "0" is decimal zero, and "0x"
  // with nothing after it also counts as zero.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // The cap lies above the largest bound ipv4_host() tests, 2^32, and is small enough that one
  // more step of times 16 plus 15 cannot overflow 64 bits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : text) {
    const int c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

// Whether the last label (a trailing empty one set aside) is a number, which
// makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

tl::expected<std::string, UrlError> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return tl::unexpected(error("bad IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return tl::unexpected(error("bad IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return tl::unexpected(error("bad IPv4 address"));
  }
  // The last number fills the bytes the others leave, so its bound depends on the count: 2^32 for
  // one number, 2^24 for two, 2^8 for four.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return tl::unexpected(error("bad IPv4 address"));
  }
  std::uint64_t address = numbers.back();
  // For "127.1" the sum is 1 + (127 << 24), which is written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The standard's IPv6 parser over the text inside the brackets.
std::optional<std::array<unsigned, 8>> ipv6_pieces(std::string_view in) {
  std::array<unsigned, 8> address{};
  int piece = 0;
  // Index of the piece right after "::", or -1 while none was seen; `piece` is the index to be
  // filled next.
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<int>(static_cast<unsigned char>(in[i])) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up a piece, so it stands for at least one zero.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros belong to each.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // go back and read them again as decimal.
      p -= length;
      // The IPv4 part takes two pieces, so it can start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (v4 == -1) {
            v4 = digit;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + digit;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = address[piece] * 0x100 + static_cast<unsigned>(v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = value;
    ++piece;
  }
  if (compress != -1) {
    // The pieces read after "::" move to the end and zeros take their place. For "1::2", compress
    // is 2 and piece is 3, so the one swap moves the 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The longest run of two or more zero pieces (the first of equal runs)
// becomes "::"; pieces in lower-case hex.
std::string serialise_ipv6(const std::array<unsigned, 8>& pieces) {
  int best_start = -1;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of equal runs.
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
      // After an earlier piece one colon is already written, so a second completes the pair:
      // pieces 1, six zeros and 2 give "[1::2]".
      out += i == 0 ? "::" : ":";
      // The loop's own step adds the last one of the run.
      i += best_len - 1;
      continue;
    }
    // A piece is at most 0xFFFF, four hex digits, so the conversion cannot run out of room and its
    // error code is not looked at.
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Applied after decoding, so an escaped "/" or "@" cannot get into a host either. A "%" still
// there comes from a broken or doubly encoded escape.
bool is_forbidden_domain_byte(unsigned char b) {
  return b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

// The URL standard's domain to ASCII: UTS #46 processing, non-transitional,
// with CheckBidi and CheckJoiners, without STD3 rules, and with the hyphen
// and DNS-length errors ignored (beStrict false). The ICU object is
// immutable and safe to share between threads.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Opened once, on first use, and kept for the life of the process. If opening fails the null is
  // kept too, and hosts that need IDNA are then refused.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  // The first size is a guess. On overflow ICU reports the length it needs, and the second attempt
  // uses that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // An ASCII domain keeps a label that is not valid Punycode as it stands
    // (the standard's IgnoreInvalidPunycode, which this ICU lacks).
    constexpr std::uint32_t kPunycode = UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL;
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && (info.errors & kPunycode) != 0 && (info.errors & ~(kIgnored | kPunycode)) == 0) return std::string(domain);
    // ICU reports faults in the name through info.errors while status still says success, so both
    // have to be tested.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The host parser of a special URL. Domains are percent-decoded first, so
// "127.0.0.1", "127.0.0.1." and "%31%32%37.0.0.1" are one host. A domain
// beyond ASCII, or with a Punycode ("xn--") label, goes through IDNA.
tl::expected<std::string, UrlError> parse_host(std::string_view input) {
  // The text must not be empty, which the kHost state checks before calling.
  if (input.front() == '[') {
    // This also refuses a lone "[", so the size less 2 below cannot wrap around.
    if (input.back() != ']') return tl::unexpected(error("bad IPv6 address"));
    auto pieces = ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return tl::unexpected(error("bad IPv6 address"));
    return serialise_ipv6(*pieces);
  }
  std::string domain = percent_decode(input);
  bool needs_idna = false;
  for (char c : domain) needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
  if (!needs_idna) {
    const std::string lowered = ascii_lower(domain);
    // The label test works on a lowered copy, because "XN--" marks Punycode just as well.
    for (auto label : split_dots(lowered)) needs_idna = needs_idna || label.substr(0, 4) == "xn--";
  }
  if (needs_idna) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return tl::unexpected(error("invalid international host name"));
    domain = std::move(*ascii);
  }
  domain = ascii_lower(domain);
  if (domain.empty()) return tl::unexpected(error("empty host"));
  for (char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return tl::unexpected(error("forbidden character in host"));
  }
  // Asked last, because decoding and IDNA mapping can produce digits: full-width digits, for one,
  // become ASCII digits there.
  if (ends_in_number(domain)) return ipv4_host(domain);
  return domain;
}

// An escaped dot counts as a dot, or "%2e%2e" would slip past the resolving of "..".
bool is_single_dot(std::string_view s) { return s == "." || ascii::equal_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii::equal_ignoring_case(s, ".%2e") || ascii::equal_ignoring_case(s, "%2e.") || ascii::equal_ignoring_case(s, "%2e%2e");
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kQuery,
  kFragment,
};

// What the state machine builds; `Url` takes it over at the end.
struct Parts {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  // Segments without their slashes; {"a", ""} is written as "/a/".
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> out;
  // The leading slash is skipped so that it yields no empty segment of its own. "/a/b/" gives "a",
  // "b" and "", and "/" gives a single empty segment.
  std::size_t start = path.empty() || path.front() != '/' ? 0 : 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Removes tabs and newlines anywhere, and C0 controls and spaces at both ends.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string text;
  text.reserve(end - begin);
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  return text;
}

}  // namespace

// The URL standard's basic URL parser, restricted to special schemes other
// than file (the base, when given, is one of them too).
tl::expected<Url, UrlError> Url::run_parser(std::string_view input, const Url* base) {
  const std::string s = preprocess(input);
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? static_cast<int>(static_cast<unsigned char>(s[i])) : kEof; };

  Parts url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool password_token_seen = false;
  bool inside_brackets = false;

  // Uses `base` without a check: kScheme goes on to a base-using state only if a base is there,
  // and kNoScheme returns an error without one.
  auto copy_authority = [&] {
    url.username = base->username_;
    url.password = base->password_.value_or("");
    url.host = base->host_;
    url.port = base->port_;
  };
  auto shorten_path = [&] {
    if (!url.path.empty()) url.path.pop_back();
  };
  auto ends_segment = [](int c) { return c == kEof || c == '/' || c == '\\' || c == '?' || c == '#'; };

  // A state that does `--p` before switching leaves the current byte to the next state, as the
  // loop steps forward again. The end of the text is treated as one more byte, kEof, so the last
  // state can finish its work.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;
      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") return tl::unexpected(error("file URLs are not supported"));
          if (!is_special_scheme(url.scheme)) return tl::unexpected(error("unsupported scheme \"" + url.scheme + "\""));
          state = base != nullptr && base->scheme_ == url.scheme ? State::kSpecialRelativeOrAuthority
                                                                 : State::kSpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // What looked like a scheme had no colon after it, so reading starts over at position 0
          // as a relative reference.
          p = -1;
        }
        break;
      case State::kNoScheme:
        if (base == nullptr) return tl::unexpected(error("not an absolute URL"));
        state = State::kRelative;
        --p;
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;
      case State::kRelative:
        url.scheme = base->scheme_;
        if (c == '/' || c == '\\') {
          state = State::kRelativeSlash;
          break;
        }
        // Filled in on the guess that little follows. An empty reference keeps the base's path and
        // query, "?x" replaces the query and "#f" keeps both; the base's fragment is not taken
        // over.
        copy_authority();
        url.path = segments_of(base->path_);
        url.query = base->query_;
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          url.query.reset();
          // A relative path replaces the last segment of the base: "c" against "/a/b" gives
          // "/a/c".
          shorten_path();
          state = State::kPath;
          --p;
        }
        break;
      case State::kRelativeSlash:
        if (c == '/' || c == '\\') {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else {
          // A single slash keeps the host but none of the base's path or query.
          copy_authority();
          state = State::kPath;
          --p;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kAuthority:
        if (c == '@') {
          // Another "@" shows that the one before was part of the credentials, so it is put back
          // in escaped form. "a@b@h" gives the user name "a%40b" and the host h.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            const auto b = static_cast<unsigned char>(ch);
            // The standard would percent-encode these; a control byte in a
            // credential is never meant, so it is refused instead.
            if (b < 0x20 || b == 0x7F) return tl::unexpected(error("control character in credentials"));
            // The first colon separates name and password; a later one belongs to the password and
            // is encoded.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password : url.username, b, Set::kUserinfo);
          }
          buffer.clear();
        } else if (ends_segment(c)) {
          if (at_sign_seen && buffer.empty()) return tl::unexpected(error("credentials without a host"));
          // What was collected since the last "@" is the host and port, so go back and read it
          // again. With "h:80" in the buffer p drops by 5, and the loop's step puts it on the "h".
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kHost:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return tl::unexpected(error("no host"));
          auto host = parse_host(buffer);
          if (!host) return tl::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (ends_segment(c)) {
          --p;
          if (buffer.empty()) return tl::unexpected(error("no host"));
          auto host = parse_host(buffer);
          if (!host) return tl::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_segment(c)) {
          if (!buffer.empty()) {
            // Leading zeros are dropped, so "00080" is 80. For "000" the search finds nothing and
            // the minimum keeps one zero.
            const std::size_t first = std::min(buffer.find_first_not_of('0'), buffer.size() - 1);
            const std::string_view digits = std::string_view(buffer).substr(first);
            unsigned value = 0;
            // Checked before the conversion, so the value fits easily and from_chars() cannot fail
            // for range.
            if (digits.size() > 5) return tl::unexpected(error("bad port"));
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (value > 65535) return tl::unexpected(error("bad port"));
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return tl::unexpected(error("bad port"));
        }
        break;
      case State::kPathStart:
        state = State::kPath;
        if (c != '/' && c != '\\') --p;
        break;
      case State::kPath:
        if (ends_segment(c)) {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the very end leaves a directory: "/a/b/.." becomes "/a/". With a
            // slash after it the next segment follows by itself.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // The buffer is compared with the dot forms after encoding, which works because kPath
          // leaves "%" alone.
          encode_byte(buffer, static_cast<unsigned char>(c), Set::kPath);
        }
        break;
      case State::kQuery:
        if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          encode_byte(*url.query, static_cast<unsigned char>(c), Set::kSpecialQuery);
        }
        break;
      case State::kFragment:
        if (c != kEof) encode_byte(*url.fragment, static_cast<unsigned char>(c), Set::kFragment);
        break;
    }
    // Tested after the state has run, so kEof is seen once; a state that stepped back from it gets
    // the loop to go on.
    if (p >= n) break;
  }

  Url out;
  out.scheme_ = std::move(url.scheme);
  out.username_ = std::move(url.username);
  // An empty password counts as none, so "u:@h" is written back as "u@h".
  if (!url.password.empty()) out.password_ = std::move(url.password);
  out.host_ = std::move(url.host);
  out.port_ = url.port;
  for (const auto& segment : url.path) out.path_ += "/" + segment;
  if (out.path_.empty()) out.path_ = "/";
  out.query_ = std::move(url.query);
  out.fragment_ = std::move(url.fragment);
  out.reserialise();
  return out;
}

std::string encode_path_segment(std::string_view segment) { return encoded(segment, Set::kSegment); }

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Only a literal plus means a space; "%2B" decodes to a real plus.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Names are compared after decoding, so `name` is given in plain text. The first match wins.
    if (form_decode(pair.substr(0, eq)) != name) continue;
    // A name without "=" gives an empty string, which differs from the nullopt of a missing name.
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

tl::expected<Url, UrlError> Url::parse(std::string_view text) { return run_parser(text, nullptr); }

tl::expected<Url, UrlError> Url::join(std::string_view reference) const { return run_parser(reference, this); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Leaves out credentials, and the port where it is the scheme's default, so two spellings of one
// origin compare equal.
std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

void Url::set_path(std::string_view path) {
  path_.clear();
  if (path.empty() || path.front() != '/') path_ += '/';
  // "?" and "#" are encoded, so the text cannot run over into the query or fragment. Slashes and
  // existing escapes stay, and dot segments are not resolved here.
  encode_into(path_, path, Set::kPath);
  reserialise();
}

// Removes one trailing slash, so "/v1/" becomes "/v1", but leaves the root "/" as it is.
void Url::pop_empty_segment() {
  if (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  reserialise();
}

tl::expected<void, UrlError> Url::push_segment(std::string_view segment) {
  // Refused because reading the written URL again would resolve these away and change the path.
  // Their escaped forms are harmless, as the "%" gets encoded.
  if (segment == "." || segment == "..") return tl::unexpected(error("invalid path segment: " + std::string(segment)));
  // A trailing slash is an empty last segment that gets filled: both "/v1" and "/v1/" become
  // "/v1/x". A slash inside the segment is written as "%2F", so it stays one segment.
  if (path_.empty() || path_.back() != '/') path_ += '/';
  encode_into(path_, segment, Set::kSegment);
  reserialise();
  return {};
}

void Url::set_query(std::optional<std::string_view> query) {
  if (query) {
    // "&", "=" and "%" pass through, so names and values must be escaped before they are joined
    // into a query.
    query_ = encoded(*query, is_special_scheme(scheme_) ? Set::kSpecialQuery : Set::kQuery);
  } else {
    // No query removes the question mark too, whereas an empty one leaves it.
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

// Rebuilds the stored text from the components, which are encoded already and are joined as they
// stand.
void Url::reserialise() {
  std::string out = scheme_ + "://";
  // A password without a user name still needs its separators, as in ":pw@h".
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
