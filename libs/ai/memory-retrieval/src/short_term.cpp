/*
 * Gives a model access to the turns of one conversation that may no longer be in its context. The
 * constructor loads the turns, the set of forgotten message ids and the stored summaries, and the
 * reading methods work from that snapshot. Tool calls enter through execute, which parses loosely
 * typed arguments and hands them to get_turns or search_turns; both answer in text, or with an
 * error string meant for the caller. context_text and recall instead produce material for a prompt
 * without any tool call. Turns containing a forgotten message are replaced by a removal notice or
 * left out of searches, and keyword ranking is delegated to BM25.
 */
#include "memory_retrieval/short_term.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <platform/json/number.hpp>

#include "memory_retrieval/bm25.hpp"
#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::short_term {

namespace text = memory_domain::text;
namespace number = platform::json::number;
using memory_domain::models::Speaker;
using memory_domain::turns::Turn;

namespace {

// BM25 tuning: kK1 controls how quickly repeated occurrences of a term stop adding score, kB how
// strongly long documents are penalised. search_turns and recall share both values, so a change
// affects both.
constexpr double kK1 = 1.4;
constexpr double kB = 0.75;
constexpr std::string_view kRemoved = "[removed at the user's request]";

std::string_view role_name(Speaker s) {
  switch (s) {
    case Speaker::kUser: return "user";
    case Speaker::kAssistant: return "assistant";
    case Speaker::kTool: return "tool";
    case Speaker::kSystem: return "system";
  }
  // Reached only for a value outside the four enumerators, since every case above returns.
  return "user";
}

// One line, cut to `limit` characters with "…" when longer.
std::string cut_line(std::string_view s, std::size_t limit) {
  // Whitespace is folded to one line before measuring, so the limit applies to the text as
  // displayed. A cut result holds limit characters plus the ellipsis, so it can be one character
  // longer than limit.
  std::string line = text::one_line(s);
  if (text::char_len(line) <= limit) return line;
  std::string out(text::take_chars(line, limit));
  out += "…";
  return out;
}

// Distinct tokens of the text: repeated words count once, which the set arithmetic in recall and
// recalled depends on.
std::set<std::string> term_set(std::string_view s) {
  std::set<std::string> out;
  for (std::string& t : text::tokenize(s)) out.insert(std::move(t));
  return out;
}

// Drops the fraction toward zero, then clamps to the int64 range, because casting an out-of-range
// double is undefined behaviour. The bounds are 2^63 and -2^63, which a double holds exactly,
// whereas INT64_MAX would round up. NaN passes both comparisons, so callers must exclude it first,
// as py_int does.
std::int64_t saturate(double d) {
  const double t = std::trunc(d);
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

json::Value int_param(std::string_view description) {
  json::Object o;
  o.insert_or_assign("type", "integer");
  o.insert_or_assign("description", description);
  return o;
}

// The tool names and argument keys declared here must stay in step with the strings execute
// compares and looks up. The schema marks detail as required, yet execute still copes when it is
// absent.
std::vector<memory_llm::ToolSpec> tool_specs() {
  json::Object detail;
  detail.insert_or_assign("type", "string");
  detail.insert_or_assign("enum", json::Array{json::Value("summary"), json::Value("full")});
  json::Object get_props;
  get_props.insert_or_assign("from", int_param("First turn number (1 = the start of the conversation)."));
  get_props.insert_or_assign("to", int_param("Last turn number, inclusive."));
  get_props.insert_or_assign("detail", std::move(detail));
  json::Object get;
  get.insert_or_assign("type", "object");
  get.insert_or_assign("additionalProperties", false);
  get.insert_or_assign("required", json::Array{json::Value("from"), json::Value("to"), json::Value("detail")});
  get.insert_or_assign("properties", std::move(get_props));

  json::Object query;
  query.insert_or_assign("type", "string");
  query.insert_or_assign("description", "Search keywords.");
  json::Object search_props;
  search_props.insert_or_assign("query", std::move(query));
  json::Object search;
  search.insert_or_assign("type", "object");
  search.insert_or_assign("additionalProperties", false);
  search.insert_or_assign("required", json::Array{json::Value("query")});
  search.insert_or_assign("properties", std::move(search_props));

  return {
      {"get_turns",
       "Read earlier turns of THIS conversation (a turn = one user message and your reply). detail \"summary\" gives "
       "one line per turn (cheap; use it to skim and find the right turns), \"full\" gives the exact messages.",
       std::move(get)},
      {"search_turns",
       "Keyword search over the earlier turns of THIS conversation only (not long-term memory: for what you know "
       "about the user from past conversations, use the wiki). Returns matching turn numbers with one-line "
       "summaries; read them with get_turns(detail=\"full\").",
       std::move(search)},
  };
}

// Converts a JSON argument to an integer leniently, so that a model sending "3", 3.0 or true still
// gets an answer. A missing argument (null pointer) or an unconvertible value gives nullopt, which
// execute turns into an error message.
std::optional<std::int64_t> py_int(const json::Value* value) {
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::kBoolean: return value->boolean() ? 1 : 0;
    case json::Kind::kNumber: {
      const std::string_view t = value->number_text();
      // Exact integer parsing comes first because a double cannot represent every integer above
      // 2^53. Fractions and integers beyond int64 fall through to the double path, where 3.9
      // becomes 3 and 1e30 becomes the int64 maximum.
      if (const auto i = number::to_integer(t))
        if (const auto v = i->as_i64()) return *v;
      const std::optional<double> d = number::to_f64(t);
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return saturate(*d);
    }
    case json::Kind::kString: {
      std::string_view s = value->string();
      while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
      while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
      // Underscores are dropped wherever they stand, so "1_000" reads as 1000.
      std::string digits;
      for (const char c : s)
        if (c != '_') digits += c;
      std::string_view d = digits;
      bool negative = false;
      if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
        negative = d.front() == '-';
        d.remove_prefix(1);
      }
      if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      // Magnitude up to 2^63 for the negative limit.
      std::uint64_t magnitude = 0;
      // The largest magnitude allowed: 2^63 for a negative number, one less for a positive one, as
      // int64 is asymmetric.
      const std::uint64_t cap = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      for (const char c : d) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so magnitude never exceeds cap and cannot wrap. With the
        // positive cap 9223372036854775807 and magnitude 922337203685477580, a next digit 7 is
        // accepted and 8 is rejected. Unlike JSON numbers, strings that are too large fail rather
        // than saturate.
        if (magnitude > (cap - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
      }
      // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
      if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude);
      return static_cast<std::int64_t>(magnitude);
    }
    default: return std::nullopt;
  }
}

