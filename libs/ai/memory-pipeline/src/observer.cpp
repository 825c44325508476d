/*
 * Turns unobserved messages into observations with the help of a model. A run works out the fixed
 * size of the request, reads a batch that fits the remaining budget, asks the model, checks the
 * answer and commits the drafts together with the ids of the covered messages. The batch and the
 * shown messages differ: messages that are not the host's are covered but never sent to the model.
 * If a batch has none to show, it is committed without a model call.
 */
#include "memory_pipeline/observer.hpp"

#include <unordered_map>

#include <memory_domain/ids.hpp>
#include <memory_domain/state.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>

#include "budget_fit.hpp"
#include "memory_pipeline/prompts.hpp"

namespace memory_pipeline::observer {

namespace json = platform::json;
using error::PipelineError;
using memory_domain::models::Message;
using memory_domain::state::MemoryState;

const json::Record<ObserverOutput>& describe(json::Tag<ObserverOutput>) {
  static const json::Record<ObserverOutput> r{"ObserverOutput",
                                              {json::field("observations", &ObserverOutput::observations)}};
  return r;
}

namespace {

json::Value typed(std::string_view type) {
  json::Object o;
  o.insert_or_assign("type", std::string(type));
  return o;
}

json::Value enumerated(std::initializer_list<std::string_view> names) {
  json::Array values;
  for (std::string_view n : names) values.emplace_back(std::string(n));
  json::Object o;
  o.insert_or_assign("type", "string");
  o.insert_or_assign("enum", std::move(values));
  return o;
}

// Takes the item schema by value and moves it in, so nested schemas are built without copies.
json::Value array_of(json::Value items) {
  json::Object o;
  o.insert_or_assign("type", "array");
  o.insert_or_assign("items", std::move(items));
  return o;
}

// The content is passed apart from the message, so that a cut text can be put in the same record
// when the whole one is too large.
json::Value message_record(const Message& m, const std::unordered_map<std::string_view, std::string_view>& titles,
                           std::string content) {
  json::Object r;
  r.reserve(5);
  r.insert_or_assign("id", m.id);
  // Stays null when the message has no conversation or its id has no known title.
  json::Value conversation;
  if (m.conversation_id)
    if (auto t = titles.find(*m.conversation_id); t != titles.end()) conversation = std::string(t->second);
  r.insert_or_assign("conversation", std::move(conversation));
  r.insert_or_assign("role", json::write_value(m.role));
  r.insert_or_assign("timestamp", memory_domain::ids::isoformat(m.created_at));
  r.insert_or_assign("content", std::move(content));
  return r;
}

json::Value observation_record(const memory_domain::models::Observation& o) {
  json::Object r;
  r.reserve(2);
  r.insert_or_assign("id", o.id);
  r.insert_or_assign("text", o.text);
  return r;
}

// The schema never changes: built once, copied into each request.
const json::Value& fixed_schema() {
  static const json::Value built = schema();
  return built;
}

// Measured once, since the schema is fixed; it is part of each request and so must be charged to
// the budget.
std::uint64_t schema_chars() {
  static const std::uint64_t chars = json::to_text(fixed_schema()).size();
  return chars;
}

}  // namespace

// Describes the answer as an object with one list of drafts. The names must match the fields the
// answer is decoded into, and the enumerated words the kinds and speakers known there.
json::Value schema() {
  json::Object draft;
  draft.insert_or_assign("text", typed("string"));
  draft.insert_or_assign("kind", enumerated({"fact", "preference", "decision", "event", "task", "correction",
                                             "deletion", "confirmation"}));
  draft.insert_or_assign("speaker", enumerated({"user", "assistant", "tool"}));
  draft.insert_or_assign("certainty", typed("number"));
  draft.insert_or_assign("source_message_ids", array_of(typed("string")));
  json::Object top;
  top.insert_or_assign("observations", array_of(stage::strict_object(std::move(draft))));
  return stage::strict_object(std::move(top));
}

// Without a budget everything in scope is taken. With one, the batch is an unbroken run from the
// first unobserved message, so nothing is skipped over. `fixed_chars` is what the request costs
// before any input.
ObserverInput read_input(const MemoryState& state, std::optional<std::string_view> scope,
                         std::optional<std::uint64_t> budget, std::uint64_t fixed_chars) {
  // Keys and titles are views into the state's strings, so this map must not outlive the state.
  std::unordered_map<std::string_view, std::string_view> titles;
  for (const auto& c : state.conversations) titles.emplace(c.id, c.title);
  const std::vector<const Message*> unobserved = state.unobserved_in(scope);
  const std::vector<const memory_domain::models::Observation*> open = state.open_observations_in(scope);

  ObserverInput out;
  json::Array messages;
  json::Array observations;
  if (!budget) {
    for (const Message* m : unobserved) {
      out.batch.push_back(m->id);
      // The id was added above in any case: a message that is not the host's is covered without
      // being shown.
      if (m->audience.is_host()) messages.push_back(message_record(*m, titles, m->content));
    }
    for (const auto* o : open) observations.push_back(observation_record(*o));
  } else {
    // The skeleton first, then the newest open observations within half the
    // budget, then messages in order while the request fits.
    json::Object empty;
    empty.insert_or_assign("messages", json::Array{});
    empty.insert_or_assign("open_observations", json::Array{});
    // The empty lists are measured with their surrounding text, so that afterwards only the size
    // of each added item has to be counted.
    std::uint64_t used = fixed_chars + stage::user_text(empty).size();
    std::vector<json::Value> newest;
    for (auto o = open.rbegin(); o != open.rend(); ++o) {
      json::Value record = observation_record(**o);
      const std::uint64_t size = fit::item_chars(record);
      // The half covers the fixed part as well: with a budget of 8000, fixed text, skeleton and
      // observations together stay within 4000 tokens. The first observation that does not fit
      // ends the search, even if an older one is smaller.
      if (!fit::fits(used + size, *budget / 2)) break;
      used += size;
      newest.push_back(std::move(record));
    }
    // They were gathered newest first; this puts them back in their original order.
    for (auto r = newest.rbegin(); r != newest.rend(); ++r) observations.push_back(std::move(*r));
    for (const Message* m : unobserved) {
      if (!m->audience.is_host()) {
        out.batch.push_back(m->id);  // never shown, so it costs nothing
        continue;
      }
      json::Value record = message_record(*m, titles, m->content);
      const std::uint64_t size = fit::item_chars(record);
      if (fit::fits(used + size, *budget)) {
        used += size;
      } else if (messages.empty()) {
        // Alone and too large: cut, so the backlog still moves on.
        record = fit::cut_to_fit(m->content, fit::room(used, *budget),
                                 [&](std::string text) { return message_record(*m, titles, std::move(text)); });
        out.batch.push_back(m->id);
        messages.push_back(std::move(record));
        break;
      } else {
        break;  // the batch ends before the first host message left out
      }
      out.batch.push_back(m->id);
      messages.push_back(std::move(record));
    }
  }
  // Counts only the messages in the input; it can be 0 while the batch is not empty.
  out.shown = messages.size();
  json::Object input;
  input.insert_or_assign("messages", std::move(messages));
  input.insert_or_assign("open_observations", std::move(observations));
  out.input = std::move(input);
  return out;
}

// With a threshold of 20, five messages run only when forced. With none waiting the answer is
// false, even if the threshold is 0.
bool Observer::should_run_in(const MemoryState& state, const memory_domain::config::MemoryConfig& config, bool force,
                             std::optional<std::string_view> scope) const {
  const std::size_t n = state.unobserved_in(scope).size();
  if (force || n == 0) return n >= 1;
  return n >= config.thresholds.observe_after_messages;
}

tl::expected<stage::StageOutcome, PipelineError> Observer::run(const stage::StageContext& context) const {
  const auto& model = context.config.observer;
  const std::uint64_t budget = context.context_budget(model.model);
  const std::uint64_t fixed = stage::system_text_size(prompts::load("observer").value_or(""), false) + schema_chars();
  ObserverInput read = context.state.read(
      [&](const MemoryState& state) { return read_input(state, context.scope_view(), budget, fixed); });
  // Taken now because the batch is moved into the commit below.
  const std::string size = std::to_string(read.batch.size());

  if (read.shown == 0) {
    auto committed =
        context.ledger->commit(memory_domain::dag::payload::Observations{std::move(read.batch), {}});
    if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
    context.emit_all(std::move(committed->events));
    return stage::StageOutcome{"observer", true, size + " messages covered, none of them the host's"};
  }

  // The schema is copied, since the shared one must remain for later requests.
  auto answer = context.call_json<ObserverOutput>("observer", model, "observations", json::Value(fixed_schema()),
                                                  std::move(read.input));
  if (!answer) return tl::unexpected(std::move(answer.error()));
  // All drafts are checked before the commit, so one bad certainty fails the run with nothing
  // committed and the batch not covered.
  for (const auto& draft : answer->observations)
    if (auto checked = stage::check_unit("observer", "certainty", draft.certainty); !checked)
      return tl::unexpected(std::move(checked.error()));

  auto committed = context.ledger->commit(
      memory_domain::dag::payload::Observations{std::move(read.batch), std::move(answer->observations)});
  if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
  // These defaults stand when the commit result lacks the keys or holds other types; they affect
  // only the summary text.
  std::uint64_t created = 0;
  bool fast = false;
  if (const json::Value* v = committed->value.find("created"))
    if (auto n = v->as_u64()) created = *n;
  if (const json::Value* v = committed->value.find("fast")) fast = v->is_bool() && v->boolean();
  context.emit_all(std::move(committed->events));

  std::string summary = size + " messages -> " + std::to_string(created) + " observations";
  if (fast) summary += " (fast lane)";
  return stage::StageOutcome{"observer", true, std::move(summary)};
}

}  // namespace memory_pipeline::observer
