/*
 * Has a model review possible duplicate pages and unresolved mentions in the wiki, and commits the
 * operations it proposes. A run reads a bounded batch from the state, asks the model, drops
 * operation kinds it was not offered, and hands the rest to the ledger together with the reviewed
 * pairs and mentions. The state is not changed here directly; changes go through the ledger
 * commit, whose events are then emitted.
 */
#include "memory_pipeline/gardener.hpp"

#include <algorithm>

#include <memory_domain/state.hpp>

#include "memory_pipeline/wiki_ops.hpp"

namespace memory_pipeline::gardener {

namespace json = platform::json;
namespace pl = memory_domain::dag::payload;
using error::PipelineError;
using memory_domain::config::MemoryConfig;
using memory_domain::state::MemoryState;

const json::Record<GardenerOutput>& describe(json::Tag<GardenerOutput>) {
  static const json::Record<GardenerOutput> r{"GardenerOutput", {json::field("ops", &GardenerOutput::ops)}};
  return r;
}

namespace {

// A missing key or a value that is not an unsigned number counts as 0, so the summary can still be
// written.
std::uint64_t gardener_count(const json::Value& value, std::string_view key) {
  if (const json::Value* v = value.find(key))
    if (auto n = v->as_u64()) return *n;
  return 0;
}

// Checks against the same list the answer schema is built from, so the two cannot drift apart.
bool offered(memory_domain::models::WikiOpType type) {
  const auto kinds = wiki_ops::gardener_kinds();
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

}  // namespace

// Takes at most `kMaxPairs` pairs and `kMaxMentions` unreviewed mentions; the rest is left out of
// this batch. The ids are kept beside the JSON input because the commit needs them later.
GardenerInput read_input(const MemoryState& state) {
  const auto& wiki = state.wiki;
  std::vector<memory_domain::wiki::entity::DuplicateCandidate> candidates = wiki.duplicate_candidates();
  if (candidates.size() > kMaxPairs) candidates.resize(kMaxPairs);

  GardenerInput out;
  for (const auto& c : candidates) out.pairs.push_back(pl::SlugPair{c.first, c.second});
  for (const auto& m : wiki.unresolved) {
    if (out.mentions.size() == kMaxMentions) break;
    if (!m.reviewed) out.mentions.push_back(m.id);
  }
  json::Array index;
  // Only pages with an entity kind are listed in the index.
  for (const auto& member : wiki.pages)
    if (memory_domain::wiki::entity::kind_of(member.second)) index.emplace_back(wiki.entity_line(member.second));

  json::Object input;
  input.insert_or_assign("pairs", stage::candidate_pair_records(wiki, candidates));
  input.insert_or_assign("unresolved", stage::mention_records(wiki, out.mentions));
  input.insert_or_assign("wiki_index", std::move(index));
  out.input = std::move(input);
  return out;
}

// Enough waiting items start a run by themselves. Below that, `force` is needed and at least one
// item must wait, so forcing with nothing to review still gives false. The count is not capped as
// the batch is.
bool Gardener::should_run_in(const MemoryState& state, const MemoryConfig& config, bool force,
                             std::optional<std::string_view>) const {
  if (!config.wiki.entities) return false;
  std::size_t n = state.wiki.duplicate_candidates().size();
  for (const auto& m : state.wiki.unresolved) n += m.reviewed ? 0 : 1;
  if (n >= kRunAfterItems) return true;
  return n >= 1 && force;
}

tl::expected<stage::StageOutcome, PipelineError> Gardener::run(const stage::StageContext& context) const {
  GardenerInput read = context.state.read([](const MemoryState& state) { return read_input(state); });
  // Returns before the model call, so an empty batch costs no request.
  if (read.pairs.empty() && read.mentions.empty()) return stage::StageOutcome{"gardener", true, "nothing to review"};

  auto answer = context.call_json_prompt<GardenerOutput>("gardener", "gardener", context.config.promoter, "wiki_ops",
                                                         wiki_ops::op_schema(wiki_ops::gardener_kinds(), true),
                                                         std::move(read.input));
  if (!answer) return tl::unexpected(std::move(answer.error()));
  // Operations of kinds that were not offered go nowhere, not even into the count.
  std::vector<memory_domain::models::WikiOp> ops;
  for (auto& op : answer->ops)
    if (offered(op.op)) ops.push_back(std::move(op));

  // Both counts are taken before the commit moves the lists away.
  const std::size_t pairs = read.pairs.size();
  const std::size_t mentions = read.mentions.size();
  // Commits even when no operation is left, so the ledger still receives the pairs and mentions
  // that were read.
  auto committed = context.ledger->commit(pl::Garden{std::move(ops), std::move(read.pairs), std::move(read.mentions)});
  if (!committed) return tl::unexpected(PipelineError::ledger(std::move(committed.error())));
  const std::uint64_t applied = gardener_count(committed->value, "applied");
  const std::uint64_t failed = gardener_count(committed->value, "failed");
  context.emit_all(std::move(committed->events));
  return stage::StageOutcome{"gardener", true,
                             std::to_string(pairs) + " pairs, " + std::to_string(mentions) + " unresolved -> " +
                                 std::to_string(applied) + " ops applied, " + std::to_string(failed) + " rejected"};
}

}  // namespace memory_pipeline::gardener
