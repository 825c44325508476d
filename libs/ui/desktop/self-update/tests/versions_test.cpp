// Versions, their order, the manifest reader and the offer it makes.
#include <gtest/gtest.h>

#include "ostrel_self_update/manifest.hpp"
#include "ostrel_self_update/semver.hpp"

namespace ostrel_self_update {
namespace {

// The messages name the part being read when parsing stopped. A leading zero is refused in the
// numeric parts and in a numeric pre-release identifier, but allowed in build metadata, so
// "build.05" parses while "-01" does not. The out-of-range row is 2 to the power of 64, one above
// the largest 64-bit unsigned value.
TEST(Semver, ParsesStrictVersionsAndNamesTheFault) {
  const struct {
    std::string_view text;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"0.1.10", ""},
      {"1.0.0-rc.1+build.05", ""},
      {"1.0.0-alpha-1.x", ""},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"V1.2.3", "unexpected character 'V' while parsing major version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"18446744073709551616.0.0", "value out of range for major version number"},
      {"", "empty string, expected a semver version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = semver::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      // Without this stop, error() would be read from a result that holds a version.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(Semver, NormalisingTrimsAndStripsLowerCaseVs) {
  // The leading space and the no-break space are both trimmed, then both v's are dropped, leaving
  // 1.2.3.
  EXPECT_EQ(semver::normalise(" \u00a0vv1.2.3\n").value(), semver::parse("1.2.3").value());
  const auto upper = semver::normalise("V1.2.3");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(),
            "the release manifest is not usable: version \"V1.2.3\": unexpected character 'V' while parsing major "
            "version number");
  // The fault is found in the trimmed text, which ends after "1.2", but the message quotes the
  // text as given, with the tab written as an escape.
  EXPECT_EQ(semver::normalise("1.2\t").error().detail,
            "version \"1.2\\t\": unexpected end of input while parsing patch version number");
}

// Numeric identifiers compare as numbers (2 before 10) and come before words, and a list that
// extends another comes after it. Build metadata takes part by the same rules, although SemVer
// precedence leaves it out; the offers tested below depend on that.
TEST(Semver, OrdersPreReleaseAndBuildMetadata) {
  // Each line: lower < higher.
  const struct {
    std::string_view lower, higher;
  } cases[] = {
      {"1.2.0", "1.10.0"},
      {"1.0.0-beta.1", "1.0.0-beta.2"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-99", "1.0.0-alpha"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0", "1.0.0+1"},
      {"1.0.0+1", "1.0.0+2"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+99", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.1"},
      {"1.0.0+a", "1.0.0+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lower) + " < " + std::string(c.higher));
    const auto lower = semver::parse(c.lower).value();
    const auto higher = semver::parse(c.higher).value();
    // Both directions and the comparison with itself are checked, so an order that holds one way
    // only would fail.
    EXPECT_EQ(semver::compare(lower, higher), std::strong_ordering::less);
    EXPECT_EQ(semver::compare(higher, lower), std::strong_ordering::greater);
    EXPECT_EQ(semver::compare(lower, lower), std::strong_ordering::equal);
  }
}

constexpr std::string_view kKey = "linux-x86_64";

// Both arguments are pasted in unescaped: the version must be plain text and the entry complete
// JSON. With "1.0.0" and "{}" the result is {"version":"1.0.0","platforms":{"linux-x86_64":{}}}.
// The platform name must stay equal to kKey, or the offers find no build.
std::string manifest_text(std::string_view version, std::string_view entry) {
  return R"({"version":")" + std::string(version) + R"(","platforms":{"linux-x86_64":)" + std::string(entry) + "}}";
}

TEST(Manifest, ReadsOptionalPartsAndRefusesDuplicates) {
  const auto bare = manifest::Release::parse(R"({"version":"1.0.0"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->platforms.empty());
  EXPECT_EQ(bare->notes, "");

  // A repeated platform is no error: the later entry replaces the earlier one, and the unknown
  // member x is ignored. Only a repeated field, as in the refusals below, is rejected.
  const auto later = manifest::Release::parse(
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a"},"linux-x86_64":{"url":"https://b","x":1}}})");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->platforms.at(std::string(kKey)).url, "https://b");

  // The columns count from 1 and point at where the reader stopped. For the repeated version, the
  // first member and its comma take columns 1 to 19, and the second name with its quotes takes 20
  // to 28, hence column 28.
  const struct {
    std::string_view name, text, message;
  } refusals[] = {
      {"no version", "{}", "the release manifest is not usable: missing field `version` at line 1 column 2"},
      {"version twice", R"({"version":"1.0.0","version":"1.0.0"})",
       "the release manifest is not usable: duplicate field `version` at line 1 column 28"},
      {"url twice", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"a","url":"b"}}})",
       "the release manifest is not usable: duplicate field `url` at line 1 column 63"},
      {"not JSON", "{", "the release manifest is not usable: "},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto parsed = manifest::Release::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, UpdateError::Kind::kManifest);
    EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << "\n" << parsed.error().message();
  }
}

