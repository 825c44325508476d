// The registry of open memories: lookups, creation, shared first loads and
// the sync operations on whole memories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <thread>

#include <memory_storage/catalog.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>

#include <platform/json/parse.hpp>

#include "memory_service/service.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using error::ServiceError;
using memory::Memory;
using service::MemoryService;
using ::testing::StartsWith;
namespace json = platform::json;

// Gives each test its own catalog in a temporary folder and a service over it. Tests reach behind
// the service in two ways: through catalog_, to prepare stores the service has not met yet, and
// through the files, to see what was written.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto catalog = memory_storage::catalog::FsCatalog::create(dir_ / "store");
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null catalog_
    // or service_.
    ASSERT_TRUE(catalog.has_value());
    catalog_ = std::shared_ptr<memory_storage::catalog::FsCatalog>(std::move(*catalog));
    service_ = make_service();
  }

  // Makes a further service over the same catalog, which is how a test gets a registry with
  // nothing open while the stores stay on disk. The home folder is the temporary one, so paths
  // under ~ lead to the test's own files.
  std::shared_ptr<MemoryService> make_service(std::shared_ptr<const void> owner = nullptr) {
    auto providers = providers::ProviderRegistry::empty("ostrel").with("ostrel", silent());
    memory_importers::registry::ImportSettings settings;
    settings.home = dir_.path();
    return MemoryService::create_owned(catalog_, std::move(providers), settings, dir_.path(), runtime_.handle(),
                                       std::move(owner));
  }

  // Published memories live here; a store that is still being onboarded is under store/staging
  // instead.
  fs::path folder(std::string_view id) const { return dir_ / "store" / "memories" / std::string(id); }

  // Events come in file order, so front is the first one written and back the latest. A line that
  // is not JSON breaks the precondition of the dereference.
  std::vector<json::Value> events_of(std::string_view id) const {
    std::vector<json::Value> events;
    for (const auto& line : lines_of(folder(id) / "events.jsonl")) events.push_back(*json::parse(line));
    return events;
  }

  // Members are destroyed in reverse order: the service first, then the catalog, then the runtime
  // whose handle the service was given, and last the folder that holds their files.
  TempDir dir_;
  platform::async::Runtime runtime_;
  std::shared_ptr<memory_storage::catalog::FsCatalog> catalog_;
  std::shared_ptr<MemoryService> service_;
};

// Keeps the object's own order, so a comparison checks the order of the keys as well as their
// names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.object()) keys.push_back(member.key());
  return keys;
}

// Covers two refusals: a folder that is present but is no memory, and a listed memory whose
// configuration names a provider the registry lacks. Neither may change the files.
TEST_F(Registry, GetFindsOnlyListedMemoriesWithAKnownProvider) {
  fs::create_directories(folder("stray"));
  write_file(folder("stray") / "notes.txt", "not a memory");
  auto stray = service_->get("stray");
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().kind(), ServiceError::Kind::kNotFound);
  EXPECT_EQ(stray.error().message(), "memory stray not found");
  // Still only notes.txt: the lookup did not turn the folder into a memory.
  EXPECT_EQ(folder_bytes(folder("stray")).size(), 1u);

  // Made in the catalog directly, so the service meets this memory for the first time in get.
  auto meta = sample_meta("elsewhere");
  meta.config.llm = "other";
  ASSERT_TRUE(catalog_->create("elsewhere", meta).has_value());
  auto unknown = service_->get("elsewhere");
  ASSERT_FALSE(unknown.has_value());
  // The memory exists, so this is a bad request and not a missing memory; the message lists the
  // providers that would have worked.
  EXPECT_EQ(unknown.error().kind(), ServiceError::Kind::kBadRequest);
  EXPECT_EQ(unknown.error().message(), "unknown LLM provider 'other' (known: ostrel)");
  EXPECT_FALSE(fs::exists(folder("elsewhere") / "dag.jsonl")) << "nothing was loaded or migrated";
}

