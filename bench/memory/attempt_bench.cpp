// Streaming an answer into an answer attempt beside streaming it into a sink,
// best of several rounds each, ours and the baseline alternating. Both read
// the same 2,000-delta reply from the loopback model server through the same
// hosted provider; ours guards, buffers and commits it as the attempt's
// output nodes and tells a listener of each, in a memory of 10,000 messages.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_provider/openai_compatible.hpp>
#include <memory_domain/dag/attempt.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/memory.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <memory_storage/store.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/async/runtime.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_service/memory.hpp"
#include "memory_service/memory/attempt_observer.hpp"
#include "memory_service/memory/attempts.hpp"

namespace {

namespace md = memory_domain;
namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
namespace payload = memory_domain::dag::payload;
namespace answers = testing_support::model_server::answers;
using Clock = std::chrono::steady_clock;
using memory_service::memory::Memory;

constexpr std::string_view kModel = "test-model";
constexpr std::string_view kProvider = "openai-compatible";
constexpr int kDeltas = 2'000;
constexpr int kMessages = 10'000;

// Ends the process through std::exit, so main's locals are not destroyed. Because it never
// returns, callers can use a result right after checking it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_attempt_bench: %s\n", why.c_str());
  std::exit(1);
}

md::config::MemoryConfig config() {
  md::config::MemoryConfig c;
  for (auto* m : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) {
    m->model = std::string(kModel);
    m->effort = "low";
  }
  return c;
}

// Builds 2,002 pieces: the text deltas, then the finish and the usage. A reply is queued for one
// streamed request, so main calls this twice in each round.
testing_support::model_server::Reply reply() {
  std::vector<std::string> pieces;
  for (int i = 0; i < kDeltas; ++i) pieces.push_back(answers::text("tok" + std::to_string(i) + " "));
  pieces.push_back(answers::finish("stop"));
  pieces.push_back(answers::usage(10, kDeltas));
  return answers::stream(std::move(pieces));
}

// A new user message of `conversation` and its attempt, started ("Running").
ar::CapturedAttempt running_attempt(const Memory& memory, const std::string& conversation, const std::string& route,
                                    int n) {
  sr::UserMessage user =
      sr::UserMessage::create(conversation, "default", sr::ModelRef{std::string(kProvider), std::string(kModel)});
  // For n = 3 this is input_3, the same string as scope.input.input_id below, while
  // scope.input.turn_id is turn_3.
  user.turn_id = "input_" + std::to_string(n);
  // Copied before user is moved into the message in the next statement; the text part and the
  // scope still need the id after that.
  const std::string user_id = user.id;
  sr::MessageWithParts input{sr::Message(std::move(user)),
                             {sr::MessagePart(sr::TextPart::create(conversation, user_id, "Tell me a long story"))}};
  ar::CapturedAttempt c;
  c.attempt.id = "att_" + std::to_string(n);
  c.attempt.model = std::string(kModel);
  c.attempt.binding = {"ostrel", "acct-1"};
  c.scope.memory_id = memory.id();
  c.scope.conversation_id = conversation;
  c.scope.request_id = "req_" + std::to_string(n);
  c.scope.user_message_id = user_id;
  c.scope.assistant_message_id = "msg_answer_" + std::to_string(n);
  c.scope.input.input_id = "input_" + std::to_string(n);
  c.scope.input.turn_id = "turn_" + std::to_string(n);
  // Computed from the same input that is handed to admit_attempt, so any change to that input has
  // to come before this line.
  c.scope.input_fingerprint = *md::dag::attempt::input_fingerprint(input);
  // The memory's heads as they stand before admission; the start below reads them again, after it.
  c.scope.heads = memory.dag_heads();
  c.scope.authority = {std::string(kProvider), std::string(kModel), route, "configured",
                       ostrel_request_phases::admission::derive("configured", std::nullopt)->identity};
  auto admitted = memory.admit_attempt(c, &input);
  if (!admitted) die("admission: " + admitted.error().message());
  // Starting needs the revision that admission returned, so the two steps can't be swapped.
  auto started = memory.ledger()->commit(
      payload::AttemptExecutionStarted{c.attempt.id, admitted->state.revision, memory.config(), memory.dag_heads()});
  if (!started) die("execution start: " + started.error().message());
  return c;
}

}  // namespace

