// The account sync pass and loop against the mock account service on
// 127.0.0.1: a real memory runtime in a temporary file-vault profile, a
// second device (another runtime of its own profile) that puts memories and
// nodes on the service, the headless interface, and the interface runtime on
// a ManualClock for the 90-second wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <memory_domain/config.hpp>
#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <vovi_memory_runtime/sync_runtime.hpp>

#include "access_fixture.hpp"
#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_live/sync.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"
#include "ui_fixture.hpp"

namespace ostrel_vovi {
namespace {

using testing_support::Event;
using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;
using testing_support::account_service::error_reply;
using Token = platform::async::CancellationToken;
using platform::reactive::TaskLink;

// The tests compare the whole notice with this text: it must be there after a refused key that is
// still the saved one, and must be absent when the key was changed in the meantime.
constexpr std::string_view kSignedOut = "This device was signed out of ostrel.ai. Sign in again to continue.";

// Matches the level and the whole message text, so a record whose details sit in its fields still
// counts. A reworded message would give 0, which a test expecting no such record would pass
// without noticing.
std::size_t count_of(const platform::log::Capture& capture, platform::log::Level level, std::string_view message) {
  const auto records = capture.records();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const platform::log::Record& r) {
    return r.level == level && r.message == message;
  }));
}

// Another device of the same account: a runtime on a profile of its own,
// synced straight through the sync library.
struct OtherDevice {
  // Members are destroyed in reverse order, so this device lets go of its runtime first, then the
  // engine whose handle the runtime was opened with, and the directory last.
  testing_support::TempDir dir;
  platform::async::Runtime engine;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  // Generated once per device, so repeated calls of pass() reach the service under the same
  // identity.
  memory_sync_codec::DeviceIdentity identity = memory_sync_codec::DeviceIdentity::generate();

  explicit OtherDevice(const std::shared_ptr<native_access::AccessProfile>& any_profile) {
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), memory_live::build_provider(any_profile),
                                                           engine.handle(), std::nullopt, Token::none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    runtime = *opened;
  }
  std::string personal() const { return *runtime->default_id(Token::none()); }
  ::memory_sync::SyncPass pass(const AccountService& service) {
    // The sync runs to its end on the calling thread, with no pumping. When pass() returns,
    // whatever it pushed is already on the service for the fixture's next pass to find.
    vovi_memory_runtime::SyncAdapter adapter(runtime);
    auto transport = ::memory_sync::http_transport::HttpSyncTransport::create(service.api_base(), "other-device");
    EXPECT_TRUE(transport);
    auto pass = ::memory_sync::sync_all(adapter, **transport, identity, Token::none());
    EXPECT_TRUE(pass) << (pass ? "" : pass.error());
    // After a failure the test has already recorded it. The empty result only lets the caller go
    // on reading counts such as `pushed`.
    return pass ? *pass : ::memory_sync::SyncPass{};
  }
};

struct SyncFixture : memory_testing::MemoryRuntimeFixture {
  // Handed to each pass the fixture starts, so the last failure and the running flag carry over
  // from one pass to the next within a test.
  memory_live::SyncState state;

  SyncFixture() : MemoryRuntimeFixture({.backend = memory_testing::Backend::kAccountService, .connect = false}) {
    auto unconfigured = std::make_shared<memory_ui::MemoryConnection>();
    unconfigured->config = memory_domain::config::MemoryConfig::unconfigured();
    unconfigured->runtime = runtime;
    // Built in the constructor's body because it needs the reactor, profile and runtime that the
    // base class has set up by then.
    ui = ui_testing::fresh_ui(reactor.root(), unconfigured, profile, memory_ui::route());
  }

  // Starts one pass in `scope` (the root by default); the flag is set once it ended.
  std::shared_ptr<std::atomic<bool>> start_pass(platform::reactive::Scope* scope = nullptr) {
    // Shared between the task and the caller, since the task may still be running after
    // start_pass() has returned. Nothing is waited for here: the caller has to pump until the flag
    // is set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    (scope != nullptr ? *scope : reactor.root()).spawn("test pass", [this, done](TaskLink& link) {
      memory_live::sync_once(link, *ui, state);
      // Reached whenever sync_once returns, so the flag says that the pass ended and not that it
      // succeeded: a skipped, failed or dropped pass sets it too.
      done->store(true);
    });
    return done;
  }
  // One pass, to its end, and what it posted.
  void pass() {
    auto done = start_pass();
    ASSERT_TRUE(pump_until([&] { return done->load(); }));
    // Delivers what the pass posted to the main queue just before it ended. Without it, a notice
    // read right after pass() could be the old one.
    main.run_pending();
  }
  void load() {
    reactor.batch([&] { memory_ui::load(*ui, *runtime->default_id(Token::none()), std::nullopt); });
    ASSERT_TRUE(pump_until([&] { return ui->memory_state.peek().loaded(); }));
  }
  // Counts the list requests that reached the service. The tests use it to tell a pass that went
  // out from one that was skipped, as a completed pass adds one.
  std::size_t list_requests() const { return service->requests_to(Endpoint::kSyncList).size(); }
  std::string notice() const { return ui->notice.peek(); }
};

