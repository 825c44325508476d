// Opening a memory from its folder (reconciling, refolding, migrating),
// creating one, commits and reads, and merging synced nodes into a store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory_domain/dag/integrity.hpp>
#include <memory_domain/wiki/records.hpp>
#include <platform/log/log.hpp>

#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using error::ServiceError;
using memory::Memory;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A state from before the ledger: one wiki page, nothing folded.
md::state::MemoryState pre_ledger_state() {
  // The page is put straight into the state with no node behind it, so folding a ledger could not
  // bring it back; only migration can keep it.
  md::state::MemoryState state;
  state.wiki.pages.insert_or_assign("people/ada", md::models::WikiPage::make("people/ada", "Ada", "A friend", 0));
  return state;
}

void write_state(const fs::path& folder, const md::state::MemoryState& state) {
  write_file(folder / "state.json", *md::state::write_text(state));
}

TEST(MemoryLoad, MigratesMemoriesFromBeforeTheLedger) {
  struct Case {
    std::string_view name;
    bool genesis_stored;                     // a genesis already in dag.jsonl
    std::optional<md::state::MemoryState> state;  // none: no state file
    // Node kinds expected in the ledger after the load, in order.
    std::vector<std::string_view> kinds;
    // Whether the page must be found both in the stored base and in the loaded state.
    bool keeps_page;
  };
  const Case cases[] = {
      {"metadata only", false, std::nullopt, {"genesis", "base"}, false},
      {"state file folded nothing", false, pre_ledger_state(), {"genesis", "base"}, true},
      {"one genesis and an unfolded state", true, pre_ledger_state(), {"genesis", "base"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "m";
    // new_memory leaves a genesis in the ledger, while new_store writes only the bare store. The
    // state file is then replaced or removed, so the load sees just what the case describes.
    if (c.genesis_stored) {
      (void)new_memory(folder, "m", "Notes");
    } else {
      new_store(folder, sample_meta("m", "Notes"));
    }
    if (c.state) {
      write_state(folder, *c.state);
    } else {
      fs::remove(folder / "state.json");
    }

    Memory memory = load(folder);
    const auto nodes = stored_nodes(folder);
    EXPECT_EQ(kinds_of(nodes), c.kinds);
    const auto& genesis = std::get<payload::Genesis>(nodes.at(0).payload);
    EXPECT_EQ(genesis.name, "Notes");
    const auto& base = std::get<payload::Base>(nodes.at(1).payload).state;
    // The base carries the old content without ledger bookkeeping: it has folded nothing and maps
    // no nodes. The state file saved after the load counts two folded nodes, the genesis and this
    // base.
    EXPECT_EQ(base->dag_folded, 0u);
    EXPECT_TRUE(base->node_of.empty());
    EXPECT_EQ(base->wiki.pages.contains("people/ada"), c.keeps_page);
    EXPECT_EQ(memory.state().snapshot().wiki.pages.contains("people/ada"), c.keeps_page);
    ASSERT_TRUE(fs::exists(folder / "state.json"));
    auto saved = md::state::read_text(read_file(folder / "state.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->dag_folded, 2u) << "the whole current state is written";

    // Opened again, the ledger is simply refolded.
    Memory again = load(folder);
    // Still two nodes: a second load must not add another base.
    EXPECT_EQ(stored_nodes(folder).size(), 2u);
    EXPECT_EQ(again.state().snapshot().wiki.pages.contains("people/ada"), c.keeps_page);
  }
}

TEST(MemoryLoad, RefoldsTheLedgerAndIgnoresAStateCacheThatSawLostNodes) {
  TempDir dir;
  const fs::path folder = dir / "m";
  {
    Memory memory = new_memory(folder);
    add_message(memory, "one");
    add_message(memory, "two");
    // Saved explicitly so that state.json has counted the node that is about to be lost.
    ASSERT_TRUE(memory.save_state().has_value());
  }
  // The last line torn: its node is lost, while state.json had folded it.
  std::string dag = read_file(folder / "dag.jsonl");
  // Cutting 20 bytes damages only the end of the last line; the nodes before it stay readable.
  dag.resize(dag.size() - 20);
  write_file(folder / "dag.jsonl", dag);
  Memory memory = load(folder);
  const auto state = memory.state().snapshot();
  // A new memory has one node, the first message brings the ledger to three and the second to
  // four. Losing the last leaves three nodes and one message, although the cache had counted four.
  EXPECT_EQ(state.dag_folded, 3u);
  ASSERT_EQ(state.messages.size(), 1u);
  EXPECT_EQ(state.messages[0].content, "one");
}

// With two nodes the ledger can rebuild the state, so a broken cache does not matter. With a lone
// genesis the state file may be the only place holding older content, as in the migration cases,
// so the load has to fail instead of dropping it.
TEST(MemoryLoad, AnUnreadableStateFileCountsOnlyBelowTwoNodes) {
  for (const bool two_nodes : {true, false}) {
    SCOPED_TRACE(two_nodes ? "two nodes" : "one node");
    TempDir dir;
    const fs::path folder = dir / "m";
    {
      Memory memory = new_memory(folder);
      if (two_nodes) {
        // Adds the second node, after the genesis.
        ASSERT_TRUE(memory.commit(payload::Renamed{"Other"}).has_value());
      }
    }
    write_file(folder / "state.json", "{not json");
    auto loaded = Memory::load(open_store(folder), silent());
    EXPECT_EQ(loaded.has_value(), two_nodes);
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind(), ServiceError::Kind::kStorage);
      EXPECT_THAT(loaded.error().message(), StartsWith("storage: corrupt data in "));
    }
  }
}

TEST(MemoryLoad, TheLedgerDecidesNameAndConfigurationAndMetadataIsWrittenOnlyWhenItDiffers) {
  TempDir dir;
  const fs::path folder = dir / "m";
  auto config = md::config::MemoryConfig{};
  config.thresholds.min_promote_confidence = 0.9;
  {
    Memory memory = new_memory(folder, "m", "Notes");
    ASSERT_TRUE(memory.commit(payload::Renamed{"Journal"}).has_value());
    ASSERT_TRUE(memory.commit(payload::Config{config}).has_value());
  }
  // meta.json still says what creation wrote.
  Memory memory = load(folder);
  EXPECT_EQ(memory.meta().name, "Journal");
  EXPECT_EQ(memory.config(), config);
  // Read through a fresh store, so this checks what the load wrote to disk and not what the memory
  // holds.
  auto written = open_store(folder)->load_meta();
  EXPECT_EQ(written->name, "Journal");
  EXPECT_EQ(written->config, config);

  const auto before = fs::last_write_time(folder / "meta.json");
  const std::string bytes = read_file(folder / "meta.json");
  // Equal bytes alone would not reveal a rewrite of the same content. Moving the file time back an
  // hour makes any write visible, even where timestamps are coarse.
  fs::last_write_time(folder / "meta.json", before - std::chrono::hours(1));
  (void)load(folder);
  EXPECT_EQ(read_file(folder / "meta.json"), bytes);
  EXPECT_EQ(fs::last_write_time(folder / "meta.json"), before - std::chrono::hours(1)) << "agreeing metadata is not written";
}

TEST(MemoryLoad, BadFilesFailTheLoadWithTheStoresTextAndChangeNothing) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> damage;
    std::string_view text;  // part of the error's text
  };
  const Case cases[] = {
      {"meta.json", [](const fs::path& f) { write_file(f / "meta.json", "{\"id\":"); }, "meta.json"},
      {"queue.json", [](const fs::path& f) { write_file(f / "queue.json", "[{]"); }, "queue.json"},
      {"a line inside dag.jsonl",
       [](const fs::path& f) {
         auto lines = lines_of(f / "dag.jsonl");
         lines[1] = "{\"id\":1}";
         std::string text;
         for (const auto& line : lines) text += line + "\n";
         write_file(f / "dag.jsonl", text);
       },
       "dag.jsonl: line 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "m";
    {
      Memory memory = new_memory(folder);
      add_message(memory, "one");
    }
    // The store is opened before the damage, so the failure has to come from the load. The bytes
    // are taken after the damage, which shows that a failed load neither repairs nor rewrites
    // anything.
    auto store = open_store(folder);
    c.damage(folder);
    const auto bytes = folder_bytes(folder);
    auto loaded = Memory::load(store, silent());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ServiceError::Kind::kStorage);
    EXPECT_THAT(loaded.error().message(), StartsWith("storage: corrupt data in "));
    EXPECT_THAT(loaded.error().message(), HasSubstr(c.text));
    EXPECT_EQ(folder_bytes(folder), bytes);
  }
}

