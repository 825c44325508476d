/*
 * Checks the sync logic from the inside out: the plan and its batches, one memory's exchange, the
 * id list type, the whole pass, bringing in missing memories and settling the personal one. Each
 * case builds a new `Fixture`, arranges the scripted service and runtime, makes the call and
 * compares the result with the state left on both sides. Call logs are mostly compared as whole
 * lists, so an added, dropped or reordered request fails a test even when the final state is
 * right. A node's content is its id, so comparing ids also shows which content arrived.
 */
#include "memory_sync/sync.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>

#include "scripted.hpp"

namespace memory_sync {
namespace {

using scripted::Runtime;
using scripted::Service;

CancellationToken none() { return CancellationToken::none(); }

// The zero padding makes text order equal number order, "L0009" before "L0010", which tests that
// compare with id order need. It holds for counts up to 10000.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Room for the longest `int`, "-2147483648", and its terminator.
    char digits[12];
    std::snprintf(digits, sizeof digits, "%04d", i);
    out.push_back(std::string(prefix) + digits);
  }
  return out;
}

std::vector<std::string> warnings(const platform::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    // Filtering by target keeps warnings of other libraries out of the exact comparisons.
    if (record.level == platform::log::Level::kWarn && record.target == "memory_sync") out.push_back(record.message);
  }
  return out;
}

// `device` is the one that syncs. Most remote nodes are sealed by `other_device`, so opening them
// has to accept a signature that is not this device's own.
struct Fixture {
  memory_sync_codec::DeviceIdentity device = memory_sync_codec::DeviceIdentity::generate();
  memory_sync_codec::DeviceIdentity other_device = memory_sync_codec::DeviceIdentity::generate();
  Service service;
  Runtime runtime;
};

