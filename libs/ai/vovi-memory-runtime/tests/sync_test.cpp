// Two devices, each a memory runtime on a profile of its own, syncing
// through one mock account service over HTTP; and the runtime's replay lanes.
#include "vovi_memory_runtime/sync_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <memory_domain/dag/payload.hpp>
#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <platform/json/parse.hpp>
#include <testing_support/account_service/account_service.hpp>

#include "runtime_fixture.hpp"
#include "vovi_memory_runtime/manage/forgetting.hpp"

namespace vovi_memory_runtime {
namespace {

using namespace testing_fixture;
using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;

// Ids come back in file order and repeated ones are kept, so callers can detect duplicates. A
// missing file reads as empty text and gives no ids. Each line that is not empty must be a JSON
// object with a string "id", as the parse is not checked.
std::vector<std::string> ledger_ids(const fs::path& dag) {
  std::vector<std::string> ids;
  std::istringstream in(read_file(dag));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(std::string(platform::json::parse(line)->find("id")->string()));
  }
  return ids;
}

// Used where order does not matter. A set smaller than the list it came from means the list held
// an id twice.
std::set<std::string> as_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// One device: a profile, its runtime, the runtime as the sync pass's runtime
// and the device's signing identity.
struct Device {
  // The runtime is made from the profile and the adapter from the runtime, so these members must
  // stay in this order; destruction then runs the other way.
  Profile profile;
  Runtime runtime = profile.opened();
  SyncAdapter sync{runtime};
  memory_sync_codec::DeviceIdentity identity = memory_sync_codec::DeviceIdentity::generate();

  std::string default_id() const { return runtime->default_id(none()).value(); }
  std::vector<std::string> local_ids() { return runtime->local_memory_ids(none()).value(); }
  // Reads the ledger on disk rather than asking the runtime, so it shows what the device has
  // stored.
  std::vector<std::string> ledger(const std::string& id) const {
    return ledger_ids(profile.memories() / id / "dag.jsonl");
  }

  // Each pass makes a new transport but reuses the device's identity. Both devices send the same
  // key to the service, so they act on one account, and what one pushes the other can pull.
  memory_sync::Result<memory_sync::SyncPass> pass(const AccountService& account) {
    auto transport = memory_sync::http_transport::HttpSyncTransport::create(account.api_base(), "device-key");
    if (!transport) return tl::unexpected(transport.error());
    return memory_sync::sync_all(sync, **transport, identity, none());
  }
};

// A's Personal memory, with one chat, synced to B, which adopts it.
struct AdoptedPersonal {
  AccountService account;
  Device a, b;
  // Both ids are read by initialisers, before the constructor body syncs. Afterwards B's default
  // id is A's, and the id of B's own memory could not be asked for any more.
  std::string personal = a.default_id();
  std::string blank = b.default_id();
  memory_sync::Result<memory_sync::SyncPass> from_a, into_b;

  AdoptedPersonal() {
    // The chat keeps A's memory from being blank. A's pass runs first so that the account already
    // has a Personal memory when B arrives.
    EXPECT_TRUE(a.runtime->create_chat(personal, none()));
    from_a = a.pass(account);
    into_b = b.pass(account);
  }
};

TEST(TwoDevices, BAdoptsAsPersonalMemoryAndForgetsItsOwnBlankOne) {
  AdoptedPersonal world;
  ASSERT_TRUE(world.from_a) << world.from_a.error();
  EXPECT_EQ(world.from_a->personal, memory_sync::kPersonalUnchanged);
  EXPECT_EQ(world.account.personal_memory(), world.personal);
  ASSERT_TRUE(world.into_b) << world.into_b.error();
  EXPECT_EQ(world.into_b->onboarded, 1u);
  EXPECT_EQ(world.into_b->personal, memory_sync::kPersonalAdopted);

  Device& b = world.b;
  // The list in the runtime and the folders on disk are both checked, since a memory could be gone
  // from one and left in the other.
  EXPECT_EQ(b.local_ids(), std::vector<std::string>{world.personal});
  EXPECT_EQ(b.profile.memory_folders(), std::vector<std::string>{world.personal});
  EXPECT_EQ(b.default_id(), world.personal);
  EXPECT_EQ(b.runtime->selected_id(none()).value(), world.personal);
  EXPECT_EQ(as_set(b.ledger(world.personal)), as_set(world.a.ledger(world.personal)));
  // The blank memory's forget reached the service and is no longer pending.
  auto state = b.runtime->account(none());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->personal, world.personal);
  EXPECT_TRUE(state->personal_set);
  EXPECT_TRUE(state->forgotten.empty());
  const auto forgets = world.account.requests_to(Endpoint::kSyncForget);
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].method, "DELETE");
  EXPECT_EQ(forgets[0].path, "/v1/memories/" + world.blank);
  EXPECT_EQ(b.sync.personal_id(none()).value(), world.personal);

  // Settled: the next passes of both change nothing.
  auto again_b = b.pass(world.account);
  ASSERT_TRUE(again_b) << again_b.error();
  // Comparing with a default SyncPass checks the result as a whole, so an unexpected push, pull or
  // adoption in a settled state fails here.
  EXPECT_EQ(*again_b, memory_sync::SyncPass{});
  auto again_a = world.a.pass(world.account);
  ASSERT_TRUE(again_a) << again_a.error();
  EXPECT_EQ(*again_a, memory_sync::SyncPass{});
}