TEST(MemoryLoad, ATamperedNodeGivesTheIntegrityText) {
  TempDir dir;
  const fs::path folder = dir / "m";
  { (void)new_memory(folder, "m", "Notes"); }
  auto lines = lines_of(folder / "dag.jsonl");
  // Read before the change, because the expected message names the node's id.
  const auto node = md::dag::node::read_line(lines[0]);
  ASSERT_TRUE(node.has_value());
  const auto at = lines[0].find("\"Notes\"");
  ASSERT_NE(at, std::string::npos);
  // Both quoted names are seven characters long and the line stays valid JSON. Only the content
  // stops matching the stored id, so the error is an integrity failure of kind internal and not a
  // storage one.
  lines[0].replace(at, 7, "\"Ntoes\"");
  write_file(folder / "dag.jsonl", lines[0] + "\n");
  auto loaded = Memory::load(open_store(folder), silent());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ServiceError::Kind::kInternal);
  EXPECT_EQ(loaded.error().message(), md::dag::integrity::DagIntegrityError::hash_mismatch(node->id.text()).message());
}

TEST(MemoryLoad, AStoreWithoutMetadataFailsWithTheStoresError) {
  TempDir dir;
  { (void)new_memory(dir / "m"); }
  // Opened while the metadata still exists, so that its absence is met by the load.
  auto store = open_store(dir / "m");
  fs::remove(dir / "m" / "meta.json");
  auto loaded = Memory::load(store, silent());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ServiceError::Kind::kStorage);
  EXPECT_THAT(loaded.error().message(), HasSubstr("meta.json"));
}

