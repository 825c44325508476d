// Folding a ledger beside the JSON layer parsing its lines, best of several
// rounds each, ours and the baseline alternating. 100,000 nodes of a busy
// memory: conversations, plain messages, canonical messages with tool parts,
// answer attempts with streamed output and a tool call, observations,
// reflections, promotions into the wiki and garden passes:
//   catching an empty state up with them (folding in order with the fold's
//   index, as opening a memory does)
//   against json::parse of the same node lines into Values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <platform/json/parse.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/node.hpp"
#include "memory_domain/dag/payload.hpp"

namespace {

namespace json = platform::json;
namespace dag = memory_domain::dag;
namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
namespace sr = brenvik_message::session_record;
namespace ar = brenvik_message::attempt_record;

constexpr std::size_t kNodes = 100'000;

using bench_support::compare;
using bench_support::Pair;

// A write to a volatile has to happen, so the compiler cannot drop the work whose result ends up
// here.
volatile std::uint64_t sink;

// T cannot be deduced from the argument, so callers name it. Text that does not read as a T ends
// the program, since the fixtures are fixed and a bad one would make the ledger meaningless.
template <class T>
T record_of(const std::string& text) {
  auto r = json::read_text<T>(text);
  if (!r) {
    std::fprintf(stderr, "bad fixture record: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Builds the ledger node by node, folding as it goes so that every payload
// names records the fold really made.
struct Generator {
  std::vector<dag::node::Node> nodes;
  memory_domain::state::MemoryState state;
  // Built from `state`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  dag::fold::Index index{state};
  // Goes up by one for each node, so no two nodes share a time and the times follow the order of
  // the chain.
  std::int64_t micros = 1741529107250000;
  std::uint64_t serial = 0;

  // Appends one node whose only parent is the node before it, so the ledger is a single chain; the
  // first node has no parent. The new node is folded at once, which lets the caller read the ids
  // of the records it made from the back of the state's lists.
  void add(payload::Payload p) {
    std::vector<dag::node::NodeId> parents;
    if (!nodes.empty()) parents.push_back(nodes.back().id);
    // Worked out from the state as it was before this node, and before `p` is moved into the node
    // below.
    auto provenance = dag::fold::inputs(state, p);
    nodes.push_back(
        dag::node::Node::create(std::move(parents), "bench", {micros++, 0}, std::move(provenance), std::move(p)));
    dag::fold::apply(state, nodes.back(), index);
  }

  // One counter serves all prefixes, so the numbers differ too. A round takes eight: the first
  // gives cu_1, ca_2, ct_3, att_4, u_5, a_6, req_7 and tp_8, and the next starts at cu_9.
  std::string fresh(std::string_view prefix) { return std::string(prefix) + "_" + std::to_string(++serial); }

  // The arguments are pasted into the JSON unescaped, so they must hold no quotes, backslashes or
  // control characters. The text part takes the message id with "_p" appended.
  sr::MessageWithParts user(const std::string& conversation, const std::string& id, const std::string& text) {
    auto r = record_of<sr::MessageWithParts>(
        R"({"message":{"role":"user","id":")" + id + R"(","session_id":")" + conversation +
        R"(","time":{"created":1700000000123},"agent":"a","model":{"provider_id":"p","model_id":"x"}},)"
        R"("parts":[{"type":"text","id":")" +
        id + R"(_p","session_id":")" + conversation + R"(","message_id":")" + id + R"(","text":")" + text + R"("}]})");
    return r;
  }

  // A pending call of read_file with its input held twice, as a parsed value and as raw text; the
  // two literals must stay alike. `message` is the id of the assistant message that will own the
  // part.
  sr::ToolPart tool(const std::string& conversation, const std::string& message, const std::string& id) {
    sr::ToolPart part;
    part.id = id;
    part.session_id = conversation;
    part.message_id = message;
    part.call_id = id + "_call";
    part.tool = "read_file";
    part.state = sr::ToolState::Pending{*json::parse(R"({"path":"notes/todo.txt"})"), R"({"path":"notes/todo.txt"})"};
    return part;
  }

  sr::ToolPart completed(sr::ToolPart part) {
    // A copy, taken before the assignment below replaces the state that holds the input. `part`
    // itself is by value, so the caller's pending part stays as it was.
    const auto input = part.state.input();
    part.state = sr::ToolState::Completed{input, "buy milk, call Anna", "read_file", {}, {1000, 2000, {}}, {}};
    return part;
  }

  // The text part comes from the JSON and the tool parts are appended after it, in the order
  // given. As in user(), the ids go in unescaped.
  sr::MessageWithParts assistant(const std::string& conversation, const std::string& id, const std::string& parent,
                                 const std::vector<sr::ToolPart>& tools) {
    auto r = record_of<sr::MessageWithParts>(
        R"({"message":{"role":"assistant","id":")" + id + R"(","session_id":")" + conversation +
        R"(","time":{"created":1700000000500},"parent_id":")" + parent +
        R"(","model_id":"gpt-x","provider_id":"ostrel","agent":"a","path":{"cwd":"/","root":""},"cost":0.0,)"
        R"("tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}},"finish":"stop"},)"
        R"("parts":[{"type":"text","id":")" +
        id + R"(_p","session_id":")" + conversation + R"(","message_id":")" + id +
        R"(","text":"Your list says: buy milk and call Anna."}]})");
    for (const auto& t : tools) r.parts.emplace_back(t);
    return r;
  }

  // Adds the eight nodes of one finished answer: started, execution started, three pieces of
  // output, the tool call before and after it ran, completed. At least one node must exist
  // already, because the scope names the current last node as its head.
  void attempt(const std::string& conversation) {
    const std::string attempt_id = fresh("att");
    const std::string user_id = fresh("u");
    const std::string assistant_id = fresh("a");
    auto u = user(conversation, user_id, "What is on my list?");
    // The same text as the input id in the scope below. It has to be set before the fingerprint is
    // taken, which is computed from this message.
    u.message.user()->turn_id = "in_" + user_id;
    ar::CapturedAttempt c;
    c.attempt.id = attempt_id;
    c.attempt.model = "gpt-x";
    c.attempt.binding = {"ostrel", "conn_1"};
    c.attempt.folder = std::filesystem::path("/work/project");
    c.scope.memory_id = "mem_1";
    c.scope.conversation_id = conversation;
    c.scope.request_id = fresh("req");
    c.scope.user_message_id = user_id;
    c.scope.assistant_message_id = assistant_id;
    c.scope.input.input_id = "in_" + user_id;
    c.scope.input.turn_id = "turn_" + user_id;
    c.scope.input_fingerprint = *dag::attempt::input_fingerprint(u);
    c.scope.heads = {nodes.back().id.text()};
    c.scope.authority = {"ostrel", "gpt-x", "route", "account", "sam"};
    add(payload::AttemptStarted{c, u});
    // Each step after the start takes the next revision: 0 for the execution, 1 to 3 for the
    // output, 4 and 5 for the tool, 6 for the completion. A step added or moved has to keep this
    // run without gaps.
    std::uint64_t revision = 0;
    // The last node is now the AttemptStarted just added, so the head named here is a different
    // one from the head in the scope.
    add(payload::AttemptExecutionStarted{attempt_id, revision++, {}, {nodes.back().id.text()}});
    std::uint64_t offset = 0;
    for (const char* chunk : {"Your list ", "says: buy milk ", "and call Anna."}) {
      add(payload::AttemptProgress{attempt_id, revision++, offset, chunk});
      // The offset is the number of bytes streamed so far: the three chunks are 10, 15 and 14
      // bytes long and start at 0, 10 and 25.
      offset += std::string_view(chunk).size();
    }
    auto part = tool(conversation, assistant_id, fresh("tp"));
    add(payload::AttemptToolUpdated{
        attempt_id, revision++,
        dag::tool_record::ToolRecord{part, brenvik_protocol::execution::ToolEvidence::ProvenUnexecuted}});
    const auto done = completed(part);
    add(payload::AttemptToolUpdated{
        attempt_id, revision++, dag::tool_record::ToolRecord{done, brenvik_protocol::execution::ToolEvidence::Confirmed}});
    // The final message carries the same completed part as the last tool record, under the
    // assistant id fixed in the scope.
    add(payload::AttemptCompleted{
        attempt_id, revision++, assistant(conversation, assistant_id, user_id, {done}), {120, 40}});
  }

  static models::WikiOp op(const std::string& text) { return record_of<models::WikiOp>(text); }

  // A round adds 17 nodes: four plain messages, two canonical ones, eight of an attempt, and one
  // each of observations, reflections and promotion. Every 40th round also starts a conversation
  // and every 10th adds a garden pass, which makes 685 nodes in 40 rounds.
  void generate() {
    std::string conversation;
    std::uint64_t round = 0;
    while (nodes.size() < kNodes) {
      // True for round 0, so `conversation` is set before the first message needs it.
      if (round % 40 == 0) {
        add(payload::ConversationStarted{"Chat " + std::to_string(round), "live", std::nullopt, std::nullopt});
        // The payload holds no id for the conversation; it is read back from the state, where the
        // fold has just put it.
        conversation = state.conversations.back().id;
      }
      std::vector<std::string> batch;
      for (int i = 0; i < 4; ++i) {
        add(payload::Message{conversation, i == 0 ? models::Speaker::kUser : models::Speaker::kAssistant,
                             "Plain message " + std::to_string(i) + " of round " + std::to_string(round) +
                                 ", about groceries and plans.",
                             std::nullopt, i == 0});
        batch.push_back(state.messages.back().id);
      }
      const std::string user_id = fresh("cu");
      add(payload::CanonicalMessage{conversation, user(conversation, user_id, "Read my notes please"), true});
      const std::string assistant_id = fresh("ca");
      add(payload::CanonicalMessage{
          conversation,
          assistant(conversation, assistant_id, user_id, {completed(tool(conversation, assistant_id, fresh("ct")))}),
          false});
      // The canonical user message becomes batch[4], after the four plain ones; the second
      // observation below cites it by that index.
      batch.push_back(user_id);
      attempt(conversation);

      add(payload::Observations{
          batch,
          {{"User buys milk weekly", models::ObservationKind::kFact, models::Speaker::kUser, 0.8, {batch[0], batch[1]}},
           {"User calls Anna", models::ObservationKind::kEvent, models::Speaker::kUser, 0.7, {batch[4]}}}});
      // The two observations just added, taken from the end of the list in the order of the
      // payload.
      const std::string o1 = state.observations[state.observations.size() - 2].id;
      const std::string o2 = state.observations.back().id;
      add(payload::Reflections{
          {o1, o2},
          {{"Milk is a weekly staple", models::ObservationKind::kFact, {o1}, 0.9, true, "repeated"},
           {"Anna matters", models::ObservationKind::kPreference, {o2}, 0.6, false, "once"}},
          {}});
      const std::string r1 = state.reflections[state.reflections.size() - 2].id;
      const std::string r2 = state.reflections.back().id;
      // Eight rounds share a page: 0 to 7 write to topics/t0, 8 to 15 to topics/t1.
      const std::string slug = "topics/t" + std::to_string(round / 8);
      std::vector<models::WikiOp> ops;
      // The page is created in its first round, ahead of the claim in the same list, since the
      // claim names the page by its slug.
      if (round % 8 == 0)
        ops.push_back(op(R"({"op":"create_page","page_slug":")" + slug + R"(","title":"Topic )" +
                         std::to_string(round / 8) + R"(","summary":"Things to remember"})"));
      ops.push_back(op(R"({"op":"add_claim","page_slug":")" + slug + R"(","text":"Claim of round )" +
                       std::to_string(round) + R"(","reflection_ids":[")" + r1 + R"("]})"));
      add(payload::Promotion{{{r1, true, "durable"}, {r2, false, "weak"}}, ops});
      // First reached in round 9, where the slug is already topics/t1, so the pair never names t0
      // twice.
      if (round % 10 == 9) add(payload::Garden{{}, {{slug, "topics/t0"}}, {}});
      ++round;
    }
    // The loop tests the size only between whole rounds and so can run past the target; the
    // surplus is cut here.
    nodes.resize(kNodes);
  }
};

}  // namespace

int main() {
  Generator g;
  g.generate();
  std::vector<std::string> lines;
  lines.reserve(g.nodes.size());
  std::size_t bytes = 0;
  for (const auto& n : g.nodes) {
    lines.push_back(*dag::node::write_line(n));
    bytes += lines.back().size();
  }
  std::printf("fold_100k: %zu nodes, %zu bytes of lines, %zu messages, %zu observations, %zu reflections, %zu pages\n",
              g.nodes.size(), bytes, g.state.messages.size(), g.state.observations.size(), g.state.reflections.size(),
              g.state.wiki.pages.size());

  const Pair p = compare(
      3,
      [&] {
        // A new state in each round, so catching up starts from nothing; freeing it at the end of
        // the lambda falls within the measured call.
        memory_domain::state::MemoryState state;
        sink = dag::fold::catch_up(state, g.nodes) + state.messages.size();
      },
      [&] {
        std::uint64_t count = 0;
        // Counting the members uses each parsed Value, and object() needs the line to be a JSON
        // object.
        for (const auto& line : lines) count += json::parse(line)->object().size();
        sink = count;
      });
  bench_support::target("fold_100k", p, 1.5, "ms", 1e3);
  return 0;
}
