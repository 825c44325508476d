/*
 * Turns open observations into reflections with one model call and commits the result to the
 * ledger. Reflector::run works out the size of the fixed request parts; read_input then picks,
 * under the state's read lock, a batch of observations and a wiki part within the remaining
 * budget. The answer's confidences are checked before the commit, so a bad answer changes nothing.
 * The ledger's reply, not the model's answer, supplies the counts in the summary. One cached
 * schema serves both the size estimate and the request, so the two agree.
 */
#include "memory_pipeline/reflector.hpp"

#include <cmath>
#include <set>

#include <memory_domain/state.hpp>
#include <platform/json/write.hpp>

#include "budget_fit.hpp"
#include "memory_pipeline/prompts.hpp"

namespace memory_pipeline::reflector {

namespace json = platform::json;
using error::PipelineError;
using memory_domain::config::MemoryConfig;
using memory_domain::models::Observation;
using memory_domain::models::ObservationKind;
using memory_domain::state::MemoryState;

namespace {

json::Value reflector_typed(std::string_view type) {
  json::Object o;
  o.insert_or_assign("type", std::string(type));
  return o;
}

json::Value reflector_array_of(json::Value items) {
  json::Object o;
  o.insert_or_assign("type", "array");
  o.insert_or_assign("items", std::move(items));
  return o;
}

// The text comes in separately so that a shortened version can be measured in the same record
// shape. JSON has no NaN or infinity, so a non-finite certainty is written as null.
json::Value reflector_record(const Observation& o, std::string text) {
  json::Object r;
  r.reserve(5);
  r.insert_or_assign("id", o.id);
  r.insert_or_assign("text", std::move(text));
  r.insert_or_assign("kind", json::write_value(o.kind));
  r.insert_or_assign("speaker", json::write_value(o.speaker));
  r.insert_or_assign("certainty", std::isfinite(o.certainty) ? json::Value(o.certainty) : json::Value());
  return r;
}

// One open observation of these kinds makes the stage due without waiting for the threshold, and
// marks its batch as fast lane in the summary.
bool is_fast(ObservationKind kind) { return kind == ObservationKind::kCorrection || kind == ObservationKind::kDeletion; }

// Builds the retrieval query: the texts "a" and "b" give "a b", and an empty batch gives an empty
// query.
std::string joined_texts(const std::vector<const Observation*>& observations) {
  std::string query;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (i > 0) query += ' ';
    query += observations[i]->text;
  }
  return query;
}

// The schema never changes: built once, copied into each request.
const json::Value& fixed_schema() {
  static const json::Value built = schema();
  return built;
}

std::uint64_t reflector_schema_chars() {
  static const std::uint64_t chars = json::to_text(fixed_schema()).size();
  return chars;
}

// The dumped input with an empty observation list and the wiki part.
std::uint64_t skeleton_chars(const json::Object& wiki) {
  // Measured through stage::user_text, the writer call_text uses for the real message, so the
  // heading and the indentation are counted. The array stays empty because the records are added
  // one by one through fit::item_chars.
  json::Object empty;
  empty.insert_or_assign("observations", json::Array{});
  for (const json::Member& m : wiki) empty.insert_or_assign(m.key(), m.value());
  return stage::user_text(empty).size();
}

}  // namespace

json::Value schema() {
  json::Object draft;
  draft.insert_or_assign("text", reflector_typed("string"));
  json::Array kinds;
  for (std::string_view k :
       {"fact", "preference", "decision", "event", "task", "correction", "deletion", "confirmation"})
    kinds.emplace_back(std::string(k));
  json::Object kind;
  kind.insert_or_assign("type", "string");
  kind.insert_or_assign("enum", std::move(kinds));
  draft.insert_or_assign("kind", std::move(kind));
  draft.insert_or_assign("observation_ids", reflector_array_of(reflector_typed("string")));
  draft.insert_or_assign("confidence", reflector_typed("number"));
  draft.insert_or_assign("promote", reflector_typed("boolean"));
  draft.insert_or_assign("reason", reflector_typed("string"));
  json::Object top;
  top.insert_or_assign("reflections", reflector_array_of(stage::strict_object(std::move(draft))));
  top.insert_or_assign("discard_observation_ids", reflector_array_of(reflector_typed("string")));
  return stage::strict_object(std::move(top));
}

bool Reflector::progressive(const MemoryConfig& config) {
  return config.retrieval.strategy == memory_domain::config::RetrievalStrategy::kProgressive &&
         config.retrieval.navigate_reflector;
}