TEST(SyncPlan, DiffsAndBatches) {
  // The first set is the local side and the second the remote one. "c" is on both sides and drops
  // out, leaving "a" and "d" to push and "b" and "e" to fetch.
  const Plan p = plan(IdSet{"a", "c", "d"}, IdSet{"b", "c", "e"});
  EXPECT_EQ(p.push, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(p.fetch, (std::vector<std::string>{"b", "e"}));
  // A batch holds at most 256 items: 600 gives 256 + 256 + 88, an exact 256 gives no empty second
  // batch, and no items give no batch at all.
  struct Case {
    std::size_t items;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {256, {256}}, {257, {256, 1}}, {600, {256, 256, 88}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    std::vector<int> items(c.items);
    std::iota(items.begin(), items.end(), 0);
    std::vector<std::size_t> sizes;
    int next = 0;
    for (auto batch : batches(std::span<const int>(items))) {
      sizes.push_back(batch.size());
      // `next` runs on across batches, so an item skipped, repeated or moved at a batch border
      // shows up.
      for (int v : batch) EXPECT_EQ(v, next++);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(SyncMemory, ExchangesOnlyTheDifferenceInBatchesAndOrder) {
  Fixture f;
  // Exported in descending order so export order and id order differ.
  auto local = numbered("L", 257);
  std::reverse(local.begin(), local.end());
  // Held by both sides, so it must be neither pushed nor fetched: 258 local ids give 257 pushes
  // and 601 remote ids give 600 fetches.
  local.push_back("shared");
  f.runtime.add("m", local);
  auto remote = numbered("R", 600);
  remote.push_back("shared");
  // The service holds its ids in descending order, so the ascending fetches checked below cannot
  // come from its own order.
  std::reverse(remote.begin(), remote.end());
  f.service.add("m", remote, f.other_device);

  auto counts = sync_memory(f.runtime, f.service, "m", std::nullopt, f.device, none());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::pair<std::uint64_t, std::uint64_t>{257, 600}));
  EXPECT_EQ(f.service.calls_of("push"), (std::vector<std::string>{"push m 256", "push m 1"}));
  // Pushed in export order.
  const auto held = f.service.ids_of("m");
  // The service appends what it is sent, so its last 257 ids are the pushed ones. "shared" was the
  // last local id and is left out of the comparison.
  EXPECT_EQ(std::vector<std::string>(held.end() - 257, held.end()),
            std::vector<std::string>(local.begin(), local.end() - 1));
  EXPECT_EQ(f.service.calls_of("fetch"), (std::vector<std::string>{"fetch m 256", "fetch m 256", "fetch m 88"}));
  std::vector<std::string> fetched_order;
  for (const auto& batch : f.service.fetched) fetched_order.insert(fetched_order.end(), batch.begin(), batch.end());
  // Fetches go in id order, unlike pushes, which keep export order.
  EXPECT_EQ(fetched_order, numbered("R", 600));
  // Three fetch batches end in one ingest, so the runtime sees the whole set or nothing.
  EXPECT_EQ(f.runtime.calls, std::vector<std::string>{"ingest m 600"});

  // Now in agreement: no push, no fetch.
  f.service.calls.clear();
  // Both sides now hold 858 ids: 257 local ones, 600 remote ones and the shared one.
  EXPECT_EQ(sync_memory(f.runtime, f.service, "m", std::nullopt, f.device, none()).value(),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"profile m", "ids m"}));
}

// Each case starts from 300 local nodes, pushed as 256 and 44. What was pushed before an error
// stays on the service, while the local memory keeps its 300 nodes whatever happens.
TEST(SyncMemory, FailuresKeepWhatMustStayAndTakeInNothingPartial) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;  // empty: success
    // The local nodes that got through plus those the case put there: 300 + 3 = 303 for the node
    // that does not open, but 256 when the second push batch fails. A failure before the push
    // leaves 0.
    std::size_t remote_after;
    std::vector<std::string> runtime_calls;
    std::uint64_t pulled = 0;
  } cases[] = {
      {"second push batch fails", [](Fixture& f) { f.service.failures.fail("push", "store failed", 1); },
       "store failed", 256, {}},
      {"one node does not open",
       [](Fixture& f) {
         // Also replaces the key set before `arrange`, so these nodes and the profile agree on the
         // new one.
         f.service.add("m", {"r1", "r2", "r3"}, f.other_device);
         // One damaged node of three is enough to refuse them all: no ingest is expected, though
         // the push before it stands.
         f.service.memories["m"].nodes[1].bytes[20] ^= 1;
       },
       std::string(memory_sync_codec::kDecryptFailed), 303, {}},
      {"ingest answers false", [](Fixture& f) {
         f.service.add("m", {"r1", "r2"}, f.other_device);
         // Two nodes are fetched and handed over, but the runtime says nothing changed, so the
         // pulled count must be 0 and not 2.
         f.runtime.ingest_answer = false;
       },
       "", 302, {"ingest m 2"}, 0},
      {"ingest fails", [](Fixture& f) {
         f.service.add("m", {"r1"}, f.other_device);
         f.runtime.failures.fail("ingest", "Memory ingest task failed");
       },
       "Memory ingest task failed", 301, {"ingest m 1"}},
      {"export fails", [](Fixture& f) { f.runtime.failures.fail("export", "Memory node export task failed"); },
       "Memory node export task failed", 0, {}},
      {"no account key", [](Fixture& f) { f.service.memories["m"].key.reset(); },
       std::string(kKeyUnavailable), 0, {}},
      {"end to end without passphrase", [](Fixture& f) { f.service.memories["m"].end_to_end = true; },
       std::string(kNeedPassphrase), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runtime.add("m", numbered("L", 300));
    // Set before `arrange`, so a case can take the key away again. The service makes a key only
    // for a memory it did not have, so the removed one does not come back.
    f.service.memories["m"].key = scripted::random_key();
    c.arrange(f);
    auto result = sync_memory(f.runtime, f.service, "m", std::nullopt, f.device, none());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->second, c.pulled);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(f.service.memories["m"].nodes.size(), c.remote_after);
    EXPECT_EQ(f.runtime.calls, c.runtime_calls);
    EXPECT_EQ(f.runtime.memories["m"].nodes.size(), 300u);
  }
}

