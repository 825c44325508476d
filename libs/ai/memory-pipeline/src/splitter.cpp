/*
 * Splits wiki pages that have grown too large into parts. For each oversized page the wiki is
 * first asked for a plan along its sections; if it has none, the model proposes one, which is
 * cleaned against the page's claims. Each plan is committed on its own, so pages already split
 * stay split when a later one fails.
 */
#include "memory_pipeline/splitter.hpp"

#include <memory_domain/state.hpp>

namespace memory_pipeline::splitter {

namespace json = platform::json;
namespace pl = memory_domain::dag::payload;
using error::PipelineError;
using memory_domain::config::MemoryConfig;
using memory_domain::state::MemoryState;
using memory_domain::wiki::split::PartPlan;

const json::Record<SplitterOutput>& describe(json::Tag<SplitterOutput>) {
  static const json::Record<SplitterOutput> r{"SplitterOutput", {json::field("parts", &SplitterOutput::parts)}};
  return r;
}

namespace {

json::Value splitter_typed(std::string_view type) {
  json::Object o;
  o.insert_or_assign("type", std::string(type));
  return o;
}

json::Value splitter_array_of(json::Value items) {
  json::Object o;
  o.insert_or_assign("type", "array");
  o.insert_or_assign("items", std::move(items));
  return o;
}

}  // namespace

json::Value schema() {
  json::Object part;
  part.insert_or_assign("name", splitter_typed("string"));
  part.insert_or_assign("summary", splitter_typed("string"));
  part.insert_or_assign("sensitive", splitter_typed("boolean"));
  part.insert_or_assign("claim_ids", splitter_array_of(splitter_typed("string")));
  json::Object top;
  top.insert_or_assign("parts", splitter_array_of(stage::strict_object(std::move(part))));
  return stage::strict_object(std::move(top));
}

// Gathers what the model needs to plan a split. A page that can't be rendered is sent as null, and
// the existing parts go along by name and summary.
json::Value input_for(const MemoryState& state, std::string_view slug) {
  const auto& wiki = state.wiki;
  json::Object input;
  std::optional<std::string> page = wiki.render_page(slug);
  input.insert_or_assign("page", page ? json::Value(std::move(*page)) : json::Value());
  input.insert_or_assign("existing_parts", stage::existing_part_records(wiki.parts(slug)));
  input.insert_or_assign("limit_chars", kLimitChars);
  return input;
}

bool Splitter::should_run_in(const MemoryState& state, const MemoryConfig& config, bool,
                             std::optional<std::string_view>) const {
  // Both the force flag and the scope are ignored: without entities or an oversized page there is
  // nothing to do.
  return config.wiki.entities && !state.wiki.oversized().empty();
}

tl::expected<stage::StageOutcome, PipelineError> Splitter::run(const stage::StageContext& context) const {
  std::vector<std::string> slugs = context.state.read([](const MemoryState& state) { return state.wiki.oversized(); });
  // Takes the first pages up to the limit; the rest stay oversized and make the stage due again in
  // a later run.
  if (slugs.size() > kPagesPerRun) slugs.resize(kPagesPerRun);

  std::string summary;
  for (const std::string& slug : slugs) {
    std::optional<std::vector<PartPlan>> plan =
        context.state.read([&](const MemoryState& state) { return state.wiki.section_plan(slug); });
    // Remembered now because the plan is filled in below either way, and the commit and the
    // summary need to know its source.
    const bool by_sections = plan.has_value();
    if (!plan) {
      json::Value input = context.state.read([&](const MemoryState& state) { return input_for(state, slug); });
      // The model settings come from the promoter's configuration.
      auto answer = context.call_json_prompt<SplitterOutput>("splitter", "splitter", context.config.promoter,
                                                             "wiki_split", schema(), std::move(input));
      if (!answer) return tl::unexpected(std::move(answer.error()));
      // The page may have changed during the model call, so the claim ids are checked against a
      // fresh read of the state.
      plan = context.state.read(
          [&](const MemoryState& state) { return stage::clean_part_plans(std::move(answer->parts), slug, state); });
    }
    auto committed = context.ledger->commit(pl::Split{slug, std::move(*plan), by_sections ? "sections" : "model"});
    if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
    // The count reported is the one the ledger returns, which reads as 0 when absent, and not the
    // size of the plan sent.
    std::uint64_t parts = 0;
    if (const json::Value* v = committed->value.find("parts"))
      if (auto n = v->as_u64()) parts = *n;
    context.emit_all(std::move(committed->events));
    if (!summary.empty()) summary += "; ";
    summary += slug + " -> " + std::to_string(parts) + (by_sections ? " parts (sections)" : " parts (model)");
  }
  return stage::StageOutcome{"splitter", true, std::move(summary)};
}

}  // namespace memory_pipeline::splitter
