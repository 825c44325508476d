// A pass killed with SIGKILL at its worst moments: the memory still opens,
// the next pass completes, and both sides hold the same nodes, none twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>

#include "testing_support/account_service/account_service.hpp"
#include "testing_support/child.hpp"
#include "testing_support/memory_sync/service_runtime.hpp"
#include "testing_support/temp_dir.hpp"

namespace memory_sync {
namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
using testing_support::Event;
using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;
using testing_support::memory_sync::ServiceRuntime;

// Nodes the killed pass takes in. Enough for a pass to be caught at every
// stage; kept small since each round is a first pull under the sanitizers.
constexpr std::size_t kIntakeNodes = 500;

// A chain of a genesis and renames, as ledger lines.
std::vector<std::string> chain(std::size_t count) {
  std::vector<std::string> lines;
  std::vector<md::dag::node::NodeId> parents;
  for (std::size_t i = 0; i < count; ++i) {
    md::dag::payload::Payload change =
        i == 0 ? md::dag::payload::Payload(md::dag::payload::Genesis{"kill", {}})
               : md::dag::payload::Payload(md::dag::payload::Renamed{"name " + std::to_string(i)});
    auto node = md::dag::node::Node::create(
        parents, "test", md::dag::node::Hlc{1'700'000'000'000'000 + static_cast<std::int64_t>(i), 0}, {},
        std::move(change));
    lines.push_back(*md::dag::node::write_line(node));
    parents.assign(1, node.id);
  }
  return lines;
}

// A sync pass of the profile folder `root` in a child.
testing_support::Child spawn_pass(const fs::path& root, const std::string& api_base) {
  return testing_support::Child(MEMORY_SYNC_HELPER, {root.string(), api_base});
}

std::vector<std::string> dag_lines(const fs::path& root, const std::string& id) {
  std::ifstream in(root / "store" / "memories" / id / "dag.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A pass in this process; then both sides must hold the same ids, none twice.
void expect_settled(AccountService& account, const fs::path& root, const std::string& id) {
  platform::async::Runtime runtime;
  auto service = ServiceRuntime::make_service(root, runtime.handle());
  ASSERT_TRUE(service);
  if (fs::exists(root / "store" / "memories" / id)) {
    auto opened = service->get(id);
    ASSERT_TRUE(opened.has_value()) << "the memory opens: " << opened.error().message();
  }
  ServiceRuntime sync(service);
  auto transport = http_transport::HttpSyncTransport::create(account.api_base(), "device-key").value();
  const auto identity = memory_sync_codec::DeviceIdentity::generate();
  auto pass = sync_all(sync, *transport, identity, CancellationToken::none());
  ASSERT_TRUE(pass) << pass.error();

  const auto remote = account.stored_node_ids(id);
  const std::set<std::string> remote_set(remote.begin(), remote.end());
  EXPECT_EQ(remote_set.size(), remote.size()) << "a node stored twice on the service";
  const auto lines = dag_lines(root, id);
  std::set<std::string> local;
  for (const std::string& line : lines) local.insert(platform::json::parse(line)->find("id")->string());
  EXPECT_EQ(local.size(), lines.size()) << "a node written twice in dag.jsonl";
  std::vector<std::string> only_local, only_remote;
  std::set_difference(local.begin(), local.end(), remote_set.begin(), remote_set.end(), std::back_inserter(only_local));
  std::set_difference(remote_set.begin(), remote_set.end(), local.begin(), local.end(), std::back_inserter(only_remote));
  EXPECT_TRUE(only_local.empty() && only_remote.empty())
      << only_local.size() << " only here (first " << (only_local.empty() ? "" : only_local[0]) << "), "
      << only_remote.size() << " only on the service (first " << (only_remote.empty() ? "" : only_remote[0]) << ")";
}

TEST(KilledPass, WhileThePushReplyIsHeld) {
  AccountService account;
  testing_support::TempDir dir;
  {
    platform::async::Runtime runtime;
    auto service = ServiceRuntime::make_service(dir.path(), runtime.handle());
    ASSERT_TRUE(service->onboard("m1", chain(3)).has_value());
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      // Something new to push in every round.
      platform::async::Runtime runtime;
      auto service = ServiceRuntime::make_service(dir.path(), runtime.handle());
      auto memory = service->get("m1");
      ASSERT_TRUE(memory.has_value());
      ASSERT_TRUE(memory->commit(md::dag::payload::Renamed{"round " + std::to_string(round)}));
    }
    Event release;
    account.hold_next_reply(Endpoint::kSyncPush, release);
    auto child = spawn_pass(dir.path(), account.api_base());
    ASSERT_TRUE(release.wait_for_waiting(1));
    child.kill();
    release.set();
    expect_settled(account, dir.path(), "m1");
  }
}

// Each round a fresh device takes the memory in and is killed somewhere in
// its first pass: before, during or after the onboarding of the memory.
TEST(KilledPass, AtRandomMomentsWhileTakingInManyNodes) {
  AccountService account;
  testing_support::TempDir source_dir;
  {
    platform::async::Runtime runtime;
    auto service = ServiceRuntime::make_service(source_dir.path(), runtime.handle());
    ASSERT_TRUE(service->onboard("m1", chain(kIntakeNodes)).has_value());
    ServiceRuntime sync(service);
    auto transport = http_transport::HttpSyncTransport::create(account.api_base(), "device-key").value();
    ASSERT_TRUE(sync_all(sync, *transport, memory_sync_codec::DeviceIdentity::generate(), CancellationToken::none()));
  }
  // How long one whole first pull takes here, to spread the kills over it.
  testing_support::TempDir timing_dir;
  const auto start = std::chrono::steady_clock::now();
  {
    auto child = spawn_pass(timing_dir.path(), account.api_base());
    ASSERT_EQ(child.wait(), 0);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> moment(0, std::max<long>(1, whole.count()));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing_support::TempDir dir;
    auto child = spawn_pass(dir.path(), account.api_base());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    child.kill();
    expect_settled(account, dir.path(), "m1");
  }
}

}  // namespace
}  // namespace memory_sync