ShortTermMemory::ShortTermMemory(const memory_domain::state::MemoryState& state, std::string_view conversation_id,
                                 memory_domain::config::ShortTermConfig config)
    : turns_(memory_domain::turns::conversation_turns(state, conversation_id)),
      config_(config),
      forgotten_(memory_domain::turns::forgotten_message_ids(state)) {
  // Needs turns_ to be filled already, since refresh sizes and fills the summaries from it.
  refresh(state);
}

// Re-reads only the summaries, for use when they change in the state. turns_ and forgotten_ keep
// what the constructor loaded, so new turns or newly forgotten messages need a new object.
// summaries_ stays parallel to turns_: entry i belongs to turn i, and nullopt means none is
// stored.
void ShortTermMemory::refresh(const memory_domain::state::MemoryState& state) {
  summaries_.assign(turns_.size(), std::nullopt);
  for (std::size_t i = 0; i < turns_.size(); ++i)
    if (const std::string* s = state.turn_summaries.find(turns_[i].key())) summaries_[i] = *s;
}

// One forgotten message hides the whole turn, because its summary or the other messages could
// still reveal the removed content.
bool ShortTermMemory::forgotten(const Turn& turn) const {
  return std::any_of(turn.messages.begin(), turn.messages.end(),
                     [&](const auto& m) { return forgotten_.count(m.id) > 0; });
}

