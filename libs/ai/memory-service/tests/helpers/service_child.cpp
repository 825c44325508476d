// The memory service tests' child process.
//   service_child device              prints this device's name
//   service_child commits <folder>    commits in a loop, printing each node id
//                                     once its commit returned
//   service_child config <folder>     changes the configuration in a loop,
//                                     printing each round once it returned
//   service_child ingest <folder> <blobs>  merges the node lines of the file
//                                     <blobs> into the store, then prints "done"
//   service_child answer <folder> <captured> <input>  answers the captured
//                                     attempt (JSON files) from a model that
//                                     streams `stream_piece(i)` for i = 0, 1, …
//                                     without end, printing the answer's byte
//                                     length after each output notice
//   service_child stage <folder>      sends one stage request through the
//                                     stage-work journal to a model that
//                                     prints "sent" and never answers
//   service_child turn <folder> <url>   asks for the consolidation and the
//                                     turn summaries of the first
//                                     conversation against the model server
//                                     at <url>, printing each event's type,
//                                     then "done" once both tasks ended
//   service_child replay <folder> <lanes>  replays the queue in that many
//                                     lanes over stages that do nothing,
//                                     printing each event's type, then "done"
// The crash tests kill it with SIGKILL at some point.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_fixture.hpp>
#include <memory_pipeline/observer.hpp>
#include <memory_pipeline/reflector.hpp>
#include <memory_retrieval/bm25.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_storage/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>

#include "memory_service/memory.hpp"
#include "memory_service/memory/attempt_observer.hpp"
#include "memory_service/memory/attempts.hpp"
#include "memory/inner.hpp"
#include "memory_service/stage_work.hpp"
#include "named_stages.hpp"
#include "silent_provider.hpp"
#include "stage_request.hpp"
#include "stream_piece.hpp"