// Each row takes away one of the three things a pass needs and leaves the other two in place, so
// the logged reason can only come from the missing one.
TEST(MemorySyncPass, SkipsChangeNothingAndLeaveTheLastFailure) {
  const struct {
    std::string_view name;
    bool profile;
    bool connection;
    bool signed_in;
    std::string_view logged;
  } cases[] = {
      {"before the profile opens", false, true, true, "memory sync skipped: no access profile yet"},
      {"no memory connection", true, false, true, "memory sync skipped: no memory connection yet"},
      {"signed out", true, true, false, "memory sync skipped: no ostrel.ai connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    if (!c.profile) f.ui->access.set(nullptr);
    if (!c.connection) f.ui->memory.set(nullptr);
    if (!c.signed_in) {
      ASSERT_TRUE(f.profile->sign_out(Token::none()));
    }
    // Seeded so that a skip which cleared or replaced the last failure would be seen. With an
    // empty text, the check below could not tell the difference.
    f.state.with_last_error([](std::string& last) { last = "an earlier failure"; });
    platform::log::Capture capture;
    f.pass();
    // The second pass shows that a skip is logged each time, 2 records for 2 passes, unlike a
    // repeated failure, which is reported once.
    f.pass();
    EXPECT_EQ(count_of(capture, platform::log::Level::kDebug, c.logged), 2u);
    EXPECT_EQ(f.notice(), "");
    EXPECT_EQ(f.state.last_error(), "an earlier failure");
    EXPECT_FALSE(f.state.syncing());
    EXPECT_TRUE(f.service->requests().empty());
  }
}

TEST(MemorySyncPass, ARepeatedFailureIsReportedOnceUntilASuccess) {
  SyncFixture f;
  // One failing reply for each of the first ten passes: one pass here and nine in the loop use
  // them all up, so the eleventh pass gets the service's ordinary answer.
  for (int i = 0; i < 10; ++i) f.service->enqueue(Endpoint::kSyncList, error_reply(503, "Service unavailable"));
  platform::log::Capture capture;
  f.pass();
  const std::string shown = f.notice();
  EXPECT_EQ(shown.rfind("Memory sync: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("HTTP 503"), std::string::npos) << shown;
  EXPECT_EQ(shown, "Memory sync: " + f.state.last_error());
  // Cleared so that any of the next nine passes reporting the same failure again would put text
  // back. The notice must still be empty after them.
  f.ui->notice.set(std::string());
  for (int i = 1; i < 10; ++i) f.pass();
  // All ten passes asked the service, so the silence comes from the failure being a known one and
  // not from passes being skipped.
  EXPECT_EQ(f.list_requests(), 10u);
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync failed"), 1u);
  EXPECT_EQ(f.notice(), "");
  // The log carries the text, never the key.
  EXPECT_FALSE(capture.contains(SyncFixture::kAccountKey));

  // The success empties the last failure. The same 503 afterwards therefore counts as new: the
  // warnings go from 1 to 2 and the same notice is shown again.
  f.pass();
  EXPECT_EQ(count_of(capture, platform::log::Level::kInfo, "memory sync pass"), 1u);
  EXPECT_EQ(f.state.last_error(), "");
  f.service->enqueue(Endpoint::kSyncList, error_reply(503, "Service unavailable"));
  f.pass();
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync failed"), 2u);
  EXPECT_EQ(f.notice(), shown);
}

// The other device pushes its personal memory plus the extra ones, so the rows bring 1 + 0 = 1 and
// 1 + 1 = 2 memories and cover both the singular and the plural notice.
TEST(MemorySyncPass, OnboardedMemoriesAreAnnouncedWithTheirCount) {
  const struct {
    std::string_view name;
    std::vector<std::string> extra;  // memories the other device adds to its personal one
    std::string_view notice;
  } cases[] = {
      {"one", {}, "Synced from ostrel.ai · 1 memory pulled"},
      {"two", {"Work"}, "Synced from ostrel.ai · 2 memories pulled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    OtherDevice other(f.profile);
    ASSERT_TRUE(other.runtime->create_chat(other.personal(), Token::none()));
    for (const auto& name : c.extra) ASSERT_TRUE(other.runtime->create_memory(name, Token::none()));
    other.pass(*f.service);
    f.load();
    const std::uint64_t generation = f.ui->generation.peek();
    f.pass();
    EXPECT_EQ(f.notice(), c.notice);
    // The memory views reload.
    EXPECT_GT(f.ui->generation.peek(), generation);
    // The pass started a reload of the views; waiting for it shows that the reload also completes.
    ASSERT_TRUE(f.pump_until([&] { return f.ui->memory_state.peek().loaded(); }));
  }
}

TEST(MemorySyncPass, PulledNodesReloadTheViewsWithoutANotice) {
  SyncFixture f;
  OtherDevice other(f.profile);
  ASSERT_TRUE(other.runtime->create_chat(other.personal(), Token::none()));
  other.pass(*f.service);
  f.pass();
  ASSERT_EQ(f.notice(), "Synced from ostrel.ai · 1 memory pulled");
  // The first pass onboarded the memory and announced it. That text has to go, or the empty notice
  // expected from the second pass would prove nothing.
  f.ui->notice.set(std::string());
  // The other device changes the memory both now hold.
  ASSERT_TRUE(other.runtime->rename(other.personal(), "Renamed elsewhere", Token::none()));
  EXPECT_GE(other.pass(*f.service).pushed, 1u);
  f.load();
  const std::uint64_t generation = f.ui->generation.peek();
  // Opened after the first pass, so the only "memory sync pass" record found below belongs to the
  // second one.
  platform::log::Capture capture;
  f.pass();
  const auto records = capture.records();
  const auto info = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.message == "memory sync pass"; });
  ASSERT_NE(info, records.end());
  // No memory is new but some nodes are: the notice goes with `onboarded`, while the reload
  // already happens when only `pulled` is above zero.
  EXPECT_EQ(*info->field("onboarded"), "0");
  EXPECT_NE(*info->field("pulled"), "0");
  EXPECT_EQ(f.notice(), "");
  EXPECT_GT(f.ui->generation.peek(), generation);
}

TEST(MemorySyncPass, ARefusedKeyStillActiveSignsOutAndReportsNothingElse) {
  SyncFixture f;
  // The service now accepts only a key the profile does not hold, so the saved key is refused
  // while it is still the active one.
  f.service->require_key("ov_another_key");
  platform::log::Capture capture;
  f.pass();
  EXPECT_EQ(f.notice(), kSignedOut);
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync: ostrel.ai refused this device's key; signing out"),
            1u);
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync failed"), 0u);
  EXPECT_FALSE(capture.contains(SyncFixture::kAccountKey));
  // A refused key is handled by signing out alone. It is not stored as the last failure and gives
  // no "memory sync failed" record.
  EXPECT_EQ(f.state.last_error(), "");
  // The vault record and the connection are gone; the interface's list is empty.
  auto records = f.profile->credentials().all().get();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  auto active = f.profile->active_ostrel_connection(Token::none());
  ASSERT_TRUE(active);
  // The outer result says that the lookup worked, the inner optional that there is no connection.
  // Both are checked, so a failed lookup cannot pass for a sign-out.
  EXPECT_FALSE(*active);
  ASSERT_TRUE(f.ui->connections.peek());
  EXPECT_TRUE(f.ui->connections.peek()->empty());
}

TEST(MemorySyncPass, EachPassSignsWithTheKeySavedAtItsStart) {
  SyncFixture f;
  f.service->require_key(std::string(SyncFixture::kAccountKey));
  platform::log::Capture capture;
  f.pass();
  // Both the saved key and the one the service accepts change between the passes. A pass that
  // reused the first key would be refused and would sign the device out.
  f.set_key("ov_new_key");
  f.service->require_key("ov_new_key");
  f.pass();
  EXPECT_EQ(count_of(capture, platform::log::Level::kInfo, "memory sync pass"), 2u);
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync failed"), 0u);
  EXPECT_NE(f.notice(), kSignedOut);
  EXPECT_EQ(f.state.last_error(), "");
}

TEST(MemorySyncPass, AKeyChangedDuringTheExchangeIsNotSignedOut) {
  SyncFixture f;
  ASSERT_TRUE(f.runtime->create_chat(*f.runtime->default_id(Token::none()), Token::none()));
  Event release;
  // Holding the reply keeps the pass in the middle of its exchange for as long as the test needs
  // to swap the key.
  f.service->hold_next_reply(Endpoint::kSyncList, release);
  platform::log::Capture capture;
  auto done = f.start_pass();
  // The key may be swapped only once the list request has arrived; otherwise the pass could start
  // with the new key and the case would not occur.
  ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 1; }));
  // A sign-in meanwhile saved a new key, and the service refuses the old one
  // from now on.
  f.set_key("ov_new_key");
  f.service->require_key("ov_new_key");
  release.set();
  ASSERT_TRUE(f.pump_until([&] { return done->load(); }));
  f.main.run_pending();
  // The pass went on to further requests after the held list, at a time when the service already
  // accepted only the new key.
  EXPECT_GT(f.service->requests().size(), 1u);
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync: ostrel.ai refused this device's key; signing out"),
            0u);
  // Reported like any other pass.
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync failed") +
                count_of(capture, platform::log::Level::kInfo, "memory sync pass"),
            1u);
  EXPECT_NE(f.notice(), kSignedOut);
  auto active = f.profile->active_ostrel_connection(Token::none());
  ASSERT_TRUE(active);
  EXPECT_TRUE(*active);
  auto key = f.profile->active_key(Token::none());
  ASSERT_TRUE(key);
  // The key saved during the exchange is still there, so the refusal of the old one did not remove
  // it.
  EXPECT_EQ(*key, "ov_new_key");
}