std::string ShortTermMemory::summary(const Turn& turn) const {
  // A turn of this memory is found by its place; another one by its key.
  std::size_t i = 0;
  if (!turns_.empty() && &turn >= turns_.data() && &turn < turns_.data() + turns_.size()) {
    i = static_cast<std::size_t>(&turn - turns_.data());
  } else {
    const std::string key = turn.key();
    while (i < turns_.size() && turns_[i].key() != key) ++i;
  }
  // An empty stored summary counts as missing. An unknown key leaves i at turns_.size(), so it
  // also ends in the fallback, which quotes the start of the turn's first message.
  if (i < turns_.size() && summaries_[i] && !summaries_[i]->empty()) return *summaries_[i];
  std::string out = "(no summary) user: ";
  if (!turn.messages.empty()) out += cut_line(turn.messages.front().content, 100);
  return out;
}

std::string ShortTermMemory::summary_line(const Turn& turn) const {
  std::string out = std::to_string(turn.number) + ": ";
  // This check must come before summary, which does not look at forgotten_ and would quote the
  // removed text.
  if (forgotten(turn)) out += kRemoved;
  else out += summary(turn);
  return out;
}

std::string ShortTermMemory::full(const Turn& turn) const {
  std::string out = "## Turn " + std::to_string(turn.number);
  if (forgotten(turn)) {
    out += '\n';
    out += kRemoved;
    return out;
  }
  for (const auto& m : turn.messages) {
    out += '\n';
    out += role_name(m.role);
    out += ": ";
    // Counted in characters rather than bytes, so the cut and the reported remainder agree: 1200
    // characters with a maximum of 1000 gives "200 more characters".
    const std::size_t chars = text::char_len(m.content);
    if (chars > config_.max_message_chars) {
      out += text::take_chars(m.content, config_.max_message_chars);
      out += "\n[…truncated, " + std::to_string(chars - config_.max_message_chars) + " more characters]";
    } else {
      out += m.content;
    }
  }
  return out;
}

// Joins the summary and all message texts so that a turn can match on either. It does not test for
// forgotten messages; recall filters those out before calling.
std::string ShortTermMemory::search_document(const Turn& turn) const {
  std::string doc = summary(turn);
  for (const auto& m : turn.messages) {
    doc += ' ';
    doc += m.content;
  }
  return doc;
}

tl::expected<std::string, std::string> ShortTermMemory::execute(std::string_view name,
                                                                const json::Object& arguments) const {
  if (name == "search_turns") {
    const json::Value* q = arguments.find("query");
    return search_turns(q ? pyfmt::py_str(*q) : std::string());
  }
  if (name == "get_turns") {
    const json::Value* d = arguments.find("detail");
    // Any value other than exactly "full" ends up as summary mode in get_turns.
    const std::string detail = d ? pyfmt::py_str(*d) : std::string("summary");
    const std::optional<std::int64_t> from = py_int(arguments.find("from"));
    const std::optional<std::int64_t> to = py_int(arguments.find("to"));
    if (!from || !to) return tl::unexpected(std::string("from and to must be turn numbers"));
    return get_turns(*from, *to, detail);
  }
  return tl::unexpected("unknown tool " + std::string(name));
}