TEST(MemoryCreate, CommitsAGenesisWritesStateAndQueueButNoMetadata) {
  TempDir dir;
  auto meta = sample_meta("m", "Notes");
  auto store = new_store(dir / "m", meta);
  const std::string meta_bytes = read_file(dir / "m" / "meta.json");
  // Changed after new_store has written meta.json, so file and argument disagree. The genesis must
  // take the argument's name while the file keeps its bytes.
  meta.name = "Renamed before creation";
  auto created = Memory::create(store, silent(), meta);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(read_file(dir / "m" / "meta.json"), meta_bytes);
  const auto nodes = stored_nodes(dir / "m");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(std::get<payload::Genesis>(nodes[0].payload).name, "Renamed before creation");
  EXPECT_EQ(md::state::read_text(read_file(dir / "m" / "state.json"))->dag_folded, 1u);
  EXPECT_EQ(read_file(dir / "m" / "queue.json"), "[]");
  // The only node has no successor, so it is the single head.
  EXPECT_EQ(created->dag_heads(), std::vector<std::string>{nodes[0].id.text()});
}

TEST(MemoryCreate, OwnershipAttachesOnlyToAnUnsharedMemory) {
  TempDir dir;
  auto owner = std::make_shared<int>(7);
  auto attached = Memory::with_lifetime_owner(new_memory(dir / "a"), owner);
  ASSERT_TRUE(attached.has_value());
  // One reference is the local pointer, the other is held through the attached memory.
  EXPECT_EQ(owner.use_count(), 2);

  Memory shared = new_memory(dir / "b", "b");
  // The copy is a second handle on the same memory, which is what makes the attachment fail even
  // though the first handle is moved in.
  Memory copy = shared;
  auto refused = Memory::with_lifetime_owner(std::move(shared), owner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kInternal);
  EXPECT_EQ(refused.error().message(), "Cannot attach ownership after memory publication");
  // The count is still two because the refused call keeps no reference to the owner.
  EXPECT_EQ(owner.use_count(), 2);
}

