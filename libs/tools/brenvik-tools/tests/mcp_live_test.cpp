// The live MCP tool source: plain sources over the scripted stdio server, and
// alias-mode sources driven through the source's own operations on a manual
// clock.
#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/native_oauth/store.hpp>
#include <brenvik_tools/mcp.hpp>
#include <brenvik_tools/mcp/live.hpp>
#include <brenvik_tools/registry/aliases.hpp>
#include <brenvik_tools_core/context.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/select.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>

#include "mcp_support.hpp"

namespace {

namespace json = platform::json;
namespace native = brenvik_mcp::native;
namespace live = brenvik_tools::mcp::live;
using brenvik_tools::registry::aliases::McpAliasAuthority;
using brenvik_tools::registry::live::ToolSourceStatus;
using brenvik_tools_core::ToolError;
using live::NativeMcpToolSource;
using platform::async::CancellationToken;
using namespace std::chrono_literals;

// Drives a single live MCP tool source through listing, selection, failure, retry and close. Plain
// sources are built from a client that is already connected and its catalog, and list again after
// the server announces a change. Alias sources start unconnected, need an alias authority, and
// connect on discover or, when always loaded, on a snapshot; their errors and retry times sit in a
// locked state that the tests read and sometimes write. Tools share the client with their source,
// so tests release them before closing. Retry tests run on a manual clock and wait for announced
// changes.
CancellationToken none() { return CancellationToken::none(); }

using mcp_test::tool_ids;

// A plain source as the bundle builds it.
std::shared_ptr<NativeMcpToolSource> plain_source(platform::async::Runtime& runtime, const mcp_test::ScriptedServer& server,
                                                  const std::string& identity) {
  // Connects and lists here, before the source exists, so a scripted server's listing count
  // already stands at one when a test receives the source.
  auto connected = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, none());
  EXPECT_TRUE(connected) << connected.error().message();
  // The helper returns a value, so it cannot use a fatal assertion. It records the failure and
  // returns null, which the tests check before going on.
  if (!connected) return nullptr;
  auto client = std::make_shared<native::NativeClient>(std::move(*connected));
  auto catalog = client->tool_catalog();
  EXPECT_TRUE(catalog);
  // The revision goes in with the catalog so that the source can tell later whether the client has
  // heard of a newer one.
  auto source = NativeMcpToolSource::from_catalog(runtime.handle(), client, identity, std::get<0>(client->catalog_revision()),
                                                  *catalog);
  EXPECT_TRUE(source) << source.error().message();
  return source ? *source : nullptr;
}

// Waits for the next change the source's state announces.
struct ChangeWatch {
  // Make the watch before the action that should cause the change, as one made afterwards could
  // miss the announcement. The state is locked only to copy out the shared notifier, so the watch
  // does not block the source while it waits.
  explicit ChangeWatch(const NativeMcpToolSource& source)
      : changes((*source.state()->lock(CancellationToken::none()))->changes), op(changes->notified_op()) {}
  bool wait() {
    // The 30-second limit turns a change that does not come into a failed check instead of a hung
    // test.
    return static_cast<bool>(platform::async::select(CancellationToken::none(), platform::async::Deadline::after(30s), op));
  }
  // Has to stay declared ahead of op: members are initialised in declaration order, and op is made
  // from this notifier.
  std::shared_ptr<platform::async::Notify> changes;
  platform::async::WaitOp<tl::expected<void, platform::async::WaitError>> op;
};

// Leaving out the message or remedy expects it to be absent, so comparing with such a status also
// catches an unexpected message or remedy.
ToolSourceStatus status(std::string_view code, std::optional<std::string> message = std::nullopt,
                        ToolSourceStatus::Remedy remedy = ToolSourceStatus::NoRemedy{}) {
  return ToolSourceStatus{code, std::move(message), std::move(remedy)};
}

