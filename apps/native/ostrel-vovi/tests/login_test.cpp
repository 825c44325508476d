/*
 * Drives the login overlay, the account section and the connection prompt through a mirrored page,
 * against a scripted account service. The fixture mounts AccessHost, which renders the three side
 * by side over one profile and hands its interface context back to the test. Typing and clicks run
 * callbacks on the test's main thread; work that needs the service or the store runs as tasks
 * whose results are posted back, and until() pumps the main thread for them. Stored connections
 * and scripted replies are therefore put in place before mounting. Results are checked on the
 * page, in the context's signals, in the stored documents and in the requests received.
 */
#include "ostrel_vovi/login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <ostrel_vovi_signin/signin.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>

#include "access_fixture.hpp"
#include "ostrel_vovi/memory_sync/device_identity.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_access_ui.hpp"
#include "ostrel_vovi/settings/tab.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi::login {
namespace {

using access_testing::AccessFixture;
using access_testing::Token;
using platform::reactive::el;
using platform::reactive::Scope;
using platform::reactive::VNode;
using testing_support::account_service::Endpoint;
using Node = testing_support::MirrorDom::Node;

// Provides an interface context over the fixture's profile and renders the
// overlay, the account section and the connection prompt side by side.
class AccessHost final : public platform::reactive::Component<> {
 public:
  // The profile must already be provided on the reactor's root, which mount() does before
  // mounting. The context and the settings tab are provided here, in the constructor, so that the
  // child components find them when they are rendered.
  explicit AccessHost(Scope& scope) {
    app::Ui ui = ui_testing::fresh_ui(scope, nullptr, *scope.use<std::shared_ptr<native_access::AccessProfile>>());
    scope.provide(ui);
    scope.provide(scope.signal(settings::SettingsTab::kGeneral));
    // The root also provides a pointer to the fixture's optional; filling it lets a test read and
    // set the same signals as the components.
    if (auto* out = scope.use<std::optional<app::Ui>*>()) **out = ui;
  }
  VNode render(const platform::reactive::NoProps&) override {
    return el("div")
        .child(platform::reactive::component<LoginOverlay>())
        .child(platform::reactive::component<native_access_ui::AccessSettings>())
        .child(platform::reactive::component<native_access_ui::ConnectionChoice>());
  }
};

// The main thread is declared first because the page and the reactor are built on it. The runtime
// belongs to the base class and would outlive these members, which is why the destructor shuts it
// down while they still exist.
struct LoginFixture : AccessFixture {
  platform::async::TestMainThread main;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  std::optional<app::Ui> ui;

  // Tasks post to `main`: they end before it goes.
  ~LoginFixture() {
    (void)runtime.shutdown(platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(30)));
  }

  // The page is connected and loaded before anything is mounted, and both values are provided
  // before the mount because AccessHost reads them in its constructor. The last run_pending gives
  // the first render, but not the results of tasks still running.
  void mount() {
    page.connect(reactor);
    page.load();
    main.run_pending();
    reactor.root().provide(profile);
    reactor.root().provide(&ui);
    reactor.mount(platform::reactive::component<AccessHost>());
    main.run_pending();
  }

  // Runs the main thread until the condition holds, for at most 30 seconds of real time. It is
  // needed wherever a result comes from another thread; run_pending alone handles what is already
  // posted.
  template <class F>
  bool until(F done) {
    auto deadline = platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(30));
    return main.run_until([&] { return done(); }, Token::none(), deadline).has_value();
  }
  const Node* id(std::string_view name) const { return page.by_id(name); }
  bool screen_shown() const { return !page.by_class("login-screen").empty(); }
  // An empty text means that no alert is shown, so tests can wait for an error by waiting for a
  // text that isn't empty.
  std::string error_text() const {
    const Node* e = page.by_role("alert");
    return e != nullptr ? e->text_content() : std::string();
  }
  std::string value_of(std::string_view field) const {
    const Node* n = id(field);
    return n != nullptr && n->value ? *n->value : std::string("<none>");
  }
  // The node is looked up anew on each call, since a render may have replaced it. A failed ASSERT
  // in this helper leaves the helper, not the test that called it.
  void type(std::string_view field, std::string_view text) {
    ASSERT_NE(id(field), nullptr) << field;
    page.type_text(*id(field), text);
    main.run_pending();
  }
  void enter(std::string_view field) {
    ASSERT_NE(id(field), nullptr) << field;
    page.key(*id(field), "keydown", "Enter");
    main.run_pending();
  }
  void click(std::string_view element) {
    ASSERT_NE(id(element), nullptr) << element;
    page.click(*id(element));
    main.run_pending();
  }
  // Looks at the button of the step on screen: verify on the code step, send on the e-mail step.
  // With neither on the page the answer is false, so a signed-in page doesn't count as idle.
  bool idle() const {
    const Node* b = id("login-code-verify");
    if (b == nullptr) b = id("login-email-send");
    return b != nullptr && b->attr("disabled") == nullptr;
  }
  // Through the e-mail step to the code step.
  void to_code_step(std::string_view email = "user@example.com") {
    mount();
    ASSERT_TRUE(until([&] { return screen_shown(); }));
    type("login-email", email);
    click("login-email-send");
    ASSERT_TRUE(until([&] { return id("login-code") != nullptr; }));
  }
};