tl::expected<std::string, std::string> ShortTermMemory::get_turns(std::int64_t from, std::int64_t to,
                                                                  std::string_view detail) const {
  if (turns_.empty()) return tl::unexpected(std::string("this conversation has no turns yet"));
  const auto count = static_cast<std::int64_t>(std::min<std::size_t>(turns_.size(), INT64_MAX));
  // Swapped bounds are put in order and then clipped to the conversation. With 10 turns, a request
  // for 20 to 5 reads 5 to 10, while -5 to 0 gives first 1 and last 0, an empty range that is
  // reported below.
  const std::int64_t first = std::max<std::int64_t>(std::min(from, to), 1);
  const std::int64_t last = std::min<std::int64_t>(std::max(from, to), count);
  if (first > count) return tl::unexpected("there are only " + std::to_string(count) + " turns so far");
  const bool full_mode = detail == "full";
  const std::uint64_t limit = full_mode ? config_.max_full_turns : config_.max_summary_turns;
  // first and last both lie in 1..count here when last >= first.
  std::uint64_t take = last < first ? 0 : static_cast<std::uint64_t>(last - first) + 1;
  take = std::min(take, limit);
  if (take == 0) return tl::unexpected(std::string("no turns in that range"));
  // Turn numbers start at 1 and are used as positions, so turn N is expected at turns_[N - 1].
  // take is at least 1 here, which keeps the start + take - 1 index below valid.
  const std::size_t start = static_cast<std::size_t>(first - 1);
  std::vector<std::string> parts;
  for (std::size_t i = start; i < start + take; ++i)
    parts.push_back(full_mode ? full(turns_[i]) : summary_line(turns_[i]));
  const std::uint64_t last_shown = turns_[start + take - 1].number;
  // Tells the model how to continue when the limit cut the range. Asking for 1 to 10 with a limit
  // of 3 shows turns 1 to 3 and suggests asking again from turn 4.
  if (last_shown < static_cast<std::uint64_t>(last))
    parts.push_back("[…stopped at turn " + std::to_string(last_shown) + ": at most " + std::to_string(limit) +
                    " turns per call with detail=\"" + std::string(detail) + "\". Ask again from turn " +
                    std::to_string(last_shown + 1) + ".]");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += full_mode ? "\n\n" : "\n";
    out += parts[i];
  }
  return out;
}

std::string ShortTermMemory::search_turns(std::string_view query) const {
  std::vector<const Turn*> candidates;
  // Must be complete before docs is built: docs holds views into these strings, and a later
  // push_back could reallocate the vector and leave the views dangling.
  std::vector<std::string> summaries;
  for (const Turn& t : turns_) {
    if (forgotten(t)) continue;
    candidates.push_back(&t);
    summaries.push_back(summary(t));
  }
  // Each turn's search document, as its parts.
  std::vector<std::vector<std::string_view>> docs(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    docs[i].reserve(candidates[i]->messages.size() + 1);
    docs[i].push_back(summaries[i]);
    for (const auto& m : candidates[i]->messages) docs[i].push_back(m.content);
  }
  const std::vector<bm25::ScoredDoc> hits = bm25::bm25_scores_of_parts(query, docs, kK1, kB);
  std::string out;
  for (std::size_t i = 0; i < hits.size() && i < config_.search_hits; ++i) {
    if (i) out += '\n';
    // A hit's index is a position in docs, which matches candidates but not turns_, because
    // forgotten turns were skipped.
    out += summary_line(*candidates[hits[i].index]);
  }
  if (!out.empty()) return out;
  // Separates a query that has words but found nothing from one that yields no tokens at all, such
  // as a missing query argument.
  if (!text::tokenize(query).empty()) return "No turns match '" + std::string(query) + "'.";
  return "Give some search keywords.";
}