TEST(TwoDevices, NodesAndChatsFromEitherSideArriveOnceOnTheOther) {
  AdoptedPersonal world;
  ASSERT_TRUE(world.from_a && world.into_b);
  Device& a = world.a;
  Device& b = world.b;
  const std::string& id = world.personal;

  // A conversation B starts (ending A's open one) is in A's chat list after A's next pass.
  const std::size_t before = b.ledger(id).size();
  auto started = b.runtime->create_chat(id, none());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(b.runtime->rename_chat(*started, "From B", none()));
  const std::size_t added = b.ledger(id).size() - before;
  EXPECT_EQ(added, 3u);  // the old chat ended, the new one started, its title
  auto from_b = b.pass(world.account);
  ASSERT_TRUE(from_b) << from_b.error();
  EXPECT_EQ(from_b->pushed, added);
  auto into_a = a.pass(world.account);
  ASSERT_TRUE(into_a) << into_a.error();
  EXPECT_EQ(into_a->pulled, added);
  auto chats = a.runtime->all_chats(none());
  ASSERT_TRUE(chats) << chats.error();
  std::vector<std::string> titles;
  // All matches are collected rather than the first, so a conversation that arrived twice would
  // give two titles and fail.
  for (const auto& chat : *chats) {
    if (chat.conversation_id == started->conversation_id) titles.push_back(chat.title);
  }
  EXPECT_EQ(titles, std::vector<std::string>{"From B"});

  // And a change made on A reaches B.
  auto pinned = a.runtime->pin_chat(*started, true, none());
  ASSERT_TRUE(pinned) << pinned.error();
  auto from_a = a.pass(world.account);
  ASSERT_TRUE(from_a) << from_a.error();
  EXPECT_EQ(from_a->pushed, 1u);
  auto into_b = b.pass(world.account);
  ASSERT_TRUE(into_b) << into_b.error();
  EXPECT_EQ(into_b->pulled, 1u);
  auto view = b.runtime->chat(*started, none());
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->pinned);

  // Once each: the ledgers match, and neither they nor the service hold an id twice.
  const auto on_a = a.ledger(id);
  const auto on_b = b.ledger(id);
  const auto stored = world.account.stored_node_ids(id);
  // Sizes are compared first for repeats, then the sets for content; a set alone would hide a node
  // stored twice.
  EXPECT_EQ(as_set(on_a).size(), on_a.size());
  EXPECT_EQ(as_set(on_b).size(), on_b.size());
  EXPECT_EQ(as_set(stored).size(), stored.size());
  EXPECT_EQ(as_set(on_a), as_set(on_b));
  EXPECT_EQ(as_set(on_a), as_set(stored));
  auto quiet = a.pass(world.account);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, memory_sync::SyncPass{});
}