// Follows one sign-in through each place it leaves a trace: the requests, the fields, the saved
// connection, the key's name at the service and the log.
TEST(LoginScreen, AWholeSignInFromTheTypedEmailToTheSavedConnection) {
  LoginFixture f;
  f.service.require_minted_keys(true);
  // Capturing starts before the first request and at the lowest level, so the check for secrets at
  // the end covers the whole sign-in.
  platform::log::Capture capture(platform::log::Level::kTrace);
  f.to_code_step("  user@example.com ");
  // The request carries the trimmed address, while the label below repeats it just as it was
  // typed, spaces included.
  EXPECT_EQ(f.service.requests_to(Endpoint::kOtpGenerate).at(0).body,
            R"({"email":"user@example.com","is_signup":true})");
  EXPECT_EQ(f.page.by_class("field-label").at(0)->text_content(), "Enter the code sent to   user@example.com ");
  f.type("login-code", "  a1b2c3 ");
  // The field itself rewrites its input: "  a1b2c3 " becomes "A1B2C3", trimmed and in upper case,
  // before anything is sent.
  EXPECT_EQ(f.value_of("login-code"), "A1B2C3");
  f.enter("login-code");
  ASSERT_TRUE(f.until([&] { return !f.screen_shown(); })) << f.error_text();

  // The vault record and the four documents.
  const auto keys = f.service.api_keys();
  ASSERT_EQ(keys.size(), 1U);
  const std::string minted = keys[0].secret;
  auto active = f.profile->active_connection(Token::none());
  // Two checks in one: the read succeeded, and it found an active connection.
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->kind, "ostrel");
  EXPECT_EQ((*active)->endpoint, f.hosted());
  EXPECT_EQ(*f.profile->active_key(Token::none()), minted);
  EXPECT_TRUE(f.has_doc("connections/" + (*active)->id));
  // Documents are stored as JSON, so a plain text comes back with its quotes.
  EXPECT_EQ(f.read_doc("active_connection"), "\"" + (*active)->id + "\"");
  EXPECT_EQ(f.read_doc("account_email"), R"("user@example.com")");
  auto identity = memory_sync::device_identity(f.profile, Token::none());
  ASSERT_TRUE(identity);
  // The key's name is derived from this device's public key, which ties the key at the service to
  // the device that asked for it.
  EXPECT_EQ(keys[0].name, ostrel_vovi_signin::key_name(identity->public_key()));
  // The settings show the account (the e-mail is read when they are shown).
  ASSERT_TRUE(f.until([&] { return f.page.by_text("Connected") != nullptr; }));

  // Nothing secret reached the log.
  for (const auto& record : capture.records()) {
    const std::string text = record.formatted();
    EXPECT_THAT(text, testing::Not(testing::HasSubstr(minted)));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("A1B2C3")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("session=")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("csrf=")));
  }
  // The device key document is compared as a whole with the log, so this finds the key only if it
  // was logged in its stored form.
  EXPECT_FALSE(capture.contains(*f.read_doc("device_key")));
}

// The reply to the first request is held back, which keeps the screen busy for as long as the test
// needs. Both ways of sending, the Enter key and the button, are then tried again.
TEST(LoginScreen, EnterWhileBusyStartsNothing) {
  LoginFixture f;
  testing_support::Event release;
  testing_support::Reply held = testing_support::Reply::json(R"({"id":"otp-held"})");
  held.hold = release;
  f.service.enqueue(Endpoint::kOtpGenerate, held);
  f.mount();
  ASSERT_TRUE(f.until([&] { return f.screen_shown(); }));
  f.type("login-email", "user@example.com");
  f.enter("login-email");
  // The first request must have arrived before the second attempts, or they wouldn't be made
  // during a pending request.
  ASSERT_TRUE(f.service.wait_for_requests(1));
  EXPECT_EQ(f.page.by_id("login-email-send")->text_content(), "Sending\u2026");
  f.enter("login-email");
  f.click("login-email-send");
  release.set();
  ASSERT_TRUE(f.until([&] { return f.id("login-code") != nullptr; }));
  EXPECT_EQ(f.service.requests_to(Endpoint::kOtpGenerate).size(), 1U);
}

