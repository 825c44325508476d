/*
 * Writes short summaries of the finished turns of one conversation and records them in the ledger.
 * summarise_turns calls select_turns inside a state read, builds JSON records there, and asks the
 * model about them in groups once the read is over. Each group's usable answers are committed
 * before the next group is sent. The id of a turn's first message is both the key in the committed
 * payload and the key select_turns looks up to pass over summarised turns. describe_step stands
 * apart and words a tool call as short text.
 */
#include "memory_pipeline/summariser.hpp"

#include <set>

#include <memory_domain/dag/payload.hpp>
#include <memory_domain/forget.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/turns.hpp>
#include <memory_retrieval/pyfmt.hpp>
#include <platform/text/utf8.hpp>

namespace memory_pipeline::summariser {

namespace json = platform::json;
using error::PipelineError;
using memory_domain::models::Message;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;

// The field names must match the keys in summariser_schema, because the model answers to that
// schema and the answer is read into these types.
const json::Record<TurnSummaryDraft>& describe(json::Tag<TurnSummaryDraft>) {
  static const json::Record<TurnSummaryDraft> r{"TurnSummaryDraft",
                                                {
                                                    json::field("turn", &TurnSummaryDraft::turn),
                                                    json::field("summary", &TurnSummaryDraft::summary),
                                                }};
  return r;
}

const json::Record<SummariserOutput>& describe(json::Tag<SummariserOutput>) {
  static const json::Record<SummariserOutput> r{"SummariserOutput",
                                                {json::field("summaries", &SummariserOutput::summaries)}};
  return r;
}

namespace {

json::Value summariser_typed(std::string_view type) {
  json::Object o;
  o.insert_or_assign("type", std::string(type));
  return o;
}

// Anything not from the user, tool messages included, counts as the other side. The first flag,
// rather than a test for empty output, keeps the line break after a message with empty content: ""
// and "a" give "\na".
template <class Get>
std::string join_side(std::size_t count, Get&& get, bool user_side) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Message& m = get(i);
    if ((m.role == Speaker::kUser) != user_side) continue;
    if (!first) out += '\n';
    first = false;
    // The cut applies to each message, so the joined text can still exceed kMessageChars.
    out += memory_domain::text::take_chars(m.content, kMessageChars);
  }
  return out;
}

}  // namespace

json::Value summariser_schema() {
  json::Object item;
  item.insert_or_assign("turn", summariser_typed("integer"));
  item.insert_or_assign("summary", summariser_typed("string"));
  json::Object list;
  list.insert_or_assign("type", "array");
  list.insert_or_assign("items", stage::strict_object(std::move(item)));
  json::Object top;
  top.insert_or_assign("summaries", std::move(list));
  return stage::strict_object(std::move(top));
}

std::string joined(const std::vector<Message>& messages, bool user_side) {
  return join_side(messages.size(), [&](std::size_t i) -> const Message& { return messages[i]; }, user_side);
}

std::string joined(const std::vector<const Message*>& messages, bool user_side) {
  return join_side(messages.size(), [&](std::size_t i) -> const Message& { return *messages[i]; }, user_side);
}

// Arguments that are not a JSON object are treated as having no entries, so a search then reads:
// search "".
std::string describe_step(std::string_view name, const json::Value& arguments) {
  namespace py = memory_retrieval::pyfmt;
  const json::Object* args = arguments.if_object();
  auto arg = [&](std::string_view key) -> const json::Value* { return args ? args->find(key) : nullptr; };
  std::string out(name);
  if (name == "search" || name == "search_turns") {
    const json::Value* query = arg("query");
    out += " \"";
    if (query) out += py::py_str(*query);
    out += '"';
    return out;
  }
  if (name == "get_turns") {
    const json::Value* from = arg("from");
    const json::Value* to = arg("to");
    out += ' ';
    out += py::py_str_opt(from);
    // A range of one turn is written once: from 3 to 5 gives "get_turns 3–5 (summary)", from 3 to
    // 3 gives "get_turns 3 (summary)".
    if (!py::py_eq(from, to)) {
      out += "\u2013";
      out += py::py_str_opt(to);
    }
    out += " (";
    const json::Value* detail = arg("detail");
    out += detail ? py::py_str(*detail) : std::string("summary");
    out += ')';
    return out;
  }
  // Other tools show their argument values in object order, without the keys.
  if (args)
    for (const json::Member& m : *args) {
      out += ' ';
      out += py::py_str(m.value());
    }
  return std::string(platform::text::trim(out));
}