TEST(MemorySyncPass, APassWhileAnotherIsHeldIsSkipped) {
  SyncFixture f;
  Event release;
  f.service->hold_next_reply(Endpoint::kSyncList, release);
  auto first = f.start_pass();
  // Waits for the request and the flag together, so the second pass surely starts while the first
  // is running.
  ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 1 && f.state.syncing(); }));
  platform::log::Capture capture;
  f.pass();
  EXPECT_EQ(count_of(capture, platform::log::Level::kDebug, "memory sync skipped: a pass is already running"), 1u);
  EXPECT_EQ(f.list_requests(), 1u);
  release.set();
  ASSERT_TRUE(f.pump_until([&] { return first->load(); }));
  EXPECT_FALSE(f.state.syncing());
  EXPECT_EQ(count_of(capture, platform::log::Level::kInfo, "memory sync pass"), 1u);
}

TEST(MemorySyncPass, APassDroppedMidExchangeReleasesTheFlag) {
  SyncFixture f;
  Event release;
  f.service->hold_next_reply(Endpoint::kSyncList, release);
  platform::log::Capture capture;
  {
    // A child scope of its own, so that disposing it ends just this pass and leaves the root, the
    // interface and later passes working.
    platform::reactive::Scope component(f.reactor, &f.reactor.root());
    auto dropped = f.start_pass(&component);
    ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 1 && f.state.syncing(); }));
    component.dispose();
    // The reply is still held here, so the pass ends because its scope was disposed and not
    // because an answer came.
    ASSERT_TRUE(f.pump_until([&] { return dropped->load(); }));
  }
  EXPECT_FALSE(f.state.syncing());
  release.set();
  f.pass();
  // One request from the dropped pass and one from the second. A flag left set would have skipped
  // the second pass and kept the count at 1.
  EXPECT_EQ(f.list_requests(), 2u);
  EXPECT_EQ(count_of(capture, platform::log::Level::kDebug, "memory sync skipped: a pass is already running"), 0u);
  // The dropped pass reported nothing; the second one succeeded.
  EXPECT_EQ(count_of(capture, platform::log::Level::kWarn, "memory sync failed"), 0u);
  EXPECT_EQ(count_of(capture, platform::log::Level::kInfo, "memory sync pass"), 1u);
}