// A memory that did not load when the profile opened is neither synced nor
// brought in again from the account, whose copy would be merged into it.
TEST(TwoDevices, AMemoryThatDidNotLoadIsLeftOutOfThePass) {
  AccountService account;
  Profile profile;
  std::string work;
  const auto pass = [&](const Runtime& runtime) {
    SyncAdapter sync{runtime};
    auto identity = memory_sync_codec::DeviceIdentity::generate();
    auto transport = memory_sync::http_transport::HttpSyncTransport::create(account.api_base(), "device-key");
    EXPECT_TRUE(transport);
    return memory_sync::sync_all(sync, **transport, identity, none());
  };
  {
    // This runtime lives in its own block, so it is gone before the file is damaged and the
    // profile opened again.
    auto runtime = profile.opened();
    ASSERT_TRUE(runtime);
    auto created = runtime->create_memory("Work", none());
    ASSERT_TRUE(created) << created.error();
    work = *created;
    ASSERT_TRUE(runtime->create_chat(work, none()));
    auto first = pass(runtime);
    ASSERT_TRUE(first) << first.error();
    // Without nodes on the account there would be nothing to bring in, and the checks for no fetch
    // would pass for the wrong reason.
    ASSERT_FALSE(account.stored_node_ids(work).empty());
  }
  // "x" is not JSON, so the metadata cannot be read on the next opening. The ledger is left whole,
  // so the last check can show that nothing was merged into it.
  profile.write(profile.memories() / work / "meta.json", "x", 0644);
  const std::string ledger = read_file(profile.memories() / work / "dag.jsonl");
  // Adds one for each request whose path contains the memory's id; requests about other memories
  // are left out.
  const auto for_work = [&](Endpoint endpoint) {
    std::size_t n = 0;
    for (const auto& request : account.requests_to(endpoint)) n += request.path.find(work) != std::string::npos;
    return n;
  };
  // The service's log keeps growing over both passes, so the test compares with the counts from
  // before the second one instead of with zero.
  const std::size_t asked = for_work(Endpoint::kSyncProfile) + for_work(Endpoint::kSyncNodeIds);
  const std::size_t fetched = for_work(Endpoint::kSyncFetch);

  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->set_aside().size(), 1u);
  auto again = pass(runtime);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->onboarded, 0u);
  EXPECT_EQ(for_work(Endpoint::kSyncProfile) + for_work(Endpoint::kSyncNodeIds), asked);
  EXPECT_EQ(for_work(Endpoint::kSyncFetch), fetched);
  EXPECT_EQ(read_file(profile.memories() / work / "meta.json"), "x");
  EXPECT_EQ(read_file(profile.memories() / work / "dag.jsonl"), ledger);
}

// ---- replay lanes --------------------------------------------------------------------------

bool wait_replay_done(MemoryRuntime& runtime, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // An error here is not final: the loop tries again until the 30 seconds are over, and then the
    // caller gets false.
    auto state = runtime.replay_state(id, none());
    if (state && !state->running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ReplayLanes, AnAbsorbReplaysInTwoLanes) {
  namespace payload = memory_domain::dag::payload;
  Profile profile;
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  const std::string target = runtime->default_id(none()).value();
  auto source = runtime->create_memory("Old notes", none());
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(runtime->get(target, none())->update_config(test_config()));
  Memory old = *runtime->get(*source, none());
  for (const char* text : {"first chat", "second chat"}) {
    // The id of the committed start node serves as the conversation id of the message that
    // follows, so the start has to be committed first.
    auto started = old.commit(payload::ConversationStarted{text, "live", std::nullopt, std::nullopt});
    ASSERT_TRUE(started);
    ASSERT_TRUE(old.commit(payload::Message{std::string(started->value.find("id")->string()),
                                            memory_domain::models::Speaker::kUser, text, std::nullopt, true}));
  }

  auto absorbed = manage::absorb(*runtime, *source, target, none());
  ASSERT_TRUE(absorbed) << absorbed.error();
  ASSERT_TRUE(wait_replay_done(*runtime, target));
  EXPECT_EQ(runtime->get(target, none())->meta().replay_lanes, 2u);
}

TEST(ReplayLanes, TheLaneCountIsClampedToTheServiceRange) {
  Profile profile;
  auto runtime = profile.opened();
  ASSERT_TRUE(runtime);
  const std::string id = runtime->default_id(none()).value();
  ASSERT_TRUE(runtime->get(id, none())->update_config(test_config()));
  // Values below 1 become 1 and values above 16 become 16, so -1 and 0 both record 1, 99 records
  // 16, and 3 passes unchanged.
  const struct {
    int asked;
    std::uint64_t recorded;
  } cases[] = {{-1, 1}, {0, 1}, {3, 3}, {99, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The cases share one memory, so each replay has to end before the next starts, and the
    // recorded count is overwritten each time.
    ASSERT_TRUE(runtime->start_replay(id, c.asked, none()));
    ASSERT_TRUE(wait_replay_done(*runtime, id));
    EXPECT_EQ(runtime->get(id, none())->meta().replay_lanes, c.recorded);
  }
}

}  // namespace
}  // namespace vovi_memory_runtime
