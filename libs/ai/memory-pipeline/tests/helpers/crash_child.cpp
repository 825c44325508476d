// A child for the crash tests: opens a memory folder as the memory service
// does, runs the observer and reflector (or, with "default", the default
// five stages over an entity wiki) in forced passes until no stage has work
// and then the turn summariser for every conversation, against the parent's
// model server. It can stop just before or after the n-th node of a payload
// kind: it says "stopped" on standard output and waits to be killed.
//
//   memory_pipeline_crash_child <folder> <base-url> none|before|after <kind> <n> [default]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "memory_fixture.hpp"
#include "memory_pipeline/observer.hpp"
#include "memory_pipeline/reflector.hpp"
#include "memory_pipeline/runner.hpp"
#include "memory_pipeline/summariser.hpp"
#include "memory_retrieval/bm25.hpp"

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) < 0) std::_Exit(3);
}

[[noreturn]] void wait_to_be_killed() {
  say("stopped");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  namespace mp = memory_pipeline;
  if (argc != 6 && argc != 7) return 2;
  const bool all_stages = argc == 7 && std::string(argv[6]) == "default";
  const std::string folder = argv[1];
  const std::string mode = argv[3];
  const std::string stop_kind = argv[4];
  const long stop_at = std::strtol(argv[5], nullptr, 10);
  long seen = 0;
  auto hook = [&](std::string_view kind, bool after) {
    if (mode == "none" || kind != stop_kind) return;
    if (!after) ++seen;
    if (seen == stop_at && after == (mode == "after")) wait_to_be_killed();
  };
  auto opened = mp::testing::OpenMemory::open(folder, hook);
  if (!opened) {
    say("error: " + opened.error());
    return 1;
  }
  auto provider = mp::testing::server_provider(argv[2]);
  if (!provider) return 1;
  memory_domain::config::MemoryConfig config = mp::testing::test_config();
  if (all_stages) {
    config.wiki.entities = true;
    config.retrieval.pinned_pages = {"me"};
  }
  mp::stage::StageContext context(config, std::nullopt, *opened->state, opened->ledger, provider,
                                  std::make_shared<mp::testing::RecordingSink>());
  std::vector<std::unique_ptr<mp::stage::Stage>> stages;
  if (all_stages) {
    stages = mp::runner::default_stages();
  } else {
    stages.push_back(std::make_unique<mp::observer::Observer>());
    stages.push_back(
        std::make_unique<mp::reflector::Reflector>(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
  }
  const mp::runner::PipelineRunner runner(std::move(stages));
  for (;;) {
    auto outcomes = runner.run_stages(context, true);
    if (!outcomes) {
      say("error: " + outcomes.error().message());
      return 1;
    }
    if (outcomes->empty()) break;
    if (!outcomes->back().ran) {
      say("error: " + outcomes->back().summary);
      return 1;
    }
  }
  const auto conversations = opened->state->read([](const memory_domain::state::MemoryState& s) {
    std::vector<std::string> ids;
    for (const auto& c : s.conversations) ids.push_back(c.id);
    return ids;
  });
  for (const std::string& id : conversations)
    if (auto done = mp::summariser::summarise_turns(context, id); !done) {
      say("error: " + done.error().message());
      return 1;
    }
  say("done");
  return 0;
}