TEST(McpPlainSource, IdsStatusAndRelistOnlyAfterAnAnnouncedChange) {
  platform::async::Runtime runtime;
  // Calling the scripted tool named changed makes the server announce a new tool list, which is
  // how the test triggers a second listing.
  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo,changed"}});
  auto source = plain_source(runtime, server, "mcp__files");
  ASSERT_TRUE(source);
  // A plain source has no part in discovery: no status, no server name, and a refusal even for a
  // name in the alias form.
  EXPECT_FALSE(source->uses_source_aliases());
  EXPECT_FALSE(source->discovery_status(none()));
  EXPECT_FALSE(source->discovery_server());
  EXPECT_FALSE(source->may_discover("mcp_files_echo"));

  auto tools = source->snapshot(none());
  ASSERT_TRUE(tools);
  EXPECT_EQ(tool_ids(*tools), (std::vector<std::string>{"mcp__files_echo", "mcp__files_changed"}));
  EXPECT_EQ(server.listings(), 1);  // the bundle's listing only

  // The server announces a change: the next snapshot lists again, once.
  auto changed = (*tools)[1]->execute(json::Value(json::Object{}),
                                      brenvik_tools_core::ToolContext::minimal("s", "m", "a", "/", CancellationToken()));
  ASSERT_TRUE(changed);
  auto* wrapper = dynamic_cast<brenvik_tools::mcp::NativeMcpToolWrapper*>((*tools)[1].get());
  // The announcement arrives separately from the tool's result. A snapshot taken before the
  // revision moves from 0 to 1 could still use the old listing, and the count of two below would
  // not hold.
  ASSERT_TRUE(mcp_test::eventually([&] { return std::get<0>(wrapper->client()->catalog_revision()) == 1; }));
  ASSERT_TRUE(source->snapshot(none()));
  EXPECT_EQ(server.listings(), 2);
  ASSERT_TRUE(source->snapshot(none()));
  EXPECT_EQ(server.listings(), 2);
  // The tools share the client, and closing while they are alive is reported as an error.
  tools->clear();
  EXPECT_TRUE(source->close(none()));
}