// The errors are read straight after the click, without until(), because the callback sets them
// before any task is started.
TEST(LoginScreen, CallbacksCheckBeforeAnyTaskStarts) {
  LoginFixture f;
  f.mount();
  ASSERT_TRUE(f.until([&] { return f.screen_shown(); }));
  for (std::string_view email : {"", "   ", "no-at-sign"}) {
    SCOPED_TRACE(email);
    f.type("login-email", email);
    f.click("login-email-send");
    EXPECT_EQ(f.error_text(), "Enter a valid email address");
  }
  // None of the three addresses led to a request, so the check ran on this side.
  EXPECT_TRUE(f.service.requests().empty());
  f.type("login-email", "user@example.com");
  f.click("login-email-send");
  ASSERT_TRUE(f.until([&] { return f.id("login-code") != nullptr; }));
  EXPECT_EQ(f.error_text(), "");
  f.click("login-code-verify");
  EXPECT_EQ(f.error_text(), "Enter the code from your email");
  // The one request is the sending of the code; verifying with an empty code added none.
  EXPECT_EQ(f.service.requests().size(), 1U);
}

// The two ways back differ in what they keep: a refused code stays in its field for correction,
// while changing the address keeps the address, with its leading space, and drops both the error
// and the code.
TEST(LoginScreen, AFailedVerifyKeepsTheCodeStepFilledAndAnotherEmailKeepsTheEmail) {
  LoginFixture f;
  f.to_code_step(" typed@example.com");
  f.type("login-code", "zz99zz");
  f.click("login-code-verify");
  ASSERT_TRUE(f.until([&] { return !f.error_text().empty(); }));
  EXPECT_EQ(f.error_text(), "That code is incorrect or expired. Try again.");
  EXPECT_EQ(f.value_of("login-code"), "ZZ99ZZ");
  // The button is enabled again after the failure, so the user can retry without leaving the step.
  EXPECT_TRUE(f.idle());
  EXPECT_EQ(f.page.by_id("login-code-verify")->text_content(), "Sign in");

  f.click("login-change-email");
  EXPECT_EQ(f.id("login-code"), nullptr);
  EXPECT_EQ(f.value_of("login-email"), " typed@example.com");
  EXPECT_EQ(f.error_text(), "");
  // Back on the code step, the code starts empty.
  f.click("login-email-send");
  ASSERT_TRUE(f.until([&] { return f.id("login-code") != nullptr; }));
  EXPECT_EQ(f.value_of("login-code"), "");
}

// The field of each step gets the focus as it appears: `autofocus` acts only
// on a page's first load.
TEST(LoginScreen, EachStepsFieldIsFocusedWhenItAppears) {
  LoginFixture f;
  // Reads the focus calls from the scripts the page was asked to run, in order. The id is searched
  // with its quotes, so it must appear as a complete string in the script.
  auto focused = [&] {
    std::vector<std::string> out;
    for (const auto& e : f.page.evals()) {
      if (e.label != "focus") continue;
      if (e.src.find("\"login-email\"") != std::string::npos) out.push_back("login-email");
      if (e.src.find("\"login-code\"") != std::string::npos) out.push_back("login-code");
    }
    return out;
  };
  f.to_code_step();
  EXPECT_EQ(focused(), (std::vector<std::string>{"login-email", "login-code"}));
  f.click("login-change-email");
  // Going back creates the e-mail field anew, so it is focused a second time.
  EXPECT_EQ(focused(), (std::vector<std::string>{"login-email", "login-code", "login-email"}));
}

// The stored device key is an object where a list is expected. The code is still sent, as that
// step doesn't need the key, but reading the key comes before verifying, so the code isn't used
// up.
TEST(LoginScreen, AnUnreadableDeviceKeyStopsBeforeTheAccountService) {
  LoginFixture f;
  f.write_doc("device_key", R"({"not":"a list"})");
  f.to_code_step();
  f.type("login-code", "A1B2C3");
  f.click("login-code-verify");
  ASSERT_TRUE(f.until([&] { return !f.error_text().empty(); }));
  EXPECT_EQ(f.error_text(), memory_sync::kDeviceKeyUnreadable);
  EXPECT_TRUE(f.service.requests_to(Endpoint::kOtpVerify).empty());
  EXPECT_TRUE(f.idle());
}

