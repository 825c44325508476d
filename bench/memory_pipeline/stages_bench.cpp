// Speed of the schema-constrained stage call and of the summariser's turn
// selection, each beside a plain baseline doing the same work in the same
// run: the same request body posted with the HTTP client and its answer read
// with the JSON layer; a scan of the messages with a hash set of summarised
// keys.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include <bench_support/compare.hpp>
#include <brenvik_provider/openai_compatible.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_domain/state.hpp>
#include <memory_pipeline/observer.hpp>
#include <memory_pipeline/stage.hpp>
#include <memory_pipeline/summariser.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <ostrel_http/client.hpp>
#include <ostrel_http/request.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using memory_domain::models::Message;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;
namespace json = platform::json;
namespace answers = testing_support::model_server::answers;

volatile std::size_t g_sink = 0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.3f baseline=%.3f ratio=%.2f goal <=%.2f %s\n", name, ours, baseline, ratio, goal,
              ratio <= goal ? "ok" : "MISS");
}

class NoNodes final : public memory_domain::dag::ledger::NodeStore {
 public:
  memory_domain::dag::ledger::Persisted persist(const memory_domain::dag::node::Node&) override { return {}; }
};

class NoEvents final : public memory_domain::shared::EventSink {
 public:
  void emit(std::string, json::Object payload) override { g_sink = g_sink + payload.size(); }
};

// An observer answer of about 100 KB.
std::string big_answer() {
  json::Array list;
  for (int i = 0; list.size() < 700; ++i) {
    json::Object o;
    o.insert_or_assign("text", "The user mentioned fact number " + std::to_string(i) + " about kayaks and lakes.");
    o.insert_or_assign("kind", "fact");
    o.insert_or_assign("speaker", "user");
    o.insert_or_assign("certainty", 0.5);
    o.insert_or_assign("source_message_ids", json::Array{json::Value("msg_" + std::to_string(i))});
    list.push_back(std::move(o));
  }
  json::Object out;
  out.insert_or_assign("observations", std::move(list));
  return json::to_text(out);
}

// A stage input of about 1 MB.
json::Value big_input() {
  json::Array messages;
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    json::Object m;
    m.insert_or_assign("id", "msg_" + std::to_string(i));
    m.insert_or_assign("conversation", "Trip planning");
    m.insert_or_assign("role", "user");
    m.insert_or_assign("timestamp", "2025-03-01T09:30:00+00:00");
    std::string content = "We could paddle across the lake on day " + std::to_string(i) + ". ";
    while (content.size() < 900) content += "Bring the red kayak and the spare paddle. ";
    size += content.size() + 120;
    m.insert_or_assign("content", std::move(content));
    messages.push_back(std::move(m));
  }
  json::Object input;
  input.insert_or_assign("messages", std::move(messages));
  input.insert_or_assign("open_observations", json::Array{});
  return input;
}