// Batches are opened on the pool while later ones are fetched; the outcome
// is that of fetching everything first and then opening in order.
TEST(SyncMemory, OpensManyNodesOnThePoolInOrderAndFailsOnTheFirstBadOne) {
  // Declared outside the loop so that the pool outlives the handles given to each fixture.
  platform::async::Runtime pool;
  struct Case {
    std::string_view name;
    bool damaged;
    // Counted from 0 and used as the number of fetches to let through. The 1500 nodes need six
    // fetches, five of 256 and one of 220, so 4 fails the fifth and 5 the last.
    int failed_fetch;  // the fetch call that fails; -1: none
    std::string_view error;
  } cases[] = {
      {"all open", false, -1, ""},
      {"two bad nodes: the first in order", true, -1, memory_sync_codec::kTooShort},
      {"a fetch failing after a bad node", true, 4, "Could not reach the sync service"},
      {"a fetch failing with every node good", false, 5, "Could not reach the sync service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runtime.pool = pool.handle();
    f.runtime.add("m", {});
    const auto remote = numbered("R", 1500);
    f.service.add("m", remote, f.other_device);
    if (c.damaged) {
      // Index 1400 lies in the sixth fetch, after the other bad node. The two are damaged in
      // different ways, so the error text tells which one was reported.
      f.service.memories["m"].nodes[1400].bytes[15] ^= 1;
      f.service.memories["m"].nodes[900].bytes = {1, 2, 3};  // in the fourth fetch
    }
    // With node 900 bad in the fourth fetch and the fifth fetch failing, the fetch error is the
    // one expected, just as if opening had begun only after the last fetch.
    if (c.failed_fetch >= 0) f.service.failures.fail("fetch", std::string(c.error), c.failed_fetch);
    auto counts = sync_memory(f.runtime, f.service, "m", std::nullopt, f.device, none());
    if (!c.error.empty()) {
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error(), c.error);
      // An empty log shows that batches already opened were not handed over.
      EXPECT_TRUE(f.runtime.calls.empty());
    } else {
      ASSERT_TRUE(counts) << counts.error();
      // The memory began empty, so an exact match with `remote` shows that work finished out of
      // order on the pool was put back in order.
      EXPECT_EQ(f.runtime.ids_of("m"), remote);
      EXPECT_EQ(f.service.calls_of("fetch").size(), 6u);
    }
  }
}

TEST(SyncMemory, SealsManyNodesOnThePoolInExportOrder) {
  platform::async::Runtime pool;
  Fixture f;
  f.runtime.pool = pool.handle();
  auto local = numbered("L", 1500);
  // Descending ids, so a push in id order would not pass for one in export order.
  std::reverse(local.begin(), local.end());
  f.runtime.add("m", local);
  f.service.add("m", {}, f.other_device);
  auto counts = sync_memory(f.runtime, f.service, "m", std::nullopt, f.device, none());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->first, 1500u);
  EXPECT_EQ(f.service.calls_of("push").size(), 6u);
  EXPECT_EQ(f.service.ids_of("m"), local);
  const auto& held = f.service.memories["m"];
  const std::array<memory_sync_codec::PublicKey, 1> signer{f.device.public_key()};
  for (const SealedNode& node : held.nodes) {
    // Gives this device's key as the one signer and compares the content with the id, so a blob
    // paired with another node's id, or signed by another device, is found.
    auto opened = memory_sync_codec::open(node.bytes, *held.key, std::span<const memory_sync_codec::PublicKey>(signer));
    ASSERT_TRUE(opened) << node.id << ": " << opened.error();
    EXPECT_EQ(*opened, node.id);
  }
}