// The service leaves the e-mail out of its answer. The sign-in still completes, and the address is
// stored as an empty JSON string, not left unwritten.
TEST(LoginScreen, AVerifyWithoutAnEmailSignsInWithAnEmptyAddress) {
  LoginFixture f;
  f.service.script_signin({.email = std::nullopt});
  f.to_code_step();
  f.type("login-code", "A1B2C3");
  f.click("login-code-verify");
  ASSERT_TRUE(f.until([&] { return !f.screen_shown(); })) << f.error_text();
  EXPECT_EQ(f.read_doc("account_email"), R"("")");
}

// Two hosted connections hold 3 and 12 models and the one with 3 is active. The text must say 12:
// the largest count, neither that of the active connection nor the sum of 15.
TEST(AccessSettings, SignedInShowsTheAccountTheLargestModelCountAndItsActions) {
  LoginFixture f;
  const auto three = f.saved("connection_a", "ostrel", f.hosted(), {"a", "b", "c"});
  std::vector<std::string> twelve_ids;
  for (int i = 0; i < 12; ++i) twelve_ids.push_back("m" + std::to_string(i));
  const auto twelve = f.saved("connection_b", "ostrel", f.hosted(), twelve_ids);
  f.put(three);
  f.put(twelve);
  f.put_key(three, "ov_a");
  f.put_key(twelve, "ov_b");
  ASSERT_TRUE(f.profile->activate(three.id, Token::none()));
  f.mount();
  const std::string description = "Inference runs on api.ostrel.ai, paid from your ostrel credits \u00B7 12 models";
  ASSERT_TRUE(f.until([&] { return f.page.by_text(description) != nullptr; }));
  // No "account_email" document.
  EXPECT_NE(f.page.by_text("Signed in to ostrel.ai"), nullptr);
  EXPECT_FALSE(f.screen_shown());
  EXPECT_TRUE(f.page.by_class("connection-choice").empty());

  const Node* top_up = f.page.by_text("Top up credits");
  ASSERT_NE(top_up, nullptr);
  f.page.click(*top_up);
  f.main.run_pending();
  ASSERT_FALSE(f.page.evals().empty());
  // Opening the browser is a script run by the page, so the last one recorded shows which address
  // the button asks for.
  EXPECT_EQ(f.page.evals().back().label, "open_url");
  EXPECT_THAT(f.page.evals().back().src, testing::HasSubstr("https://ostrel.ai/account"));

  // Starting from the settings page makes the move back to the chats visible; otherwise the page
  // check below could pass without any change.
  f.ui->page.set(app::Page::kSettings);
  const Node* out = f.page.by_text("Sign out");
  ASSERT_NE(out, nullptr);
  f.page.click(*out);
  f.main.run_pending();
  ASSERT_TRUE(f.until([&] { return f.screen_shown(); }));
  EXPECT_EQ(f.ui->page.peek(), app::Page::kChats);
  // The list must be present and empty, which differs from a list that hasn't been loaded. The
  // stored connections and the key records must be gone as well.
  ASSERT_TRUE(f.ui->connections.peek());
  EXPECT_TRUE(f.ui->connections.peek()->empty());
  EXPECT_TRUE(f.connection_ids().empty());
  EXPECT_TRUE(f.records().empty());
  EXPECT_TRUE(f.until([&] {
    return f.page.by_text("Sign in to your ostrel.ai account to start. The app is free; topping up credits pays "
                          "for inference.") != nullptr;
  }));
}