TEST(McpPlainSource, AFailedOrSilentRelistKeepsTheTools) {
  struct Case {
    std::string name;
    std::string after_first;
  } cases[] = {{"error", "error"}, {"silent", "silent"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relist limit is measured on the runtime's clock, so the silent case can pass it without
    // really waiting.
    platform::async::ManualClock clock;
    platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
    mcp_test::ScriptedServer server("legacy:2025-11-25",
                                    {{"MCP_TOOLS", "echo,changed"}, {"MCP_LIST_AFTER_FIRST", c.after_first}});
    auto source = plain_source(runtime, server, "mcp__flaky");
    ASSERT_TRUE(source);
    auto tools = *source->snapshot(none());
    ASSERT_TRUE(tools[1]->execute(json::Value(json::Object{}),
                                  brenvik_tools_core::ToolContext::minimal("s", "m", "a", "/", CancellationToken())));
    auto* wrapper = dynamic_cast<brenvik_tools::mcp::NativeMcpToolWrapper*>(tools[1].get());
    ASSERT_TRUE(mcp_test::eventually([&] { return std::get<0>(wrapper->client()->catalog_revision()) == 1; }));

    platform::log::Capture capture(platform::log::Level::kWarn);
    std::optional<tl::expected<live::ToolList, ToolError>> relisted;
    // Runs on its own thread because, in the silent case, the snapshot blocks until this thread
    // moves the clock forward.
    std::thread snapshotting([&] { relisted = source->snapshot(none()); });
    if (c.after_first == "silent") {
      // The listing hangs until 30 s of the runtime's clock have passed.
      ASSERT_TRUE(mcp_test::eventually([&] { return server.listings() == 2; }));
      // The clock may move only once the snapshot's timer is waiting on it. If it moved earlier,
      // the limit would be counted from the new time and the join below would not return.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(live::kRelistLimit);
    }
    snapshotting.join();
    // A relist that fails or times out is not the caller's error: the snapshot succeeds with the
    // two tools from the first listing, and the trouble goes to the log.
    ASSERT_TRUE(relisted && *relisted) << relisted->error().message();
    EXPECT_EQ(tool_ids(**relisted), (std::vector<std::string>{"mcp__flaky_echo", "mcp__flaky_changed"}));
    // The log names the server without its mcp__ prefix.
    EXPECT_TRUE(capture.contains("server=flaky"));
    // Counted as listed: no new request until the next announced change.
    ASSERT_TRUE(source->snapshot(none()));
    EXPECT_EQ(server.listings(), 2);
    tools.clear();
    // The second snapshot holds tools as well, so both lists have to be let go before the close
    // can succeed.
    relisted.reset();
    EXPECT_TRUE(source->close(none()));
  }
}

TEST(McpPlainSource, NamesModelEndpointsRefuseAreLeftOut) {
  platform::async::Runtime runtime;
  const std::string long_tool = "trigger-long-running-operation";
  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo," + long_tool + ",a.b"}});
  platform::log::Capture capture(platform::log::Level::kWarn);
  // The identity is 35 characters long. With echo the id comes to 35 + 1 + 4 = 40, with the long
  // tool to 35 + 1 + 30 = 66, over the limit of 64. The third tool, a.b, is short enough but is
  // refused for its dot.
  const std::string identity = "mcp__prj_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto source = plain_source(runtime, server, identity);
  ASSERT_TRUE(source);
  auto tools = *source->snapshot(none());
  EXPECT_EQ(tool_ids(tools), (std::vector<std::string>{identity + "_echo"}));
  // The left-out tools are logged under the server's own names, and the source is still built from
  // what remains.
  EXPECT_TRUE(capture.contains("tool=" + long_tool));
  EXPECT_TRUE(capture.contains("tool=a.b"));
  tools.clear();
  EXPECT_TRUE(source->close(none()));
}

TEST(McpPlainSource, CloseWhileAToolIsHeldLeavesTheLastHolderToEndTheSession) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer server;
  auto source = plain_source(runtime, server, "mcp__s");
  ASSERT_TRUE(source);
  auto tools = *source->snapshot(none());
  ASSERT_FALSE(tools.empty());
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  // The first close reports the tool still held, but the source gives up its own share of the
  // client anyway. That is why the second close succeeds and why clearing the tools is enough to
  // end the process.
  auto closed = source->close(none());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ToolError::execution_failed("MCP client still has active consumers"));
  EXPECT_FALSE(mcp_test::process_gone(pid));
  EXPECT_TRUE(source->close(none()));  // nothing left to do
  tools.clear();                        // the last holder: the session ends with it
  EXPECT_TRUE(mcp_test::eventually([&] { return mcp_test::process_gone(pid); }));
  // A closed source answers with an empty list, not an error.
  EXPECT_TRUE(source->snapshot(none())->empty());
}

