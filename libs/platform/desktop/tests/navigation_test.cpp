/*
 * Checks where links go, using a table of addresses for `decide_navigation` and a few direct calls
 * for schemes outside the table's test. The table uses one fixed app base and a test that admits a
 * single embed host, so each row varies the address and the kind of navigation.
 */
#include "platform/desktop/navigation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::desktop {
namespace {

constexpr std::string_view kBase = "vovi://app/";

// Compares the first 30 characters, which is the exact length of the literal. A shorter address
// gives a shorter piece and does not match.
bool embeds_only(std::string_view uri) { return uri.substr(0, 30) == "https://www.youtube-nocookie.c"; }

TEST(Navigation, DecidesEachKindOfLink) {
  using D = NavigationDecision;
  using K = NavigationKind;
  // Rows with the same address but a different kind show that a new window turns a load into a
  // refusal, while browser links stay browser links. The capitals rows cover the lower-casing of
  // the scheme.
  const struct {
    std::string_view name;
    std::string_view uri;
    K kind;
    D want;
  } cases[] = {
      {"app page", "vovi://app/", K::kNavigation, D::kLoad},
      {"app page reload with a fragment", "vovi://app/#x", K::kNavigation, D::kLoad},
      {"app page as a new window", "vovi://app/", K::kNewWindow, D::kRefuse},
      {"another vovi host", "vovi://other/", K::kNavigation, D::kRefuse},
      {"https refused by the test", "https://example.com/a", K::kNavigation, D::kOpenInBrowser},
      {"http refused by the test", "http://example.com/", K::kNavigation, D::kOpenInBrowser},
      {"https in capitals", "HTTPS://example.com/", K::kNavigation, D::kOpenInBrowser},
      {"https new window", "https://example.com/", K::kNewWindow, D::kOpenInBrowser},
      {"allowed embed", "https://www.youtube-nocookie.com/embed/abc", K::kNavigation, D::kLoad},
      {"allowed embed as a new window", "https://www.youtube-nocookie.com/embed/abc", K::kNewWindow, D::kRefuse},
      {"mailto", "mailto:a@example.com", K::kNavigation, D::kOpenInBrowser},
      {"mailto as a new window", "MAILTO:a@example.com", K::kNewWindow, D::kOpenInBrowser},
      {"file", "file:///etc/passwd", K::kNavigation, D::kRefuse},
      {"javascript", "javascript:alert(1)", K::kNavigation, D::kRefuse},
      {"about blank", "about:blank", K::kNavigation, D::kRefuse},
      {"no scheme", "example.com", K::kNavigation, D::kRefuse},
      {"empty", "", K::kNavigation, D::kRefuse},
      {"scheme starting with a digit", "1abc:x", K::kNavigation, D::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Compares the names instead of the enum values, so a failure prints words such as load or
    // refuse.
    EXPECT_EQ(decision_name(decide_navigation(c.uri, c.kind, kBase, embeds_only)), decision_name(c.want));
  }
}

TEST(Navigation, OtherSchemesLoadOnlyWhenAllowed) {
  // Accepts everything, so the refusal below can come just from the new window kind and not from
  // the address.
  const auto all = [](std::string_view) { return true; };
  EXPECT_EQ(decide_navigation("data:text/plain,x", NavigationKind::kNavigation, kBase, all), NavigationDecision::kLoad);
  EXPECT_EQ(decide_navigation("data:text/plain,x", NavigationKind::kNewWindow, kBase, all),
            NavigationDecision::kRefuse);
  // Without a test nothing outside the app loads in the view.
  EXPECT_EQ(decide_navigation("https://a.example/", NavigationKind::kNavigation, kBase, {}),
            NavigationDecision::kOpenInBrowser);
}

}  // namespace
}  // namespace platform::desktop
