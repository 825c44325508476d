// Ledger speed beside the JSON layer and the node code doing the same work,
// best of several rounds, ours and the baseline alternating:
//   opening a 100,000-node ledger (typed read of every line, the integrity
//   check with its working state, the shared state, the ledger) against
//   reading the same lines as JSON Lines into Values;
//   one assistant canonical-message commit on a 50,000-message memory (store
//   in memory) against making that node (hash) and writing its line;
//   ordering 60,000 + 50,000 nodes of two devices (10,000 shared) against the
//   integrity check of the ordered list alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "memory_domain/dag/integrity.hpp"
#include "memory_domain/dag/ledger.hpp"
#include "memory_domain/dag/sync.hpp"

namespace {

namespace json = platform::json;
namespace dag = memory_domain::dag;
namespace payload = dag::payload;
using dag::node::Node;
using Clock = std::chrono::steady_clock;

using bench_support::compare;
using bench_support::Pair;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

volatile std::uint64_t sink;

// Stands in for a disk: persisting appends a copy to a vector and reports the default result, so
// commit times hold no file access.
class ListStore final : public dag::ledger::NodeStore {
 public:
  dag::ledger::Persisted persist(const Node& node) override {
    if (keep) nodes.push_back(node);
    return {};
  }
  // When false, nodes are dropped instead of copied. `nodes` then stops growing, and with it the
  // size that fill() waits for.
  bool keep = true;
  std::vector<Node> nodes;
};

// A ledger with its state and store, opened on the nodes in `stored`. The state is folded from
// them first, then the store gets its copy, and the ledger is created last from all of these. An
// empty list gives an empty memory.
struct Memory {
  explicit Memory(const std::vector<Node>& stored, std::string author = "bench")
      : store(std::make_shared<ListStore>()), state([&] {
          memory_domain::state::MemoryState s;
          dag::fold::catch_up(s, stored);
          return s;
        }()) {
    // The store starts with the nodes the ledger opens on, so its size is that of the whole ledger
    // and not only of what is committed later.
    store->nodes = stored;
    ledger = dag::ledger::Ledger::create(state, store, std::move(author), stored);
  }
  void commit(payload::Payload p) {
    if (auto r = ledger->commit(std::move(p)); !r) fail(r.error().message());
  }
  // Needs at least one conversation in the state, as back() on an empty list is undefined. The id
  // is returned by value, so it stays valid after the read ends.
  std::string last_conversation() const {
    return state.read([](const memory_domain::state::MemoryState& s) { return s.conversations.back().id; });
  }
  std::shared_ptr<ListStore> store;
  memory_domain::shared::SharedState state;
  std::shared_ptr<dag::ledger::Ledger> ledger;
};

payload::MessageWithParts record(const std::string& text) {
  auto r = json::read_text<payload::MessageWithParts>(text);
  if (!r) fail(r.error().message());
  return std::move(*r);
}

// The ids go into the JSON unescaped, so they must be plain text without quotes or backslashes.
// The message and its one part must name the same conversation as the payload.
payload::Payload canonical_user(const std::string& conversation, const std::string& id) {
  return payload::CanonicalMessage{
      conversation,
      record(R"({"message":{"role":"user","id":")" + id + R"(","session_id":")" + conversation +
             R"(","time":{"created":1700000000123},"agent":"a","model":{"provider_id":"p","model_id":"x"}},)"
             R"("parts":[{"type":"text","id":")" + id + R"(_p","session_id":")" + conversation +
             R"(","message_id":")" + id + R"(","text":"What is on the list for tomorrow?"}]})"),
      true};
}

// `parent` is the id of the user message being answered; callers commit that message first.
payload::Payload canonical_assistant(const std::string& conversation, const std::string& id,
                                     const std::string& parent) {
  return payload::CanonicalMessage{
      conversation,
      record(R"({"message":{"role":"assistant","id":")" + id + R"(","session_id":")" + conversation +
             R"(","time":{"created":1700000000500},"parent_id":")" + parent +
             R"(","model_id":"x","provider_id":"p","agent":"a","path":{"cwd":"/","root":""},"cost":0.0,)"
             R"("tokens":{"input":10,"output":20,"reasoning":0,"cache":{"read":0,"write":0}}},)"
             R"("parts":[{"type":"text","id":")" + id + R"(_p","session_id":")" + conversation +
             R"(","message_id":")" + id + R"(","text":"Milk, bread and the letter to the bank."}]})"),
      false};
}

