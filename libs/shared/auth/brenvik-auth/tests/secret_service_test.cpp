// The Secret Service backend without a usable keyring: each case runs one call
// in a second process whose environment (no bus, a bus without an unlocked
// keyring, a service that never answers) the test sets up. The calls against
// a working keyring are in keyring/.

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/cancellation.hpp>
#include <platform/process/process.hpp>

#include "auth_test_support.hpp"
#include "brenvik_auth/secret_service_vault.hpp"

namespace brenvik_auth::secret_service_vault {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SecretServiceNameTest, NameRule) {
  const struct {
    std::string_view name;
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", "com.ostrel.vovi.credentials", true},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"empty", "", false},
      {"three spaces", "   ", false},
      {"only unicode white space", "\u3000\u00a0", false},
      {"line feed inside", "a\nb", false},
      {"DEL", "a\x7f", false},
      {"C1 control", "a\u0085b", false},
      {"leading spaces", "  lead", true},
      {"not UTF-8", "a\xff", false},
      {"multi-byte", "k\u00e4\u00df", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_name(c.text), c.valid);
    EXPECT_EQ(SecretServiceBackend::for_user_default(c.text, "account") != nullptr, c.valid);
    EXPECT_EQ(SecretServiceBackend::for_user_default("service", c.text) != nullptr, c.valid);
  }
  auto spaced = SecretServiceBackend::for_user_default("  lead", "a");
  EXPECT_EQ(spaced->service(), "  lead");
}

TEST(SecretServiceNameTest, IdentitiesCountFromOneInEveryProcess) {
  auto child = auth_test::start_helper({"identities"});
  auto out = child.take_stdout();
  std::vector<std::string> lines;
  while (auto line = out->read_line(1024, async::CancellationToken::none())) lines.push_back(*line);
  const std::string prefix = "secret-service:" + std::to_string(child.pid()) + ":";
  EXPECT_THAT(lines, ::testing::ElementsAre(prefix + "1", prefix + "2"));

  auto a = SecretServiceBackend::for_user_default("s", "a");
  auto b = SecretServiceBackend::for_user_default("s", "a");
  const std::string own = "secret-service:" + std::to_string(::getpid()) + ":";
  ASSERT_THAT(a->identity(), StartsWith(own));
  EXPECT_EQ(std::stoull(b->identity().substr(own.size())), std::stoull(a->identity().substr(own.size())) + 1);
}

struct Outcome {
  std::string result;
  long elapsed_ms = -1;
  std::string errors;  // the session's standard error, for failure messages
};

class SecretServiceUnavailableTest : public ::testing::Test {
 protected:
  SecretServiceUnavailableTest() {
    fs::create_directories(home_ / ".local/share");
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all);
  }

  // A session of its own: a fresh home, no display, no inherited bus.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_RUNTIME_DIR", run_.string()},
            // GLib synchronises with locks of its own that ThreadSanitizer does not
            // see: a sanitised probe suppresses reports inside GLib only.
            {"TSAN_OPTIONS", "halt_on_error=1:suppressions=" BRENVIK_AUTH_TSAN_SUPPRESSIONS}};
  }

  // Runs `program args...` and reads the probe's two lines.
  Outcome run(std::string program, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> extra_env = {}) const {
    platform::process::Command command{std::move(program), std::move(args)};
    command.env = environment();
    for (auto& e : extra_env) command.env.push_back(std::move(e));
    command.env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"};
    command.stderr_mode = platform::process::Stdio::kPipe;
    auto child = platform::process::Child::spawn(command);
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    auto out = child->take_stdout();
    const auto guard = async::Deadline::after(std::chrono::seconds{60});
    Outcome outcome;
    while (auto line = out->read_line(1 << 16, async::CancellationToken::none(), guard)) {
      if (!line->starts_with("elapsed ")) {
        outcome.result = *line;
        continue;
      }
      outcome.elapsed_ms = std::stol(line->substr(8));
      break;
    }
    if (outcome.elapsed_ms < 0) {
      auto errors = child->take_stderr()->read_to_end(1 << 20, async::CancellationToken::none(), guard);
      outcome.errors = errors.value_or("");
    }
    return outcome;
  }

  std::vector<std::string> probe(std::string_view op, long timeout_ms) const {
    return {BRENVIK_AUTH_HELPER, "secret", std::string(op), std::to_string(timeout_ms)};
  }

  // `dbus-run-session -- sh -c script` with the probe's command line as $@.
  Outcome in_session(std::string script, std::string_view op, long timeout_ms) const {
    std::vector<std::string> args = {"--", "sh", "-c", std::move(script), "session"};
    for (auto& a : probe(op, timeout_ms)) args.push_back(std::move(a));
    return run("dbus-run-session", std::move(args));
  }

  auth_test::Profile scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path run_ = scratch_ / "run";
};