TEST_F(Registry, CreationIsAnnouncedOnceAndAnInvalidConfigurationCreatesNothing) {
  auto bad = sample_meta("bad");
  // One above the top of the allowed range of 0 to 1, with everything else left valid, so this
  // value alone causes the refusal.
  bad.config.thresholds.min_promote_confidence = 2;
  auto refused = service_->create_reserved(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kBadRequest);
  EXPECT_EQ(refused.error().message(), "thresholds.min_promote_confidence must be between 0 and 1");
  // The refusal has to come before the catalog lists anything; otherwise an unusable memory would
  // stay behind.
  EXPECT_TRUE(service_->memory_ids()->empty());

  auto created = service_->create_reserved(sample_meta("m1", "Notes"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto events = events_of("m1");
  // Exactly one event: creation and registration together must not announce the memory twice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("type")->string(), "memory.created");
  const json::Value& payload = *events[0].find("payload");
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"name", "config"}));
  EXPECT_EQ(payload.find("name")->string(), "Notes");
  EXPECT_EQ(*payload.find("config"), json::write_value(md::config::MemoryConfig{}));
  // same_as compares the open memory behind the handles, so a second load from disk would fail
  // here even with equal content.
  EXPECT_TRUE(service_->get("m1")->same_as(*created)) << "created memories are registered";

  // The extra members are laid over the event's payload. A key that is already there is replaced
  // in its place, and a new one goes to the end: source is inserted first here, yet the payload's
  // order is name, config, source.
  json::Object extra;
  extra.insert_or_assign("source", "import");
  extra.insert_or_assign("name", "Replaced");
  ASSERT_TRUE(service_->create_from_meta(sample_meta("m2", "Second"), json::Value(std::move(extra)), false));
  // Kept in a variable because `second` refers into it; a reference into a temporary would dangle.
  const auto second_events = events_of("m2");
  const json::Value& second = *second_events[0].find("payload");
  EXPECT_EQ(keys_of(second), (std::vector<std::string>{"name", "config", "source"}));
  EXPECT_EQ(second.find("name")->string(), "Replaced");
  EXPECT_EQ(*service_->memory_ids(), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(Registry, EveryMemoryKeepsTheOwnerAlive) {
  // The use count of this pointer is the measure: one reference is the test's own, and anything
  // above it is held by a service or a memory.
  auto owner = std::make_shared<int>(1);
  auto owned = make_service(owner);
  ASSERT_TRUE(owned->create_reserved(sample_meta("m1")).has_value());
  // The handle from create_reserved was a temporary, so the registry holds the last one. Dropping
  // the service has to release both.
  owned.reset();
  EXPECT_EQ(owner.use_count(), 1) << "the registry dropped its memory and with it the owner";
  // A new service has nothing open, so get loads m1 from the files the first service left.
  owned = make_service(owner);
  auto memory = owned->get("m1");
  ASSERT_TRUE(memory.has_value());
  // Now `memory` outlives its service. The count stays at two, the local pointer and the reference
  // kept through the memory, so what the owner stands for is not torn down under a handle in use.
  owned.reset();
  EXPECT_EQ(owner.use_count(), 2) << "a handle still out keeps the owner";
}

TEST_F(Registry, ConcurrentFirstRequestsShareOneLoadOfAMemoryFromBeforeTheLedger) {
  ASSERT_TRUE(catalog_->create("old", sample_meta("old")).has_value());
  // Without this file the store looks like one made before there was a ledger, and the first load
  // has to write the nodes itself. That write is what makes a doubled load visible.
  fs::remove(folder("old") / "dag.jsonl");
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::optional<memory::Memory>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto memory = service_->get("old");
      if (memory) got[i] = *memory;
    });
  // All threads are joined before the results are read.
  for (auto& thread : threads) thread.join();
  for (const auto& memory : got) {
    ASSERT_TRUE(memory.has_value());
    // Eight requests, one open memory. Separate loads would give handles that are not the same.
    EXPECT_TRUE(memory->same_as(*got[0]));
  }
  // One genesis and one base in the file: the migration ran once, however many requests came in
  // together.
  EXPECT_EQ(kinds_of(stored_nodes(folder("old"))), (std::vector<std::string_view>{"genesis", "base"}));
  // With the test's handles gone the file is read again; letting go of them must not have written
  // further nodes.
  got.clear();
  EXPECT_EQ(kinds_of(stored_nodes(folder("old"))).size(), 2u);
}