// Equal lists hold the same ids in the same order, whatever the text around them.
TEST(NodeIds, AreEqualForTheSameIdsInTheSameOrder) {
  const NodeIds ids{"ab", "c"};
  EXPECT_EQ(ids, NodeIds(std::vector<std::string>{"ab", "c"}));
  // The pairs are offset and length into the text: in `["ab","c"]`, "ab" starts at 2 and is 2
  // long, and "c" starts at 7 and is 1 long.
  EXPECT_EQ(ids, NodeIds::within(R"(["ab","c"])", {{2, 2}, {7, 1}}));
  EXPECT_EQ(ids, (std::vector<std::string>{"ab", "c"}));
  // Joined together both lists read "abc", so this fails if only the characters are compared and
  // not where each id ends.
  EXPECT_NE(ids, (NodeIds{"a", "bc"}));
  EXPECT_NE(ids, (NodeIds{"c", "ab"}));
  EXPECT_NE(ids, (NodeIds{"ab"}));
  EXPECT_NE(ids, (NodeIds{"ab", "d"}));
  EXPECT_NE(ids, NodeIds::within(R"(["ab","d"])", {{2, 2}, {7, 1}}));
  EXPECT_EQ(NodeIds{}, NodeIds::within("[]", {}));
  // Only the listed spans count, so one pair gives one id though the text holds two.
  EXPECT_EQ(NodeIds::within(R"(["ab","c"])", {{7, 1}}).to_vector(), std::vector<std::string>{"c"});
}

// With the push first, a remote node that does not open cannot hold back what this device has to
// send.
TEST(SyncMemory, PushesBeforeItFetches) {
  Fixture g;
  g.runtime.add("m", {"mine"});
  g.service.add("m", {"r1"}, g.other_device);
  ASSERT_TRUE(sync_memory(g.runtime, g.service, "m", std::nullopt, g.device, none()));
  EXPECT_EQ(g.service.calls, (std::vector<std::string>{"profile m", "ids m", "push m 1", "fetch m 1"}));
}

TEST(SyncMemory, EndToEndMemoriesUseTheirPassphrase) {
  Fixture f;
  f.runtime.add("m", {"local"});
  // The reference stays usable through the three syncs below, since none of them removes the
  // memory.
  auto& remote = f.service.memories["m"];
  remote.end_to_end = true;
  // The memory id goes into the derivation beside the passphrase, so the test must use the same
  // "m" to get the key that the sync will use.
  const auto key = memory_sync_codec::SyncKey::from_passphrase("a good passphrase", "m").value();
  remote.nodes.push_back({"remote", memory_sync_codec::seal("remote", key, f.other_device).value()});

  // Unlike with an account key, a remote node that does not open must stop this sync before the
  // push, as the check below confirms.
  EXPECT_EQ(sync_memory(f.runtime, f.service, "m", "wrong passphrase", f.device, none()).error(),
            memory_sync_codec::kDecryptFailed);
  // Nothing sealed with the wrong key reached the service.
  EXPECT_TRUE(f.service.calls_of("push").empty());
  EXPECT_EQ(remote.nodes.size(), 1u);
  EXPECT_EQ(sync_memory(f.runtime, f.service, "m", "short", f.device, none()).error(),
            memory_sync_codec::kShortPassphrase);
  EXPECT_EQ(f.runtime.ids_of("m"), std::vector<std::string>{"local"});

  auto counts = sync_memory(f.runtime, f.service, "m", "a good passphrase", f.device, none());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(f.runtime.ids_of("m"), (std::vector<std::string>{"local", "remote"}));
  // The pushed node is last on the service, and it opens with the key derived here, so both sides
  // of the test use the same derivation.
  EXPECT_EQ(memory_sync_codec::open(remote.nodes.back().bytes, key).value(), "local");
}

