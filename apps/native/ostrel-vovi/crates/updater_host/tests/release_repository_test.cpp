// release.json: when updates are on, what they log, and the profile name.
#include "ostrel_vovi_updater_host/release_repository.hpp"

#include <gtest/gtest.h>

#include <platform/log/log.hpp>

#include "testing_support/temp_dir.hpp"

namespace ostrel_vovi_updater_host::release_repository {
namespace {

// The doubled backslash leaves the JSON escape in the text. A real line break inside a JSON string
// would make the file invalid and test something else.
constexpr std::string_view kKey = "untrusted comment: k\\nRWQ\\n";
const std::string kOff = "release.json names no https update endpoint or key; updates are off";
const std::string kUnreadable = "release.json is unreadable; updates are off";

// Gives the members without the outer braces, so that a case can add or repeat keys around them.
// Both arguments go into the JSON unescaped.
std::string update_keys(std::string_view endpoint, std::string_view key) {
  return R"("channel":"dev","version":"0.1.10","updater_endpoint":")" + std::string(endpoint) +
         R"(","updater_pubkey":")" + std::string(key) + "\"";
}

// Separates three outcomes: a missing file is silent, a file that does not parse warns with an
// error, and a parsed file without a usable endpoint or key warns without one. A repeated key
// makes the whole file unreadable, while a missing product is accepted because that field has a
// default. The blank key includes a no-break space, which also counts as white space.
TEST(ReleaseRepository, LoadTurnsUpdatesOnOnlyForHttpsAndAKey) {
  const struct {
    std::string_view name;
    std::optional<std::string> file;  // none: no release.json
    bool on;
    std::string warning;  // empty: no log line
  } cases[] = {
      {"no file", std::nullopt, false, ""},
      {"only the bundle identifier", R"({"bundle_identifier":"ai.ostrel.vovi"})", false, kUnreadable},
      {"not JSON", "{", false, kUnreadable},
      {"a key twice", "{" + update_keys("https://u", kKey) + R"(,"channel":"x"})", false, kUnreadable},
      {"a wrong type", R"({"channel":1,"version":"1","updater_endpoint":"https://u","updater_pubkey":"k"})", false,
       kUnreadable},
      {"without product", "{" + update_keys("https://u", kKey) + "}", true, ""},
      {"plain http", "{" + update_keys("http://u", kKey) + "}", false, kOff},
      {"upper-case scheme", "{" + update_keys("HTTPS://u", kKey) + "}", false, kOff},
      {"https and anything", "{" + update_keys("https://", kKey) + "}", true, ""},
      {"a blank key", "{" + update_keys("https://u", " \\n\\t\\u00a0") + "}", false, kOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir resources;
    if (c.file) resources.write_file("release.json", *c.file);
    // Capturing from debug level up means that a quieter line would also break the expected count.
    platform::log::Capture log(platform::log::Level::kDebug);
    const auto info = load(resources.path());
    EXPECT_EQ(info.has_value(), c.on);
    const auto records = log.records();
    if (c.warning.empty()) {
      // Silence is part of the result here: neither a missing file nor a successful load logs
      // anything.
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.warning);
    EXPECT_EQ(records[0].level, platform::log::Level::kWarn);
    EXPECT_EQ(records[0].target, "ostrel_vovi_updater_host::release_repository");
    // Only the parse failure has an error to report, so the field must be absent from the other
    // warning.
    EXPECT_EQ(records[0].field("error") != nullptr, c.warning == kUnreadable);
  }
}

// Values are checked but not trimmed, and an unknown key is ignored. The trailing space in the
// endpoint survives because only its start is tested.
TEST(ReleaseRepository, LoadKeepsValuesAsWritten) {
  const testing_support::TempDir resources;
  resources.write_file("release.json", R"({"product":" Ostrel ","channel":" dev","version":"0.1.10 ",)"
                                       R"("updater_endpoint":"https://u ","updater_pubkey":"  key\n","extra":1})");
  EXPECT_EQ(load(resources.path()), (ReleaseInfo{" Ostrel ", " dev", "0.1.10 ", "https://u ", "  key\n"}));
}

// Covers each way to the fallback, and the cases that must not take it. A version of the wrong
// type does no harm because only the identifier is read, and a leading space is kept because it is
// no separator. With the identifier given twice neither value is chosen; the parse fails and the
// built-in one is used.
TEST(ReleaseRepository, ProfileFolderFallsBackToTheBuiltInIdentifier) {
  const std::string builtin(kBuiltInBundleIdentifier);
  const struct {
    std::string_view name;
    std::optional<std::string> file;
    std::string expected;
  } cases[] = {
      {"no file", std::nullopt, builtin},
      {"its own identifier", R"({"bundle_identifier":"ai.ostrel.vovi.dev"})", "ai.ostrel.vovi.dev"},
      {"with update keys missing", R"({"bundle_identifier":"x.y","version":1})", "x.y"},
      {"missing", R"({"channel":"dev"})", builtin},
      {"empty", R"({"bundle_identifier":""})", builtin},
      {"a leading dot", R"({"bundle_identifier":".hidden"})", builtin},
      {"a slash", R"({"bundle_identifier":"a/b"})", builtin},
      {"a backslash", R"({"bundle_identifier":"a\\b"})", builtin},
      {"a leading space kept", R"({"bundle_identifier":" ai.x"})", " ai.x"},
      {"twice", R"({"bundle_identifier":"a","bundle_identifier":"b"})", builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir resources;
    if (c.file) resources.write_file("release.json", *c.file);
    // The lowest level is captured to show that the lookup logs nothing, even when it falls back.
    platform::log::Capture log(platform::log::Level::kTrace);
    EXPECT_EQ(profile_folder(resources.path()), c.expected);
    EXPECT_TRUE(log.records().empty());
  }
}

}  // namespace
}  // namespace ostrel_vovi_updater_host::release_repository
