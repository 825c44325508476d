/*
 * Signs a user in with a code sent by e-mail, in two steps on one screen. The first step asks the
 * service for a code and keeps the returned request id; the second sends that id with the typed
 * code, receives a key, connects the access profile with it and publishes the list of connections.
 * Both steps run as background tasks that post their results back through their link, and they
 * share one busy flag and one error text. The overlay decides whether the screen is shown, from
 * the profile, the execution, the memory connection and the signed-in state.
 */
#include "ostrel_vovi/login.hpp"

#include <utility>

#include <ostrel_vovi_signin/signin.hpp>
#include <platform/log/log.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/memory_live/apply.hpp"
#include "ostrel_vovi/memory_sync/device_identity.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access_ui.hpp"

namespace ostrel_vovi::login {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::Scope;
using platform::reactive::TaskLink;
using platform::reactive::VNode;

const platform::log::Logger kLoginLog{"ostrel_vovi::login"};

// Compares with the six ASCII blanks directly, so the result does not depend on the locale and
// bytes of non-ASCII text are never passed to a character function that expects other values.
bool login_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only the view shrinks in the loops, so text is copied once, at the end. Input made up of blanks
// gives an empty string.
std::string login_trim(std::string_view s) {
  while (!s.empty() && login_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && login_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Trims the text and raises only the letters a to z, so " ab1-c" becomes "AB1-C"; digits, signs
// and non-ASCII bytes stay as they are.
std::string upper_code(std::string_view s) {
  std::string out = login_trim(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// `autofocus` does nothing for a field inserted after the page loaded: the
// field is focused when it appears (each step's field is keyed, so it is a
// new element rather than the other step's patched).
platform::reactive::MountedHandler focus_on_mount(platform::reactive::Reactor* reactor, std::string_view id) {
  // The handler runs later, on mounting, so it owns a copy of the id instead of keeping the
  // caller's view.
  return [reactor, id = std::string(id)](std::uint64_t) {
    if (reactor != nullptr) bridge::focus(*reactor, id);
  };
}

ostrel_vovi_signin::ServiceNames names_of(const native_access::AccessProfile& profile) {
  return {profile.settings().display_domain, profile.settings().key_prefix};
}

}  // namespace

// --- LoginScreen ---

LoginScreen::LoginScreen(Scope& scope)
    : scope_(&scope),
      ui_(app::ui_of(scope)),
      email_(scope.signal(std::string())),
      code_(scope.signal(std::string())),
      busy_(scope.signal(false)),
      code_sent_(scope.signal(false)),
      request_(scope.signal(std::optional<std::string>())),
      error_(scope.signal(std::string())) {
  // An address provided by the surrounding scope takes precedence over the one in the profile's
  // settings; without it `base_` stays empty and the profile decides.
  if (const auto* base = scope.use<ostrel_vovi_signin::SigninBase>()) base_ = base->url;
}

void LoginScreen::send_code(const std::shared_ptr<native_access::AccessProfile>& profile) {
  // Disabling the controls takes effect only with the next render, so this test is what stops a
  // second press or Enter from starting another request in between.
  if (busy_.peek()) return;
  const std::string email = login_trim(email_.peek());
  // Only an `@` is required here: "a@b" passes and "ab" is refused without starting a task.
  if (email.empty() || email.find('@') == std::string::npos) {
    error_.set(std::string(ostrel_vovi_signin::kInvalidEmail));
    return;
  }
  busy_.set(true);
  error_.set(std::string());
  const std::string base = base_.value_or(profile->settings().signin_base);
  // The signals are copied into locals so that the task captures those handles; naming the members
  // inside the lambda would capture `this` instead.
  auto busy = busy_;
  auto error = error_;
  auto request = request_;
  auto code_sent = code_sent_;
  scope_->spawn("sign-in code", [=](TaskLink& link) {
    tl::expected<std::string, std::string> id = tl::unexpected(std::string());
    if (auto signin = ostrel_vovi_signin::Signin::at(base, names_of(*profile))) {
      id = (*signin)->request_code(email, true, link.token());
    } else {
      id = tl::unexpected(signin.error());
    }
    link.post([=, id = std::move(id)] {
      if (id) {
        // The request id is stored before the form moves to the code step, because `verify` does
        // nothing without one. On failure the form stays on the e-mail step with the error shown,
        // and the busy flag is cleared in both cases.
        request.set(*id);
        code_sent.set(true);
      } else {
        error.set(id.error());
      }
      busy.set(false);
    });
  });
}

void LoginScreen::verify(const std::shared_ptr<native_access::AccessProfile>& profile) {
  if (busy_.peek() || !request_.peek()) return;
  // No trimming is needed at this point, since the input handler has already passed the text
  // through `upper_code`.
  const std::string code = code_.peek();
  if (code.empty()) {
    error_.set(std::string(ostrel_vovi_signin::kEnterCode));
    return;
  }
  busy_.set(true);
  error_.set(std::string());
  const std::string base = base_.value_or(profile->settings().signin_base);
  // The id and the code are copied before the task starts, so it works with the values from the
  // moment of the press even if the fields change later.
  const std::string request_id = *request_.peek();
  const app::Ui ui = ui_;
  auto busy = busy_;
  auto error = error_;
  scope_->spawn("sign in", [=](TaskLink& link) {
    const auto& token = link.token();
    // This helper captures the link by reference, which is enough because it is called only within
    // the task; what it posts runs later and therefore carries its own copies. It returns nothing,
    // so each failing step can report and leave in one statement.
    auto fail = [&](std::string text) {
      link.post([busy, error, text = std::move(text)] {
        error.set(text);
        busy.set(false);
      });
    };
    // The result is not tested yet: if both this and the device identity fail, the identity's
    // error is the one shown.
    auto signin = ostrel_vovi_signin::Signin::at(base, names_of(*profile));
    // The device identity comes first: without it nothing reaches the service.
    auto identity = memory_sync::device_identity(profile, token);
    if (!identity) return fail(identity.error());
    if (!signin) return fail(signin.error());
    const std::string name = ostrel_vovi_signin::key_name(identity->public_key());
    // Only the name derived from the public key is needed from here on, so the identity is wiped
    // before the code is verified, and no later return can leave it in memory.
    identity->wipe();
    auto minted = (*signin)->verify_and_mint(request_id, code, name, token);
    if (!minted) return fail(minted.error());
    // Up to and including this step a failure ends the sign-in with an error. The two steps after
    // it only add details to a connection that already exists, so they log a warning and go on.
    auto connected = profile->connect_ostrel(minted->key, token);
    if (!connected) return fail(connected.error());
    // Needs the id returned by the connection step, which fixes the order of the two calls.
    if (auto known = profile->set_account(minted->account_id, connected->id, token); !known) {
      // The memories then stay bound as an older build bound them.
      kLoginLog.warn("The signed-in account was not recorded");
    }
    if (auto saved = profile->set_account_email(minted->email, token); !saved) {
      kLoginLog.warn("The account e-mail was not saved");
    }
    // Read after the writes above so that the list can include the new connection. If reading
    // fails, the list already in the interface is kept and the sign-in still completes.
    auto listed = profile->connections(token);
    kLoginLog.info("Signed in");
    link.post([ui, listed = std::move(listed)]() mutable {
      if (listed) {
        ui.connections.set(std::make_shared<const std::vector<native_access::Connection>>(std::move(*listed)));
      }
    });
    memory_live::apply(link, ui, profile);
    // Posted after `apply`, since it tests the state that call may have changed. With a hosted
    // execution the overlay renders nothing, so the flag is left set and the form cannot be used
    // again on its way out.
    link.post([ui, busy] {
      // Without a hosted execution the overlay may stay: the screen must not
      // stay busy then.
      if (!native_access_ui::hosted_execution(ui)) busy.set(false);
    });
  });
}

VNode LoginScreen::render(const LoginProps& props) {
  const std::shared_ptr<native_access::AccessProfile> profile = props.profile;
  // Without a profile the hosted defaults still supply the placeholder texts, so the form can be
  // drawn.
  const native_access::ServiceSettings settings =
      profile ? profile->settings() : native_access::ServiceSettings::hosted();
  const bool busy = busy_.get();
  const std::string error = error_.get();
  LoginScreen* self = this;

  auto form = el("div").attr("class", "login-form");
  // This flag alone chooses the step. It is read with tracking, so the posted reply that sets it
  // also switches the form.
  if (!code_sent_.get()) {
    auto email = email_;
    form.child(el("label").attr("class", "field-label").attr("for", "login-email").text("Email"));
    form.child(el("input")
                   .key("login-email")
                   .attr("id", "login-email")
                   .on_mounted(focus_on_mount(ui_.reactor, "login-email"))
                   .attr("class", "text-input")
                   .attr("type", "email")
                   .attr("autocomplete", "email")
                   .attr("autofocus", "")
                   .attr("placeholder", settings.email_placeholder)
                   .value(email_.get())
                   .attr_if(busy, "disabled")
                   .on("input", [email](const Event& e) { email.set(std::string(e.value())); })
                   .on("keydown", [self, profile](const Event& e) {
                     if (e.key() == "Enter") self->send_code(profile);
                   }));
    form.child(el("button")
                   .attr("id", "login-email-send")
                   .attr("class", "button primary")
                   .attr("type", "button")
                   .attr_if(busy, "disabled")
                   .on("click", [self, profile](const Event&) { self->send_code(profile); })
                   .text(busy ? "Sending\u2026" : "Email me a code"));
  } else {
    auto code = code_;
    auto code_sent = code_sent_;
    auto error_signal = error_;
    form.child(el("label")
                   .attr("class", "field-label")
                   .attr("for", "login-code")
                   .text("Enter the code sent to " + email_.get()));
    form.child(el("input")
                   .key("login-code")
                   .attr("id", "login-code")
                   .on_mounted(focus_on_mount(ui_.reactor, "login-code"))
                   .attr("class", "text-input")
                   .attr("type", "text")
                   .attr("autocapitalize", "characters")
                   .attr("spellcheck", "false")
                   .attr("autocomplete", "one-time-code")
                   .attr("autofocus", "")
                   .attr("placeholder", settings.code_placeholder)
                   .value(code_.get())
                   .attr_if(busy, "disabled")
                   .on("input", [code](const Event& e) { code.set(upper_code(e.value())); })
                   .on("keydown", [self, profile](const Event& e) {
                     if (e.key() == "Enter") self->verify(profile);
                   }));
    form.child(el("button")
                   .attr("id", "login-code-verify")
                   .attr("class", "button primary")
                   .attr("type", "button")
                   .attr_if(busy, "disabled")
                   .on("click", [self, profile](const Event&) { self->verify(profile); })
                   .text(busy ? "Signing in\u2026" : "Sign in"));
    form.child(el("button")
                   .attr("id", "login-change-email")
                   .attr("class", "button ghost")
                   .attr("type", "button")
                   .attr_if(busy, "disabled")
                   .on("click",
                       [code, code_sent, error_signal](const Event&) {
                         // Goes back to the first step with the e-mail kept for editing. The old
                         // request id stays too, but the first step has no control that uses it,
                         // and the next successful send replaces it before the code step returns.
                         code_sent.set(false);
                         code.set(std::string());
                         error_signal.set(std::string());
                       })
                   .text("Use a different email"));
  }

  auto card = el("div").attr("class", "login-card");
  card.child(el("span").attr("class", "brand-mark").attr("aria-hidden", "true"));
  card.child(el("h1").attr("class", "login-title").text("Sign in to Ostrel Vovi"));
  card.child(el("p").attr("class", "login-sub").text(
      "Free to use \u2014 top up your ostrel account with credits to chat."));
  card.child(std::move(form));
  // The paragraph exists only while there is an error, so its alert role applies to text that has
  // just been inserted.
  if (!error.empty()) card.child(el("p").attr("class", "login-error").attr("role", "alert").text(error));
  return el("div").attr("class", "login-screen").child(std::move(card));
}

// --- LoginOverlay ---

LoginOverlay::LoginOverlay(Scope& scope)
    : ui_(app::ui_of(scope)), signed_in_(native_access_ui::signed_in_watch(scope, ui_)) {}

VNode LoginOverlay::render(const platform::reactive::NoProps&) {
  std::shared_ptr<native_access::AccessProfile> profile = ui_.access.get();
  // With no profile there is nothing to sign in to, and with a hosted execution the user already
  // has what the screen would provide; an empty node shows nothing in either case.
  if (!profile || native_access_ui::hosted_execution(ui_)) return {};
  // A memory connection without an execution is signed out; without a memory
  // connection the profile's active connection decides.
  if (!ui_.memory.get()) {
    // An empty value means the state is not known yet. It is treated like signed in, so the screen
    // does not flash up before the answer arrives; only a definite false goes on to show it.
    const std::optional<bool> signed_in = signed_in_.get();
    if (!signed_in || *signed_in) return {};
  }
  return platform::reactive::component<LoginScreen>(LoginProps{std::move(profile)});
}

}  // namespace ostrel_vovi::login