TEST(MemoryCommit, ARefusedChangeIsAnInternalErrorAndLeavesTheStateAlone) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  ASSERT_TRUE(*memory.is_blank());
  ASSERT_TRUE(memory.commit(payload::Config{md::config::MemoryConfig{}}).has_value());
  ASSERT_TRUE(memory.commit(payload::Renamed{"x"}).has_value());
  EXPECT_TRUE(*memory.is_blank()) << "only genesis, config and renamed changes";

  const auto before = memory.state().snapshot();
  // The memory already has its genesis, so a second one is refused. The snapshots on either side
  // show that nothing of it was applied.
  auto refused = memory.commit(payload::Genesis{"again", md::config::MemoryConfig{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kInternal);
  EXPECT_THAT(refused.error().message(), StartsWith("invalid memory change: "));
  EXPECT_EQ(memory.state().snapshot(), before);

  add_message(memory, "content");
  EXPECT_FALSE(*memory.is_blank());
  auto blobs = memory.node_blobs();
  ASSERT_TRUE(blobs.has_value());
  const auto lines = lines_of(dir / "m" / "dag.jsonl");
  ASSERT_EQ(blobs->size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each blob pairs a node's id with its exact stored line, in file order, so blobs can be
    // handed to another store unchanged.
    EXPECT_EQ((*blobs)[i].second, lines[i]);
    EXPECT_EQ((*blobs)[i].first, md::dag::node::read_line(lines[i])->id.text());
  }
  EXPECT_EQ(memory.dag_summaries().size(), lines.size());
}

TEST(MemoryCommit, FoldNodesStartsAgainWhenTheCacheIsAheadOfTheList) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  add_message(memory, "one");
  const auto nodes = stored_nodes(dir / "m");
  platform::log::Capture capture;
  md::state::MemoryState ahead;
  // Far more than the three nodes in the ledger, so the cached state cannot be a prefix of the
  // list and must be thrown away.
  ahead.dag_folded = 99;
  const auto folded = memory::fold_nodes(ahead, nodes);
  EXPECT_EQ(folded.dag_folded, nodes.size());
  EXPECT_TRUE(capture.contains("state cache is ahead of the DAG; folding from scratch"));
  EXPECT_TRUE(capture.contains("folded 3 node(s) the state cache had not seen"));
  // Needed because the earlier messages also contain "folded ". Folding the finished state again
  // finds no new nodes and must log nothing of the kind.
  capture.clear();
  (void)memory::fold_nodes(folded, nodes);
  EXPECT_FALSE(capture.contains("folded "));
}

// The raw ledger lines serve as the blobs another device would send.
std::vector<memory::NodeBlob> blobs_of(const fs::path& folder) { return lines_of(folder / "dag.jsonl"); }