std::string ShortTermMemory::context_text(std::uint64_t first_in_view, std::uint64_t summary_lines) const {
  const std::string total = std::to_string(turns_.size());
  if (first_in_view <= 1) return "Current turn: " + total + ". The whole conversation is shown below as messages.";
  std::string out = "Current turn: " + total + ". Only turns " + std::to_string(first_in_view) + "–" + total +
                    " are shown below as messages. Turns 1–" + std::to_string(first_in_view - 1) +
                    " are not in your context: if the user refers to anything said earlier in this conversation, "
                    "look it up with get_turns or search_turns before answering.";
  std::vector<const Turn*> before;
  for (const Turn& t : turns_)
    if (t.number < first_in_view) before.push_back(&t);
  if (summary_lines > 0 && !before.empty()) {
    out += "\nSummaries of the turns just before:";
    // Keeps the latest summary_lines turns, and the comparison prevents unsigned wraparound. With
    // first_in_view 9 and summary_lines 3, eight turns come before, skip is 5, and turns 6 to 8
    // are listed.
    const std::size_t skip = before.size() > summary_lines ? before.size() - static_cast<std::size_t>(summary_lines) : 0;
    for (std::size_t i = skip; i < before.size(); ++i) {
      out += '\n';
      out += summary_line(*before[i]);
    }
  }
  return out;
}

std::vector<Recalled> ShortTermMemory::recall(std::string_view question, std::uint64_t first_in_view,
                                              std::size_t limit, std::size_t answer_chars) const {
  std::vector<Recalled> out;
  const std::set<std::string> terms = term_set(question);
  if (limit == 0 || terms.empty()) return out;
  std::vector<const Turn*> candidates;
  std::vector<std::string> docs;
  for (const Turn& t : turns_) {
    // Turns from first_in_view onward are already in the prompt as messages, so only earlier,
    // finished ones are worth recalling.
    if (t.number >= first_in_view || !t.finished() || forgotten(t)) continue;
    candidates.push_back(&t);
    docs.push_back(search_document(t));
  }
  // Short questions must match on every term, longer ones on at least half, rounded up: 1 term
  // needs 1, 2 need 2, 3 or 4 need 2, and 5 need 3. This keeps out turns that share just one
  // common word with a long question.
  const std::size_t need = terms.size() < 3 ? terms.size() : (terms.size() + 1) / 2;
  for (const bm25::ScoredDoc& hit : bm25::bm25_scores_of_texts(question, docs, kK1, kB)) {
    if (out.size() >= limit) break;
    if (hit.matched_terms.size() < need) continue;
    out.push_back(recalled(*candidates[hit.index], terms, answer_chars));
  }
  return out;
}

Recalled ShortTermMemory::recalled(const Turn& turn, const std::set<std::string>& question_terms,
                                   std::size_t answer_chars) const {
  std::string user, answer;
  // Flags rather than empty() checks, so that an empty first message still gets its separator.
  // Tool and system messages are left out of the excerpt.
  bool any_user = false, any_answer = false;
  for (const auto& m : turn.messages) {
    if (m.role == Speaker::kUser) {
      if (any_user) user += '\n';
      any_user = true;
      user += m.content;
    } else if (m.role == Speaker::kAssistant) {
      if (any_answer) answer += '\n';
      any_answer = true;
      answer += m.content;
    }
  }
  const std::set<std::string> user_terms = term_set(user);
  std::size_t inter = 0;
  for (const std::string& t : user_terms) inter += question_terms.count(t);
  const std::size_t uni = user_terms.size() + question_terms.size() - inter;
  // Marks the question as repeated when shared terms make up at least 60% of the union of both
  // term sets. Integer arithmetic keeps the boundary exact: two sets of 4 terms sharing 3 have a
  // union of 5, and 30 >= 30 holds.
  const bool repeated = uni > 0 && inter * 10 >= uni * 6;
  Recalled r;
  r.turn = turn.number;
  r.repeated = repeated;
  r.text = "Turn " + std::to_string(turn.number) + (repeated ? " (the user asked this before)" : "") +
           ":\n  User: " + cut_line(user, 300) + "\n  You answered: " + cut_line(answer, answer_chars);
  return r;
}

// Returns the number of the first turn containing the message, or nullopt when no turn of this
// conversation has it. Forgotten turns are found too.
std::optional<std::uint64_t> ShortTermMemory::turn_of(std::string_view message_id) const {
  for (const Turn& t : turns_)
    if (t.contains(message_id)) return t.number;
  return std::nullopt;
}

}  // namespace memory_retrieval::short_term
