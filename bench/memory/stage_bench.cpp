// Reusing a completed stage result through the stage-work journal beside the
// least work any reuse needs: the request's JSON, its canonical text and
// BLAKE3 hash, and a JSON read of the stored response. Best of several
// rounds each, ours and the baseline alternating.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_protocol/json_value.hpp>
#include <memory_domain/dag/attempt.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/memory.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_storage/store.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/crypto/blake3.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/json/codec.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_service/memory.hpp"
#include "memory_service/memory/attempts.hpp"
#include "memory_service/stage_work.hpp"

namespace {

namespace md = memory_domain;
namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
namespace payload = memory_domain::dag::payload;
using Clock = std::chrono::steady_clock;
using memory_service::memory::Memory;

// The configuration, the canned response, the admitted attempt and the timed request all use this
// one name, so they agree on the model.
constexpr std::string_view kModel = "test-model";
constexpr int kRounds = 30;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_stage_bench: %s\n", why.c_str());
  std::exit(1);
}

// Gives all five roles the same model and effort by walking pointers to the members of c, so the
// assignments land in the returned object.
md::config::MemoryConfig config() {
  md::config::MemoryConfig c;
  for (auto* m : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) {
    m->model = std::string(kModel);
    m->effort = "low";
  }
  return c;
}

// A provider that ignores the request and gives the same answer from both entry points, with no
// network or waiting. It is needed for the one call that fills the journal before the timing.
class Answering final : public memory_llm::LlmProvider {
 public:
  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    return response();
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    return response();
  }

 private:
  static memory_llm::LlmResponse response() {
    memory_llm::LlmResponse r;
    // The JSON sits inside the text as an escaped string. Its length is what both sides add to the
    // checksum.
    r.text = "{\"observations\": [\"the user likes tea\"]}";
    r.model = std::string(kModel);
    r.usage = {100, 20, 0};
    return r;
  }
};

// Accepts each piece of streamed text and keeps nothing, so observing adds next to no work to the
// timed calls.
class Discard final : public memory_llm::stream_observer::StreamObserver {
 public:
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view>) override { return {}; }
};