TEST(McpAliasSource, FixedStatusSources) {
  platform::async::Runtime runtime;
  // Both factories take the bare server name and add the mcp__ prefix themselves. For a missing
  // variable, the message is a sentence made from its name, while the remedy carries the name
  // alone.
  struct Case {
    std::string name;
    std::shared_ptr<NativeMcpToolSource> source;
    std::string identity;
    ToolSourceStatus expected;
  } cases[] = {
      {"missing environment", NativeMcpToolSource::missing_environment(runtime.handle(), "docs", "EXAMPLE_HOME"),
       "mcp__docs",
       status("missing_env", "EXAMPLE_HOME is not set", ToolSourceStatus::EnvironmentVariable{"EXAMPLE_HOME"})},
      {"held", NativeMcpToolSource::held(runtime.handle(), "old", "not_supported", "Legacy SSE is unavailable"),
       "mcp__old", status("not_supported", "Legacy SSE is unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.source->identity(), c.identity);
    EXPECT_TRUE(c.source->uses_source_aliases());
    EXPECT_EQ(c.source->discovery_status(none()), c.expected);
    EXPECT_TRUE(c.source->snapshot(none())->empty());
    EXPECT_TRUE(c.source->discover(none())->empty());
    // Neither source has anything to connect to, so discovery gives an empty list and no retry
    // task is started.
    EXPECT_FALSE(c.source->retry_running());
    EXPECT_TRUE(c.source->close(none()));
  }
}

TEST(McpAliasSource, DeferredNamesSelectionAndAuthority) {
  platform::async::Runtime runtime;
  // One leading mcp__ is removed when present. A name without it is kept as it is, and the prefix
  // alone leaves an empty server name.
  struct NameCase {
    std::string identity;
    std::string server;
  } names[] = {{"mcp__files", "files"}, {"files", "files"}, {"mcp__", ""}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.identity);
    // Building a deferred source does not start its command, so any transport will do for these
    // name checks.
    auto source = NativeMcpToolSource::deferred(runtime.handle(), native::StdioTransport{"/bin/false", {}, {}, "/"},
                                                c.identity, {}, nullptr, false);
    EXPECT_EQ(source->server_name(), c.server);
    EXPECT_EQ(source->discovery_server(), c.server);
  }

  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo,changed"}});
  // The last argument is false, so this source is not always loaded: a snapshot does not connect
  // it, and its tools have to be discovered and then selected.
  auto source = NativeMcpToolSource::deferred(runtime.handle(), server.transport, "mcp__s", {}, nullptr, false);
  auto authority = std::make_shared<McpAliasAuthority>();
  // Not connected until something asks for it.
  EXPECT_TRUE(source->snapshot(none())->empty());
  EXPECT_EQ(source->discovery_status(none()), status("not_started"));
  EXPECT_EQ(server.pid(), 0);
  // A source the registry never attached refuses to connect (and counts it as
  // a failed attempt).
  auto lone = NativeMcpToolSource::deferred(runtime.handle(), server.transport, "mcp__lone", {}, nullptr, false);
  auto unattached = lone->discover(none());
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error(), ToolError::validation("V2 MCP source must be attached to its tool registry"));
  EXPECT_EQ(lone->discovery_status(none()),
            status("retrying", "Validation error: V2 MCP source must be attached to its tool registry"));
  EXPECT_TRUE(lone->close(none()));
  EXPECT_EQ(server.pid(), 0);

  ASSERT_TRUE(source->set_alias_authority(authority));
  // Assigning the same authority again is accepted; only a different one is refused.
  EXPECT_TRUE(source->set_alias_authority(authority));
  auto other = source->set_alias_authority(std::make_shared<McpAliasAuthority>());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ToolError::validation("MCP alias authority already assigned"));

  const std::string name_a = "mcp_s_echo";
  const std::vector<std::string> early{name_a};
  ASSERT_TRUE(source->select(early, none()));  // before any listing: nothing known
  auto discovered = source->discover(none());
  ASSERT_TRUE(discovered) << discovered.error().message();
  EXPECT_EQ(tool_ids(*discovered), (std::vector<std::string>{"mcp_s_echo", "mcp_s_changed"}));
  // The early selection of mcp_s_echo was accepted but has no effect now, because the tool was not
  // known at that time. A listing alone offers nothing; the tool has to be selected after it.
  EXPECT_TRUE(source->snapshot(none())->empty());
  EXPECT_EQ(source->discovery_status(none()), status("ready"));
  EXPECT_TRUE(source->may_discover("mcp_s_echo"));
  // The bare prefix names no tool, and the name tried next carries another server's prefix.
  EXPECT_FALSE(source->may_discover("mcp_s_"));
  EXPECT_FALSE(source->may_discover("mcp_other_echo"));

  // An unknown name among the selected ones is passed over without failing the call, and the known
  // one is still offered.
  const std::vector<std::string> picked{"mcp_s_echo", "mcp_s_unknown"};
  ASSERT_TRUE(source->select(picked, none()));
  EXPECT_EQ(tool_ids(*source->snapshot(none())), (std::vector<std::string>{"mcp_s_echo"}));
  discovered->clear();
  EXPECT_TRUE(source->close(none()));
  EXPECT_FALSE(source->retry_running());
}