// The real catalog, except that the first `open` throws as an allocation or
// a thread that cannot start would.
class ThrowingOnce final : public memory_storage::MemoryCatalog {
 public:
  explicit ThrowingOnce(std::shared_ptr<memory_storage::MemoryCatalog> real) : real_(std::move(real)) {}
  memory_storage::Result<std::vector<std::string>> list_ids() const override { return real_->list_ids(); }
  memory_storage::Result<std::shared_ptr<memory_storage::MemoryStore>> open(std::string_view id) override {
    // exchange sets the flag and returns its former value in one step, so exactly one call throws
    // even if several arrive together. Every later call goes to the real catalog.
    if (!thrown_.exchange(true)) throw std::bad_alloc();
    return real_->open(id);
  }
  memory_storage::Result<std::shared_ptr<memory_storage::MemoryStore>> create(
      std::string_view id, const md::memory::MemoryMeta& meta) override {
    return real_->create(id, meta);
  }
  memory_storage::Result<std::shared_ptr<memory_storage::MemoryStore>> create_reserved(
      std::string_view id, const md::memory::MemoryMeta& meta) override {
    return real_->create_reserved(id, meta);
  }
  memory_storage::Result<std::string> trash(std::string_view id) override { return real_->trash(id); }
  memory_storage::Result<void> purge(std::string_view id) override { return real_->purge(id); }
  memory_storage::Result<std::shared_ptr<memory_storage::MemoryStore>> create_staged(
      std::string_view id, const md::memory::MemoryMeta& meta) override {
    return real_->create_staged(id, meta);
  }
  memory_storage::Result<void> publish_staged(std::string_view id) override { return real_->publish_staged(id); }
  memory_storage::Result<void> discard_staged(std::string_view id) override { return real_->discard_staged(id); }
  fs::path uploads_dir() const override { return real_->uploads_dir(); }

 private:
  std::shared_ptr<memory_storage::MemoryCatalog> real_;
  std::atomic<bool> thrown_{false};
};

