// The parallel replay beside plain threads sending the same model requests:
//   replay_lanes_overlap: 8 four-turn transcripts replayed in 4 lanes with
//   the observer and reflector after each turn, every reply 20 ms late,
//   against the same request bodies sent from 4 plain threads to the same
//   server and read to their end.
// The memories live under TMPDIR. Where the disk syncs slowly, the ledger's
// synced commits, one after another across the lanes, dominate; run with
// TMPDIR=/dev/shm to see the overlap alone.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <bench_support/compare.hpp>
#include <memory_fixture.hpp>
#include <memory_pipeline/observer.hpp>
#include <memory_pipeline/reflector.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_retrieval/bm25.hpp>
#include <ostrel_http/client.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

#include "memory_service/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace md = memory_domain;
namespace answers = testing_support::model_server::answers;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Both sides pay this delay, because the replay and the plain threads are answered by the same
// late_answer. If each of the 32 turns makes two requests, that is 64 x 20 ms = 1280 ms of waiting
// one after another, or 320 ms when four run at once.
constexpr auto kLate = std::chrono::milliseconds(20);

// Observations of every message shown, one reflection over every
// observation shown; 20 ms before the headers.
Reply late_answer(const RecordedRequest& request) {
  // A body that does not parse leaves out empty, so the reply is still sent but carries an empty
  // object.
  auto body = json::parse(request.body);
  json::Object out;
  if (body) {
    const json::Value input = memory_pipeline::testing::stage_input(*body);
    // The stage is told apart by the key its input holds: messages get observations back,
    // observations get one reflection, and an input with neither gets an empty object.
    if (const json::Value* messages = input.find("messages")) {
      json::Array list;
      for (const json::Value& m : messages->array()) {
        json::Object o;
        o.insert_or_assign("text", "about " + m.find("content")->string());
        o.insert_or_assign("kind", "fact");
        o.insert_or_assign("speaker", "user");
        o.insert_or_assign("certainty", 0.5);
        // The id is copied from the request, so each observation names a message that was really
        // shown. The lookups of content and id are dereferenced directly, so every message in the
        // input must have both.
        o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
        list.push_back(std::move(o));
      }
      out.insert_or_assign("observations", std::move(list));
    } else if (const json::Value* observations = input.find("observations")) {
      // Every id shown goes into the one reflection, so the reply cites no observation the request
      // did not contain.
      json::Array ids;
      for (const json::Value& o : observations->array()) ids.push_back(*o.find("id"));
      json::Object r;
      r.insert_or_assign("text", "reflected");
      r.insert_or_assign("kind", "fact");
      r.insert_or_assign("observation_ids", std::move(ids));
      r.insert_or_assign("confidence", 0.75);
      // Nothing is marked for promotion, as the runner built in this file has no promoter stage to
      // act on it.
      r.insert_or_assign("promote", false);
      r.insert_or_assign("reason", "r");
      out.insert_or_assign("reflections", json::Array{json::Value(std::move(r))});
      out.insert_or_assign("discard_observation_ids", json::Array{});
    }
  }
  Reply reply = answers::text_reply(json::to_text(out));
  reply.header_delay = kLate;
  return reply;
}

// Builds 8 transcripts of 4 turns, a turn being one question and one answer: 32 turns and 64
// messages. The tag keeps each text distinct, so t = 2 and turn = 3 give "question 2.3" and
// "answer 2.3". main checks its progress against the same 32, so a change of either loop bound
// must be carried there.
std::vector<md::transcript::Transcript> transcripts() {
  std::vector<md::transcript::Transcript> out;
  for (int t = 0; t < 8; ++t) {
    md::transcript::Transcript transcript;
    transcript.title = "Trip " + std::to_string(t);
    transcript.source = "chatgpt";
    for (int turn = 1; turn <= 4; ++turn) {
      const std::string tag = std::to_string(t) + "." + std::to_string(turn);
      transcript.messages.push_back({md::transcript::ImportedRole::kUser, "question " + tag, std::nullopt});
      transcript.messages.push_back({md::transcript::ImportedRole::kAssistant, "answer " + tag, std::nullopt});
    }
    out.push_back(std::move(transcript));
  }
  return out;
}

// The observer is put in front of the reflector because the reflector works on the observations
// the observer produces.
std::shared_ptr<const memory_pipeline::runner::PipelineRunner> observer_and_reflector() {
  std::vector<std::unique_ptr<memory_pipeline::stage::Stage>> stages;
  stages.push_back(std::make_unique<memory_pipeline::observer::Observer>());
  stages.push_back(std::make_unique<memory_pipeline::reflector::Reflector>(
      std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
  return std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages));
}

}  // namespace

