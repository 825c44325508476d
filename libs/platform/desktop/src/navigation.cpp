/*
 * Decides what happens to a link: load it in the view, hand it to the browser or refuse it. The
 * app's own prefix is tested first, then the scheme, and the caller's test can admit further
 * addresses. An address that loads in the view is refused when it asks for a new window.
 */
#include "platform/desktop/navigation.hpp"

#include <string>

namespace platform::desktop {

namespace {

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme in lower case, or empty when the text has none.
std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    if (!scheme_char(c, i == 0)) return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

}  // namespace

NavigationDecision decide_navigation(std::string_view uri, NavigationKind kind, std::string_view app_base,
                                     const NavigationTest& allowed) {
  const bool new_window = kind == NavigationKind::kNewWindow;
  // A case-sensitive prefix match. An empty base is skipped because it would match every address.
  if (!app_base.empty() && uri.substr(0, app_base.size()) == app_base) {
    return new_window ? NavigationDecision::kRefuse : NavigationDecision::kLoad;
  }
  const std::string scheme = scheme_of(uri);
  if (scheme.empty()) return NavigationDecision::kRefuse;
  if (scheme == "mailto") return NavigationDecision::kOpenInBrowser;
  // An unset test counts as a refusal.
  const bool ok = allowed && allowed(uri);
  if (scheme == "http" || scheme == "https") {
    if (!ok) return NavigationDecision::kOpenInBrowser;
    return new_window ? NavigationDecision::kRefuse : NavigationDecision::kLoad;
  }
  if (ok && !new_window) return NavigationDecision::kLoad;
  return NavigationDecision::kRefuse;
}

std::string_view decision_name(NavigationDecision decision) {
  switch (decision) {
    case NavigationDecision::kLoad: return "load";
    case NavigationDecision::kOpenInBrowser: return "browser";
    case NavigationDecision::kRefuse: return "refuse";
  }
  return "refuse";
}

}  // namespace platform::desktop