// Commits `count` nodes to `m`: conversations now and then, plain messages,
// and canonical user messages with their replies.
void fill(Memory& m, std::size_t count, const std::string& tag) {
  std::string conversation;
  // The loop runs until the store holds `count` nodes, those present at the start included: a
  // memory of 10,000 filled to 60,000 gains 50,000. It depends on the store keeping its nodes, for
  // otherwise the size would stand still and the loop would not end.
  for (std::size_t i = 0; m.store->nodes.size() < count; ++i) {
    // Step 0 lands here, so a conversation exists before the first message. Fifty steps give 55
    // nodes: one conversation, five pairs and 44 plain messages.
    if (i % 50 == 0) {
      m.commit(payload::ConversationStarted{"chat " + tag + std::to_string(i), "live", std::nullopt, std::nullopt});
      conversation = m.last_conversation();
      continue;
    }
    // A pair adds two nodes, so it is made only where both fit; with a single place left a plain
    // message fills it, and the total comes out exact.
    if (i % 10 == 3 && m.store->nodes.size() + 2 <= count) {
      // `i` starts from 0 in each call, so the tag is what keeps ids apart between two fills of
      // the same memory: step 3 gives "us3" with tag "s" and "uf3" with tag "f".
      const std::string user = "u" + tag + std::to_string(i);
      m.commit(canonical_user(conversation, user));
      m.commit(canonical_assistant(conversation, "a" + tag + std::to_string(i), user));
      continue;
    }
    m.commit(payload::Message{conversation, memory_domain::models::Speaker::kUser,
                              "message " + tag + std::to_string(i) + " about the weekly shopping", std::nullopt,
                              i % 4 == 0});
  }
}