// One server and one client serve all rounds. The replay closure records the request bodies it
// caused and the baseline closure sends those again, so a replay has to run before its baseline.
// Exit status is 1 when the set-up or a replay fails.
int main() {
  auto server = testing_support::model_server::ModelServer::start();
  if (!server) {
    std::printf("cannot start the loopback server\n");
    return 1;
  }
  auto provider = memory_pipeline::testing::server_provider(server->base_url());
  auto client = ostrel_http::Client::create();
  if (!provider || !client) return 1;
  platform::async::Runtime runtime;
  // The process id keeps two runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("lanes_bench_" + std::to_string(::getpid()));
  md::config::MemoryConfig config = memory_pipeline::testing::test_config();
  // With both thresholds at 1, one turn is enough to give the observer and then the reflector
  // work, instead of letting messages gather over several turns.
  config.thresholds.observe_after_messages = 1;
  config.thresholds.reflect_after_observations = 1;
  const auto queued = transcripts();

  std::vector<std::string> bodies;  // the last round's requests
  int round = 0;
  bool failed = false;
  const auto pair = bench_support::compare(
      3,
      [&] {
        // A new folder for each round, so no replay starts from the ledger or queue of the one
        // before.
        const fs::path folder = root / ("m" + std::to_string(round++));
        const auto meta = md::memory::MemoryMeta::create("bench", "bench", config);
        auto store = memory_storage::store::FsMemoryStore::create(folder, meta);
        auto memory = memory_service::memory::Memory::create(
            std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)), provider, meta,
            {observer_and_reflector(), runtime.handle()});
        // The closure cannot return a status, so it sets the flag and main reports it after the
        // folders are removed.
        if (!memory || !memory->enqueue(queued)) {
          failed = true;
          return;
        }
        // The replies must be queued before the lanes start asking. The number of requests is not
        // fixed here, so more are queued than two per turn would need (64). Any left over would
        // answer just as the baseline's own do.
        for (int i = 0; i < 200; ++i) server->enqueue_chat(late_answer);
        // The server's request list runs on over all rounds, so this marks where the current
        // replay begins. With 64 requests before and 128 after, the bodies taken are those at 64
        // to 127.
        const std::size_t before = server->requests().size();
        // The replay goes on in the background while this thread polls once a millisecond. No
        // clock is read in the closure, so the polling, the set-up and the shutdown all count in
        // what compare measures around it.
        memory->start_replay_lanes(false, 4);
        while (memory->is_replaying()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        memory->shutdown();
        const auto seen = server->requests();
        bodies.clear();
        for (std::size_t i = before; i < seen.size(); ++i) bodies.push_back(seen[i].body);
        // 32 is 8 transcripts times 4 turns; a smaller figure means the lanes stopped early and
        // the timing is of less work.
        if (memory->replay_progress().first != 32) failed = true;
      },
      [&] {
        for (std::size_t i = 0; i < bodies.size(); ++i) server->enqueue_chat(late_answer);
        // fetch_add hands each index to exactly one thread, so every body is sent once without a
        // lock. Each thread stops at its first index past the end: with 64 bodies and 4 threads
        // the counter finishes at 68.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
          threads.emplace_back([&] {
            const auto token = platform::async::CancellationToken::none();
            for (std::size_t i; (i = next.fetch_add(1)) < bodies.size();) {
              auto response =
                  client->execute(ostrel_http::Request::post(server->base_url() + "/chat/completions").json(bodies[i]),
                                  token);
              if (!response) continue;
              // A chunk is a result around an optional: an error or an empty optional ends the
              // loop. Reading to the end makes the baseline wait for whole replies, as the replay
              // has to.
              while (true) {
                auto chunk = response->body().next(token);
                if (!chunk || !chunk->has_value()) break;
              }
            }
          });
        for (auto& thread : threads) thread.join();
      });
  // The error_code overload keeps a failed clean-up from throwing and hiding the results.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (failed) std::printf("the replay did not finish all 32 turns\n");
  std::printf("requests per replay: %zu\n", bodies.size());
  // 1.5 is the highest accepted ratio of replay to baseline, and 1e3 turns seconds into the
  // milliseconds printed.
  bench_support::target("replay_lanes_overlap", pair, 1.5, "ms", 1e3);
  return failed ? 1 : 0;
}