// The order is: send pending forgets, list the account, bring in missing memories, drop forgotten
// ones, settle the personal memory, finish absorbs, then sync each local memory. The two call logs
// below pin it down.
TEST(SyncAll, RunsItsStepsInOrderAndCounts) {
  Fixture f;
  f.runtime.add("personal", {"p1"});
  f.runtime.add("gone", {"g1"});
  f.runtime.add("kept", {"k1", "k2"});
  f.runtime.personal = "personal";
  f.runtime.pending = {"old"};
  f.runtime.absorbs_to_finish = 2;
  // Pending here and still on the account. Sending the forget moves it to the service's forgotten
  // list, which is why "drop old" follows the two ids set below.
  f.service.add("old", {}, f.device);
  // Shares only "k2" with the local memory, so "k1" is pushed and "k3" pulled.
  f.service.add("kept", {"k2", "k3"}, f.other_device);
  f.service.add("elsewhere", {"e1", "e2"}, f.other_device);
  // End-to-end, so a pass without a passphrase must not ask for its profile or bring it in.
  f.service.add("secret", {"s1"}, f.other_device).end_to_end = true;
  f.service.forgotten = {"gone", "never-here"};

  platform::log::Capture capture;
  auto pass = sync_all(f.runtime, f.service, f.device, none());
  ASSERT_TRUE(pass) << pass.error();
  // The two pushes are "p1" and "k1". Three drops are tried, but only "gone" was held here, so one
  // is counted.
  EXPECT_EQ(*pass, (SyncPass{.onboarded = 1, .pushed = 2, .pulled = 1, .dropped = 1, .absorbed = 2, .personal = 0}));
  // "elsewhere" is asked for twice: once to bring it in, and once as a local memory, where the ids
  // agree and nothing moves.
  EXPECT_EQ(f.service.calls,
            (std::vector<std::string>{"forget old", "list", "profile elsewhere", "ids elsewhere", "fetch elsewhere 2",
                                      "claim personal", "profile personal", "ids personal", "push personal 1",
                                      "profile kept", "ids kept", "push kept 1", "fetch kept 1", "profile elsewhere",
                                      "ids elsewhere"}));
  EXPECT_EQ(f.runtime.calls,
            (std::vector<std::string>{"forget_sent old", "onboard elsewhere 2", "drop gone", "drop never-here",
                                      "drop old", "ingest kept 1"}));
  EXPECT_TRUE(f.runtime.pending.empty());
  EXPECT_FALSE(f.runtime.memories.contains("secret"));
  EXPECT_TRUE(warnings(capture).empty());
}

// The ids gathered while bringing the memory in stand in for an export during its own sync. The
// service is still asked for its profile and ids a second time.
TEST(SyncAll, AMemoryBroughtInIsSyncedFromTheIdsItWasMadeFrom) {
  Fixture f;
  f.service.add("elsewhere", {"e1", "e2"}, f.other_device);
  // Reading the new memory's ledger back would fail the pass.
  f.runtime.failures.fail("export", "the ledger is not to be read");

  platform::log::Capture capture;
  auto pass = sync_all(f.runtime, f.service, f.device, none());
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, (SyncPass{.onboarded = 1}));
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"list", "profile elsewhere", "ids elsewhere",
                                                       "fetch elsewhere 2", "profile elsewhere", "ids elsewhere"}));
  EXPECT_TRUE(warnings(capture).empty());
}