TEST(McpAliasSource, AlwaysLoadedConnectsOnItsFirstSnapshot) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  auto source = NativeMcpToolSource::deferred(runtime.handle(), server.transport, "mcp__s", {}, nullptr, true);
  ASSERT_TRUE(source->set_alias_authority(std::make_shared<McpAliasAuthority>()));
  // The last argument above is true, so this snapshot connects by itself and offers the tool
  // without a discover or select call.
  auto tools = source->snapshot(none());
  ASSERT_TRUE(tools);
  EXPECT_EQ(tool_ids(*tools), (std::vector<std::string>{"mcp_s_echo"}));
  EXPECT_TRUE(source->retry_running());  // watching the live transport
  tools->clear();
  EXPECT_TRUE(source->close(none()));
  // Closing also ends the task that was watching the transport.
  EXPECT_FALSE(source->retry_running());
  EXPECT_TRUE(mcp_test::eventually([&] { return mcp_test::process_gone(server.pid()); }));
}

// The caller whose turn connected the server stops: the session it started
// is the source's, and stays up for the next turn.
TEST(McpAliasSource, AStoppedCallerLeavesTheSessionItConnected) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  auto source = NativeMcpToolSource::deferred(runtime.handle(), server.transport, "mcp__s", {}, nullptr, true);
  ASSERT_TRUE(source->set_alias_authority(std::make_shared<McpAliasAuthority>()));
  // This token covers only the snapshot that connects. The tool call below uses a token of its
  // own, so if it failed after the cancel, the session would be the cause and not a stopped call.
  CancellationToken turn;
  auto tools = source->snapshot(turn);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  const pid_t pid = server.pid();
  turn.cancel();
  auto answered = tools->front()->execute(*json::parse(R"({"text":"hi"})"),
                                          brenvik_tools_core::ToolContext::minimal("s", "m", "a", "/", CancellationToken()));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->output, "Echo: hi");
  EXPECT_EQ(source->discovery_status(none()), status("ready"));
  // The same pid shows that the call used the original process and not a quiet reconnect.
  EXPECT_EQ(server.pid(), pid);
  tools->clear();
  EXPECT_TRUE(source->close(none()));
}

TEST(McpAliasSource, StatusRulesInOrder) {
  platform::async::Runtime runtime;
  auto source = NativeMcpToolSource::deferred(runtime.handle(), native::StdioTransport{"/bin/false", {}, {}, "/"},
                                              "mcp__s", {}, nullptr, false);
  // The rules ask only whether a retry is scheduled, so any later time will do.
  const auto later = runtime.handle().clock().now() + 5s;
  // A needed sign-in comes first. After it, a scheduled retry gives retrying, even for a source
  // that has been listed. Without a schedule, an error gives failed, a listing gives ready, and
  // neither gives not_started.
  struct Case {
    std::string name;
    bool needs_login;
    std::optional<std::string> last_error;
    bool retry_scheduled;
    bool listed;
    ToolSourceStatus expected;
  } cases[] = {
      {"sign-in need wins over a schedule", true, "e", true, true, status("needs_login", "e", ToolSourceStatus::SignIn{})},
      {"sign-in need without an error", true, std::nullopt, false, false,
       status("needs_login", std::nullopt, ToolSourceStatus::SignIn{})},
      {"an error and no schedule", false, "e", false, true, status("failed", "e")},
      {"listed", false, std::nullopt, false, true, status("ready")},
      {"never listed", false, std::nullopt, false, false, status("not_started")},
      {"scheduled with an error", false, "e", true, false, status("retrying", "e")},
      {"scheduled without an error", false, std::nullopt, true, true, status("retrying")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The rows are written straight into the state, so no connection is involved. The inner
      // scope releases the lock before the status is asked for, since that reads the same state.
      auto state = source->state()->lock(none());
      ASSERT_TRUE(state);
      (*state)->needs_login = c.needs_login;
      (*state)->last_error = c.last_error;
      (*state)->retry_at = c.retry_scheduled ? std::optional(later) : std::nullopt;
      (*state)->catalog_revision = c.listed ? std::optional<std::uint64_t>(3) : std::nullopt;
    }
    EXPECT_EQ(source->discovery_status(none()), c.expected);
  }
}

