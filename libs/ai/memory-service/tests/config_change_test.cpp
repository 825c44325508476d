// Replacing a memory's configuration.
#include <gtest/gtest.h>

#include <thread>

#include <platform/json/parse.hpp>

#include "memory/inner.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using error::ServiceError;
using memory::Memory;
namespace json = platform::json;

// Each test drives update_config on a memory in a temporary folder, then compares the places where
// a change shows: the live configuration, the ledger's config nodes, meta.json and events.jsonl.
// changes_in keeps the order of the lines in the file, and the concurrency test relies on that
// order to link each change to the one before it. What meta.json holds is read through a newly
// opened store, so the live memory's own copy can't hide a missing write.
std::vector<json::Value> changes_in(const fs::path& folder) {
  std::vector<json::Value> payloads;
  for (const auto& line : lines_of(folder / "events.jsonl")) {
    auto event = json::parse(line);
    if (event->find("type")->string() == "config.changed") payloads.push_back(*event->find("payload"));
  }
  return payloads;
}

// Each node adds 1 or 0 to the sum, so a ledger without config nodes gives 0.
std::size_t config_nodes(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& node : stored_nodes(folder)) count += std::holds_alternative<payload::Config>(node.payload);
  return count;
}

TEST(UpdateConfig, CommitsWritesAndAnnouncesEvenAnIdenticalConfiguration) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  const auto same = memory.config();
  ASSERT_TRUE(memory.update_config(same).has_value());
  EXPECT_EQ(config_nodes(dir / "m"), 1u);
  const auto changes = changes_in(dir / "m");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(*changes[0].find("before"), *changes[0].find("after"));
  // Index 0 pins the member order of the stored payload, which an equality check on the two
  // members would not notice.
  EXPECT_EQ(changes[0].object()[0].key(), "before");

  auto next = md::config::MemoryConfig::unconfigured();
  ASSERT_TRUE(memory.update_config(next).has_value());
  EXPECT_EQ(memory.config(), next);
  EXPECT_EQ(open_store(dir / "m")->load_meta()->config, next);
  auto configured = md::config::MemoryConfig::entity_wiki();
  ASSERT_TRUE(memory.update_config(configured).has_value()) << "unconfigured to configured, same provider";
  EXPECT_FALSE(memory.config().require_inference().has_value());
}

TEST(UpdateConfig, RefusalsChangeNothing) {
  struct Case {
    std::string_view name;
    std::function<void(md::config::MemoryConfig&)> change;
    std::string_view text;
  };
  // Each row changes one field of a valid configuration, so the refusal can come from that field
  // alone. The provider rows that differ by a capital letter or by surrounding spaces show that
  // names are compared without folding case or trimming.
  const Case cases[] = {
      {"invalid", [](auto& c) { c.thresholds.observe_after_messages = 0; },
       "thresholds.observe_after_messages must be at least 1"},
      {"provider case", [](auto& c) { c.llm = "Ostrel"; }, "A memory's provider cannot change"},
      {"provider spaces", [](auto& c) { c.llm = " ostrel "; }, "A memory's provider cannot change"},
      {"another provider", [](auto& c) { c.llm = "other"; }, "A memory's provider cannot change"},
  };
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  // Taken once before the loop, so a case that writes anything fails itself and the cases after
  // it.
  const auto before = folder_bytes(dir / "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = memory.config();
    c.change(config);
    auto refused = memory.update_config(config);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::kBadRequest);
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_EQ(folder_bytes(dir / "m"), before);
  }
}

TEST(UpdateConfig, AnInvalidConfigurationIsRefusedWithoutWaitingForARunningChange) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  // The test holds this lock until it returns. If update_config took the lock before validating,
  // the invalid change below would wait on its own thread for good; its refusal shows that
  // validation comes first.
  auto held = memory.inner().config_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  auto config = memory.config();
  config.short_term.max_message_chars = 10;
  auto refused = memory.update_config(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "short_term.max_message_chars must be at least 200");

  platform::async::CancellationToken cancel;
  // Cancelled before the call, so waiting for the held lock ends in an error instead of hanging
  // the test.
  cancel.cancel();
  auto waited = memory.update_config(memory.config(), cancel);
  ASSERT_FALSE(waited.has_value()) << "a valid change waits for the lock";
  EXPECT_EQ(waited.error().kind(), ServiceError::Kind::kInternal);
}

TEST(UpdateConfig, ConcurrentChangesRunOneAfterAnother) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // This read happens outside the update, so it may already be stale when the change commits.
      // That is harmless here because the threads differ in one field, set to 0.1, 0.2, 0.3 or
      // 0.4.
      auto config = memory.config();
      config.thresholds.min_promote_confidence = 0.1 * (i + 1);
      ASSERT_TRUE(memory.update_config(config).has_value());
    });
  for (auto& thread : threads) thread.join();
  const auto changes = changes_in(dir / "m");
  ASSERT_EQ(changes.size(), 4u);
  // The order of the threads is open, but the chain must be unbroken: if 0.3 commits first and 0.1
  // second, the second event's "before" holds 0.3. Two interleaved updates would share a "before"
  // and break the link.
  for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(*changes[i].find("before"), *changes[i - 1].find("after"));
  EXPECT_EQ(json::write_value(memory.config()), *changes.back().find("after"));
  EXPECT_EQ(open_store(dir / "m")->load_meta()->config, memory.config());
}

TEST(UpdateConfig, AFailedMetadataWriteKeepsTheNodeAndTheNextLoadRewritesTheFile) {
  TempDir dir;
  Memory memory = new_memory(dir / "m");
  const std::string old_meta = read_file(dir / "m" / "meta.json");
  fs::remove(dir / "m" / "meta.json");
  // A folder under the file's name makes the metadata write fail, while the ledger and the event
  // file stay writable.
  fs::create_directory(dir / "m" / "meta.json");
  auto config = memory.config();
  config.wiki.entities = true;
  auto failed = memory.update_config(config);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ServiceError::Kind::kStorage);
  EXPECT_EQ(failed.error().message().rfind("storage: ", 0), 0u);
  // The failure comes after the node is committed and the live configuration replaced, but before
  // the event is announced, so an error from update_config does not mean that nothing changed.
  EXPECT_EQ(memory.config(), config) << "readers see the new configuration";
  EXPECT_TRUE(changes_in(dir / "m").empty()) << "no event";

  fs::remove(dir / "m" / "meta.json");
  // Puts back the metadata from before the change, so meta.json now disagrees with the ledger and
  // the load has to settle which one counts.
  write_file(dir / "m" / "meta.json", old_meta);
  Memory reloaded = load(dir / "m");
  EXPECT_EQ(reloaded.config(), config) << "the ledger's last config node decides";
  EXPECT_EQ(open_store(dir / "m")->load_meta()->config, config);
}

}  // namespace
}  // namespace memory_service::fixture