// A first load that ends by an exception leaves no load behind: the next
// request loads the memory instead of waiting for ever.
TEST_F(Registry, AFirstLoadThatThrowsLeavesTheNextRequestFree) {
  // Made through the real catalog, whose list is passed on unchanged, so get finds the id and gets
  // as far as open.
  ASSERT_TRUE(catalog_->create("m1", sample_meta("m1")).has_value());
  auto providers = providers::ProviderRegistry::empty("ostrel").with("ostrel", silent());
  memory_importers::registry::ImportSettings settings;
  settings.home = dir_.path();
  // The fixture's own service uses the plain catalog, so this test builds one over the throwing
  // wrapper.
  auto service = MemoryService::create_owned(std::make_shared<ThrowingOnce>(catalog_), std::move(providers), settings,
                                             dir_.path(), runtime_.handle(), nullptr);
  // The exception reaches the caller as it was thrown, not turned into a ServiceError.
  EXPECT_THROW((void)service->get("m1"), std::bad_alloc);
  // On its own thread, so that a wait for ever fails the test instead of hanging it.
  auto again = std::async(std::launch::async, [&] { return service->get("m1").has_value(); });
  // A load still marked as under way would keep this request waiting; the limit is generous, so a
  // slow machine does not fail the test.
  ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST_F(Registry, IngestionEvictsTheOpenCopyOnlyWhenTheNodesChanged) {
  auto memory = service_->create_reserved(sample_meta("m1"));
  ASSERT_TRUE(memory.has_value());
  add_message(*memory, "here");
  // Taken after "here" and before the copy is changed, so offering these lines back to m1 brings
  // nothing new.
  const auto own = lines_of(folder("m1") / "dag.jsonl");
  fs::copy(folder("m1"), dir_ / "other", fs::copy_options::recursive);
  // The copy has the same id and the same nodes up to here and then gains a message of its own, as
  // the memory would on a second device.
  add_message(load(dir_ / "other"), "there");

  auto unchanged = service_->ingest_node_blobs("m1", own);
  ASSERT_TRUE(unchanged.has_value());
  // False says that no node was added, and the registry therefore keeps the open memory.
  EXPECT_FALSE(*unchanged);
  EXPECT_TRUE(service_->get("m1")->same_as(*memory));

  // This list repeats the nodes m1 already has; the message "there" is what makes it a change.
  auto changed = service_->ingest_node_blobs("m1", lines_of(dir_ / "other" / "dag.jsonl"));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  auto fresh = service_->get("m1");
  ASSERT_TRUE(fresh.has_value());
  // The open copy is dropped from the registry, not updated in place. The next get loads from the
  // store and sees both messages, while the earlier handle stays usable with its one.
  EXPECT_FALSE(fresh->same_as(*memory));
  EXPECT_EQ(fresh->state().snapshot().messages.size(), 2u);
  EXPECT_EQ(memory->state().snapshot().messages.size(), 1u) << "an earlier handle keeps what it loaded";

  // Ingestion never creates a memory, even from valid lines; onboarding does that.
  auto missing = service_->ingest_node_blobs("nope", own);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "memory nope not found");
}

