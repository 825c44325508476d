/*
 * Checks the JSON form of credential records and two small rules of credential_source, mostly
 * through tables of named cases. Accepted records go from text to AuthInfo and back to text, so
 * reading and writing are held to each other; refused ones are compared by their exact error text.
 * The cases share no state, and the trace carries the case name into a failure.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <platform/json/codec.hpp>

#include "brenvik_auth/storage.hpp"
#include "brenvik_auth/storage/credential_source.hpp"

namespace brenvik_auth::storage {
namespace {

namespace json = platform::json;

TEST(AuthInfoTest, ReadsEveryAcceptedTagAndWritesTheCurrentOne) {
  const struct {
    std::string_view name;
    std::string_view stored;
    AuthInfo read;
    // Differs from the stored text where reading is more lenient than writing: the tag `api_key`
    // comes back as `api`, and null fields and the unknown `note` are dropped.
    std::string_view written;
  } cases[] = {
      {"api", R"({"type":"api","key":"K"})", ApiKey{"K"}, R"({"type":"api","key":"K"})"},
      {"api_key alias", R"({"key":"K","type":"api_key"})", ApiKey{"K"}, R"({"type":"api","key":"K"})"},
      {"cli", R"({"type":"cli"})", CliSignIn{}, R"({"type":"cli"})"},
      {"claude_cli alias", R"({"type":"claude_cli"})", CliSignIn{}, R"({"type":"cli"})"},
      {"session, all fields",
       R"({"type":"session","origin":"o","cookie":"c","api_key_id":"i","api_key":"k","account_id":"a"})",
       AccountSession{"o", "c", "i", "k", "a"},
       R"({"type":"session","origin":"o","cookie":"c","api_key_id":"i","api_key":"k","account_id":"a"})"},
      {"session without account", R"({"type":"session","origin":"o","cookie":"c","api_key":"k"})",
       AccountSession{"o", "c", std::nullopt, "k", std::nullopt},
       R"({"type":"session","origin":"o","cookie":"c","api_key":"k"})"},
      {"session with nulls", R"({"type":"session","origin":"o","cookie":"c","api_key_id":null,"account_id":null})",
       AccountSession{"o", "c", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"session","origin":"o","cookie":"c"})"},
      {"unknown keys ignored", R"({"type":"api","key":"K","note":1})", ApiKey{"K"}, R"({"type":"api","key":"K"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_text<AuthInfo>(c.stored);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.read);
    // Compared as exact text, so field order counts: the tag comes first here.
    EXPECT_EQ(json::write_text(*read), c.written);
  }
}

TEST(AuthInfoTest, RefusesRecordsWithTheReadersOwnErrors) {
  const struct {
    std::string_view name;
    std::string_view stored;
    std::string_view error;
  } cases[] = {
      {"unknown tag", R"({"type":"oauth"})",
       "unknown variant `oauth`, expected one of `api`, `api_key`, `claude_cli`, `cli`, `session`"},
      {"session without cookie", R"({"type":"session","origin":"o"})", "missing field `cookie`"},
      {"api without key", R"({"type":"api"})", "missing field `key`"},
      {"no tag", R"({"key":"K"})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing to a plain value is a step of its own and is dereferenced unchecked, so each stored
    // text must be valid JSON; the error compared below then comes from the record reader alone.
    auto read = json::read_value<AuthInfo>(*json::read_text<json::Value>(c.stored));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST(CredentialSourceTest, SavedSlotsAndCleanKeys) {
  // The name `ostrel` gains a suffix, while `openai` and the empty name come back unchanged.
  EXPECT_EQ(credential_source::saved_slot("ostrel"), "ostrel-api-key");
  EXPECT_EQ(credential_source::saved_slot("openai"), "openai");
  EXPECT_EQ(credential_source::saved_slot(""), "");

  const struct {
    std::string_view name;
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces and tabs", " \t  \t", std::nullopt},
      {"padded", " k ", "k"},
      {"unicode white space", "\u00a0\u2003key\u3000\n", "key"},
      {"inner space kept", " a b ", "a b"},
      {"no-break space only", "\u00a0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // U+00A0, U+2003 and U+3000 take two or three bytes in UTF-8, so trimming ASCII blanks alone
    // would leave them around `key`.
    EXPECT_EQ(credential_source::clean(c.in), c.out);
  }
}

}  // namespace
}  // namespace brenvik_auth::storage