TEST(McpRetry, DelaysByAttempt) {
  struct Case {
    // Kept as an int so that the trace prints a number; an 8-bit value could be printed as a
    // character. It is narrowed only at the call.
    int attempts;
    // The delay doubles from one second and is capped at 30: attempt 5 gives 16 seconds, and
    // attempt 6 would give 32 but gets 30. Zero counts like one, and from eight on there is no
    // further retry. The value 255 is the largest the parameter can hold.
    std::optional<std::chrono::milliseconds> delay;
  } cases[] = {{0, 1000ms}, {1, 1000ms}, {2, 2000ms}, {3, 4000ms}, {4, 8000ms}, {5, 16000ms},
               {6, 30000ms}, {7, 30000ms}, {8, std::nullopt}, {9, std::nullopt}, {255, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    EXPECT_EQ(live::retry_delay(static_cast<std::uint8_t>(c.attempts)), c.delay);
  }
}

TEST(McpRetry, AMissingCommandBacksOffThenFails) {
  platform::async::ManualClock clock;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
  auto source = NativeMcpToolSource::deferred(
      runtime.handle(), native::StdioTransport{"/nonexistent/mcp-server", {}, {}, "/"}, "mcp__gone", {}, nullptr, false);
  ASSERT_TRUE(source->set_alias_authority(std::make_shared<McpAliasAuthority>()));
  const std::string last = "Execution failed: Unable to connect MCP server";

  // This call is attempt one. The seven waits that follow each lead to one more, which makes eight
  // in all.
  auto first = source->discover(none());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ToolError::execution_failed("Unable to connect MCP server"));
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  int attempts = 1;
  for (auto wait : waits) {
    SCOPED_TRACE(attempts);
    {
      auto state = source->state()->lock(none());
      ASSERT_TRUE(state);
      EXPECT_EQ((*state)->attempts, attempts);
      ASSERT_TRUE((*state)->retry_at);
      // Time stands still on the manual clock between advances, so the remaining wait can be
      // compared exactly.
      EXPECT_EQ(*(*state)->retry_at - clock.now(), wait);
    }
    EXPECT_EQ(source->discovery_status(none()), status("retrying", last));
    // A caller's attempt before the time is refused with the stored text.
    auto early = source->discover(none());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "Execution failed: " + last);
    // Registered before the clock moves, because the retry can run and announce its result as soon
    // as the time is reached.
    ChangeWatch watch(*source);
    clock.advance(wait);
    ASSERT_TRUE(watch.wait());  // the retry task's attempt failed
    ++attempts;
  }
  EXPECT_EQ(source->discovery_status(none()), status("failed", last));
  // The retry task ends by itself after the eighth failure, perhaps a moment after the status
  // changes, so this polls.
  ASSERT_TRUE(mcp_test::eventually([&] { return !source->retry_running(); }));
  // No ninth attempt.
  auto ninth = source->discover(none());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message(), "Execution failed: " + last);
  // The refused call left the count at eight, so giving up is final for callers too and not just
  // for the retry task.
  EXPECT_EQ((*source->state()->lock(none()))->attempts, 8);
  EXPECT_TRUE(source->close(none()));
  // Closing keeps the last failure visible and does not reset the status.
  EXPECT_EQ(source->discovery_status(none()), status("failed", last));
}

TEST(McpRetry, AKilledServerIsReconnectedOneSecondLater) {
  platform::async::ManualClock clock;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  auto source = NativeMcpToolSource::deferred(runtime.handle(), server.transport, "mcp__s", {}, nullptr, true);
  ASSERT_TRUE(source->set_alias_authority(std::make_shared<McpAliasAuthority>()));
  ASSERT_TRUE(source->discover(none()));
  EXPECT_EQ(source->discovery_status(none()), status("ready"));
  const pid_t first = server.pid();
  ASSERT_GT(first, 0);

  // Set up before the kill, so that the announcement of the lost connection cannot slip past.
  ChangeWatch closed(*source);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(closed.wait());
  // A lost connection is treated as a retry, not a final failure, and its text carries no
  // Execution failed prefix.
  EXPECT_EQ(source->discovery_status(none()), status("retrying", "MCP server connection closed"));
  EXPECT_TRUE(source->snapshot(none())->empty());  // refused until the time: alias mode offers nothing

  // Removing the first process's log leaves the new process to start its own, ahead of the pid
  // checks below.
  std::filesystem::remove(server.log);
  ChangeWatch reconnected(*source);
  // One second is the first delay of the retry table: the earlier successful connect does not
  // lengthen the wait.
  clock.advance(1s);
  ASSERT_TRUE(reconnected.wait());
  EXPECT_EQ(source->discovery_status(none()), status("ready"));
  EXPECT_NE(server.pid(), 0);
  EXPECT_NE(server.pid(), first);
  EXPECT_TRUE(source->close(none()));
}