// The account must stay on screen when its secrets couldn't be removed, as the user is then still
// signed in.
TEST(AccessSettings, AFailedSignOutShowsItsTextAndKeepsTheAccount) {
  LoginFixture f;
  const auto hosted = f.saved("connection_a", "ostrel", f.hosted(), {"a"});
  f.put(hosted);
  f.put_key(hosted, "ov_a");
  ASSERT_TRUE(f.profile->set_account_email("me@example.com", Token::none()));
  f.mount();
  ASSERT_TRUE(f.until([&] { return f.page.by_text("me@example.com") != nullptr; }));
  // A directory in place of the vault's key file makes the vault unreadable. This is done after
  // mounting, so that the account is first shown normally and the failure falls on the sign-out.
  std::filesystem::remove(f.dir / "coordination" / "vault.key");
  f.dir.make_dir("coordination/vault.key");
  f.page.click(*f.page.by_text("Sign out"));
  ASSERT_TRUE(f.until([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(), native_access::text::kStoreUnavailable);
  EXPECT_NE(f.page.by_text("me@example.com"), nullptr);
  EXPECT_FALSE(f.screen_shown());
}

// An empty list isn't valid connection metadata. The bad document is named in the notice and left
// as it was, and the readable one is still listed.
TEST(AccessSettings, AnUnreadableConnectionIsReportedAndTheOthersListed) {
  LoginFixture f;
  const auto hosted = f.saved("connection_a", "ostrel", f.hosted(), {"a", "b"});
  f.put(hosted);
  f.write_doc("connections/connection_z", "[]");
  f.mount();
  ASSERT_TRUE(f.until([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(),
            std::string(native_access_ui::kSkippedPrefix) + "connection_z (Connection metadata is unavailable)");
  ASSERT_TRUE(f.until([&] { return f.page.by_text("Connected") != nullptr; }));
  EXPECT_EQ(f.ui->connections.peek()->size(), 1U);
  EXPECT_EQ(f.read_doc("connections/connection_z"), "[]");
}

// The prompt needs three things at once: no access, no work in progress and no native session.
// Each hidden case breaks one of the last two.
TEST(ConnectionChoice, ShownOnlyToAnIdleUserWithoutAccessAndOpensTheSettings) {
  LoginFixture f;
  f.mount();
  ASSERT_TRUE(f.until([&] { return !f.page.by_class("connection-choice").empty(); }));
  struct Case {
    std::string_view name;
    bool busy;
    bool session;
    bool shown;
  } cases[] = {
      {"idle", false, false, true},
      {"busy", true, false, false},
      {"a native session is active", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both signals change in one batch, so the components don't see a mixture of this case and the
    // one before.
    f.reactor.batch([&] {
      f.ui->busy.set(c.busy);
      // The prompt depends on whether a session is present, so a non-null pointer is enough. The
      // empty deleter is required, because there is no object at that address to destroy.
      f.ui->session.set(c.session ? std::shared_ptr<native_session::NativeSession>(
                                        reinterpret_cast<native_session::NativeSession*>(0x30),
                                        [](native_session::NativeSession*) {})
                                  : nullptr);
    });
    f.main.run_pending();
    EXPECT_EQ(!f.page.by_class("connection-choice").empty(), c.shown);
  }
  // The last case leaves the prompt hidden, and its button must be on the page before it can be
  // clicked.
  f.reactor.batch([&] {
    f.ui->busy.set(false);
    f.ui->session.set(nullptr);
  });
  f.main.run_pending();
  f.page.click(*f.page.by_text("Set up access"));
  f.main.run_pending();
  EXPECT_EQ(f.ui->page.peek(), app::Page::kSettings);
}

// Without a memory connection, an active native connection counts as signed in. Once a memory
// connection is present its execution decides, so the same stored connection no longer counts if
// the execution is missing.
TEST(SignedIn, WithAMemoryConnectionOnlyItsExecutionCounts) {
  LoginFixture f;
  // An active connection of another kind: signed in for native conversations only.
  const auto other = f.saved("connection_c", "scaleway", f.scaleway_v1(), {"m"});
  f.put(other);
  f.put_key(other, "sk_other");
  ASSERT_TRUE(f.profile->activate(other.id, Token::none()));
  f.mount();
  // Shows the state before any memory connection is set, which the last case must bring back.
  ASSERT_TRUE(f.until([&] { return f.page.by_text("Sign out") != nullptr; }));
  EXPECT_FALSE(f.screen_shown());

  memory_ui::MemoryConnection without;
  memory_ui::MemoryConnection with;
  // A default execution is enough, as what counts is that there is one.
  with.execution.emplace();
  const struct {
    std::string_view name;
    const memory_ui::MemoryConnection* memory;
    bool signed_in;
  } cases[] = {
      {"a memory connection without an execution", &without, false},
      {"a memory connection with one", &with, true},
      {"no memory connection", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.reactor.batch([&] {
      // The signal holds a shared pointer to a constant object, so each case hands over its own
      // copy of the local one; null stands for no memory connection.
      f.ui->memory.set(c.memory ? std::make_shared<const memory_ui::MemoryConnection>(*c.memory) : nullptr);
    });
    f.main.run_pending();
    // The three components must agree: the overlay and the prompt appear together, and the
    // sign-out button appears exactly when they don't.
    EXPECT_EQ(f.screen_shown(), !c.signed_in);
    EXPECT_EQ(f.page.by_text("Sign out") != nullptr, c.signed_in);
    EXPECT_EQ(!f.page.by_class("connection-choice").empty(), !c.signed_in);
  }
}

}  // namespace
}  // namespace ostrel_vovi::login