// Errors about one memory's onboarding, dropping or absorbing become warnings and the pass
// succeeds. A memory that fails to sync also warns and the next one still runs, but the pass then
// returns an error. A failed request or account-state read ends the pass at once, as when the
// refused profile of "a" leaves "b" unasked.
TEST(SyncAll, AccountWideFailuresEndThePassAndPerMemoryOnesWarn) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;  // empty: the pass succeeds
    std::vector<std::string> warnings;
    std::vector<std::string> profiled;  // memories whose profile was asked in step 7
  } cases[] = {
      {"sending a forget fails",
       [](Fixture& f) {
         f.runtime.pending = {"p"};
         f.service.failures.fail("forget", "The sync service could not forget the memory (HTTP 500)");
       },
       "The sync service could not forget the memory (HTTP 500)", {}, {}},
      {"listing fails", [](Fixture& f) { f.service.failures.fail("list", "Could not reach the sync service"); },
       "Could not reach the sync service", {}, {}},
      {"node ids of a missing memory fail",
       [](Fixture& f) {
         f.service.add("new", {"n1"}, f.other_device);
         f.service.failures.fail("ids", "The sync service refused the request (HTTP 500)");
       },
       "The sync service refused the request (HTTP 500)", {}, {}},
      {"a missing memory cannot be created here",
       [](Fixture& f) {
         f.service.add("new", {"n1"}, f.other_device);
         f.runtime.failures.fail("onboard", "Memory onboarding task failed");
       },
       "", {"memory sync: could not bring in new: Memory onboarding task failed"}, {"a", "b"}},
      {"a node of a missing memory does not open",
       [](Fixture& f) {
         f.service.add("new", {"n1"}, f.other_device);
         f.service.memories["new"].nodes[0].bytes[30] ^= 1;
       },
       std::string(memory_sync_codec::kDecryptFailed), {}, {}},
      {"a drop fails",
       [](Fixture& f) {
         // "x" is not held here, but the scripted runtime checks for a planned failure before it
         // looks the memory up.
         f.service.forgotten = {"x"};
         f.runtime.failures.fail("drop", "Vovi needs one memory. Create another before you forget this one.");
       },
       "", {"memory sync: could not drop x: Vovi needs one memory. Create another before you forget this one."},
       {"a", "b"}},
      {"settling the personal memory fails",
       [](Fixture& f) { f.runtime.failures.fail("personal_id", "Memory account state is unreadable"); },
       "Memory account state is unreadable", {}, {}},
      {"finishing absorbs fails", [](Fixture& f) { f.runtime.failures.fail("absorbs", "Absorb failed"); }, "",
       {"memory sync: could not finish an absorb: Absorb failed"}, {"a", "b"}},
      {"listing local memories fails in step 7",
       [](Fixture& f) { f.runtime.failures.fail("local", "Memory list task failed", 1); }, "Memory list task failed",
       {}, {}},
      {"a profile fails in step 7",
       [](Fixture& f) { f.service.failures.fail("profile", "The sync service refused the request (HTTP 429)"); },
       "The sync service refused the request (HTTP 429)", {}, {"a"}},
      {"one memory does not sync",
       [](Fixture& f) {
         // Both memories fail, so two warnings in order show that the first failure did not stop
         // the second sync.
         f.service.memories["a"].key.reset();
         f.service.memories["b"].key.reset();
       },
       std::string(kKeyUnavailable),
       {"memory sync: a did not sync: The account sync key is unavailable",
        "memory sync: b did not sync: The account sync key is unavailable"},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runtime.add("a", {"a1"});
    f.runtime.add("b", {"b1"});
    f.service.add("a", {}, f.device);
    f.service.add("b", {}, f.device);
    f.service.personal = "a";
    c.arrange(f);
    platform::log::Capture capture;
    auto pass = sync_all(f.runtime, f.service, f.device, none());
    if (c.error.empty()) {
      EXPECT_TRUE(pass) << pass.error();
    } else {
      ASSERT_FALSE(pass);
      EXPECT_EQ(pass.error(), c.error);
    }
    EXPECT_EQ(warnings(capture), c.warnings);
    std::vector<std::string> profiled;
    for (const std::string& call : f.service.calls_of("profile ")) {
      // "profile " is 8 characters long, so the rest of the call text is the id.
      const std::string id = call.substr(8);
      // Leaves out "new", whose profile is asked while it is being brought in.
      if (id == "a" || id == "b") profiled.push_back(id);
    }
    EXPECT_EQ(profiled, c.profiled);
  }
}

