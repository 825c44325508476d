/*
 * Tests forgetting a memory, absorbing one into another and settling which one is personal, all
 * against a host that lives in memory. Each test fills the host's plain fields, passes it to the
 * function under test and then reads the same fields back. The host checks on the way that the
 * right mutex is held and logs replay, enqueue and purge requests in the order they arrive. Naming
 * a step in its failing set makes that step return an error, which shows what was already written
 * by then and what was left alone. The order the tests pin down is account state first, then
 * selection, then purge.
 */
#include "vovi_memory_runtime/manage/forgetting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <platform/async/cancellation.hpp>

namespace vovi_memory_runtime::manage {
namespace {

using memory_domain::transcript::ImportedMessage;
using memory_domain::transcript::Transcript;

CancellationToken none() { return CancellationToken::none(); }

// Declared outside ScriptedHost because add() uses {} as a default argument: the default member
// initialisers of a nested struct can't be used there before the enclosing class is complete. The
// defaults describe an ordinary memory with chats and model access, so a test names only what
// differs.
struct HostMemory {
  std::string name = "Work";
  bool blank = false;
  bool can_infer = true;
  ReplayState replay{};
  // The memory's own conversations, which an absorb reads from the source. Those handed over to a
  // target land in its queued list instead.
  std::vector<Transcript> transcripts{};
  std::vector<Transcript> queued{};
};

// A runtime in memory: local memories in catalogue order, a selection, an
// account state, and per memory its name, blankness, replay and transcripts.
class ScriptedHost final : public ManageHost {
 public:
  using Memory = HostMemory;

  // Kept beside the map because a map sorts by id, while the first remaining memory in this order
  // is the last resort for a replacement. add() and purge() must change both together.
  std::vector<std::string> order;
  std::map<std::string, Memory> memories;
  SelectionIds current;
  AccountState state;
  // Only replay, enqueue and purge are logged, and each is logged before it can fail, so an entry
  // means "asked for", not "succeeded".
  std::vector<std::string> calls;
  std::set<std::string> failing;  // "persist", "save", "enqueue"
  // Counts attempts, including failed ones, so zero proves that the selection was never touched.
  int persists = 0;
  bool selection_held = false;
  bool account_held = false;

  void add(const std::string& id, Memory memory = {}) {
    order.push_back(id);
    memories[id] = std::move(memory);
  }

