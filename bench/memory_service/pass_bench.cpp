// The pipeline pass beside the model calls and node writes it is made of:
//   pass_overhead: 200 passes of the observer, reflector and promoter, each
//   after one new turn, against an immediate loopback server; beside the
//   same 600 request bodies posted with the HTTP client and their answers
//   read with the JSON layer, plus one synced line append per node the
//   passes committed, in the order a pass must work: each stage's node is
//   durable before the next stage's request, so each of a pass's requests is
//   followed by one append and the pass's remaining nodes come after its
//   last one. Only the passes and the baseline's work are timed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <bench_support/compare.hpp>
#include <memory_fixture.hpp>
#include <memory_pipeline/observer.hpp>
#include <memory_pipeline/promoter.hpp>
#include <memory_pipeline/reflector.hpp>
#include <memory_pipeline/runner.hpp>
#include <memory_retrieval/bm25.hpp>
#include <ostrel_http/client.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

#include "memory_service/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace md = memory_domain;
namespace answers = testing_support::model_server::answers;
using Clock = std::chrono::steady_clock;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Each pass makes three requests, one per stage, so a round sends 3 x 200 = 600.
constexpr int kPasses = 200;

// Picks the answer from the key found in the stage's input and replies without delay, so the time
// measured is that of the pipeline and not of the model. A body that does not parse gets an empty
// object.
Reply immediate_answer(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  json::Object out;
  if (body) {
    const json::Value input = memory_pipeline::testing::stage_input(*body);
    if (const json::Value* messages = input.find("messages")) {
      json::Array list;
      for (const json::Value& m : messages->array()) {
        json::Object o;
        o.insert_or_assign("text", "about " + m.find("content")->string());
        o.insert_or_assign("kind", "fact");
        o.insert_or_assign("speaker", "user");
        o.insert_or_assign("certainty", 0.5);
        // The ids come from the request itself, so an observation refers only to messages that
        // were shown.
        o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
        list.push_back(std::move(o));
      }
      out.insert_or_assign("observations", std::move(list));
    } else if (input.find("reflections") != nullptr) {
      // This key is tested before "observations", so an input holding both is answered with ops.
      // The list is empty: the request is made and its answer read, but no operation is asked for.
      out.insert_or_assign("ops", json::Array{});
    } else if (const json::Value* observations = input.find("observations")) {
      json::Array ids;
      for (const json::Value& o : observations->array()) ids.push_back(*o.find("id"));
      json::Object r;
      r.insert_or_assign("text", "reflected");
      r.insert_or_assign("kind", "fact");
      r.insert_or_assign("observation_ids", std::move(ids));
      r.insert_or_assign("confidence", 0.75);
      // The reflection is marked for promotion so that the third stage has something to send a
      // request about; without that request the count of three per pass would not hold.
      r.insert_or_assign("promote", true);
      r.insert_or_assign("reason", "r");
      out.insert_or_assign("reflections", json::Array{json::Value(std::move(r))});
      out.insert_or_assign("discard_observation_ids", json::Array{});
    }
  }
  return answers::text_reply(json::to_text(out));
}

// The order of the vector is the order of the work: observations, then reflections over them, then
// the promotion of reflections. The baseline's three posts per pass mirror this list, so a stage
// added or removed here changes the 3s in main too.
std::shared_ptr<const memory_pipeline::runner::PipelineRunner> three_stages() {
  std::vector<std::unique_ptr<memory_pipeline::stage::Stage>> stages;
  stages.push_back(std::make_unique<memory_pipeline::observer::Observer>());
  stages.push_back(std::make_unique<memory_pipeline::reflector::Reflector>(
      std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 3));
  stages.push_back(std::make_unique<memory_pipeline::promoter::Promoter>(
      std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 4));
  return std::make_shared<memory_pipeline::runner::PipelineRunner>(std::move(stages));
}