// Four of the seven are skipped without a request: "local", "pending", "account-forgotten" and
// "e2e". "no-key" and "empty" are given up after their profile or ids are read, which leaves
// "fresh".
TEST(SyncAll, OnboardingSkipsKnownAndEndToEndMemories) {
  Fixture f;
  f.runtime.add("local", {});
  f.runtime.pending = {"pending"};
  f.service.failures.fail("forget", "offline");  // keeps "pending" recorded
  for (const char* id : {"local", "pending", "account-forgotten", "no-key", "empty", "e2e", "fresh"}) {
    f.service.add(id, {std::string(id) + "-n"}, f.other_device);
  }
  f.service.memories["no-key"].key.reset();
  f.service.memories["empty"].nodes.clear();
  f.service.memories["e2e"].end_to_end = true;
  AccountMemories account;
  // Built by hand because the function takes the listing as an argument; calling `list_memories`
  // would add "list" to the log compared below.
  for (const auto& [id, memory] : f.service.memories) {
    account.memories.push_back({id, memory.end_to_end ? SyncMode::kEndToEnd : SyncMode::kAccountKeyed});
  }
  account.forgotten = {"account-forgotten"};
  auto count = onboard_missing(f.runtime, f.service, account, none());
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(f.runtime.calls, std::vector<std::string>{"onboard fresh 1"});
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"profile empty", "ids empty", "profile fresh", "ids fresh",
                                                       "fetch fresh 1", "profile no-key"}));
}

// A blank memory gives way to one that holds chats. If both hold chats neither is touched, and if
// the account's one is not here yet the decision waits.
TEST(ConvergePersonal, SettlesWhichMemoryIsTheAccountsPersonal) {
  struct Case {
    std::string name;
    std::optional<std::string> local_personal;
    std::optional<std::string> account_personal;
    bool local_blank, remote_blank, remote_here;
    // 0: nothing changed on this device; 1: the account's memory was adopted; 2: the account's was
    // forgotten and the local one claimed in its place.
    int outcome;
    std::vector<std::string> service_calls;
    std::vector<std::string> runtime_calls;
  } cases[] = {
      {"no local personal", std::nullopt, std::nullopt, true, true, true, 0, {}, {}},
      {"claimed, the service agrees", "mine", std::nullopt, true, true, true, 0, {"claim mine"}, {}},
      {"the same on both sides", "mine", "mine", true, true, true, 0, {}, {}},
      {"the account's is not here yet", "mine", "theirs", true, true, false, 0, {}, {}},
      {"local blank: adopt and send the forget", "mine", "theirs", true, false, true, 1, {"forget mine"},
       {"adopt mine theirs", "forget_sent mine"}},
      {"remote blank: forget it and claim", "mine", "theirs", false, true, true, 2, {"forget theirs", "claim mine"},
       {"forget theirs", "forget_sent theirs", "set_personal mine"}},
      {"both hold chats", "mine", "theirs", false, false, true, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runtime.add("mine", {}, c.local_blank);
    // Without it, asking the scripted runtime whether "theirs" is blank would throw, so that case
    // also checks that the question is not asked.
    if (c.remote_here) f.runtime.add("theirs", {}, c.remote_blank);
    f.runtime.personal = c.local_personal;
    f.service.add("mine", {}, f.device);
    f.service.add("theirs", {}, f.device);
    // When "theirs" is blank the forget must come before the claim: the forget clears this field,
    // while a claim made earlier would be answered with "theirs".
    f.service.personal = c.account_personal;
    auto outcome = converge_personal(f.runtime, f.service, c.account_personal, none());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(f.service.calls, c.service_calls);
    EXPECT_EQ(f.runtime.calls, c.runtime_calls);
  }
}

}  // namespace
}  // namespace memory_sync