TEST_F(Registry, OnboardingCreatesASyncedMemoryThatTakesItsGenesisNameLater) {
  {
    // Stands for the memory on another device, built without the service. The block closes it
    // before its file is read.
    Memory real = new_memory(dir_ / "device", "shared", "Real name");
    add_message(real, "content");
    auto config = md::config::MemoryConfig{};
    // Committed after the genesis, so the first and the last configuration in the ledger differ
    // and the checks below can tell which one was used.
    config.wiki.entities = true;
    ASSERT_TRUE(real.commit(payload::Config{config}).has_value());
  }
  const auto blobs = lines_of(dir_ / "device" / "dag.jsonl");

  // Nothing arrived yet: a placeholder.
  auto empty = service_->onboard("shared", {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  // False, since no node arrived, although the memory itself was created.
  EXPECT_FALSE(*empty);
  EXPECT_EQ(open_store(folder("shared"))->load_meta()->name, "Synced memory");
  // Opened now, it gets the placeholder's genesis and an empty base.
  ASSERT_TRUE(service_->get("shared").has_value());

  // The id now has a store, an open copy and a genesis of its own. The arriving nodes must still
  // win, or the placeholder name would stay for good.
  auto arrived = service_->onboard("shared", blobs);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
  EXPECT_TRUE(*arrived);
  // Read from the stored meta before the service opens the memory again, because that load brings
  // in the later configuration.
  auto meta = open_store(folder("shared"))->load_meta();
  EXPECT_EQ(meta->name, "Real name");
  EXPECT_FALSE(meta->config.wiki.entities) << "the genesis configuration, not a later change";
  auto opened = service_->get("shared");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->meta().name, "Real name");
  EXPECT_TRUE(opened->config().wiki.entities) << "the ledger's last configuration once loaded";
  EXPECT_EQ(opened->state().snapshot().messages.size(), 1u);
}

TEST_F(Registry, OnboardingBadBlobsLeavesNoStoreBehind) {
  {
    Memory real = new_memory(dir_ / "device", "shared", "Real name");
    add_message(real, "a remembered sentence");
  }
  auto altered = lines_of(dir_ / "device" / "dag.jsonl");
  // The message was the last commit, so its text is in the last line.
  const std::size_t at = altered.back().find("remembered");
  // Without a match `at` would be npos and the replace below would throw.
  ASSERT_NE(at, std::string::npos);
  // Ten letters for ten letters: the line is still valid JSON and only its content no longer fits
  // its id. That takes the second case past parsing to the check of the id.
  altered.back().replace(at, 10, "REMEMBERED");
  struct Case {
    std::string_view name;
    std::vector<std::string> blobs;
    std::string_view prefix;
  } cases[] = {
      {"not json", {"not json"}, "invalid synced node: "},
      {"content that is not its id", altered, "invalid synced node: DAG node content does not match its ID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = service_->onboard("fresh", c.blobs);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kInternal);
    // Only the start is compared, because the rest depends on the parser's wording or on the
    // node's id.
    EXPECT_THAT(refused.error().message(), StartsWith(std::string(c.prefix)));
    EXPECT_TRUE(service_->memory_ids()->empty());
    EXPECT_FALSE(fs::exists(folder("fresh")));
    // A new store is staged before it is published, and a leftover there would not show in
    // memory_ids, so the staging folder is checked on its own.
    EXPECT_FALSE(fs::exists(dir_ / "store" / "staging" / "fresh"));
  }
}

TEST_F(Registry, NodeIdsAreThoseOfTheExportWhetherOrNotTheMemoryIsOpen) {
  // The ids as separate texts, each cut from the one text at its place.
  auto listed = [](const std::pair<std::string, memory_domain::dag::ledger::Ledger::IdPlaces>& ids) {
    std::vector<std::string> out;
    for (const auto& [offset, length] : ids.second) out.push_back(ids.first.substr(offset, length));
    return out;
  };
  {
    Memory real = new_memory(dir_ / "device", "shared", "Real name");
    add_message(real, "a remembered sentence");
  }
  ASSERT_TRUE(service_->onboard("shared", lines_of(dir_ / "device" / "dag.jsonl")).has_value());
  // Asked before anything has opened the memory, and again after node_blobs has. Both answers must
  // equal the export, order included.
  auto unopened = service_->node_ids("shared");
  ASSERT_TRUE(unopened.has_value()) << unopened.error().message();
  auto exported = service_->node_blobs("shared");  // opens it
  ASSERT_TRUE(exported.has_value());
  std::vector<std::string> exported_ids;
  for (const auto& [node_id, blob] : *exported) exported_ids.push_back(node_id);
  EXPECT_EQ(listed(*unopened), exported_ids);
  EXPECT_EQ(listed(*service_->node_ids("shared")), exported_ids);
  EXPECT_EQ(service_->node_ids("nope").error().message(), "memory nope not found");

  // A store without nodes gets its first ones on loading, which this does.
  ASSERT_TRUE(service_->onboard("blank", {}).has_value());
  auto set_up = service_->node_ids("blank");
  ASSERT_TRUE(set_up.has_value()) << set_up.error().message();
  // The genesis and the base that loading writes into an empty store.
  EXPECT_EQ(set_up->second.size(), 2u);
  EXPECT_EQ(set_up->second.size(), service_->node_blobs("blank")->size());
}

// A crash part way through onboarding leaves only a staged folder: never
// listed or loaded (so never given set-up nodes of its own), and replaced by
// the next onboarding of the id.
TEST_F(Registry, AnInterruptedOnboardingIsNotAMemoryAndIsDoneAgain) {
  {
    Memory real = new_memory(dir_ / "device", "shared", "Real name");
    add_message(real, "content");
  }
  const auto blobs = lines_of(dir_ / "device" / "dag.jsonl");
  {
    // Stops where a crash would, with the store staged but not published. The block lets go of the
    // store before the onboarding replaces its folder.
    auto staged = catalog_->create_staged("shared", sample_meta("shared"));
    ASSERT_TRUE(staged.has_value());
  }
  EXPECT_TRUE(service_->memory_ids()->empty());
  // To a lookup the staged store is simply not there; the message is the one for an unknown id.
  EXPECT_EQ(service_->get("shared").error().message(), "memory shared not found");

  auto arrived = service_->onboard("shared", blobs);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
  EXPECT_TRUE(*arrived);
  EXPECT_EQ(*service_->memory_ids(), std::vector<std::string>{"shared"});
  // The published file holds the device's lines exactly and in order, with nothing from the
  // interrupted attempt.
  EXPECT_EQ(lines_of(folder("shared") / "dag.jsonl"), blobs);
  auto opened = service_->get("shared");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->meta().name, "Real name");
  EXPECT_EQ(lines_of(folder("shared") / "dag.jsonl"), blobs) << "loading added nothing";
  EXPECT_FALSE(fs::exists(dir_ / "store" / "staging" / "shared"));
}

}  // namespace
}  // namespace memory_service::fixture