ReflectorInput Reflector::read_input(const MemoryState& state, const MemoryConfig& config,
                                     std::optional<std::string_view> scope, std::optional<std::uint64_t> budget,
                                     std::uint64_t fixed_chars) const {
  const std::vector<const Observation*> open = state.open_observations_in(scope);
  const bool nav = progressive(config);
  // In progressive mode wiki_payload ignores the query and renders the pinned pages, so the batch
  // has no effect on the wiki part.
  auto wiki_for = [&](const std::vector<const Observation*>& batch) {
    return stage::wiki_payload(state, config, joined_texts(batch), top_k_, *retriever_, nav);
  };

  std::vector<const Observation*> chosen;
  std::vector<json::Value> records;
  stage::WikiPart wiki = wiki_for(open);
  if (!budget) {
    chosen = open;
    for (const Observation* o : open) records.push_back(reflector_record(*o, o->text));
  } else {
    // The wiki part counts first; observations join in order while the
    // request fits, and a first one too large alone goes alone, cut.
    auto choose = [&](std::uint64_t used) {
      chosen.clear();
      records.clear();
      for (const Observation* o : open) {
        json::Value record = reflector_record(*o, o->text);
        const std::uint64_t size = fit::item_chars(record);
        // The loop stops at the first observation that doesn't fit, even if a later, smaller one
        // would, so the batch stays a prefix of the open list.
        if (fit::fits(used + size, *budget)) {
          used += size;
        } else if (records.empty()) {
          // Without this branch an oversized first observation would give an empty batch on each
          // run and hold back those behind it.
          record = fit::cut_to_fit(o->text, fit::room(used, *budget),
                                   [&](std::string text) { return reflector_record(*o, std::move(text)); });
          chosen.push_back(o);
          records.push_back(std::move(record));
          break;
        } else {
          break;
        }
        chosen.push_back(o);
        records.push_back(std::move(record));
      }
    };
    choose(fixed_chars + skeleton_chars(wiki.payload));
    if (!nav && chosen.size() < open.size()) {
      // Rank the pages for the batch itself; when that wiki part is larger,
      // choose again within what it leaves.
      stage::WikiPart own = wiki_for(chosen);
      // With sizes of 4000 before and 5000 after, the batch is chosen again against 5000 and may
      // shrink. With 3000 after, it stays as it is and no further observations are pulled in. The
      // pages are not ranked again after the second choice, which keeps this to one extra round.
      const std::uint64_t before = skeleton_chars(wiki.payload);
      const std::uint64_t after = skeleton_chars(own.payload);
      wiki = std::move(own);
      if (after > before) choose(fixed_chars + after);
    }
  }

  ReflectorInput out;
  std::set<std::string_view> seen;
  for (const Observation* o : chosen) {
    // The batch lists each id once, in the order chosen, and run takes its observation count from
    // it; the records keep one entry per chosen observation.
    out.kinds.emplace(o->id, o->kind);
    if (is_fast(o->kind)) out.fast = true;
    if (seen.insert(o->id).second) out.batch.push_back(o->id);
  }
  json::Array list;
  list.reserve(records.size());
  for (json::Value& r : records) list.push_back(std::move(r));
  json::Object input;
  input.insert_or_assign("observations", std::move(list));
  for (json::Member& m : wiki.payload) input.insert_or_assign(m.key(), std::move(m.value()));
  out.input = std::move(input);
  out.slugs = std::move(wiki.slugs);
  return out;
}

bool Reflector::should_run_in(const MemoryState& state, const MemoryConfig& config, bool force,
                              std::optional<std::string_view> scope) const {
  const std::vector<const Observation*> open = state.open_observations_in(scope);
  const std::size_t n = open.size();
  // Force skips the threshold but not the need for at least one observation. With a threshold of
  // 5, two open facts don't make the stage due, while one open correction does.
  if (force || n == 0) return n >= 1;
  for (const Observation* o : open)
    if (is_fast(o->kind)) return true;
  return n >= config.thresholds.reflect_after_observations;
}

tl::expected<stage::StageOutcome, PipelineError> Reflector::run(const stage::StageContext& context) const {
  const auto& model = context.config.reflector;
  const std::uint64_t budget = context.context_budget(model.model);
  const bool nav = progressive(context.config);
  const std::uint64_t fixed =
      stage::system_text_size(prompts::load("reflector").value_or(""), nav) + reflector_schema_chars();
  // The read ends once the batch is chosen; the model call below works on the extracted input, so
  // a slow answer doesn't hold the state.
  ReflectorInput read = context.state.read([&](const MemoryState& state) {
    return read_input(state, context.config, context.scope_view(), budget, fixed);
  });

  auto answer = context.call_json<ReflectorOutput>("reflector", model, "reflections", json::Value(fixed_schema()),
                                                   std::move(read.input), std::move(read.slugs));
  if (!answer) return tl::unexpected(std::move(answer.error()));
  // One confidence outside 0 to 1 rejects the whole answer before the commit, so no part of it is
  // stored.
  for (const auto& draft : answer->reflections)
    if (auto checked = stage::check_unit("reflector", "confidence", draft.confidence); !checked)
      return tl::unexpected(std::move(checked.error()));

  const std::int64_t batch_size = static_cast<std::int64_t>(read.batch.size());
  auto committed = context.ledger->commit(memory_domain::dag::payload::Reflections{
      std::move(read.batch), std::move(answer->reflections), std::move(answer->discard_observation_ids)});
  if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
  // A count that is missing or not an unsigned integer reads as 0.
  auto count = [&](std::string_view key) -> std::uint64_t {
    if (const json::Value* v = committed->value.find(key))
      if (auto n = v->as_u64()) return *n;
    return 0;
  };
  const std::uint64_t created = count("created");
  const std::uint64_t discarded = count("discarded");
  const std::uint64_t handled = count("handled");
  context.emit_all(std::move(committed->events));

  // For a batch of 10 with 1 discarded and 7 handled, 2 are reported as left open. The arithmetic
  // is signed because an unsigned subtraction would wrap if the ledger's counts exceeded the
  // batch.
  const std::int64_t left = batch_size - static_cast<std::int64_t>(discarded) - static_cast<std::int64_t>(handled);
  std::string summary = std::to_string(batch_size) + " observations -> " + std::to_string(created) +
                        " reflections, " + std::to_string(discarded) + " discarded";
  if (left != 0) summary += ", " + std::to_string(left) + " left open";
  if (read.fast) summary += " (fast lane)";
  return stage::StageOutcome{"reflector", true, std::move(summary)};
}

}  // namespace memory_pipeline::reflector