void open_100k() {
  Memory made({});
  made.commit(payload::Genesis{"Bench", {}});
  fill(made, 100'000, "o");
  // Each line ends in a line feed, the last one too; the reading loop below relies on that when it
  // steps to lf + 1.
  std::string text;
  for (const Node& n : made.store->nodes) {
    text += *dag::node::write_line(n);
    text += '\n';
  }
  std::printf("ledger of %zu nodes, %.1f MB\n", made.store->nodes.size(), text.size() / 1e6);

  // Overwritten in each round, so the split printed at the end belongs to the last round and need
  // not add up to the best time.
  double read_s = 0, check_s = 0, create_s = 0;
  const Pair p = compare(
      3,
      [&] {
        const auto t0 = Clock::now();
        std::vector<Node> nodes;
        std::vector<dag::summary::NodeSummary> summaries;
        std::string_view rest = text;
        while (!rest.empty()) {
          const auto lf = rest.find('\n');
          auto n = dag::node::read_line(rest.substr(0, lf));
          if (!n) fail(n.error().message());
          nodes.push_back(std::move(*n));
          rest.remove_prefix(lf + 1);
        }
        const auto t1 = Clock::now();
        auto checked = dag::integrity::validate_and_fold(nodes);
        if (!checked) fail(checked.error().message());
        const auto t2 = Clock::now();
        // State, heads and line size come from the check and are handed on, so the ledger is
        // opened with what the check worked out. `nodes` is still needed and is therefore not
        // moved.
        memory_domain::shared::SharedState state(std::move(checked->state));
        auto ledger = dag::ledger::Ledger::create(state, std::make_shared<ListStore>(), "bench", nodes,
                                                  std::move(checked->heads), checked->line_bytes);
        sink = ledger->heads().size();
        // Taken before the locals are destroyed: freeing nodes, state and ledger is in none of the
        // three parts, though it falls within the lambda.
        const auto t3 = Clock::now();
        read_s = std::chrono::duration<double>(t1 - t0).count();
        check_s = std::chrono::duration<double>(t2 - t1).count();
        create_s = std::chrono::duration<double>(t3 - t2).count();
      },
      [&] {
        std::uint64_t count = 0;
        auto r = json::read_json_lines(text, [&](json::Value&&) { ++count; });
        if (!r) fail(r.error().message());
        sink = count;
      });
  std::printf("last round: typed read %.0f ms, check and fold %.0f ms, state and ledger %.0f ms\n", read_s * 1e3,
              check_s * 1e3, create_s * 1e3);
  bench_support::target("ledger_open_100k", p, 2, "ms", 1e3);
}

void commit_50k() {
  Memory m({});
  m.commit(payload::Genesis{"Bench", {}});
  fill(m, 50'000, "c");
  // Read from the state because fill() counts nodes, and those include the genesis and the
  // conversations.
  const std::size_t messages =
      m.state.read([](const memory_domain::state::MemoryState& s) { return s.messages.size(); });
  std::printf("memory of %zu messages\n", messages);
  const std::string conversation = m.last_conversation();
  // Switched off only after the fill, which needs it on. From here the commits no longer pay for
  // copying nodes into the vector.
  m.store->keep = false;

  constexpr int kCommits = 200;
  std::vector<std::string> users;
  for (int i = 0; i < kCommits * 3; ++i) users.push_back("bu" + std::to_string(i));
  int next = 0;
  // Far above any real time, so the first round replaces both.
  double ours = 1e30, baseline = 1e30;
  for (int round = 0; round < 3; ++round) {
    double total = 0, base_total = 0;
    // `next` runs on through all three rounds while `i` starts over, so the 600 messages get
    // different ids: the second round begins at 200.
    for (int i = 0; i < kCommits; ++i, ++next) {
      // Left out of the timing: it only provides the message that the timed reply answers.
      m.commit(canonical_user(conversation, users[next]));
      // Read between the two commits, so the baseline node gets the parents that the reply itself
      // is about to build on.
      const auto heads = m.ledger->heads();
      payload::Payload reply = canonical_assistant(conversation, "ba" + std::to_string(next), users[next]);
      // Both sides consume their payload by moving it, so the second copy is made before the clock
      // starts.
      payload::Payload copy = reply;
      auto start = Clock::now();
      if (auto r = m.ledger->commit(std::move(reply)); !r) fail(r.error().message());
      total += std::chrono::duration<double>(Clock::now() - start).count();

      start = Clock::now();
      const Node n = Node::create(heads, "bench", {1, 0}, {}, std::move(copy));
      sink = dag::node::write_line(n)->size();
      base_total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Each round yields an average over 200 commits, in seconds, and the lowest average of the
    // three rounds counts.
    ours = std::min(ours, total / kCommits);
    baseline = std::min(baseline, base_total / kCommits);
  }
  bench_support::target("commit_canonical_50k", {ours, baseline}, 5, "us", 1e6);
}

void order_110k() {
  Memory first({}, "first");
  first.commit(payload::Genesis{"Bench", {}});
  fill(first, 10'000, "s");
  // A copy, taken before `first` grows: these 10,000 nodes are the common past of both devices.
  const std::vector<Node> shared = first.store->nodes;
  // Opens on the shared nodes, so the two histories part from here: `first` adds 50,000 nodes of
  // its own and `second` 40,000.
  Memory second(shared, "second");
  fill(first, 60'000, "f");
  fill(second, 50'000, "t");
  std::vector<Node> input = first.store->nodes;
  input.insert(input.end(), second.store->nodes.begin(), second.store->nodes.end());
  // The shared nodes are in the input twice, once from each device: 110,000 given less 10,000
  // makes 100,000 distinct.
  std::printf("%zu nodes given, %zu distinct\n", input.size(), input.size() - shared.size());

  // Ordered once ahead of the rounds, so the baseline has a sorted list to check that does not
  // depend on the result being timed.
  auto ordered = dag::sync::canonical_order(input);
  if (!ordered) fail(ordered.error().message());
  // Each round copies the input and frees the result outside the timing, so
  // neither side pays for making or freeing nodes. Seven rounds: a few
  // hundred milliseconds a side, which a loaded machine stretches now and
  // then by as much again.
  Pair p{1e30, 1e30};
  for (int round = 0; round < 7; ++round) {
    std::vector<Node> copy = input;
    auto start = Clock::now();
    auto r = dag::sync::canonical_order(std::move(copy));
    p.ours = std::min(p.ours, std::chrono::duration<double>(Clock::now() - start).count());
    if (!r) fail(r.error().message());
    r->clear();
    start = Clock::now();
    auto checked = dag::integrity::validate_nodes(*ordered);
    p.baseline = std::min(p.baseline, std::chrono::duration<double>(Clock::now() - start).count());
    if (!checked) fail(checked.error().message());
    sink = checked->size();
  }
  bench_support::target("canonical_order_110k", p, 1.3, "ms", 1e3);
}

}  // namespace

// With an argument, only the one named (open, commit, order).
int main(int argc, char** argv) {
  // An empty argument counts as none and runs all three; a name that matches nothing runs none and
  // still returns 0.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "open") open_100k();
  if (only.empty() || only == "commit") commit_50k();
  if (only.empty() || only == "order") order_110k();
  return 0;
}