namespace memory_service::fixture {
namespace {

TEST_F(Registry, ResolvesRequestedPaths) {
  const std::string home = dir_.path().string();
  struct Case {
    std::string path, resolved;
  };
  // A ~ counts as home only when it stands alone or before a slash, so ~a is an ordinary relative
  // name. Relative names are taken from home and absolute ones stay as they are. The byte FF is
  // not valid UTF-8 and comes out as the replacement character, whose bytes are EF BF BD.
  const Case cases[] = {
      {"~", home},
      {"~/a/b", home + "/a/b"},
      {"~a", home + "/~a"},
      {"/etc/chats.json", "/etc/chats.json"},
      {"x", home + "/x"},
      {"bad\xff", home + "/bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(service_->resolve(c.path), c.resolved) << c.path;
}

TEST_F(Registry, ImportsFilesAndInlineChatsIntoTheQueue) {
  auto created = service_->create_reserved(md::memory::MemoryMeta::create("m1", "Notes", {}));
  ASSERT_TRUE(created.has_value());
  // Two turns, as each user message starts one: "hi" with its answer, and "again" without.
  write_file(dir_ / "chat.json",
             R"({"title":"From file","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"},)"
             R"({"role":"user","content":"again"}]})");
  write_file(dir_ / "broken.json", "{");

  service::ImportRequest nothing;
  auto empty = service_->import_into("m1", nothing);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "nothing to import");

  service::ImportRequest broken;
  // The good source comes first, so an import that queued each file as it was read would leave
  // chat.json behind when the broken one fails.
  broken.sources = {{"chat.json", "auto"}, {"broken.json", "simple"}};
  auto refused = service_->import_into("m1", broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kBadRequest);
  // All or nothing: one unreadable source keeps the others out of the queue too.
  EXPECT_TRUE(created->queue().empty());

  service::ImportRequest request;
  request.sources = {{"~/chat.json", "auto"}};
  request.inline_transcripts = {{"Pasted", R"([{"role":"user","content":"one"}])"}};
  // Cuts the file's two turns to one. The pasted chat has only one, which gives the replay_total
  // of 2 below.
  request.turn_limit = 1;
  auto summary = service_->import_into("m1", request);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  // The notes are the last member of the summary and are present even when there are none.
  EXPECT_EQ((summary->end() - 1)->key(), "import_notes");
  EXPECT_EQ(*summary->find("import_notes"), json::Value(json::Array{}));
  EXPECT_EQ(*summary->find("replay_total"), json::Value(2));  // one turn of each
  const auto queue = created->queue();
  ASSERT_EQ(queue.size(), 2u);
  // Files are queued before inline chats. The title comes from the file's own JSON or from the
  // request.
  EXPECT_EQ(queue[0].title, "From file");
  EXPECT_EQ(queue[1].title, "Pasted");
  // Importing only fills the queue; it does not start the replay.
  EXPECT_FALSE(created->is_replaying());
  const auto events = events_of("m1");
  EXPECT_EQ(events.back().find("type")->string(), "replay.loaded");
}

}  // namespace
}  // namespace memory_service::fixture
