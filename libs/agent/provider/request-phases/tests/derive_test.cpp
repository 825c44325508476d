/*
 * Checks `derive` from outside: which source names give a record, when two records are equal, and
 * the exact digest behind an identity. A table drives the accept and refuse cases, and the later
 * tests compare whole records or bare identities. Two literal digests tie the results to fixed
 * bytes, so a change to the hashed input shows up even if records still agree with one another.
 */
#include <gtest/gtest.h>

#include <set>

#include "ostrel_request_phases/admission.hpp"

namespace ostrel_request_phases::admission {
namespace {

// Upper-case digits are refused as well as wrong lengths, since identities are compared as text
// and "AB" would not equal "ab".
bool is_lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Derive, WhichSourcesGiveARecord) {
  const struct {
    std::string_view name;
    std::string_view source;
    std::optional<std::string_view> identity;
    bool gives_record;
  } cases[] = {
      {"slot source without identity", "configured", std::nullopt, true},
      {"slot source ignores identity", "stored_key", "someone", true},
      {"every slot source", "vercel_oidc_token", std::nullopt, true},
      {"account source with identity", "chatgpt_subscription", "acct-1", true},
      {"account source without identity", "chatgpt_subscription", std::nullopt, false},
      {"account source with empty identity", "grok_subscription", "", false},
      {"letter case differs", "Configured", std::nullopt, false},
      {"empty name", "", "x", false},
      {"unknown name", "api_key", "x", false},
      {"trailing space", "configured ", std::nullopt, false},
  };
  // A wrong `has_value` ends the whole test at that row, so later rows do not run; the trace names
  // the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = derive(c.source, c.identity);
    ASSERT_EQ(record.has_value(), c.gives_record);
    if (record) {
      EXPECT_EQ(record->source, c.source);
      EXPECT_TRUE(is_lower_hex_64(record->identity)) << record->identity;
    }
  }
}

TEST(Derive, RecordsCompareAsAuthorities) {
  // Equality covers the whole optional record: an identity given to a slot source leaves no mark
  // on it, while for an account source it separates "a" from "b".
  EXPECT_EQ(derive("configured", std::nullopt), derive("configured", "ignored"));
  EXPECT_NE(derive("chatgpt_subscription", "a"), derive("chatgpt_subscription", "b"));
  EXPECT_NE(derive("chatgpt_subscription", "a"), derive("grok_subscription", "a"));

  // Every source hashes to its own identity, and the fields cannot run into
  // each other: "ab" + "c" differs from "a" + "bc".
  std::set<std::string> identities;
  // Eight slot sources here and two account sources below make ten. The set drops duplicates, so a
  // size of 10 proves that no two digests are equal.
  for (std::string_view source : {"configured", "stored_key", "host_managed", "varn_login", "ostrel_login",
                                  "ostrel_api_key", "ai_gateway_api_key", "vercel_oidc_token"}) {
    identities.insert(derive(source, std::nullopt)->identity);
  }
  identities.insert(derive("chatgpt_subscription", "x")->identity);
  identities.insert(derive("grok_subscription", "x")->identity);
  EXPECT_EQ(identities.size(), 10u);
}

TEST(Derive, IdentityIsTheDigestOfTheFixedByteString) {
  // Identities are compared with records captured earlier, so the derivation
  // never changes: these are SHA-256 of tag \0 source \0 marker \0 [identity].
  EXPECT_EQ(derive("configured", std::nullopt)->identity,
            "0b2f2ac56f30e1abe5a886e539eec609847da9818cbb6695ce6044781570ebac");
  EXPECT_EQ(derive("chatgpt_subscription", "user-42")->identity,
            "14afe2620529c92260678c594c6db96ff9a0e4df595c5035ed66905daca71562");
}

}  // namespace
}  // namespace ostrel_request_phases::admission