int main() {
  auto server = testing_support::model_server::ModelServer::start();
  brenvik_message::model::ModelInfo info;
  info.id = std::string(kModel);
  info.provider_id = std::string(kProvider);
  info.name = std::string(kModel);
  auto model = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      {server->base_url(), info, std::optional<std::string>("bench-key"), {}}, true);
  if (!model) die(model.error().message());
  const std::string route = *(*model)->native_route_identity();
  // The binding equals the one that running_attempt puts into each attempt, and this one provider
  // serves both sides of the comparison.
  auto provider = std::make_shared<memory_provider_ostrel::OstrelProvider>(ar::Binding{"ostrel", "acct-1"}, *model);

  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  auto meta = md::memory::MemoryMeta::create("mem_bench", "Bench", config());
  auto store = memory_storage::store::FsMemoryStore::create(dir.path() / "mem_bench", meta);
  if (!store) die(store.error().message());
  auto created = Memory::create(std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)), provider, meta,
                                memory_service::memory::Assembly{nullptr, runtime.handle()});
  if (!created) die(created.error().message());
  // Refers into created, which has to stay alive and unmoved for the rest of main.
  const Memory& memory = *created;

  auto started = memory.commit(payload::ConversationStarted{"Chat", "live", std::nullopt, std::nullopt});
  if (!started) die(started.error().message());
  // The id comes from the value that the commit returned; the history and the attempts below are
  // all filed under it.
  const std::string conversation(started->value.find("id")->string());
  // The memory's history: 10,000 messages, in one change.
  {
    // Taken after the conversation was committed, then extended and committed back as one Base
    // payload. dag_folded and node_of are reset first, so the payload does not carry the live
    // state's values for them.
    md::state::MemoryState base = memory.state().snapshot();
    base.dag_folded = 0;
    base.node_of.clear();
    for (int i = 0; i < kMessages; ++i) {
      // Even i is a user message and odd i an assistant one, and i / 2 gives both of a pair the
      // same number: 6 and 7 get 3, and the last pair, 9,998 and 9,999, gets 4,999.
      auto m = md::models::Message::create(conversation, i % 2 ? md::models::Speaker::kAssistant : md::models::Speaker::kUser,
                                           "earlier message " + std::to_string(i), static_cast<std::uint64_t>(i / 2));
      base.messages.push_back(std::move(m));
    }
    if (auto r = memory.commit(payload::Base{std::move(base)}); !r) die("base: " + r.error().message());
  }

  const auto request = memory_llm::LlmRequest::make(
      "responder", "be brief", {memory_llm::ChatMessage{memory_llm::Role::User, "hello", {}, std::nullopt, std::nullopt}},
      std::string(kModel), "");
  // Atomic, so the listener can count from any thread; relaxed order is enough because the value
  // is only a total and guards no other data.
  std::atomic<std::uint64_t> heard{0};
  int n = 0;
  double best_ours = 1e30, best_baseline = 1e30;
  std::size_t nodes = 0;
  for (int round = 0; round < 20; ++round) {
    // Admission and start happen before the clock is read, and ++n gives each round an attempt of
    // its own, numbered 1 to 20.
    ar::CapturedAttempt captured = running_attempt(memory, conversation, route, ++n);
    auto observer = memory.observe_attempt(captured.attempt.id, [&](memory_service::memory::attempt_observer::AttemptOutputNotice) {
      heard.fetch_add(1, std::memory_order_relaxed);
    });
    if (!observer) die("observer: " + observer.error().message());
    // Queued before the request that will consume it, and outside the timed span.
    server->enqueue_chat(reply());
    auto start = Clock::now();
    auto answered = provider->complete_streaming_checked(request, *observer);
    if (!answered) die("ours: " + answered.error().message());
    // Part of the timed span, so output still buffered when the stream ends is counted in our
    // time.
    if (auto flushed = observer->flush(); !flushed) die("flush: " + flushed.error().message());
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
    // Counting starts over in each round, so the figure printed at the end is the last round's.
    // The loaded nodes are not limited to this attempt, hence the test on attempt_id.
    nodes = 0;
    auto stored = memory.store()->load_nodes();
    if (!stored) die(stored.error().message());
    for (const auto& node : *stored)
      if (const auto* p = std::get_if<payload::AttemptProgress>(&node.payload); p && p->attempt_id == captured.attempt.id)
        ++nodes;
    // Stops this round's attempt before the next one is admitted; neither this nor the node count
    // is timed.
    if (auto stopped = memory.stop_attempt(captured.attempt.id); !stopped) die("stop: " + stopped.error().message());

    server->enqueue_chat(reply());
    std::uint64_t bytes = 0;
    // The delta is optional, and an absent one counts as 0 bytes.
    const memory_llm::TextSink sink = [&](std::optional<std::string_view> delta) { bytes += delta ? delta->size() : 0; };
    memory_llm::stream_observer::SinkObserver discard(sink);
    start = Clock::now();
    auto baseline = provider->complete_streaming_checked(request, discard);
    if (!baseline) die("baseline: " + baseline.error().message());
    best_baseline = std::min(best_baseline, std::chrono::duration<double>(Clock::now() - start).count());
  }
  // nodes comes from the last round, heard from all 20. The cast is there for %llu, as
  // std::uint64_t is unsigned long on some platforms.
  std::printf("attempt stream: %zu progress node(s) per answer, %llu notices in all\n", nodes,
              static_cast<unsigned long long>(heard.load()));
  // Compares the fastest round of each side, which need not be the same round: 12 ms against 10 ms
  // gives 1.20 and ok. A MISS still exits with 0.
  const double ratio = best_ours / best_baseline;
  std::printf("target attempt_stream_2000: ours=%.1fms baseline=%.1fms ratio=%.2f goal <=1.3 %s\n", best_ours * 1e3,
              best_baseline * 1e3, ratio, ratio <= 1.3 ? "ok" : "MISS");
  return 0;
}
