/*
 * Turns pending reflections into wiki edits: read_input applies the promotion policy and builds
 * the model's input within a size budget, run asks the model for a list of ops, and decisions and
 * ops are committed to the ledger together. When no reflection passes, the model is not called but
 * the rejections are still committed. The entities flag in the config picks prompt and schema,
 * which have to agree. Reflections that don't fit the budget are left out of the decisions too, so
 * a run settles nothing about them.
 */
#include "memory_pipeline/promoter.hpp"

#include <unordered_map>

#include <memory_domain/state.hpp>
#include <platform/json/write.hpp>

#include "budget_fit.hpp"
#include "memory_pipeline/prompts.hpp"
#include "memory_pipeline/wiki_ops.hpp"

namespace memory_pipeline::promoter {

namespace json = platform::json;
namespace pl = memory_domain::dag::payload;
using error::PipelineError;
using memory_domain::config::MemoryConfig;
using memory_domain::models::Reflection;
using memory_domain::state::MemoryState;

const json::Record<PromoterOutput>& describe(json::Tag<PromoterOutput>) {
  static const json::Record<PromoterOutput> r{"PromoterOutput", {json::field("ops", &PromoterOutput::ops)}};
  return r;
}

namespace {

bool promoter_progressive(const MemoryConfig& config) {
  return config.retrieval.strategy == memory_domain::config::RetrievalStrategy::kProgressive;
}

// Joins the reflection texts with single spaces into the query that selects wiki pages. The result
// depends on the batch, which is why read_input asks for the pages again when it drops
// reflections.
std::string promoter_query(const std::vector<const Reflection*>& reflections) {
  std::string query;
  for (std::size_t i = 0; i < reflections.size(); ++i) {
    if (i > 0) query += ' ';
    query += reflections[i]->text;
  }
  return query;
}

// The dumped input with an empty reflection list and the wiki part, and the
// two characters the list's brackets take once it is not empty.
std::uint64_t promoter_skeleton_chars(const json::Object& wiki) {
  json::Object empty;
  empty.insert_or_assign("reflections", json::Array{});
  for (const json::Member& m : wiki) empty.insert_or_assign(m.key(), m.value());
  return stage::user_text(empty).size() + 2;
}

// A missing key and a value that is not an unsigned integer both count as 0, so the summary in run
// can be built from any commit result.
std::uint64_t count_of(const json::Value& value, std::string_view key) {
  if (const json::Value* v = value.find(key))
    if (auto n = v->as_u64()) return *n;
  return 0;
}

// Up to this many id lookups a run scans the state instead of indexing it.
constexpr std::size_t kScannedLookups = 16;

// Each schema with its compact length, built once: they never change.
struct FixedSchema {
  json::Value value;
  std::uint64_t chars = 0;
};

// The schemas are built from a default config with just the entities flag set. This holds only as
// long as Promoter::schema reads no other setting; one it started to read would be ignored here.
const FixedSchema& fixed_schema(const MemoryConfig& config) {
  static const auto build = [](bool entities) {
    MemoryConfig with;
    with.wiki.entities = entities;
    FixedSchema out{Promoter::schema(with)};
    out.chars = json::to_text(out.value).size();
    return out;
  };
  static const FixedSchema plain = build(false);
  static const FixedSchema entities = build(true);
  return config.wiki.entities ? entities : plain;
}

}  // namespace

std::string_view Promoter::prompt_name(const MemoryConfig& config) {
  return config.wiki.entities ? "promoter_entities" : "promoter";
}

json::Value Promoter::schema(const MemoryConfig& config) {
  return config.wiki.entities ? wiki_ops::op_schema(wiki_ops::promoter_entity_kinds(), true)
                              : wiki_ops::op_schema(wiki_ops::promoter_kinds(), false);
}

bool Promoter::should_run_in(const MemoryState& state, const MemoryConfig&, bool,
                             std::optional<std::string_view> scope) const {
  return !state.pending_reflections_in(scope).empty();
}

PromoterInput Promoter::read_input(const MemoryState& state, const MemoryConfig& config,
                                   std::optional<std::string_view> scope, std::optional<std::uint64_t> budget,
                                   std::uint64_t fixed_chars) const {
  const std::vector<const Reflection*> pending = state.pending_reflections_in(scope);
  // The state's lookups scan: a run with many lookups indexes the ids once,
  // a run with a few (the usual one or two reflections) scans for them.
  std::size_t lookups = pending.size();
  // One lookup per reflection plus one per observation id it lists. Two reflections with 7 ids
  // each make 16 and still scan; with 8 ids each they make 18 and use the index.
  for (const Reflection* r : pending) lookups += r->observation_ids.size();
  const bool indexed = lookups > kScannedLookups;
  policy::ObservationIndex observations;
  std::unordered_map<std::string_view, const Reflection*> reflections;
  if (indexed) {
    observations = policy::index_observations(state);
    reflections.reserve(state.reflections.size());
    for (const Reflection& r : state.reflections) reflections.try_emplace(r.id, &r);
  }

  std::vector<pl::PolicyDecision> decisions;
  decisions.reserve(pending.size());
  // Per decision, the reflection shown for it (found again by id), or none.
  std::vector<const Reflection*> shown_for;
  shown_for.reserve(pending.size());
  std::vector<const Reflection*> passing;
  for (const Reflection* r : pending) {
    policy::Decision d = indexed ? policy_.decide(*r, observations, config) : policy_.decide(*r, state, config);
    const Reflection* shown = nullptr;
    if (d.promote) {
      if (!indexed)
        shown = state.reflection(r->id);
      else if (auto found = reflections.find(r->id); found != reflections.end())
        shown = found->second;
    }
    if (shown) passing.push_back(shown);
    // Kept parallel to decisions, null entries included, because choose walks both with the same
    // index.
    shown_for.push_back(shown);
    decisions.push_back(pl::PolicyDecision{r->id, d.promote, std::move(d.reason)});
  }

  PromoterInput out;
  // Without input, run skips the model call and commits just these decisions.
  if (passing.empty()) {
    out.decisions = std::move(decisions);
    return out;
  }

  const bool nav = promoter_progressive(config);
  auto wiki_for = [&](const std::vector<const Reflection*>& batch) {
    const std::string query = promoter_query(batch);
    return config.wiki.entities ? wiki_ops::entity_payload(state, config, query, top_k_, *retriever_, nav)
                                : stage::wiki_payload(state, config, query, top_k_, *retriever_, nav);
  };

  std::size_t kept = decisions.size();
  std::vector<const Reflection*> chosen;
  std::vector<json::Value> records;
  stage::WikiPart wiki = wiki_for(passing);
  if (!budget) {
    chosen = passing;
    for (const Reflection* r : passing) records.push_back(stage::reflection_record(*r));
  } else {
    // The wiki part counts first; decisions are kept in order while each
    // passing reflection still fits, and a first one too large alone goes
    // alone, cut.
    auto choose = [&](std::uint64_t used) {
      // Starts from scratch on each call, since a second call with a larger wiki part replaces the
      // first choice.
      chosen.clear();
      records.clear();
      kept = decisions.size();
      for (std::size_t i = 0; i < decisions.size(); ++i) {
        const Reflection* r = shown_for[i];
        // A decision without a record takes no room, so it is kept as long as the loop gets to it.
        if (!r) continue;
        json::Value record = stage::reflection_record(*r);
        const std::uint64_t size = fit::item_chars(record);
        if (fit::fits(used + size, *budget)) {
          used += size;
        } else if (records.empty()) {
          // Nothing has been taken yet, so stopping here would leave the run without progress. The
          // text is shortened to the room left, and the batch ends with this reflection.
          record = fit::cut_to_fit(r->text, fit::room(used, *budget),
                                   [&](std::string text) { return stage::reflection_record(*r, std::move(text)); });
          chosen.push_back(r);
          records.push_back(std::move(record));
          kept = i + 1;
          return;
        } else {
          // Cuts before this decision. With A passing, B rejected and C passing but too large,
          // kept becomes 2: A and B are committed, C is not.
          kept = i;
          return;
        }
        chosen.push_back(r);
        records.push_back(std::move(record));
      }
    };
    choose(fixed_chars + promoter_skeleton_chars(wiki.payload));
    if (chosen.size() < passing.size()) {
      // Take the pages for the batch itself; when that wiki part is larger,
      // choose again within what it leaves.
      stage::WikiPart own = wiki_for(chosen);
      const std::uint64_t before = promoter_skeleton_chars(wiki.payload);
      const std::uint64_t after = promoter_skeleton_chars(own.payload);
      wiki = std::move(own);
      // A smaller or equal wiki part leaves the first choice valid. If it grew from 900 to 1000
      // characters, the reflections start 100 further into the budget, so the second choice is the
      // same batch or a shorter one, never empty.
      if (after > before) choose(fixed_chars + after);
    }
  }
  // Only shrinks, as kept is at most the number of decisions.
  decisions.resize(kept);

  json::Array list;
  list.reserve(records.size());
  for (json::Value& r : records) list.push_back(std::move(r));
  json::Object input;
  input.insert_or_assign("reflections", std::move(list));
  // The same keys in the same order as in promoter_skeleton_chars; a member added only here would
  // not be counted against the budget.
  for (json::Member& m : wiki.payload) input.insert_or_assign(m.key(), std::move(m.value()));
  out.decisions = std::move(decisions);
  out.input = json::Value(std::move(input));
  out.slugs = std::move(wiki.slugs);
  return out;
}

tl::expected<stage::StageOutcome, PipelineError> Promoter::run(const stage::StageContext& context) const {
  const auto& model = context.config.promoter;
  const std::uint64_t budget = context.context_budget(model.model);
  const bool nav = promoter_progressive(context.config);
  const std::string_view prompt = prompt_name(context.config);
  const FixedSchema& answer_schema = fixed_schema(context.config);
  // The parts of the request that don't depend on the state: system text and answer schema. They
  // are taken off the budget before wiki pages and reflections.
  const std::uint64_t fixed = stage::system_text_size(prompts::load(prompt).value_or(""), nav) + answer_schema.chars;
  PromoterInput read = context.state.read([&](const MemoryState& state) {
    return read_input(state, context.config, context.scope_view(), budget, fixed);
  });

  std::uint64_t rejected = 0;
  std::uint64_t promoted = 0;
  for (const auto& d : read.decisions) ++(d.promote ? promoted : rejected);

  std::vector<memory_domain::models::WikiOp> ops;
  if (read.input) {
    // The schema is copied because the cached one is shared by later runs, while input and slugs
    // are used up here.
    auto answer = context.call_json_prompt<PromoterOutput>("promoter", prompt, model, "wiki_ops",
                                                           json::Value(answer_schema.value), std::move(*read.input),
                                                           std::move(read.slugs));
    // Returns before the commit, so after a failed call even the policy's rejections are not
    // recorded.
    if (!answer) return tl::unexpected(std::move(answer.error()));
    ops = std::move(answer->ops);
  }
  // Moving the contents out above leaves the optional engaged, so this still tells whether the
  // model was called.
  const bool called = read.input.has_value();
  auto committed = context.ledger->commit(pl::Promotion{std::move(read.decisions), std::move(ops)});
  if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
  const std::uint64_t applied = count_of(committed->value, "applied");
  const std::uint64_t failed = count_of(committed->value, "failed");
  // Events go out only once the commit has succeeded.
  context.emit_all(std::move(committed->events));

  if (!called)
    return stage::StageOutcome{"promoter", true,
                               "nothing eligible (" + std::to_string(rejected) + " rejected by policy)"};
  // With 2 promoted, 5 applied, 1 failed and 3 turned down by policy this reads "2 reflections ->
  // 5 ops applied, 1 rejected; 3 blocked by policy". The first "rejected" counts ops, the last
  // number counts reflections.
  std::string summary = std::to_string(promoted) + " reflections -> " + std::to_string(applied) + " ops applied, " +
                        std::to_string(failed) + " rejected";
  if (rejected != 0) summary += "; " + std::to_string(rejected) + " blocked by policy";
  return stage::StageOutcome{"promoter", true, std::move(summary)};
}

}  // namespace memory_pipeline::promoter