// steady_clock never steps back, so a change of the system time cannot distort a duration.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Each round times 200 passes on a new memory, collects the request bodies and the number of nodes
// per pass, and then has the baseline repeat that work. The two run one after the other, never at
// the same time. Any failed step ends the run with status 1.
int main() {
  auto server = testing_support::model_server::ModelServer::start();
  if (!server) return 1;
  auto provider = memory_pipeline::testing::server_provider(server->base_url());
  auto client = ostrel_http::Client::create();
  if (!provider || !client) return 1;
  const fs::path root = fs::temp_directory_path() / ("pass_bench_" + std::to_string(::getpid()));
  md::config::MemoryConfig config = memory_pipeline::testing::test_config();
  config.thresholds.observe_after_messages = 1;
  config.thresholds.reflect_after_observations = 1;
  const auto token = platform::async::CancellationToken::none();

  // The start values are larger than any real time, so the first round replaces them. The two
  // minima are kept apart and may come from different rounds.
  double best_ours = 1e30, best_baseline = 1e30;
  // Both hold the last round's counts when they are printed.
  std::size_t requests = 0, nodes = 0;
  for (int round = 0; round < 7; ++round) {
    const fs::path folder = root / ("m" + std::to_string(round));
    const auto meta = md::memory::MemoryMeta::create("bench", "bench", config);
    auto store = memory_storage::store::FsMemoryStore::create(folder, meta);
    if (!store) return 1;
    // No runtime handle is given; each pass is started by the call to tick below.
    auto memory = memory_service::memory::Memory::create(
        std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)), provider, meta, {three_stages(), std::nullopt});
    if (!memory) return 1;
    auto conversation = memory->start_conversation(std::string("Bench"));
    if (!conversation) return 1;
    // Taken before the first pass, since the server's list also holds the requests of earlier
    // rounds and their baselines.
    const std::size_t before = server->requests().size();
    double ours = 0;
    nodes = 0;
    // One entry per pass, from which the baseline knows how many appends to make and where.
    std::vector<std::size_t> nodes_per_pass;
    for (int pass = 0; pass < kPasses; ++pass) {
      // One reply for each of the three stages, queued before the clock starts.
      server->enqueue_chat(immediate_answer);
      server->enqueue_chat(immediate_answer);
      server->enqueue_chat(immediate_answer);
      const std::string tag = std::to_string(pass);
      (void)memory->add_message(conversation->id, md::models::Speaker::kUser, "question " + tag, std::nullopt, true);
      (void)memory->add_message(conversation->id, md::models::Speaker::kAssistant, "answer " + tag, std::nullopt,
                                false);
      // Counted after both messages were added, so the nodes of the messages themselves are left
      // out and only those committed by the pass remain.
      const std::size_t nodes_before = memory->dag_summaries().size();
      // The clock covers tick alone. Queueing replies, adding messages and counting nodes before
      // and after it stay out of the sum.
      const auto start = Clock::now();
      auto ran = memory->tick(std::nullopt, false);
      ours += seconds_since(start);
      // With 10 nodes before the pass and 14 after it, the entry is 4.
      nodes_per_pass.push_back(memory->dag_summaries().size() - nodes_before);
      nodes += nodes_per_pass.back();
      if (!ran) {
        std::printf("pass failed: %s\n", ran.error().message().c_str());
        return 1;
      }
    }
    const auto seen = server->requests();
    std::vector<std::string> bodies;
    for (std::size_t i = before; i < seen.size(); ++i) bodies.push_back(seen[i].body);
    requests = bodies.size();

    // The baseline: the same bodies, and a synced append per node.
    for (std::size_t i = 0; i < bodies.size(); ++i) server->enqueue_chat(immediate_answer);
    // A fixed 600-byte line takes the place of a serialised node, so the baseline pays for the
    // write and the sync but not for building nodes.
    const std::string line(600, 'n');
    const fs::path file = folder / "baseline.jsonl";
    // Opened once and ahead of the clock. O_APPEND puts every write at the end of the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    // Sends one body and returns only when the answer has been read and parsed, so requests follow
    // each other as the stages of a pass do.
    const auto post = [&](const std::string& body) {
      auto response = client->execute(ostrel_http::Request::post(server->base_url() + "/chat/completions").json(body),
                                      token);
      if (!response) return;
      std::string received;
      while (true) {
        auto chunk = response->body().next(token);
        if (!chunk || !chunk->has_value()) break;
        received += **chunk;
      }
      // Walks the server-sent events in the answer. The brace in the search text passes over data
      // lines that hold no object, such as an end marker. The 6 is the length of "data: ": for
      // data: {"a":1} at position 0 the blank line is found at 13, and the 13 - 0 - 6 = 7
      // characters from position 6 are the object. If no blank line follows, substr takes the rest
      // and the next search, starting at npos, ends the loop.
      for (std::size_t at = 0; (at = received.find("data: {", at)) != std::string::npos;) {
        const std::size_t end = received.find("\n\n", at);
        auto event = json::parse(std::string_view(received).substr(at + 6, end - at - 6));
        at = end;
        (void)event;
      }
    };
    const auto append = [&] { return ::write(fd, line.data(), line.size()) >= 0 && ::fsync(fd) == 0; };
    // The loop below reads bodies[3 * pass + stage], which is right only if every pass made
    // exactly three requests. With 200 passes anything but 600 bodies ends the run, rather than
    // pairing appends with the wrong requests.
    if (bodies.size() != 3 * nodes_per_pass.size()) return 1;
    const auto start = Clock::now();
    for (std::size_t pass = 0; pass < nodes_per_pass.size(); ++pass) {
      // For a pass of 4 nodes the order is post, append, post, append, post, append, append. For 1
      // node it is post, append, post, post.
      std::size_t left = nodes_per_pass[pass];
      for (std::size_t stage = 0; stage < 3; ++stage) {
        post(bodies[3 * pass + stage]);
        // Only the first two stages append here; what is left after the third post is written by
        // the loop below, so the total always equals the nodes of the pass.
        if (left > 0 && stage < 2) {
          if (!append()) return 1;
          --left;
        }
      }
      for (; left > 0; --left)
        if (!append()) return 1;
    }
    const double baseline = seconds_since(start);
    ::close(fd);
    // Keeping the fastest round lessens the effect of other load on the machine.
    best_ours = std::min(best_ours, ours);
    best_baseline = std::min(best_baseline, baseline);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::printf("requests per run: %zu, nodes per run: %zu\n", requests, nodes);
  // 1.5 is the accepted ratio of passes to baseline; the times are in seconds and 1e3 shows them
  // as milliseconds.
  bench_support::target("pass_overhead", {best_ours, best_baseline}, 1.5, "ms", 1e3);
  return 0;
}