TEST(MemoryIngest, MergesNodesFromAnotherDeviceAndWritesTheMergedState) {
  TempDir dir;
  {
    Memory memory = new_memory(dir / "a");
    add_message(memory, "shared");
  }
  // Copying gives both folders the same first three nodes, so the histories share an ancestor and
  // part only with the next message on each side.
  fs::copy(dir / "a", dir / "b", fs::copy_options::recursive);
  add_message(load(dir / "a"), "from a");
  add_message(load(dir / "b"), "from b");

  auto store = open_store(dir / "a");
  auto changed = Memory::ingest_node_blobs(*store, blobs_of(dir / "b"));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  // Three shared nodes plus one from each side make five, and the messages are the shared one and
  // the two new ones. Nodes present on both sides are counted once.
  EXPECT_EQ(stored_nodes(dir / "a").size(), 5u);
  // Read from disk before any load, since a load could refold the ledger and hide a state file
  // that the merge had not written.
  const auto state = md::state::read_text(read_file(dir / "a" / "state.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->messages.size(), 3u);
  EXPECT_EQ(state->dag_folded, 5u);
  EXPECT_EQ(load(dir / "a").state().snapshot().messages.size(), 3u);

  // Everything already stored: no change, nothing written.
  const auto bytes = folder_bytes(dir / "a");
  auto again = Memory::ingest_node_blobs(*open_store(dir / "a"), blobs_of(dir / "b"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(folder_bytes(dir / "a"), bytes);
}

// A store onboarded before its genesis arrived: a placeholder genesis, a
// configuration change and an empty base, and optionally a message.
void onboarded_placeholder(const fs::path& folder, bool with_message) {
  // Uses the same memory id as the real one but another name, so the two geneses have different
  // content and the lineages do not join.
  Memory memory = new_memory(folder, "shared", "Synced memory");
  ASSERT_TRUE(memory.commit(payload::Config{md::config::MemoryConfig{}}).has_value());
  ASSERT_TRUE(memory.commit(payload::Base{md::state::MemoryState{}}).has_value());
  if (with_message) add_message(memory, "typed before sync");
}

TEST(MemoryIngest, DropsAnEmptyPlaceholderLineageAndRefusesOneWithContent) {
  TempDir dir;
  {
    Memory real = new_memory(dir / "real", "shared", "Real name");
    add_message(real, "the real content");
  }
  const auto real_ids = [&] {
    std::set<std::string> ids;
    for (const auto& node : stored_nodes(dir / "real")) ids.insert(node.id.text());
    return ids;
  }();

  onboarded_placeholder(dir / "empty", false);
  // The placeholder's genesis, configuration and empty base hold nothing of the user's, so they
  // give way to the incoming lineage. The sets of ids must match exactly, with no placeholder node
  // left behind.
  auto changed = Memory::ingest_node_blobs(*open_store(dir / "empty"), blobs_of(dir / "real"));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  std::set<std::string> stored;
  for (const auto& node : stored_nodes(dir / "empty")) stored.insert(node.id.text());
  EXPECT_EQ(stored, real_ids);

  // A single message makes the lineage worth keeping. It cannot be dropped, and two geneses cannot
  // stand in one ledger, so the merge is refused and the folder keeps its bytes.
  onboarded_placeholder(dir / "content", true);
  const auto bytes = folder_bytes(dir / "content");
  auto refused = Memory::ingest_node_blobs(*open_store(dir / "content"), blobs_of(dir / "real"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kInternal);
  EXPECT_EQ(refused.error().message(), md::dag::integrity::DagIntegrityError::bad_genesis().message());
  EXPECT_EQ(folder_bytes(dir / "content"), bytes);
}

TEST(MemoryIngest, BadBlobsChangeNothing) {
  TempDir dir;
  { (void)new_memory(dir / "m"); }
  const auto bytes = folder_bytes(dir / "m");
  // A valid blob goes ahead of the bad one in the first case, so the refusal has to cover the
  // whole batch and not just the faulty entry.
  auto good = blobs_of(dir / "m");
  struct Case {
    std::string_view name;
    std::vector<memory::NodeBlob> blobs;
  };
  const Case cases[] = {
      {"not JSON", {good[0], "not json"}},
      {"not a node", {"{\"id\":\"x\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = Memory::ingest_node_blobs(*open_store(dir / "m"), c.blobs);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kInternal);
    EXPECT_THAT(refused.error().message(), StartsWith("invalid synced node: "));
    // Compared after each case, so a change made by the first would not be carried unnoticed into
    // the second.
    EXPECT_EQ(folder_bytes(dir / "m"), bytes);
  }
}

}  // namespace
}  // namespace memory_service::fixture
