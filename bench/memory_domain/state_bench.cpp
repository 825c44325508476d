// Memory state speed beside plain baselines doing the same work, best of
// several rounds each, ours and the baseline alternating. One state of
// 100,000 messages (a tenth with their session record), 20,000 observations,
// 5,000 reflections and 125,000 ledger attributions, in 100 conversations:
//   reading its text against the JSON layer's parse of the same bytes;
//   writing it against writing the same members from a Value;
//   its layer sizes against a loop counting the scalar values of the same texts;
//   forgetting one 1,000-message conversation against one erase_if over the
//   messages and one pass over the observations and reflections;
//   an uncontended read of the turn against one under a std::shared_mutex.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <bench_support/compare.hpp>

#include <brenvik_message/session_record/message_with_parts.hpp>

#include "memory_domain/shared.hpp"
#include "memory_domain/state.hpp"

namespace {

namespace json = platform::json;
using memory_domain::state::MemoryState;
namespace models = memory_domain::models;
using Clock = std::chrono::steady_clock;

using bench_support::compare;
using bench_support::Pair;

// A volatile write can't be dropped, so storing each result here stops the compiler from removing
// the measured work.
volatile std::uint64_t sink;

// Adjacent raw literals join into one JSON text. It is parsed once in sample_state and copied into
// every tenth message.
const char kCanonical[] =
    R"({"message":{"role":"user","id":"m","session_id":"s","time":{"created":1},"agent":"a",)"
    R"("model":{"provider_id":"p","model_id":"x"}},"parts":[{"type":"text","id":"p1","session_id":"s",)"
    R"("message_id":"m","text":"What did we decide about the trip to Århus next spring?",)"
    R"("metadata":{"audience":{"kind":"host"}}}]})";

// Spreads consecutive numbers into ids that don't sort in creation order. The multiplier is odd,
// so numbers below 2^40 never collide after the modulo. Ids repeat exactly from run to run: 0
// gives conv_0000000000 and 1 gives conv_009e3779b1.
std::string hex_id(const char* prefix, std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%010llx", prefix, static_cast<unsigned long long>(n * 2654435761u % (1ull << 40)));
  return buf;
}

// Builds the state bottom up, because each layer copies ids from the one before: messages from
// conversations, observations from messages, reflections from observations. Nothing is random, so
// every run measures the same data.
MemoryState sample_state() {
  const auto canonical = json::read_text<brenvik_message::session_record::MessageWithParts>(kCanonical);
  const auto at = *memory_domain::ids::Time::from_civil(2025, 3, 9, 14, 5, 7, 250'000'000);
  // The accented letters take two bytes each, so counting characters and counting bytes give
  // different results.
  const std::string content =
      "We talked about the trip to Århus next spring, the café near the harbour and who would book the "
      "train; the user prefers mornings and wants to avoid the weekend rush. ";
  MemoryState s;
  s.turn = 50'000;
  s.dag_folded = 130'000;
  for (int c = 0; c < 100; ++c) {
    models::Conversation conv;
    conv.id = hex_id("conv", c);
    conv.title = "Conversation " + std::to_string(c);
    conv.source = "live";
    conv.created_at = at;
    s.conversations.push_back(std::move(conv));
  }
  s.messages.reserve(100'000);
  for (int m = 0; m < 100'000; ++m) {
    models::Message msg;
    msg.id = hex_id("msg", m);
    // A thousand consecutive messages share a conversation: message 7,250 lands in conversation 7.
    // The forget target below depends on this grouping.
    msg.conversation_id = s.conversations[m / 1000].id;
    msg.role = m % 2 == 0 ? models::Speaker::kUser : models::Speaker::kAssistant;
    msg.content = content + std::to_string(m);
    // Two messages make a turn: 0 and 1 get turn 1, and 99,999 gets turn 50,000, which matches
    // s.turn.
    msg.turn = m / 2 + 1;
    msg.created_at = at;
    // Every third message stays unobserved, so the stats loop has messages that it counts twice.
    msg.observed = m % 3 != 0;
    if (m % 10 == 0) msg.canonical = *canonical;
    s.messages.push_back(std::move(msg));
  }
  s.observations.reserve(20'000);
  for (int o = 0; o < 20'000; ++o) {
    models::Observation obs;
    obs.id = hex_id("obs", o);
    obs.text = "The user prefers morning trains to Århus, observation " + std::to_string(o);
    obs.certainty = 0.75;
    // Sources are five messages apart; the last observation uses 99,995 and 99,996, still in
    // range. Both sources fall in the same conversation, so forgetting it empties the observation
    // completely.
    obs.source_message_ids = {s.messages[o * 5].id, s.messages[o * 5 + 1].id};
    obs.turn = o;
    obs.created_at = at;
    obs.status = o % 4 == 0 ? models::ObservationStatus::kOpen : models::ObservationStatus::kReflected;
    s.observations.push_back(std::move(obs));
  }
  for (int r = 0; r < 5'000; ++r) {
    models::Reflection ref;
    ref.id = hex_id("ref", r);
    ref.text = "Travels by morning train when possible, reflection " + std::to_string(r);
    ref.confidence = 0.8;
    // Each observation belongs to exactly one reflection: reflection 350 takes 1,400 to 1,403, and
    // the last one ends at 19,999.
    for (int k = 0; k < 4; ++k) ref.observation_ids.push_back(s.observations[r * 4 + k].id);
    ref.reason = "stated more than once";
    ref.turn = r;
    ref.created_at = at;
    ref.status = r % 2 == 0 ? models::ReflectionStatus::kPending : models::ReflectionStatus::kPromoted;
    s.reflections.push_back(std::move(ref));
  }
  const std::string node = "uAQ" + std::string(42, 'x');
  // The ids offered add up to 125,100, so the cap leaves the last 100 reflections without an
  // entry. The order of the four loops below decides who misses out.
  auto attribute = [&](const std::string& id) {
    if (s.node_of.size() < 125'000) s.node_of.insert_or_assign(id, memory_domain::dag::node::NodeId(node));
  };
  for (const auto& c : s.conversations) attribute(c.id);
  for (const auto& m : s.messages) attribute(m.id);
  for (const auto& o : s.observations) attribute(o.id);
  for (const auto& r : s.reflections) attribute(r.id);
  // One message in a hundred gets a summary, from message 0 to 99,900, which is ten per
  // conversation.
  for (int t = 0; t < 1000; ++t) s.turn_summaries.insert_or_assign(s.messages[t * 100].id, "Planned the trip.");
  return s;
}

// Scalar values of valid UTF-8: the bytes that do not continue a character.
std::uint64_t scalars(const std::string& text) {
  std::uint64_t n = 0;
  // Continuation bytes have the form 10xxxxxx. Å is C3 85: C3 counts, 85 doesn't, so the six bytes
  // of Århus count as five.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// With an argument, only the targets whose name holds it (for profiling).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // An empty filter is found in any name, so without an argument all targets run. The argument
  // memory_state picks both the read and write targets.
  auto wanted = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  const MemoryState state = sample_state();
  const std::string text = *memory_domain::state::write_text(state);
  std::printf("state text: %.1f MB\n", static_cast<double>(text.size()) / 1e6);

  if (wanted("memory_state_read"))
  bench_support::target("memory_state_read",
         compare(5, [&] { sink = memory_domain::state::read_text(text)->messages.size(); },
                 [&] { sink = json::parse(text)->object().size(); }),
         1.3, "ms", 1e3);

  // Built outside the timing, so the baseline pays only for turning a ready Value into text.
  const json::Value value = *memory_domain::state::write_value(state);
  if (wanted("memory_state_write"))
  bench_support::target("memory_state_write",
         compare(5, [&] { sink = memory_domain::state::write_text(state)->size(); },
                 [&] { sink = json::to_text(value).size(); }),
         1.2, "ms", 1e3);

  if (wanted("memory_stats"))
  bench_support::target("memory_stats", compare(9, [&] { sink = state.stats(1000).transcript.chars; },
                                 [&] {
                                   // Mirrors the work of adding up several layers: message text
                                   // counts once for the transcript and again if unobserved, then
                                   // open observations and pending reflections follow. An
                                   // unobserved message of 170 characters adds 340.
                                   std::uint64_t total = 0, items = 0;
                                   for (const auto& m : state.messages) {
                                     const std::uint64_t n = scalars(m.content);
                                     total += n;
                                     if (!m.observed) total += n, ++items;
                                   }
                                   for (const auto& o : state.observations)
                                     if (o.status == models::ObservationStatus::kOpen) total += scalars(o.text), ++items;
                                   for (const auto& r : state.reflections)
                                     if (r.status == models::ReflectionStatus::kPending) total += scalars(r.text), ++items;
                                   // Adding the item count makes both counters part of the stored
                                   // result, so neither can be optimised away.
                                   sink = total + items;
                                 }),
         1.2, "ms", 1e3);

  // Conversation 7: messages 7,000 to 7,999 and the observations and
  // reflections drawn from them. Each round works on a fresh copy.
  const std::string forgotten = state.conversations[7].id;
  // Larger than any real round, so the first measurement always replaces it. This loop is timed by
  // hand because each round needs a fresh state, copied before the clock starts.
  double best_ours = 1e30, best_baseline = 1e30;
  // Zero rounds when the target is filtered out, which also skips the costly copies.
  for (int round = 0; round < (wanted("memory_forget") ? 5 : 0); ++round) {
    MemoryState ours = state;
    auto start = Clock::now();
    sink = ours.remove_conversation(forgotten, memory_domain::forget::Mode::kForget)->observations;
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());

    MemoryState base = state;
    start = Clock::now();
    std::unordered_set<std::string> gone;
    std::erase_if(base.messages, [&](models::Message& m) {
      if (m.conversation_id != forgotten) return false;
      // The id is saved before the predicate returns true, since the message is gone once erase_if
      // finishes.
      gone.insert(m.id);
      return true;
    });
    std::unordered_set<std::string> wiped;
    for (auto& o : base.observations) {
      // An observation is wiped only if it lost a source in this pass and has none left.
      // Conversation 7 feeds observations 1,400 to 1,599, so 200 are wiped.
      if (std::erase_if(o.source_message_ids, [&](const std::string& id) { return gone.contains(id); }) > 0 &&
          o.source_message_ids.empty())
        wiped.insert(o.id);
    }
    std::uint64_t reflections = 0;
    // A reflection counts only when all its observations were wiped, here 350 to 399, so 50. An
    // empty list would count too, but each sample reflection has four ids.
    for (auto& r : base.reflections)
      reflections += std::all_of(r.observation_ids.begin(), r.observation_ids.end(),
                                 [&](const std::string& id) { return wiped.contains(id); });
    sink = wiped.size() + reflections;
    // The clock is read while the sets and the copied state are still alive, so their destruction
    // is not timed.
    best_baseline = std::min(best_baseline, std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (wanted("memory_forget")) bench_support::target("memory_forget", {best_ours, best_baseline}, 3, "ms", 1e3);

  // Empty states are enough here, because both sides read only the turn and the cost measured is
  // that of reaching it.
  const memory_domain::shared::SharedState live{MemoryState{}};
  std::shared_mutex mutex;
  const MemoryState plain;
  constexpr int kReads = 1'000'000;
  if (wanted("shared_read"))
  bench_support::target("shared_read",
         compare(
             5,
             [&] {
               std::uint64_t total = 0;
               // A single read is too short to time, so a round does a million on one thread, with
               // nobody competing for access.
               for (int i = 0; i < kReads; ++i) total += live.read([](const MemoryState& s) { return s.turn; });
               sink = total;
             },
             [&] {
               std::uint64_t total = 0;
               for (int i = 0; i < kReads; ++i) {
                 // Declared inside the loop so that the lock is taken and released for every read;
                 // outside it, the baseline would pay for locking only once.
                 std::shared_lock lock(mutex);
                 total += plain.turn;
               }
               sink = total;
             }),
         3, "ms", 1e3);
  return 0;
}
