#pragma once
// The sign-in overlay and its screen. `LoginOverlay` shows `LoginScreen`
// while an access profile is open and the user is not signed in (see
// native_access_ui.hpp). The screen has two steps: the e-mail, then the
// e-mailed code; a successful sign-in mints a device-named key, saves the
// hosted connection as the active one, remembers the account's e-mail and
// re-applies the memory settings, after which the overlay goes by itself.
//
// The sign-in base URL is the `ostrel_vovi_signin::SigninBase` context when an
// enclosing component provides one (read once, when the screen is made), else
// the profile's setting. Network and storage work runs on the screen's tasks.
//
// Interface thread only.

#include <memory>
#include <optional>
#include <string>

#include <platform/reactive/component.hpp>
#include <platform/reactive/signal.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::login {

struct LoginProps {
  std::shared_ptr<native_access::AccessProfile> profile;
  bool operator==(const LoginProps& other) const { return profile == other.profile; }
};

class LoginScreen final : public platform::reactive::Component<LoginProps> {
 public:
  explicit LoginScreen(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const LoginProps& props) override;

  void send_code(const std::shared_ptr<native_access::AccessProfile>& profile);
  void verify(const std::shared_ptr<native_access::AccessProfile>& profile);

 private:
  platform::reactive::Scope* scope_;
  app::Ui ui_;
  std::optional<std::string> base_;  // the provided SigninBase, if any
  platform::reactive::Signal<std::string> email_;
  platform::reactive::Signal<std::string> code_;
  platform::reactive::Signal<bool> busy_;
  platform::reactive::Signal<bool> code_sent_;
  platform::reactive::Signal<std::optional<std::string>> request_;
  platform::reactive::Signal<std::string> error_;
};

class LoginOverlay final : public platform::reactive::Component<> {
 public:
  explicit LoginOverlay(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
  platform::reactive::Signal<std::optional<bool>> signed_in_;
};

}  // namespace ostrel_vovi::login
