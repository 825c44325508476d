/*
 * Parses version texts strictly and puts versions in a total order. `parse` moves one position
 * through the text, which the two readers advance, and names the first thing that does not fit.
 * `normalise` is the lenient entry for outside text and wraps that reason in an update error.
 * `compare` goes from the numbers to the pre-release list and then the build list, using the same
 * identifier rule for both lists.
 */
#include "ostrel_self_update/semver.hpp"

#include <algorithm>

#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

namespace ostrel_self_update::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Empty text is not a number here, although all_of alone would say yes.
bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

std::string shown(char c) {
  std::string out = "'";
  // Control and non-ASCII bytes are shown in hex, so byte 0xc3 reads '\xc3'. The casts matter
  // where char is signed: a negative value would give a wrong index into the table.
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
  } else {
    out += c;
  }
  return out + "'";
}

// Reads one version number at `pos`.
tl::expected<std::uint64_t, std::string> read_number(std::string_view text, std::size_t& pos, std::string_view what) {
  // On success `pos` is left at the first character that is not a digit, for the caller to judge.
  if (pos >= text.size()) return tl::unexpected("unexpected end of input while parsing " + std::string(what));
  if (!is_digit(text[pos])) {
    return tl::unexpected("unexpected character " + shown(text[pos]) + " while parsing " + std::string(what));
  }
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum; the digit 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return tl::unexpected("value out of range for " + std::string(what));
    value = value * 10 + digit;
    ++pos;
  }
  // "0" is valid and "01" is not. An overlong number has already been reported as out of range.
  if (pos - start > 1 && text[start] == '0') return tl::unexpected("invalid leading zero in " + std::string(what));
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end).
tl::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view text, std::size_t& pos,
                                                                     char stop, bool pre_release) {
  // For "rc.1+b5" with stop '+' this gives {"rc", "1"} and leaves `pos` on the '+', which the
  // caller consumes.
  const std::string what = pre_release ? "pre-release identifier" : "build metadata";
  std::vector<std::string> out;
  std::string current;
  for (;;) {
    const bool at_end = pos >= text.size() || text[pos] == stop;
    if (at_end || text[pos] == '.') {
      // Catches "1.0.0-", "a..b" and a trailing dot, as the end of the text closes an identifier
      // just as a dot does.
      if (current.empty()) return tl::unexpected("empty identifier segment in " + what);
      // The zero rule holds for pre-release numbers only: "-01" is refused, while "-0", "-0a" and
      // "+01" pass.
      if (pre_release && all_digits(current) && current.size() > 1 && current[0] == '0') {
        return tl::unexpected("invalid leading zero in " + what);
      }
      out.push_back(std::move(current));
      current.clear();
      if (at_end) return out;
      ++pos;
      continue;
    }
    if (!is_identifier_char(text[pos])) {
      return tl::unexpected("unexpected character " + shown(text[pos]) + " while parsing " + what);
    }
    current += text[pos++];
  }
}

// All-digit identifiers by numeric value (any length), below the others.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // Leading zeros are cut so that length, then text, decides without converting to an integer
    // that could overflow: "10" is above "9" by length. For "0" the search finds nothing, and min
    // turns that into an empty view.
    const std::string_view av = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view bv = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (av.size() != bv.size()) return av.size() < bv.size() ? -1 : 1;
    if (const int c = av.compare(bv); c != 0) return c < 0 ? -1 : 1;
    // Equal values: the shorter text (fewer leading zeros) first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (a_number != b_number) return a_number ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The first difference decides; otherwise the shorter list is lower, so "rc" comes before
  // "rc.1".
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::strong_ordering to_ordering(int c) {
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

tl::expected<Version, std::string> parse(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::size_t pos = 0;
  // Pairs each field with its name, so one loop reads all three numbers and an error can name the
  // part it concerns.
  const struct {
    std::uint64_t Version::*field;
    std::string_view what;
  } numbers[] = {{&Version::major, "major version number"},
                 {&Version::minor, "minor version number"},
                 {&Version::patch, "patch version number"}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = read_number(text, pos, numbers[i].what);
    if (!number) return tl::unexpected(number.error());
    v.*numbers[i].field = *number;
    if (i < 2) {
      // The message names the number that should follow: "1.2" ends while parsing the patch
      // version number.
      if (pos >= text.size()) {
        return tl::unexpected("unexpected end of input while parsing " + std::string(numbers[i + 1].what));
      }
      if (text[pos] != '.') {
        return tl::unexpected("unexpected character " + shown(text[pos]) + " after " + std::string(numbers[i].what));
      }
      ++pos;
    }
  }
  // The pre-release part must come before the build part. In "1.0.0+a-b" the '-' is not at this
  // position, so it belongs to the build identifier.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, '+', true);
    if (!pre) return tl::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // Build metadata runs to the end of the text. A NUL byte inside it also stops the reader, and
    // the check for leftover text below then reports it.
    auto build = read_identifiers(text, pos, '\0', false);
    if (!build) return tl::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (pos < text.size()) {
    return tl::unexpected("unexpected character " + shown(text[pos]) + " after " +
                          std::string(v.build.empty() && v.pre.empty() ? "patch version number"
                                      : v.build.empty()               ? "pre-release identifier"
                                                                      : "build metadata"));
  }
  return v;
}

tl::expected<Version, UpdateError> normalise(std::string_view text) {
  std::string_view rest = platform::text::trim(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  auto version = parse(rest);
  if (version) return std::move(*version);
  std::string detail = "version ";
  // Quotes the text as it was given, before trimming and stripping, so the message shows what the
  // source really held.
  platform::json::append_string(detail, text);
  return tl::unexpected(UpdateError::manifest(detail + ": " + version.error()));
}

// Gives 1.0.0-rc.1 < 1.0.0 < 1.0.0+1. The result is equal exactly when operator== holds, since
// identifiers of the same value but different length, such as "7" and "07", are still ranked.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release is below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const int c = compare_lists(a.pre, b.pre); c != 0) return to_ordering(c);
  // No build metadata is below some.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return to_ordering(compare_lists(a.build, b.build));
}

}  // namespace ostrel_self_update::semver