  std::string app_label() const override { return "Vovi"; }
  // Neither mutex may be held on entry. Locking this one twice would hang with a real mutex; here
  // it fails the test instead.
  Result<Guard> lock_selection(const CancellationToken&) override {
    EXPECT_FALSE(selection_held);
    // The account mutex is never held while the selection mutex is awaited.
    EXPECT_FALSE(account_held);
    selection_held = true;
    // The guard holds a bare pointer to this host and clears the flag through it on release, so it
    // must not outlive the host.
    return Guard(this, [](void* host) { static_cast<ScriptedHost*>(host)->selection_held = false; });
  }
  // May be taken alone or while the selection mutex is held; only the opposite order is refused.
  Result<Guard> lock_account(const CancellationToken&) override {
    EXPECT_FALSE(account_held);
    account_held = true;
    return Guard(this, [](void* host) { static_cast<ScriptedHost*>(host)->account_held = false; });
  }
  SelectionIds selection() const override {
    EXPECT_TRUE(selection_held);
    return current;
  }
  // A failure returns before the assignment, so the old selection stays in place as it would if a
  // write had failed.
  Result<void> persist_selection(const SelectionIds& ids, const CancellationToken&) override {
    EXPECT_TRUE(selection_held);
    ++persists;
    if (failing.contains("persist")) return tl::unexpected(std::string("Could not persist memory selection"));
    current = ids;
    return {};
  }
  Result<std::vector<std::string>> local_memory_ids(const CancellationToken&) override { return order; }
  Result<AccountState> account(const CancellationToken&) override { return state; }
  // Saving demands the account mutex, while account() above reads without checking for it.
  Result<void> save_account(const AccountState& next, const CancellationToken&) override {
    EXPECT_TRUE(account_held);
    if (failing.contains("save")) return tl::unexpected(std::string("Could not persist memory account state"));
    state = next;
    return {};
  }
  // The pointer leads into the map and stays good while other memories are added, but purging this
  // id ends it. The methods below pass on the "not found" error from here unchanged.
  Result<Memory*> find(std::string_view id) {
    auto found = memories.find(std::string(id));
    if (found == memories.end()) return tl::unexpected("Memory " + std::string(id) + " not found");
    return &found->second;
  }
  Result<void> load(std::string_view id, const CancellationToken&) override {
    auto memory = find(id);
    if (!memory) return tl::unexpected(memory.error());
    return {};
  }
  Result<bool> is_blank(std::string_view id, const CancellationToken&) override {
    return find(id).map([](Memory* m) { return m->blank; });
  }
  Result<std::string> name_of(std::string_view id, const CancellationToken&) override {
    return find(id).map([](Memory* m) { return m->name; });
  }
  Result<ReplayState> replay_state(std::string_view id, const CancellationToken&) override {
    return find(id).map([](Memory* m) { return m->replay; });
  }
  Result<void> start_replay(std::string_view id, int lanes, const CancellationToken&) override {
    calls.push_back("replay " + std::string(id) + " " + std::to_string(lanes));
    auto memory = find(id);
    if (!memory) return tl::unexpected(memory.error());
    (*memory)->replay.running = true;
    return {};
  }
  Result<bool> can_infer(std::string_view id, const CancellationToken&) override {
    return find(id).map([](Memory* m) { return m->can_infer; });
  }
  Result<std::vector<Transcript>> transcripts(std::string_view id, const CancellationToken&) override {
    return find(id).map([](Memory* m) { return m->transcripts; });
  }
  Result<void> enqueue(std::string_view id, std::vector<Transcript> items, const CancellationToken&) override {
    calls.push_back("enqueue " + std::string(id) + " " + std::to_string(items.size()));
    if (failing.contains("enqueue")) return tl::unexpected(std::string("Replay queue could not be saved"));
    auto memory = find(id);
    if (!memory) return tl::unexpected(memory.error());
    for (auto& item : items) (*memory)->queued.push_back(std::move(item));
    (*memory)->replay.total += (*memory)->queued.size();
    return {};
  }
  Result<void> purge(std::string_view id, const CancellationToken&) override {
    // A purge must wait until the selection mutex has been released.
    EXPECT_FALSE(selection_held);
    calls.push_back("purge " + std::string(id));
    // Erasing an unknown id does nothing and still succeeds, which the tests that forget a foreign
    // id rely on.
    std::erase(order, std::string(id));
    memories.erase(std::string(id));
    return {};
  }
};

// chat(0) gives a conversation without messages, which an absorb leaves out of the queue.
Transcript chat(std::size_t messages) {
  Transcript t;
  t.title = "chat";
  t.messages.resize(messages, ImportedMessage{.content = "hi"});
  return t;
}

// Each candidate counts only if it is among the remaining ids, otherwise the next one is tried.
// With {"c", "a"} and "a" preferred, the preferred and the selected id are both the removed one,
// so the default "c" wins. With {"a", "a"} nothing is left but the first remaining id, "b". The
// default memory comes first in each selection pair and the selected one second.
TEST(Replacement, PrefersThePreferredThenSelectedThenDefaultThenFirst) {
  const std::vector<std::string> remaining{"b", "c", "d"};
  struct Case {
    std::string_view name;
    SelectionIds selection;
    std::optional<std::string> preferred;
    std::string expected;
  } cases[] = {
      {"preferred", {"c", "d"}, "b", "b"},
      {"preferred not remaining", {"c", "d"}, "z", "d"},
      {"preferred is the removed one", {"c", "a"}, "a", "c"},
      {"selected", {"c", "d"}, std::nullopt, "d"},
      {"selected is the removed one", {"c", "a"}, std::nullopt, "c"},
      {"default", {"c", std::nullopt}, std::nullopt, "c"},
      {"first remaining", {"a", "a"}, std::nullopt, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replacement(c.selection, "a", c.preferred, remaining), c.expected);
  }
}

// Only the half of the selection that names the forgotten memory moves. Forgetting "b" from {"a",
// "b"} keeps the default "a" and selects "a" as well, whereas a preferred "c" gives {"a", "c"}. A
// foreign id changes nothing in the selection, yet it is still recorded and still purged.
TEST(ForgetWith, MovesTheSelectionAndRecordsTheId) {
  struct Case {
    std::string_view name;
    std::string forgotten;
    std::optional<std::string> preferred;
    SelectionIds before, after;
  } cases[] = {
      {"selected, with a local preferred replacement", "b", "c", {"a", "b"}, {"a", "c"}},
      {"selected, not default", "b", std::nullopt, {"a", "b"}, {"a", "a"}},
      {"default, not selected", "a", std::nullopt, {"a", "b"}, {"b", "b"}},
      {"both default and selected", "b", std::nullopt, {"b", "b"}, {"a", "a"}},
      {"a foreign id", "elsewhere", std::nullopt, {"a", "b"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.add("a");
    host.add("b");
    host.add("c");
    host.current = c.before;
    // The true asks for the id to be recorded in the forgotten list.
    ASSERT_TRUE(forget_with(host, c.forgotten, c.preferred, true, none()));
    EXPECT_EQ(host.current, c.after);
    EXPECT_EQ(host.state.forgotten, std::vector<std::string>{c.forgotten});
    EXPECT_EQ(host.calls, std::vector<std::string>{"purge " + c.forgotten});
  }
}

TEST(ForgetWith, RefusesTheLastMemoryAndKeepsStateOnPersistFailure) {
  ScriptedHost only;
  only.add("a");
  only.current = {"a", "a"};
  // The refusal comes before the first write, so the account state, the selection and the memory
  // are all as they were.
  EXPECT_EQ(forget(only, "a", none()).error(), "Vovi needs one memory. Create another before you forget this one.");
  EXPECT_EQ(only.state, AccountState{});
  EXPECT_EQ(only.persists, 0);
  EXPECT_TRUE(only.calls.empty());

  // The account state is saved before the selection is persisted. When the second step fails, the
  // id is therefore already recorded while the memory itself is still there and still selected.
  ScriptedHost host;
  host.add("a");
  host.add("b");
  host.current = {"a", "b"};
  host.failing.insert("persist");
  EXPECT_EQ(forget(host, "b", none()).error(), "Could not persist memory selection");
  EXPECT_EQ(host.state.forgotten, std::vector<std::string>{"b"});  // already saved
  EXPECT_EQ(host.current, (SelectionIds{"a", "b"}));
  EXPECT_TRUE(host.calls.empty());  // nothing purged

  ScriptedHost unsaved;
  unsaved.add("a");
  unsaved.add("b");
  unsaved.current = {"a", "b"};
  unsaved.failing.insert("save");
  EXPECT_EQ(forget(unsaved, "b", none()).error(), "Could not persist memory account state");
  // persists counts attempts, so zero shows that a failed save stops the work before the selection
  // is tried.
  EXPECT_EQ(unsaved.persists, 0);
  EXPECT_TRUE(unsaved.calls.empty());
}

TEST(ForgetWith, KeepsTheForgottenListBoundedAndTheFlagDecidesPersonal) {
  ScriptedHost host;
  host.add("a");
  host.add("b");
  host.current = {"a", "a"};
  // Fills the list to its limit of 64, from old-0 to old-63, so that the next new id has to push
  // one out.
  for (int i = 0; i < 64; ++i) host.state.forgotten.push_back("old-" + std::to_string(i));
  ASSERT_TRUE(forget(host, "old-5", none()));
  EXPECT_EQ(host.state.forgotten.size(), 64u);  // already recorded: once
  ASSERT_TRUE(forget(host, "new", none()));
  EXPECT_EQ(host.state.forgotten.size(), 64u);
  // Only old-0 has gone. Had the repeated old-5 been added a second time, it would have pushed out
  // old-0 and "new" would then have pushed out old-1.
  EXPECT_EQ(host.state.forgotten.front(), "old-1");
  EXPECT_EQ(host.state.forgotten.back(), "new");

  // The personal memory changes whatever the record flag says.
  host.state = AccountState{.personal = "b", .personal_set = false};
  // Here the false keeps the id out of the forgotten list. The preferred id isn't a local memory,
  // so it can't become the personal one, and personal ends as decided with none.
  ASSERT_TRUE(forget_with(host, "b", std::string("not-local"), false, none()));
  EXPECT_EQ(host.state.personal, std::nullopt);
  EXPECT_TRUE(host.state.personal_set);
  EXPECT_TRUE(host.state.forgotten.empty());
}

// Once decided, the stored answer is returned as it is, even for "x", which this host doesn't
// know. Until then the default memory is personal only if its name is exactly "Personal"; a
// trailing space is enough to miss.
TEST(PersonalId, InfersFromTheDefaultMemoryUntilDecided) {
  struct Case {
    std::string_view name;
    AccountState state;
    std::optional<std::string> default_memory;
    std::string default_name;
    // Three outcomes are kept apart: an id, a success with no personal memory, and an error when
    // there is no default memory to infer from.
    Result<std::optional<std::string>> expected;
  } cases[] = {
      {"decided", {.personal = "x", .personal_set = true}, "a", "Personal", std::optional<std::string>("x")},
      {"decided as none", {.personal_set = true}, "a", "Personal", std::optional<std::string>()},
      {"default named Personal", {}, "a", "Personal", std::optional<std::string>("a")},
      {"default named otherwise", {}, "a", "Personal ", std::optional<std::string>()},
      {"no default", {}, std::nullopt, "Personal", tl::unexpected(std::string(kDefaultMissing))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.add("a", {.name = c.default_name});
    host.state = c.state;
    host.current.default_memory = c.default_memory;
    EXPECT_EQ(personal_id(host, none()), c.expected);
    // The inference is worked out anew on each call and never written to the account state.
    EXPECT_EQ(host.state, c.state);  // nothing recorded
  }
}

TEST(AdoptPersonal, ReplacesABlankLocalPersonalMemory) {
  ScriptedHost host;
  host.add("mine", {.name = "Personal", .blank = true});
  host.add("theirs");
  host.current = {"mine", "mine"};
  // Adopting the memory that is already the personal one succeeds without purging anything, though
  // it is blank.
  ASSERT_TRUE(adopt_personal(host, "mine", "mine", none()));
  EXPECT_TRUE(host.calls.empty());
  ASSERT_TRUE(adopt_personal(host, "mine", "theirs", none()));
  // The blank memory is forgotten in full: it is recorded and purged, and both halves of the
  // selection move to the adopted one.
  EXPECT_EQ(host.state, (AccountState{.personal = "theirs", .personal_set = true, .forgotten = {"mine"}}));
  EXPECT_EQ(host.current, (SelectionIds{"theirs", "theirs"}));
  EXPECT_EQ(host.calls, std::vector<std::string>{"purge mine"});

  // A personal memory with chats is never given up for another: the call fails and leaves the
  // account state untouched.
  ScriptedHost busy;
  busy.add("mine", {.blank = false});
  busy.add("theirs");
  EXPECT_EQ(adopt_personal(busy, "mine", "theirs", none()).error(), kPersonalHasChats);
  EXPECT_EQ(busy.state, AccountState{});
}

// A pair is finished when the target has replayed as many items as its total and isn't running, so
// {3, 3} counts only once the replay has stopped. {1, 3} without a running replay is started again
// with two lanes and the pair stays. If the source is no longer local, the pair is dropped without
// a purge and isn't counted as finished.
TEST(FinishAbsorbs, FinishesRestartsOrDropsEachPair) {
  struct Case {
    std::string_view name;
    ReplayState target_replay;
    bool source_local;
    std::uint64_t finished;
    std::vector<std::string> calls;
    bool pair_kept;
  } cases[] = {
      {"empty queue, no replay", {0, 0, false}, true, 1, {"purge src"}, false},
      {"all replayed", {3, 3, false}, true, 1, {"purge src"}, false},
      {"outstanding, stalled", {1, 3, false}, true, 0, {"replay dst 2"}, true},
      {"outstanding, running", {1, 3, true}, true, 0, {}, true},
      {"done but still running", {3, 3, true}, true, 0, {}, true},
      {"source gone", {0, 0, false}, false, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    if (c.source_local) host.add("src");
    host.add("dst", {.replay = c.target_replay});
    host.add("other");
    // With "other" as the default, a plain replacement for the selected "src" would be "other".
    // Ending on "dst" therefore proves that the target is passed as the preferred replacement.
    host.current = {"other", "src"};
    host.state.absorbing = {{"src", "dst"}};
    auto finished = finish_absorbs(host, none());
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, c.finished);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(host.state.absorbing.size(), c.pair_kept ? 1u : 0u);
    if (c.finished == 1) {
      EXPECT_EQ(host.state.forgotten, std::vector<std::string>{"src"});
      EXPECT_EQ(host.current.selected_memory, "dst");  // the target replaces the source
    }
  }
}

// A memory that is part of a recorded pair, on either side, can't become a source until that pair
// is finished. A target may take in several sources, so "c" into "b" is accepted beside "a" into
// "b". The exact same pair gets its own message.
TEST(Absorb, ChecksThePairAndRecordsOnlyWhatIsQueued) {
  struct Case {
    std::string_view name;
    std::string source, target;
    std::vector<std::pair<std::string, std::string>> recorded;
    std::string error;
  } cases[] = {
      {"into itself", "a", "a", {}, std::string(kAbsorbIntoItself)},
      {"the same pair again", "a", "b", {{"a", "b"}}, std::string(kAlreadyAbsorbing)},
      {"source already a source", "a", "c", {{"a", "b"}}, std::string(kWaitForAbsorb)},
      {"source already a target", "b", "c", {{"a", "b"}}, std::string(kWaitForAbsorb)},
      {"target already a target", "c", "b", {{"a", "b"}}, ""},
      {"missing target", "a", "nowhere", {}, "Memory nowhere not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    for (const char* id : {"a", "b", "c"}) host.add(id, {.transcripts = {chat(2)}});
    host.state.absorbing = c.recorded;
    // A copy taken beforehand, because the pairs already recorded must survive a refusal
    // unchanged.
    const AccountState before = host.state;
    auto result = absorb(host, c.source, c.target, none());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      // A new pair is appended behind those already waiting.
      EXPECT_EQ(host.state.absorbing.back(), (std::pair<std::string, std::string>{c.source, c.target}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(host.state, before);
      EXPECT_EQ(host.persists, 0);
    }
  }
}

TEST(Absorb, QueuesThenRecordsThenReplaysThenMovesTheSelection) {
  ScriptedHost host;
  // Three conversations, of which the empty one is left out. The logged 2 is the number of
  // conversations, not of their three messages.
  host.add("src", {.transcripts = {chat(0), chat(2), chat(1)}});
  host.add("dst");
  host.current = {"src", "src"};
  ASSERT_TRUE(absorb(host, "src", "dst", none()));
  // There is no purge here: the source stays until a later finish_absorbs finds the replay done.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"enqueue dst 2", "replay dst 2"}));
  EXPECT_EQ(host.state.absorbing, (std::vector<std::pair<std::string, std::string>>{{"src", "dst"}}));
  EXPECT_EQ(host.current, (SelectionIds{"dst", "dst"}));

  // No conversation with messages: recorded, nothing queued, and the next
  // finish forgets the source.
  ScriptedHost empty;
  empty.add("src", {.transcripts = {chat(0)}});
  empty.add("dst");
  empty.add("other");
  empty.current = {"other", "other"};
  ASSERT_TRUE(absorb(empty, "src", "dst", none()));
  EXPECT_TRUE(empty.calls.empty());
  EXPECT_EQ(empty.persists, 1);  // written though unchanged
  EXPECT_EQ(empty.current, (SelectionIds{"other", "other"}));
  // Nothing was queued, so the target's total is zero and the pair counts as finished at once.
  EXPECT_EQ(finish_absorbs(empty, none()).value(), 1u);
  EXPECT_FALSE(empty.memories.contains("src"));
}

// Queueing comes first and recording second. A pair recorded without its chats queued would look
// finished at the next finish_absorbs, and the source would be purged with its chats never carried
// over.
TEST(Absorb, NeverRecordsAPairWhoseChatsAreNotQueued) {
  struct Case {
    std::string_view name;
    std::string failing;
    std::string error;
  } cases[] = {
      {"queueing fails", "enqueue", "Replay queue could not be saved"},
      {"recording fails", "save", "Could not persist memory account state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.add("src", {.transcripts = {chat(1)}});
    host.add("dst");
    host.current = {"src", "src"};
    host.failing.insert(c.failing);
    EXPECT_EQ(absorb(host, "src", "dst", none()).error(), c.error);
    EXPECT_TRUE(host.state.absorbing.empty());
    EXPECT_EQ(host.current, (SelectionIds{"src", "src"}));
    // Nothing recorded, so a finish never forgets the source.
    host.failing.clear();
    EXPECT_EQ(finish_absorbs(host, none()).value(), 0u);
    EXPECT_TRUE(host.memories.contains("src"));
  }

  // A target without model access can't replay anything, so the absorb is refused before a pair is
  // recorded.
  ScriptedHost no_model;
  no_model.add("src", {.transcripts = {chat(1)}});
  no_model.add("dst", {.can_infer = false});
  EXPECT_EQ(absorb(no_model, "src", "dst", none()).error(), kNeedModelAccess);
  EXPECT_EQ(no_model.state, AccountState{});
}

TEST(DropForgotten, ForgetsOnlyLocalMemoriesWithoutRecording) {
  ScriptedHost host;
  host.add("a", {.name = "Personal"});
  host.add("b");
  host.current = {"a", "a"};
  host.state.personal = "a";
  host.state.personal_set = true;
  // The returned flag tells whether a local memory was forgotten; an id that isn't local is a
  // success with false, not an error.
  EXPECT_FALSE(drop_forgotten(host, "elsewhere", std::nullopt, none()).value());
  EXPECT_TRUE(drop_forgotten(host, "a", std::string("b"), none()).value());
  // The forgotten list stays empty, while the personal memory moves to the preferred "b" because
  // that one is local.
  EXPECT_EQ(host.state, (AccountState{.personal = "b", .personal_set = true}));
  EXPECT_EQ(host.current, (SelectionIds{"b", "b"}));
  EXPECT_EQ(host.calls, std::vector<std::string>{"purge a"});
}

}  // namespace
}  // namespace vovi_memory_runtime::manage