constexpr std::string_view kUnlockedKeyring =
    "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
    "gdbus wait --session --timeout 5 org.freedesktop.secrets && exec \"$@\"";

TEST_F(SecretServiceUnavailableTest, NoSessionBusIsUnavailableAtOnceWithOrWithoutADisplay) {
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "display without an X server" : "no display");
    std::vector<std::pair<std::string, std::string>> env;
    if (display) env.emplace_back("DISPLAY", ":97");
    auto outcome = run(BRENVIK_AUTH_HELPER, {"secret", "save", "5000"}, env);
    EXPECT_THAT(outcome.result, StartsWith("unavailable")) << outcome.errors;
    // Refused for what it is, not after waiting out the call's time limit.
    EXPECT_THAT(outcome.result, Not(HasSubstr("timed out")));
  }
}

TEST_F(SecretServiceUnavailableTest, BusWithoutAnUnlockedKeyringIsUnavailableNotEmpty) {
  // A fresh keyring folder and no unlock: the service is started by the bus,
  // but there is no default collection to store into.
  auto fresh = in_session("exec \"$@\"", "save", 5000);
  EXPECT_THAT(fresh.result, StartsWith("unavailable")) << fresh.errors;
  EXPECT_THAT(fresh.result, Not(HasSubstr("timed out")));

  // A login keyring with the item, then a session that does not unlock it:
  // the item is there but locked, which is not the same as no item.
  auto stored = in_session(std::string(kUnlockedKeyring), "save", 5000);
  ASSERT_EQ(stored.result, "ok") << stored.errors;
  for (std::string_view op : {"load", "save"}) {
    SCOPED_TRACE(op);
    auto locked = in_session("exec \"$@\"", op, 5000);
    EXPECT_THAT(locked.result, StartsWith("unavailable")) << locked.errors;
    EXPECT_THAT(locked.result, Not(HasSubstr("timed out")));
  }
  auto unlocked = in_session(std::string(kUnlockedKeyring), "load", 5000);
  EXPECT_EQ(unlocked.result, "secret {\"probe\":1}") << unlocked.errors;
}

TEST_F(SecretServiceUnavailableTest, ServiceThatNeverAnswersTimesOut) {
  const std::string script = std::string("\"") + BRENVIK_AUTH_SILENT_SERVICE +
                             "\" >/dev/null 2>&1 & gdbus wait --session --timeout 5 org.freedesktop.secrets && exec \"$@\"";
  for (std::string_view op : {"save", "load", "delete"}) {
    SCOPED_TRACE(op);
    auto outcome = in_session(script, op, 1000);
    EXPECT_THAT(outcome.result, StartsWith("unavailable")) << outcome.errors;
    EXPECT_THAT(outcome.result, HasSubstr("timed out"));
    EXPECT_GE(outcome.elapsed_ms, 1000);
  }
}

}  // namespace
}  // namespace brenvik_auth::secret_service_vault