// The result points into state.messages, so it must be used up before the state changes or the
// read ends.
std::vector<SelectedTurn> select_turns(const MemoryState& state, std::string_view conversation_id) {
  std::vector<SelectedTurn> out;
  if (!state.conversation(conversation_id)) return out;
  const std::set<std::string> forgotten = memory_domain::turns::forgotten_message_ids(state);
  // Turns as the domain builds them: a user message opens one, the first
  // messages form one even without it. Views, not copies.
  SelectedTurn current;
  bool finished = false;
  bool skip = false;  // summarised already, or holding a forgotten message
  std::uint64_t number = 0;
  // Keeps a turn only if it got a reply and was not skipped, then resets current for the next one.
  // The number test covers the first call, made before any turn is open.
  auto close = [&] {
    if (number > 0 && finished && !skip) out.push_back(std::move(current));
    current = SelectedTurn{};
  };
  for (const Message& m : state.messages) {
    if (!m.conversation_id || *m.conversation_id != conversation_id) continue;
    if (number == 0 || m.role == Speaker::kUser) {
      close();
      // Skipped and unanswered turns are counted too, so a number is the turn's place in the
      // conversation. Messages a1, u1, a2 give turn 1 with a1 and turn 2 with u1 and a2.
      ++number;
      current.number = number;
      finished = false;
      skip = state.turn_summaries.contains(m.id);
      if (!skip) current.key = m.id;
    }
    if (m.role != Speaker::kUser) finished = true;
    if (skip) continue;
    // One forgotten message drops the whole turn, including messages already collected, since
    // close then discards current.
    if (!forgotten.empty() && forgotten.count(m.id)) {
      skip = true;
      continue;
    }
    current.messages.push_back(&m);
  }
  // No later user message closes the last turn, so it is done here.
  close();
  return out;
}

// Returns the turn numbers whose summaries were committed. An error ends the run and is returned
// instead of the numbers, while commits of earlier groups have already been made.
tl::expected<std::vector<std::uint64_t>, PipelineError> summarise_turns(const stage::StageContext& context,
                                                                        std::string_view conversation_id) {
  // The records of every selected turn, taken in one read.
  struct Pending {
    // Owns its text, because the message pointers in SelectedTurn must not outlive the read.
    std::uint64_t number;
    std::string key;
    json::Value record;
  };
  std::vector<Pending> pending = context.state.read([&](const MemoryState& state) {
    std::vector<Pending> list;
    for (SelectedTurn& turn : select_turns(state, conversation_id)) {
      json::Object r;
      r.insert_or_assign("turn", turn.number);
      r.insert_or_assign("user", joined(turn.messages, true));
      r.insert_or_assign("assistant", joined(turn.messages, false));
      list.push_back({turn.number, std::move(turn.key), std::move(r)});
    }
    return list;
  });

  std::vector<std::uint64_t> accepted;
  for (std::size_t start = 0; start < pending.size(); start += kGroupSize) {
    // The last group may be short: with a group size of 4, ten turns go out as 4, 4 and 2.
    const std::size_t end = std::min(pending.size(), start + kGroupSize);
    json::Array turns;
    for (std::size_t i = start; i < end; ++i) turns.push_back(pending[i].record);
    json::Object input;
    input.insert_or_assign("turns", std::move(turns));
    auto answer = context.call_json<SummariserOutput>("summariser", context.config.summariser, "turn_summaries",
                                                      summariser_schema(), std::move(input));
    if (!answer) return tl::unexpected(std::move(answer.error()));

    memory_domain::dag::payload::TurnSummaries payload;
    std::vector<std::uint64_t> numbers;
    for (const TurnSummaryDraft& draft : answer->summaries) {
      const Pending* turn = nullptr;
      for (std::size_t i = start; i < end; ++i)
        if (pending[i].number == draft.turn) turn = &pending[i];
      // Drafts that name a turn outside this group or hold only blanks are dropped. Such a turn
      // gets no summary from that draft.
      if (!turn || platform::text::trim(draft.summary).empty()) continue;
      // Lines are joined before the cut, so kSummaryChars limits the text as it is stored.
      const std::string line = memory_domain::text::one_line(draft.summary);
      payload.summaries.push_back({turn->key, std::string(memory_domain::text::take_chars(line, kSummaryChars))});
      numbers.push_back(turn->number);
    }
    if (payload.summaries.empty()) continue;
    auto committed = context.ledger->commit(std::move(payload));
    if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
    // Numbers join the result only after the commit succeeded.
    accepted.insert(accepted.end(), numbers.begin(), numbers.end());
  }
  return accepted;
}

}  // namespace memory_pipeline::summariser
