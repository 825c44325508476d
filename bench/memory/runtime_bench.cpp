// Memory runtime speed beside baselines doing the same work in the same run,
// best of several rounds each, ours and the baseline alternating:
//   listing every chat of 2 memories of 200 live conversations of 25
//   messages each, against one state snapshot per memory and one copy of
//   its session records;
//   opening a profile of 20 memories of 5,000 nodes each, against loading
//   the same 20 with a fresh memory service.
#include <bench_support/compare.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_domain/dag/node.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_importers/registry.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_storage/catalog.hpp>
#include <platform/async/runtime.hpp>
#include <testing_support/temp_dir.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <testing_support/memory/silent_model.hpp>

namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
namespace payload = memory_domain::dag::payload;
namespace sr = brenvik_message::session_record;
using bench_support::compare;
using bench_support::target;
using vovi_memory_runtime::MemoryRuntime;

const auto kNone = platform::async::CancellationToken::none();

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_runtime_bench: %s\n", why.c_str());
  std::exit(1);
}

using NoModel = testing_support::memory::SilentModel;

// Opens a profile with a new silent model. Failure ends the process, so callers use the returned
// pointer without a check of their own.
std::shared_ptr<MemoryRuntime> open(const fs::path& profile, platform::async::RuntimeHandle runtime) {
  auto opened = MemoryRuntime::open(profile, std::make_shared<NoModel>(), std::move(runtime), std::nullopt, kNone);
  if (!opened) die("open: " + opened.error());
  return *opened;
}

// ---- all_chats_10k ---------------------------------------------------------------------

void fill(const vovi_memory_runtime::Memory& memory) {
  // 200 conversations of 25 messages make 5,000 messages for each memory, and 10,000 for the two
  // that all_chats fills.
  for (int c = 0; c < 200; ++c) {
    auto started = memory.commit(payload::ConversationStarted{"Chat " + std::to_string(c + 1), "live",
                                                              std::nullopt, std::nullopt});
    if (!started) die("conversation: " + started.error().message());
    // The message, its text part and the commit below must all name this same conversation, so its
    // id is taken from the folded value first.
    const std::string conversation(started->value.find("id")->string());
    for (int m = 0; m < 25; ++m) {
      sr::UserMessage user = sr::UserMessage::create(conversation, "default", sr::ModelRef{"p", "m"});
      // Copied before user is moved into the record. Braced initialisers run left to right, so the
      // text part is built after that move and could no longer read user.id.
      const std::string id = user.id;
      sr::MessageWithParts record{
          sr::Message(std::move(user)),
          {sr::MessagePart(sr::TextPart::create(conversation, id,
                                                "Message " + std::to_string(m) + " of a conversation " +
                                                    std::string(80, 'x')))}};
      // The whole record is committed as a canonical message; the baseline in all_chats later
      // copies it back out of message.canonical.
      auto added = memory.commit(payload::CanonicalMessage{conversation, std::move(record), true});
      if (!added) die("message: " + added.error().message());
    }
  }
}

