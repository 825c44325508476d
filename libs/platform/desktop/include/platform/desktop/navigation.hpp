#pragma once
// What the web view does with a navigation: the one rule of the host, a pure
// function so that it is tested without a window.
//
// - the app page (a URI under the app's base, "vovi://app/") and its reloads
//   load; as a new-window request they are refused (no second window opens);
// - http and https: when `allowed` answers false they go to the default
//   browser, else they load in the view (refused as a new window);
// - mailto always goes to the default browser;
// - any other scheme loads only when `allowed` answers true (never as a new
//   window); a text without a scheme is refused.

#include <functional>
#include <string_view>

namespace platform::desktop {

enum class NavigationKind { kNavigation, kNewWindow };
enum class NavigationDecision { kLoad, kOpenInBrowser, kRefuse };

using NavigationTest = std::function<bool(std::string_view uri)>;

NavigationDecision decide_navigation(std::string_view uri, NavigationKind kind, std::string_view app_base,
                                     const NavigationTest& allowed);

std::string_view decision_name(NavigationDecision decision);

}  // namespace platform::desktop