// A remote server that refuses every request, with and without an OAuth root.
TEST(McpRetry, ARefusalNeedsASignInOnlyWithAnOAuthRoot) {
  platform::async::ManualClock clock;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
  testing_support::HttpServer server;
  server.route("*", "/mcp",
               testing_support::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}, .body = ""});
  testing_support::TempDir oauth_root;
  const std::string url = server.url("/mcp");

  // Both variants are always loaded, so a snapshot is enough to attempt a connection. They differ
  // only in whether an OAuth root is set.
  auto make = [&](bool with_root) {
    auto source = NativeMcpToolSource::with_oauth_root(
        NativeMcpToolSource::deferred(runtime.handle(), native::HttpTransport{url, {}}, "mcp__remote", {}, nullptr, true),
        with_root ? std::optional<std::filesystem::path>(oauth_root.path()) : std::nullopt);
    EXPECT_TRUE(source->set_alias_authority(std::make_shared<McpAliasAuthority>()));
    return source;
  };

  auto plain = make(false);
  // The snapshot hides the refusal behind an empty list; the reason can be read only from the
  // status.
  EXPECT_TRUE(plain->snapshot(none())->empty());
  EXPECT_EQ(plain->discovery_status(none()), status("retrying", "Execution failed: Unable to connect MCP server"));
  EXPECT_TRUE(plain->retry_running());
  EXPECT_TRUE(plain->close(none()));

  auto signed_out = make(true);
  EXPECT_TRUE(signed_out->snapshot(none())->empty());
  EXPECT_EQ(signed_out->discovery_status(none()),
            status("needs_login", "Execution failed: Unable to connect MCP server", ToolSourceStatus::SignIn{}));
  // No retry is scheduled, because waiting cannot help until somebody signs in. The source without
  // a root treats the same reply as an ordinary failure and does keep retrying.
  EXPECT_FALSE(signed_out->retry_running());

  // No sign-in stored, or one unchanged since the attempt: nothing is sent.
  const std::size_t sent = server.request_count();
  auto waiting = signed_out->discover(none());
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), ToolError::execution_failed("MCP authentication required"));
  EXPECT_EQ(server.request_count(), sent);

  // A sign-in elsewhere writes a record with a new revision: discover connects.
  brenvik_mcp::native_oauth::Store store(oauth_root.path(), url, runtime.handle());
  brenvik_mcp::native_oauth::Record record;
  record.url = url;
  record.login_revision = "r1";
  ASSERT_TRUE(store.write(record, none()));
  // The new revision allows one real attempt. The server still replies 401, so it fails and the
  // source needs a sign-in again, this time with r1 as the revision already tried.
  auto retried = signed_out->discover(none());
  ASSERT_FALSE(retried);
  EXPECT_GT(server.request_count(), sent);
  EXPECT_EQ(signed_out->discovery_status(none())->code, "needs_login");

  // The same revision again: unchanged, nothing sent.
  const std::size_t after = server.request_count();
  EXPECT_EQ(signed_out->discover(none()).error(), ToolError::execution_failed("MCP authentication required"));
  EXPECT_EQ(server.request_count(), after);

  // A record of another URL: the sign-in state is unreadable.
  std::ofstream(store.path(), std::ios::trunc) << R"({"url":"https://elsewhere.example/mcp"})";
  // A record that does not match the source's address gets the same answer as no sign-in at all.
  EXPECT_EQ(signed_out->discover(none()).error(), ToolError::execution_failed("MCP authentication required"));
  EXPECT_TRUE(signed_out->close(none()));
  // The need for a sign-in is still reported after the close.
  EXPECT_EQ(signed_out->discovery_status(none())->code, "needs_login");
}

}  // namespace