// The versions are compared before the platform entry is looked at: an older release without this
// platform is simply no offer, while a newer one is an error. The running version is parsed before
// that lookup too, so its upper-case V is reported even though the manifest lists no platforms.
TEST(Manifest, OffersOnlyNewerReleasesWithAServedSignedBuild) {
  // The white space in this signature shows that an offer passes it on untouched; only a signature
  // of nothing but white space counts as missing.
  const std::string good = R"({"url":"https://example.test/a.tar.gz","signature":" sig\n"})";
  const struct {
    std::string_view name;
    std::string manifest;
    std::string_view current;
    std::string_view offered;  // empty: nothing offered
    std::string_view error;    // empty: no error
  } cases[] = {
      {"leading v kept", manifest_text("v0.1.11", good), "0.1.10", "v0.1.11", ""},
      {"same version", manifest_text("0.1.10", good), "0.1.10", "", ""},
      {"older", manifest_text("0.1.9", good), "0.1.10", "", ""},
      {"newer pre-release", manifest_text("1.0.0-beta.2", good), "1.0.0-beta.1", "1.0.0-beta.2", ""},
      {"release after rc", manifest_text("1.0.0", good), "1.0.0-rc.1", "1.0.0", ""},
      {"newer build", manifest_text("1.0.0+2", good), "1.0.0+1", "1.0.0+2", ""},
      {"build below none", manifest_text("1.0.0", good), "1.0.0+1", "", ""},
      {"two numbers", manifest_text("1.2", good), "0.1.10", "",
       "version \"1.2\": unexpected end of input while parsing patch version number"},
      {"current with upper-case V", R"({"version":"9.0.0"})", "V0.1.10", "",
       "version \"V0.1.10\": unexpected character 'V' while parsing major version number"},
      {"newer without this platform", R"({"version":"9.0.0","platforms":{"darwin-aarch64":{}}})", "0.1.10", "",
       "9.0.0 has no build for linux-x86_64"},
      {"older without this platform", R"({"version":"0.0.1"})", "0.1.10", "", ""},
      {"plain http", manifest_text("9.0.0", R"({"url":"http://example.test/a","signature":"s"})"), "0.1.10", "",
       "the linux-x86_64 update is not served over https"},
      {"upper-case scheme", manifest_text("9.0.0", R"({"url":"HTTPS://example.test/a","signature":"s"})"), "0.1.10",
       "", "the linux-x86_64 update is not served over https"},
      {"blank signature", manifest_text("9.0.0", R"({"url":"https://example.test/a","signature":" \n"})"), "0.1.10",
       "", "the linux-x86_64 update has no signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = manifest::Release::parse(c.manifest);
    ASSERT_TRUE(release) << release.error().message();
    const auto offer = release->offer(c.current, kKey);
    if (!c.error.empty()) {
      ASSERT_FALSE(offer);
      // Compares the whole error with one built from the detail text, not just a prefix of its
      // message.
      EXPECT_EQ(offer.error(), UpdateError::manifest(std::string(c.error)));
      // A refused offer has no value, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(offer) << offer.error().message();
    // The result has two layers: the outer one holds an error or success, and the inner optional
    // is empty when there is nothing newer.
    if (c.offered.empty()) {
      EXPECT_FALSE(offer->has_value());
    } else {
      ASSERT_TRUE(offer->has_value());
      // The version is offered as the manifest wrote it: "v0.1.11" keeps its v, which is ignored
      // for the comparison only.
      EXPECT_EQ((*offer)->version, c.offered);
      EXPECT_EQ((*offer)->signature, " sig\n");
    }
  }
}

}  // namespace
}  // namespace ostrel_self_update