void all_chats(const fs::path& folder) {
  platform::async::Runtime runtime;
  auto memories = open(folder, runtime.handle());
  // An opened profile already holds one memory, so creating one more gives the two that the counts
  // below expect.
  auto second = memories->create_memory("Second", kNone);
  if (!second) die("create: " + second.error());
  // Listed after the creation so that both memories are filled. The baseline walks this same list.
  const std::vector<std::string> ids = *memories->local_memory_ids(kNone);
  for (const auto& id : ids) fill(*memories->get(id, kNone));

  // Set by our side in each round and tested once after the rounds, which keeps that test out of
  // the measured time.
  std::size_t listed = 0;
  const auto p = compare(
      5,
      [&] {
        auto all = memories->all_chats(kNone);
        if (!all) die("all_chats: " + all.error());
        listed = all->size();
      },
      [&] {
        std::vector<sr::MessageWithParts> copied;
        for (const auto& id : ids) {
          auto memory = memories->get(id, kNone);
          const auto state = memory->state().snapshot();
          // Each record is copied by value, since that copy is the work being compared; a message
          // without a canonical record is passed over.
          for (const auto& message : state.messages)
            if (message.canonical) copied.push_back(*message.canonical);
        }
        // 2 memories of 200 conversations of 25 messages: 2 * 200 * 25 = 10,000.
        if (copied.size() != 10'000) die("baseline copied " + std::to_string(copied.size()));
      });
  // Our side lists conversations, not messages, hence 2 * 200 = 400.
  if (listed != 400) die("listed " + std::to_string(listed));
  target("all_chats_10k", p, 1.5, "ms", 1000.0);
}

// ---- profile_open_20 -------------------------------------------------------------------

// A chain of a genesis and renames, as node lines.
std::vector<std::string> ledger_lines(std::size_t count, const std::string& tag) {
  // The nodes are built in order because each names the id of the one before as its parent. A
  // count of 3 with tag "a" gives a genesis "a", then renames to "a 1" and "a 2".
  std::vector<std::string> lines;
  lines.reserve(count);
  std::vector<md::dag::node::NodeId> parents;
  for (std::size_t i = 0; i < count; ++i) {
    payload::Payload change = i == 0 ? payload::Payload(payload::Genesis{tag, {}})
                                     : payload::Payload(payload::Renamed{tag + " " + std::to_string(i)});
    // The clock value grows by one with each node, so every child is stamped later than its
    // parent.
    auto node = md::dag::node::Node::create(
        parents, "bench", md::dag::node::Hlc{1'700'000'000'000'000 + static_cast<std::int64_t>(i), 0}, {},
        std::move(change));
    lines.push_back(*md::dag::node::write_line(node));
    // Replaces the parent list instead of adding to it, which keeps the chain unbranched with one
    // parent per node after the genesis.
    parents.assign(1, node.id);
  }
  return lines;
}

// The profile is built once inside an inner scope, so the runtime that wrote it is gone before any
// timed round opens the same folder.
void profile_open(const fs::path& folder) {
  {
    platform::async::Runtime runtime;
    auto made = open(folder, runtime.handle());
    // Starts at 1 because the opened profile already has a memory: 19 onboarded here plus that one
    // make the 20 checked below. That first memory does not get the 5,000 nodes.
    for (int i = 1; i < 20; ++i) {
      char id[32];
      // Two padded digits give ids such as prj_bench07, well within the buffer. The id also serves
      // as the ledger's tag, so the ledgers differ.
      std::snprintf(id, sizeof id, "prj_bench%02d", i);
      auto onboarded = made->onboard(id, ledger_lines(5'000, id), kNone);
      if (!onboarded) die("onboard: " + onboarded.error());
    }
    if (made->local_memory_ids(kNone)->size() != 20) die("not 20 memories");
  }
  const auto p = compare(
      5,
      [&] {
        // Each round, on both sides, pays for starting and stopping its own runtime. Declared
        // first, it is destroyed after the profile opened on it.
        platform::async::Runtime runtime;
        auto opened = open(folder, runtime.handle());
      },
      [&] {
        platform::async::Runtime runtime;
        // The baseline goes straight to the store folder inside the same profile, so both sides
        // load the same memories.
        auto catalog = memory_storage::catalog::FsCatalog::create(folder / "memory_engine" / "store");
        if (!catalog) die("catalog");
        memory_importers::registry::ImportSettings settings;
        settings.home = folder / "memory_engine" / "import_sources";
        auto service = memory_service::service::MemoryService::create(
            std::shared_ptr<memory_storage::MemoryCatalog>(std::move(*catalog)),
            memory_service::providers::ProviderRegistry::empty("ostrel").with("ostrel", std::make_shared<NoModel>()),
            settings, folder, runtime.handle());
        const std::vector<std::string> ids = *service->memory_ids();
        // Each memory is fetched by id, so one that cannot be had ends the run and does not
        // shorten the baseline.
        for (const auto& id : ids)
          if (!service->get(id)) die("get " + id);
      });
  target("profile_open_20", p, 1.1, "ms", 1000.0);
}

}  // namespace

// Two temporary folders keep the chat memories out of the second profile, whose setup insists on
// exactly 20.
int main() {
  testing_support::TempDir chats("ov-bench-chats-");
  all_chats(chats.path() / "profile");
  testing_support::TempDir profile("ov-bench-open-");
  profile_open(profile.path() / "profile");
  return 0;
}