namespace {

namespace fixture = memory_service::fixture;

// Runs one mode chosen by the first argument and reports progress on standard output, so that the
// parent can tell how far it got before a kill. Lines go straight to the descriptor through say,
// which repeats short writes; with no buffer in this process, a line that was reported is not lost
// when the process dies. Most modes open a memory or store, print "ready" and then start the work
// under test. The exit code is 64 for bad usage, 2 after an "error" line and 3 when standard
// output can't be written.
void say(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

// Leaves through _Exit, so no destructor runs and no background work is waited for. That lets it
// be called from any depth, even while a runtime is alive.
[[noreturn]] void die(const std::string& why) {
  say("error " + why);
  std::_Exit(2);
}

// Says "sent" for each request and never answers.
class StallingProvider final : public memory_llm::LlmProvider {
 public:
  // Empty because the modes here make no use of a provider's status.
  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // Both the plain and the streamed call stall, so "sent" appears whichever way the request is
    // made.
    return stall();
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    return stall();
  }

 private:
  // Declared with a result type although it does not return, so that both overrides can hand it
  // back in a return statement.
  [[noreturn]] static memory_llm::LlmResult stall() {
    say("sent");
    // pause comes back after a handled signal, and the loop puts the thread to sleep again.
    for (;;) ::pause();
  }
};

// Streams pieces until the observer refuses one.
class EndlessProvider final : public memory_llm::LlmProvider {
 public:
  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // A caller that does not stream gets an error at once instead of a silent wait, so a wrong
    // call path shows up in the output.
    return tl::unexpected(memory_llm::LlmError::unavailable("only streamed calls"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline) const override {
    // Cancellation is looked at before each piece, so the stream can run on by at most one piece
    // and its short sleep.
    for (std::uint64_t i = 0; !token.is_cancelled(); ++i) {
      // An error from the observer ends the stream and becomes the result of the call unchanged.
      if (auto seen = observer.observe(memory_service::fixture::stream_piece(i)); !seen)
        return tl::unexpected(seen.error());
      ::usleep(200);
    }
    // Reached only through cancellation, since the loop has no other normal end.
    return tl::unexpected(memory_llm::LlmError::unavailable("cancelled"));
  }
};

// A file that can't be opened gives an empty string and no error here; the callers find out when
// they parse the text.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Any failure ends the process through die, so callers get a usable memory and need no check of
// their own. Without further arguments the memory gets the silent provider and an empty assembly.
memory_service::memory::Memory open_memory(const char* folder, memory_llm::LlmProviderHandle provider = fixture::silent(),
                                           memory_service::memory::Assembly assembly = {}) {
  auto store = memory_storage::store::FsMemoryStore::open(folder);
  if (!store) die(store.error().message());
  // The opened store is moved into shared ownership under its interface type, and the memory then
  // keeps it alive.
  auto memory = memory_service::memory::Memory::load(std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)),
                                                     std::move(provider), std::move(assembly));
  if (!memory) die(memory.error().message());
  // The memory sits inside the result object, so it must be moved out explicitly; returning it by
  // name would ask for a copy.
  return std::move(*memory);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];
  if (mode == "device") {
    say(memory_service::memory::device_name());
    return 0;
  }
  // Each mode except "device" takes a folder as its second argument, so argv[2] can be used
  // without a check from here on.
  if (argc < 3) return 64;
  if (mode == "commits") {
    auto memory = open_memory(argv[2]);
    say("ready");
    // There is no way out of this loop but a kill or a failed commit. The growing number gives
    // each commit a different name.
    for (std::uint64_t i = 0;; ++i) {
      auto folded = memory.commit(memory_domain::dag::payload::Renamed{"name " + std::to_string(i)});
      if (!folded) die(folded.error().message());
      say(memory.dag_heads().at(0));
    }
  }
  if (mode == "config") {
    auto memory = open_memory(argv[2]);
    say("ready");
    // Starts at 1 because a threshold of 0 is refused as invalid. The printed round equals the
    // stored threshold, so after a kill the parent can compare the last line with the
    // configuration on disk.
    for (std::uint64_t i = 1;; ++i) {
      auto config = memory.config();
      config.thresholds.observe_after_messages = i;
      if (auto changed = memory.update_config(config); !changed) die(changed.error().message());
      say(std::to_string(i));
    }
  }
  if (mode == "answer" && argc >= 5) {
    // Declared before the memory that uses its handle, so it is destroyed after it.
    platform::async::Runtime runtime;
    auto memory = open_memory(argv[2], std::make_shared<EndlessProvider>(),
                              memory_service::memory::Assembly{nullptr, runtime.handle()});
    auto captured = platform::json::read_text<brenvik_message::attempt_record::CapturedAttempt>(read_all(argv[3]));
    if (!captured) die(captured.error().message());
    auto input = platform::json::read_text<brenvik_message::session_record::MessageWithParts>(read_all(argv[4]));
    if (!input) die(input.error().message());
    say("ready");
    // The callback adds to this by reference, so it must outlive the call below. It holds the
    // running total: notices of 3 and then 4 bytes print 3 and 7.
    std::uint64_t bytes = 0;
    auto answered = memory.run_attempt_with_owned_tools(
        std::move(*captured), std::move(*input), {}, [&](memory_service::memory::attempt_observer::AttemptOutputNotice n) {
          // A notice without a text delta adds nothing but still prints the unchanged total.
          bytes += n.delta ? n.delta->size() : 0;
          say(std::to_string(bytes));
        });
    if (!answered) die(answered.error().message());
    say("ended");
    return 0;
  }
  if (mode == "stage" && argc >= 3) {
    // The memory and the journal share this one provider, so "sent" shows that the request got
    // through the journal to the model.
    auto stalling = std::make_shared<StallingProvider>();
    auto memory = open_memory(argv[2], stalling, {});
    auto journal = memory_service::memory::stage_work::journal(memory, stalling, memory.config(), memory.id(),
                                                               brenvik_message::attempt_record::Binding{"ostrel", "acct-1"});
    auto answered = journal->complete(memory_service::stage_fixture::stage_request("notes"));
    // The model doesn't answer, so getting here means that the journal replied or failed by
    // itself. Either outcome ends the mode with an error line.
    die(answered ? "answered" : answered.error().message());
  }
  if (mode == "turn" && argc >= 4) {
    platform::async::Runtime runtime;
    std::vector<std::unique_ptr<memory_pipeline::stage::Stage>> stages;
    stages.push_back(std::make_unique<memory_pipeline::observer::Observer>());
    stages.push_back(std::make_unique<memory_pipeline::reflector::Reflector>(
        std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
    auto memory = open_memory(
        argv[2], memory_pipeline::testing::server_provider(argv[3]),
        memory_service::memory::Assembly{std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages)),
                                         runtime.handle()});
    // Subscribed before any work is scheduled, because the feed keeps nothing for later
    // subscribers and the first events would be lost.
    auto live = memory.events()->subscribe_live();
    const auto state = memory.state().snapshot();
    // Guards the call to front() below, which is undefined on an empty list.
    if (state.conversations.empty()) die("no conversation");
    say("ready");
    memory.schedule_pipeline(false);
    memory.schedule_turn_summaries(state.conversations.front().id);
    const auto none = platform::async::CancellationToken::none();
    for (;;) {
      // The 50 millisecond limit turns a quiet feed into a timeout, which is the cue to check
      // whether the work has ended.
      auto event = live.recv(none, platform::async::Deadline::after(std::chrono::milliseconds(50)));
      if (event) {
        say(event->type);
        continue;
      }
      // Other errors, such as a lag report, don't mean that the feed is quiet, so reading goes on.
      if (event.error().kind != platform::async::broadcast::RecvError::Kind::kTimedOut) continue;
      auto& inner = memory.inner();
      // Both flags are read under both locks, so the answer is one consistent moment; checked one
      // after the other, a task could start in between. scoped_lock takes the pair without risk of
      // deadlock.
      const std::scoped_lock lock(inner.background_mutex, inner.summaries_mutex);
      if (!inner.background.running && !inner.summaries.running) break;
    }
    say("done");
    // Skips the destructors of the memory and the runtime, so the process ends right after "done".
    std::_Exit(0);
  }
  if (mode == "replay" && argc >= 4) {
    platform::async::Runtime runtime;
    auto memory = open_memory(argv[2], fixture::silent(),
                              memory_service::memory::Assembly{fixture::named_runner(nullptr), runtime.handle()});
    auto live = memory.events()->subscribe_live();
    say("ready");
    // A lane count that is not a number makes stoul throw, which ends the process without an
    // "error" line.
    memory.start_replay_lanes(false, static_cast<unsigned>(std::stoul(argv[3])));
    const auto none = platform::async::CancellationToken::none();
    for (;;) {
      auto event = live.recv(none, platform::async::Deadline::after(std::chrono::milliseconds(50)));
      if (event) {
        say(event->type);
        continue;
      }
      // Both conditions are needed: a quiet feed alone may be a slow lane, and a finished replay
      // may still have events waiting to be printed.
      if (event.error().kind == platform::async::broadcast::RecvError::Kind::kTimedOut && !memory.is_replaying()) break;
    }
    say("done");
    std::_Exit(0);
  }
  if (mode == "ingest" && argc >= 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<std::string> blobs;
    // Blank lines are dropped, so a trailing empty line in the file does not become a node. A file
    // that can't be opened gives an empty list.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) blobs.push_back(line);
    // Works on the bare store without loading a memory, so the merge is the only thing here that
    // changes the folder after opening.
    auto store = memory_storage::store::FsMemoryStore::open(argv[2]);
    if (!store) die(store.error().message());
    // Printed once the input is in memory, so a kill between "ready" and "done" falls into the
    // merge rather than the reading.
    say("ready");
    auto changed = memory_service::memory::Memory::ingest_node_blobs(**store, blobs);
    if (!changed) die(changed.error().message());
    say("done");
    return 0;
  }
  // Unknown modes end here, as do known ones with too few arguments, since their conditions
  // include the argument count.
  return 64;
}