void bench_stage_call() {
  auto server = testing_support::model_server::ModelServer::start();
  if (!server) {
    std::printf("cannot start the loopback server\n");
    return;
  }
  brenvik_message::model::ModelInfo info;
  info.id = "bench-model";
  info.provider_id = "openai-compatible";
  info.name = "bench-model";
  auto built =
      brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({server->base_url(), info, {}, {}}, false);
  if (!built) return;
  auto provider = std::make_shared<memory_provider_ostrel::OstrelProvider>(
      brenvik_message::attempt_record::Binding{"ostrel", "acct-1"}, *built);
  memory_domain::config::MemoryConfig config;
  for (auto* m : {&config.observer, &config.reflector, &config.promoter, &config.responder, &config.summariser})
    m->model = "bench-model";
  memory_domain::shared::SharedState state{MemoryState{}};
  auto ledger = memory_domain::dag::ledger::Ledger::create(state, std::make_shared<NoNodes>(), "dev", {});
  const memory_pipeline::stage::StageContext context(config, std::nullopt, state, ledger, provider,
                                                     std::make_shared<NoEvents>());
  const json::Value input = big_input();
  const std::string answer = big_answer();
  auto client = ostrel_http::Client::create();
  if (!client) return;
  platform::async::CancellationToken token;

  auto call_ours = [&] {
    server->enqueue_chat(answers::text_reply(answer));
    // A stage hands over the input it built: the copy is made before the timing.
    json::Value given = input;
    const auto start = Clock::now();
    auto out = context.call_json<memory_pipeline::observer::ObserverOutput>(
        "observer", config.observer, "observations", memory_pipeline::observer::schema(), std::move(given));
    const double ms = ms_since(start);
    if (!out || out->observations.size() != 700) std::printf("stage call failed\n");
    return ms;
  };

  // The same body, posted and its answer read with the JSON layer.
  std::string body;
  auto call_baseline = [&] {
    server->enqueue_chat(answers::text_reply(answer));
    const auto start = Clock::now();
    auto response = client->execute(
        ostrel_http::Request::post(server->base_url() + "/chat/completions").json(body), token);
    std::string received;
    if (response)
      while (true) {
        auto chunk = response->body().next(token);
        if (!chunk || !chunk->has_value()) break;
        received += **chunk;
      }
    std::string text;
    for (std::size_t at = 0; (at = received.find("data: {", at)) != std::string::npos;) {
      const std::size_t end = received.find("\n\n", at);
      auto event = json::parse(std::string_view(received).substr(at + 6, end - at - 6));
      at = end;
      if (!event) continue;
      if (const json::Value* choices = event->find("choices"); choices && !choices->array().empty())
        if (const json::Value* delta = choices->array()[0].find("delta"))
          if (const json::Value* content = delta->find("content"); content && content->is_string())
            text += content->string();
    }
    auto read = json::read_text<memory_pipeline::observer::ObserverOutput>(text);
    const double ms = ms_since(start);
    if (!read || read->observations.size() != 700) std::printf("baseline read failed\n");
    return ms;
  };

  // The body ours sends is the same in every round: it is taken from the
  // server once, and every recorded body is compared with it after the
  // timing. Copying the server's records between the two timed calls of each
  // round (megabytes more every round, freed at once) left the allocator
  // with mapped free pages for whichever call came next, and a trimmed heap
  // for the other.
  //
  // Both sides wait on the loopback transfer, whose time here swings with
  // how fast the machine wakes the server's and the client's threads: the
  // best call of the baseline timed against itself came out anywhere from
  // 0.87 to 1.09 of its own best over a hundred rounds, as one side or the
  // other had a lucky transfer. The figure is therefore the median of the
  // rounds' paired ratios, the two sides taking turns going first
  // (bench_support::compare_paired_timed), with the baseline against itself
  // printed beside it.
  (void)call_ours();
  body = server->requests().back().body;
  (void)call_baseline();
  constexpr int kRounds = 101;
  const auto itself = bench_support::compare_paired_timed(kRounds, call_baseline, call_baseline);
  const auto pair = bench_support::compare_paired_timed(kRounds, call_ours, call_baseline);
  for (const auto& request : server->requests())
    if (request.path == "/chat/completions" && request.body != body) std::printf("request bodies differ\n");
  std::printf("stage_call: baseline against itself: ratio=%.2f\n", itself.ratio);
  bench_support::target_paired("stage_call", pair, 1.25, "ms", 1.0);
}

void bench_summariser_select() {
  MemoryState state;
  memory_domain::models::Conversation c;
  c.id = "c1";
  c.title = "Long";
  c.source = "live";
  state.conversations.push_back(c);
  constexpr int kTurns = 50'000;
  for (int t = 0; t < kTurns; ++t) {
    for (Speaker role : {Speaker::kUser, Speaker::kAssistant}) {
      Message m;
      m.id = (role == Speaker::kUser ? "u" : "a") + std::to_string(t);
      m.conversation_id = "c1";
      m.role = role;
      m.content = "turn " + std::to_string(t);
      state.messages.push_back(std::move(m));
    }
    if (t < kTurns - 10) state.turn_summaries.insert_or_assign("u" + std::to_string(t), "done");
  }
  std::unordered_set<std::string> summarised;
  for (const auto& [key, value] : state.turn_summaries) summarised.insert(key);

  double ours = 1e300;
  double baseline = 1e300;
  for (int round = 0; round < 9; ++round) {
    auto start = Clock::now();
    const auto selected = memory_pipeline::summariser::select_turns(state, "c1");
    ours = std::min(ours, ms_since(start));
    if (selected.size() != 10) std::printf("selected %zu turns\n", selected.size());

    start = Clock::now();
    std::vector<std::vector<const Message*>> turns;
    bool open = false;
    bool answered = false;
    for (const Message& m : state.messages) {
      if (!m.conversation_id || *m.conversation_id != "c1") continue;
      if (m.role == Speaker::kUser) {
        if (open && !answered) turns.pop_back();
        open = !summarised.contains(m.id);
        answered = false;
        if (open) turns.emplace_back();
      }
      if (m.role != Speaker::kUser) answered = true;
      if (open) turns.back().push_back(&m);
    }
    if (open && !answered) turns.pop_back();
    baseline = std::min(baseline, ms_since(start));
    g_sink = g_sink + turns.size();
  }
  report("summariser_select", ours, baseline, 2.0);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_stage_call();
  bench_summariser_select();
  return 0;
}