TEST(MemorySyncLoop, TheRoutesLoopPassesAtOnceThenEveryNinetySeconds) {
  SyncFixture f;
  f.reactor.batch([&] { f.ui->memory_route->start_sync(*f.ui); });
  // The clock has not moved yet, so the first pass did not wait for the interval. One sleeper
  // means that the loop has reached its wait.
  ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 1 && f.clock.sleepers() == 1; }));
  // One second short of the interval: at 90 seconds this is 89, and the loop must still be asleep
  // with one request made.
  f.clock.advance(memory_live::kSyncInterval - std::chrono::seconds(1));
  EXPECT_EQ(f.clock.sleepers(), 1u);
  EXPECT_EQ(f.list_requests(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  // The new sleeper matters as much as the request. Advancing the clock before the loop sleeps
  // again would not count towards its next wait.
  ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 2 && f.clock.sleepers() == 1; }));
  // A failing pass does not stop the loop.
  f.service->enqueue(Endpoint::kSyncList, error_reply(503, "Service unavailable"));
  f.clock.advance(memory_live::kSyncInterval);
  ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 3 && f.clock.sleepers() == 1; }));
  f.clock.advance(memory_live::kSyncInterval);
  ASSERT_TRUE(f.pump_until([&] { return f.list_requests() == 4 && f.clock.sleepers() == 1; }));
}

}  // namespace
}  // namespace ostrel_vovi
