#include "ostrel_crash_reports/redact.hpp"

#include <cctype>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel_crash_reports::redact {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string redacted(std::string_view text, std::vector<std::string> secrets = {}) {
  return redact_with(text, secrets);
}

// Secrets that must never survive redaction, each in the settings it appears in.
TEST(Redaction, SecretsNeverSurvive) {
  const struct {
    std::string_view name;
    std::string secret;
  } secrets[] = {
      {"anthropic", "sk-ant-api03-AbCdEf0123456789_xyz"},
      {"openai project", "sk-proj-Zz9_8yY7-xXwW"},
      {"live", "sk-live-51Habc"},
      {"test", "sk-test-51Habc"},
      {"generic", "sk-abcdef123"},
      {"upper case", "SK-ANT-SHOUTED0123"},
      {"slack bot", "xoxb-123-456-abc"},
      {"slack user", "xoxp-123-456-abc"},
      {"github classic", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"github fine-grained", "github_pat_11ABCDEFG0_abcdefghijklmnopq"},
      {"our account key", "ov_Z1x2C3v4B5n6M7"},
      {"asterisk inside", "sk-abc*def*ghi"},
  };
  const std::string_view settings[] = {
      "%s",        "key=%s",          "\"%s\"",    "Authorization: Bearer %s", "{\"api_key\":\"%s\"}",
      "(%s)",      "%s\n",            "é%sé",      "<%s>",                     "token:%s,next",
  };
  for (const auto& s : secrets) {
    for (std::string_view setting : settings) {
      std::string text(setting);
      text.replace(text.find("%s"), 2, s.secret);
      SCOPED_TRACE(std::string(s.name) + " in " + text);
      const std::string out = redacted(text);
      EXPECT_THAT(out, Not(HasSubstr(s.secret)));
      EXPECT_THAT(out, HasSubstr("[redacted]"));
      // Nothing of the key after its prefix remains.
      EXPECT_THAT(out, Not(HasSubstr(s.secret.substr(s.secret.size() - 3))));
    }
  }
}

TEST(Redaction, PrefixRules) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"own prefix kept", "sk-ant-api03-xyz", "sk-ant-[redacted]"},
      {"project", "sk-proj-abc", "sk-proj-[redacted]"},
      {"upper case gets lower prefix", "SK-PROJ-ABC", "sk-proj-[redacted]"},
      {"bare anthropic prefix is generic", "sk-ant-", "sk-[redacted]"},
      {"bare generic prefix kept", "sk-", "sk-"},
      {"bare github prefix kept", "ghp_", "ghp_"},
      {"dot splits tokens", "sk-abc.sk-def", "sk-[redacted].sk-[redacted]"},
      {"slash splits tokens", "ghp_a/xoxb-b", "ghp_[redacted]/xoxb-[redacted]"},
      {"prefix inside a word is not a prefix", "task-force risk-free", "task-force risk-free"},
      {"mask left unchanged", "[redacted key]", "[redacted key]"},
      {"unicode around", "«sk-abc»", "«sk-[redacted]»"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redacted(c.in), c.out);
  }
}

TEST(Redaction, KnownSecrets) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::vector<std::string> secrets;
    std::string_view out;
  } cases[] = {
      {"absent secret changes nothing", "a=hunter2hunt b=hunter2hunt", {"hunter2hunt!"}, "a=hunter2hunt b=hunter2hunt"},
      {"12 bytes", "x hunter2hunte y hunter2hunte", {"hunter2hunte"}, "x [redacted key] y [redacted key]"},
      {"11 bytes skipped", "x hunter2hunt y", {"hunter2hunt"}, "x hunter2hunt y"},
      {"11 after trimming skipped", "x hunter2hunt y", {"  hunter2hunt\n"}, "x hunter2hunt y"},
      {"trimmed then found", "x hunter2hunte y", {"\thunter2hunte\u00A0"}, "x [redacted key] y"},
      {"earlier first", "aaaa-bbbb-cccc-dddd", {"aaaa-bbbb-cccc-dddd", "bbbb-cccc-dddd"}, "[redacted key]"},
      {"later in changed text", "aaaa-bbbb-cccc-dddd", {"bbbb-cccc-dddd", "aaaa-bbbb-cccc-dddd"}, "aaaa-[redacted key]"},
      {"then prefixes", "sk-abc mysecretvalue1", {"mysecretvalue1"}, "sk-[redacted] [redacted key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_with(c.in, c.secrets), c.out);
  }
}

TEST(Redaction, TextWithoutSecretsIsUnchangedByteForByte) {
  const std::string text = "2026-12-16T08:00:00Z INFO a=1 b=\"two\" \xFF\xFE bytes\ttab\r\nmore é ☃ sk";
  EXPECT_EQ(redacted(text), text);
}

// The token rule applied one token at a time, every token checked against
// every prefix.
std::string token_by_token(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"sk-ant-", "sk-proj-", "sk-live-", "sk-test-",    "sk-",
                                                   "xoxb-",   "xoxp-",    "ghp_",     "github_pat_", "ov_"};
  const auto token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*';
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && token_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    std::string lower(token);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view kept = token;
    std::string masked;
    for (std::string_view prefix : kPrefixes) {
      if (lower.size() > prefix.size() && lower.starts_with(prefix)) {
        masked = std::string(prefix) + "[redacted]";
        kept = masked;
        break;
      }
    }
    out += kept;
    i = end;
  }
  return out;
}

// The scan that stops only at tokens starting with a prefix's first letter
// gives what the token-by-token rule gives, on texts built from pieces of
// prefixes, words and separators.
TEST(Redaction, ScanMatchesTheTokenRule) {
  const std::string_view pieces[] = {"sk-",  "SK-ANT-", "sk-proj-", "xoxb-", "XOXP-", "ghp_", "github_pat_", "ov_",
                                     "Ov_",  "s",       "g",        "x",     "o",     "k",    "abc",         "42",
                                     "-",    "_",       "*",        " ",     ".",     "/",    "\xC3\xA9",    "\n",
                                     "task", "risk-",   "\xFF",     "=",     "\"",    "S",    "G",           "X",
                                     // Bytes at the edges of the token character ranges.
                                     "z",    "Z",       "0",        "9",     "@",     "[",    "`",           "{",
                                     ":",    ",",       "\x7F",     "\xAD"};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Short texts, and long ones that span several 16-byte blocks.
    const int count = round % 2 == 0 ? round % 40 : round % 200;
    for (int p = 0; p < count; ++p) {
      seed = seed * 1664525u + 1013904223u;
      text += pieces[(seed >> 8) % std::size(pieces)];
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(redacted(text), token_by_token(text));
  }
}

}  // namespace
}  // namespace ostrel_crash_reports::redact