// Admits one answer attempt, which saves the memory's provider binding.
void bind(const Memory& memory) {
  // The conversation is committed first, because the message and the attempt's scope below both
  // need its id.
  auto started = memory.commit(payload::ConversationStarted{"Chat", "live", std::nullopt, std::nullopt});
  if (!started) die(started.error().message());
  const std::string conversation(started->value.find("id")->string());
  sr::UserMessage user = sr::UserMessage::create(conversation, "default", sr::ModelRef{"openai-compatible", std::string(kModel)});
  user.turn_id = "input_1";
  // Copied out before user is moved into the input; the text part and the scope still need it.
  const std::string user_id = user.id;
  sr::MessageWithParts input{sr::Message(std::move(user)),
                             {sr::MessagePart(sr::TextPart::create(conversation, user_id, "hello"))}};
  // The ids tie the attempt to this memory, conversation and user message. The binding pair must
  // be the one main hands to the journal, since this admission is what saves it.
  ar::CapturedAttempt c;
  c.attempt.id = "att_1";
  c.attempt.model = std::string(kModel);
  c.attempt.binding = {"ostrel", "acct-1"};
  c.scope.memory_id = memory.id();
  c.scope.conversation_id = conversation;
  c.scope.request_id = "req_1";
  c.scope.user_message_id = user_id;
  c.scope.assistant_message_id = "msg_answer_1";
  c.scope.input.input_id = "input_1";
  c.scope.input.turn_id = "turn_1";
  // Taken from the very input passed to admit_attempt, so the fingerprint and the message agree.
  // Changing the input after this line would part them.
  c.scope.input_fingerprint = *md::dag::attempt::input_fingerprint(input);
  // Read after the conversation was committed, so the heads already take in that commit.
  c.scope.heads = memory.dag_heads();
  // The admission identity is derived from the same "configured" value that the field before it
  // carries.
  c.scope.authority = {"openai-compatible", std::string(kModel), "route-1", "configured",
                       ostrel_request_phases::admission::derive("configured", std::nullopt)->identity};
  if (auto admitted = memory.admit_attempt(c, &input); !admitted) die("admission: " + admitted.error().message());
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  auto provider = std::make_shared<Answering>();
  // The same metadata creates the store and then the Memory over it, so both start from one id and
  // configuration.
  auto meta = md::memory::MemoryMeta::create("mem_bench", "Bench", config());
  auto store = memory_storage::store::FsMemoryStore::create(dir.path() / "mem_bench", meta);
  if (!store) die(store.error().message());
  auto created = Memory::create(std::shared_ptr<memory_storage::MemoryStore>(std::move(*store)), provider, meta);
  if (!created) die(created.error().message());
  // A reference into created, which therefore has to stay alive until the end of main.
  const Memory& memory = *created;
  bind(memory);

  // The sentence is 47 bytes long and is added until the total reaches 100,000, so 2,128 copies
  // give 100,016 bytes. That size makes writing and hashing the request the bulk of the baseline.
  std::string transcript;
  while (transcript.size() < 100'000) transcript += "user: I had tea with Ana on the terrace today. ";
  auto request = memory_llm::LlmRequest::make(
      "observer", "Observe the conversation.",
      {memory_llm::ChatMessage{memory_llm::Role::User, transcript, {}, std::nullopt, std::nullopt}},
      std::string(kModel), "low");
  request.json_schema = platform::json::Object{};

  // The journal wraps the provider and works over the memory that bind prepared, with the same
  // account pair.
  auto journal = memory_service::memory::stage_work::journal(memory, provider, memory.config(), memory.id(),
                                                             ar::Binding{"ostrel", "acct-1"});
  Discard discard;
  // Not timed. It puts a completed result in the journal, and the rounds below send the same
  // unchanged request so that they can reuse it.
  auto first = journal->complete_streaming_checked(request, discard);
  if (!first) die("first: " + first.error().message());
  // One request has gone through the journal, so the first entry is its result. It is returned as
  // a copy, which the baseline can read without touching the state again.
  const platform::json::Value stored = memory.state().read([](const md::state::MemoryState& state) {
    return *state.stage_work.begin()->second.result;
  });

  // Far above any real time in seconds, so the first round always replaces both.
  double best_ours = 1e30, best_baseline = 1e30;
  std::size_t checksum = 0;
  // Each round times ours and then the baseline, so a slow spell on the machine tends to touch
  // both; only the lowest time of each is kept.
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto reused = journal->complete_streaming_checked(request, discard);
    if (!reused) die("reuse: " + reused.error().message());
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
    // Added after the clock is read, so it costs neither side anything. Printing the sum at the
    // end keeps the results in use.
    checksum += reused->text.size();

    // The clock restarts here, which leaves the checksum and the error test above out of the
    // baseline's time.
    start = Clock::now();
    // The steps feed each other: the request becomes a JSON value, then canonical text, then a
    // hash in hex. Canonical text matters because equal requests must give equal bytes before they
    // can give equal ids.
    const platform::json::Value value = platform::json::write_value(request);
    const std::string text = brenvik_protocol::json_value::canonical_json(value);
    const std::string id = platform::crypto::to_hex(platform::crypto::blake3(text));
    // Reads the response from the JSON value saved before the loop, so no lookup in the memory is
    // counted here.
    auto read = platform::json::read_value<memory_llm::LlmResponse>(stored);
    if (!read) die("read: " + read.error().message());
    best_baseline = std::min(best_baseline, std::chrono::duration<double>(Clock::now() - start).count());
    checksum += id.size() + read->text.size();
  }
  std::printf("stage reuse: %zu bytes of request, checksum %zu\n", transcript.size(), checksum);
  // Both figures are seconds, so the ratio has no unit. For example, 0.9 ms against 0.6 ms gives
  // 1.50, which still meets the goal.
  const double ratio = best_ours / best_baseline;
  // The verdict uses the unrounded ratio, so 1.504 prints as 1.50 and yet reads MISS. A miss is
  // only printed; the exit status stays 0.
  std::printf("target stage_reuse: ours=%.3fms baseline=%.3fms ratio=%.2f goal <=1.5 %s\n", best_ours * 1e3,
              best_baseline * 1e3, ratio, ratio <= 1.5 ? "ok" : "MISS");
  return 0;
}
