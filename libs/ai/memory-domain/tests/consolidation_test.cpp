#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_builder.hpp"
#include "memory_domain/dag/fold.hpp"
#include "state_support.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace fold = memory_domain::dag::fold;
namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
namespace json = platform::json;
using memory_domain::testing::LedgerBuilder;
using models::ObservationKind;

// One folded node's report as a line: {"kind","events":[[kind,payload]…],"value"}.
std::string report_line(const payload::Payload& p, const fold::Folded& folded) {
  json::Array events;
  for (const auto& [kind, body] : folded.events) events.emplace_back(json::Array{json::Value(kind), body});
  json::Object line;
  line.insert_or_assign("kind", json::Value(payload::kind(p)));
  line.insert_or_assign("events", json::Value(std::move(events)));
  line.insert_or_assign("value", folded.value);
  return json::to_text(json::Value(std::move(line)));
}

models::WikiOp wiki_op(std::string_view text) {
  return memory_domain::testing::fixture_record_text<models::WikiOp>(text);
}

std::vector<std::string> event_kinds(const fold::Folded& folded) {
  std::vector<std::string> kinds;
  for (const auto& [kind, body] : folded.events) kinds.push_back(kind);
  return kinds;
}

// A small consolidation run: messages observed, observations reflected,
// reflections promoted into an entity page (one create_entity accepted under
// another slug, one refused because the entity exists), a garden pass that
// deletes a claim and records reviewed pairs, and two splits. Every node's
// events and value, and the state at the end, match the goldens.
struct ConsolidationRun {
  LedgerBuilder b;
  std::vector<std::string> lines;
  std::vector<fold::Folded> results;

  fold::Folded add(payload::Payload p) {
    fold::Folded folded = b.add(p);
    lines.push_back(report_line(p, folded));
    results.push_back(folded);
    return folded;
  }
};

TEST(Consolidation, GoldenRun) {
  ConsolidationRun run;
  LedgerBuilder& b = run.b;
  const std::string c = b.conversation();
  const std::string m1 = b.message(c, "I moved to Oslo", true);
  const std::string m2 = b.message(c, "Actually it was Bergen");
  const std::string m3 = b.message(c, "Not in the batch");

  // Observations: one draft partly outside the batch, one wholly outside
  // (discarded with its text), one fast.
  payload::Observations observed{
      {m1, m2, "msg_unknown"},
      {{"Lives in Oslo", ObservationKind::kFact, models::Speaker::kUser, 0.9, {"x", m1}},
       {"Unsourced", ObservationKind::kCorrection, models::Speaker::kUser, 0.5, {m3}},
       {"Bergen, not Oslo", ObservationKind::kCorrection, models::Speaker::kUser, 0.8, {m2}}}};
  const auto first = run.add(observed);
  EXPECT_EQ(event_kinds(first),
            (std::vector<std::string>{"observation.created", "observation.discarded", "observation.created"}));
  ASSERT_EQ(b.state.observations.size(), 2u);
  EXPECT_TRUE(b.state.messages[0].observed);
  EXPECT_TRUE(b.state.messages[1].observed);
  EXPECT_FALSE(b.state.messages[2].observed);
  const std::string o1 = b.state.observations[0].id;
  const std::string o2 = b.state.observations[1].id;
  EXPECT_EQ(b.state.observations[0].source_message_ids, (std::vector<std::string>{m1}));

  // Only the fast draft discarded: "fast" stays false.
  run.add(payload::Observations{{m3},
                                {{"Plain", ObservationKind::kFact, models::Speaker::kUser, 0.5, {m3}},
                                 {"Gone", ObservationKind::kDeletion, models::Speaker::kUser, 0.5, {m1}}}});
  const std::string o3 = b.state.observations[2].id;

  // Reflections: o2 is cited (stays reflected, its discard ignored); o3 is
  // discarded; a draft citing only outside observations makes nothing.
  run.add(
      payload::Reflections{{o1, o2, o3, "obs_unknown"},
                           {{"Lives in Bergen", ObservationKind::kFact, {o2, "obs_unknown"}, 0.9, true, "said twice"},
                            {"Nothing", ObservationKind::kFact, {"obs_unknown"}, 0.9, true, ""},
                            {"Moved", ObservationKind::kEvent, {o1}, 0.7, true, "moved"}},
                           {o2, o3, "obs_elsewhere"}});
  ASSERT_EQ(b.state.reflections.size(), 2u);
  EXPECT_TRUE(b.state.reflections[0].fast_lane) << "a cited correction is fast";
  EXPECT_FALSE(b.state.reflections[1].fast_lane);
  EXPECT_EQ(b.state.observations[1].status, models::ObservationStatus::kReflected);
  EXPECT_EQ(b.state.observations[2].status, models::ObservationStatus::kDiscarded);
  const std::string r1 = b.state.reflections[0].id;
  const std::string r2 = b.state.reflections[1].id;

  // Promotion: r2 declined; the entity is stored under its derived slug, so
  // the claim aimed at the proposed slug lands on it, citing only r1.
  run.add(payload::Promotion{
      {{r1, true, "durable"}, {r2, false, "too vague"}},
      {wiki_op(R"({"op":"create_entity","page_slug":"people/proposed","kind":"person","title":"Anna Ölund",)"
               R"("summary":"A friend","reflection_ids":[")" +
               r1 + R"(",")" + r2 + R"("]})"),
       wiki_op(R"({"op":"add_claim","page_slug":"people/proposed","text":"Lives in Bergen","reflection_ids":[")" + r1 +
               R"("]})")}});
  const models::WikiPage* anna = b.state.wiki.page("people/anna-olund");
  ASSERT_NE(anna, nullptr);
  ASSERT_EQ(anna->claims.size(), 1u);
  EXPECT_EQ(anna->claims[0].source_reflection_ids, (std::vector<std::string>{r1})) << "r2 was not eligible";
  EXPECT_EQ(b.state.reflections[0].status, models::ReflectionStatus::kPromoted);
  EXPECT_EQ(b.state.reflections[1].status_reason, "too vague");

  // The same entity again under a new proposed slug: refused, attached to the
  // existing page, and the following claim lands there. r2 is eligible now
  // but only refused operations cite it.
  const auto attach = run.add(payload::Promotion{
      {{r2, true, "retry"}, {"ref_unknown", false, "no such reflection"}},
      {wiki_op(R"({"op":"create_entity","page_slug":"people/anna-2","kind":"person","title":"Anna Ölund",)"
               R"("reflection_ids":[")" +
               r2 + R"("]})"),
       wiki_op(R"({"op":"add_claim","page_slug":"people/anna-2","text":"Has a cat"})")}});
  ASSERT_EQ(attach.events.size(), 4u);
  EXPECT_EQ(attach.events[1].second.object().find("attached_to")->string(), "people/anna-olund");
  EXPECT_EQ(attach.events[0].first, "reflection.status") << "reported though no reflection has the id";
  EXPECT_EQ(b.state.wiki.page("people/anna-olund")->claims.size(), 2u);
  EXPECT_EQ(b.state.reflections[1].status_reason, "promoter made no wiki change for it");

  // Garden: a page made, the first claim deleted (its sources redacted),
  // pairs in both orders recorded once, a pair with a missing page not at all.
  const std::string claim = b.state.wiki.page("people/anna-olund")->claims[0].id;
  const auto garden = run.add(payload::Garden{
      {wiki_op(R"({"op":"create_page","page_slug":"topics/cats","title":"Cats","summary":"Cats we know"})"),
       wiki_op(R"({"op":"delete_claim","page_slug":"people/anna-olund","claim_id":")" + claim +
               R"(","reason":"asked to forget"})"),
       wiki_op(R"({"op":"delete_claim","page_slug":"people/anna-olund","claim_id":"clm_unknown"})")},
      {{"topics/cats", "people/anna-olund"}, {"people/anna-olund", "topics/cats"}, {"topics/cats", "topics/dogs"}},
      {"men_unknown"}});
  ASSERT_EQ(garden.events.size(), 3u);
  EXPECT_EQ(json::to_text(*garden.events[1].second.object().find("redacted")),
            json::to_text(json::Value(json::Array{json::Value(r1), json::Value(o2)})));
  EXPECT_EQ(garden.events[2].first, "wiki.op_rejected");
  EXPECT_EQ(b.state.wiki.reviewed_pairs, (std::vector<std::string>{"people/anna-olund|topics/cats"}));
  EXPECT_EQ(b.state.reflections[0].text, "[redacted at user request]");
  EXPECT_EQ(b.state.observations[1].text, "[redacted at user request]");

  // Splits: one refused (remembered with the page's size), one accepted.
  const std::string kept = b.state.wiki.page("people/anna-olund")->claims.back().id;
  const auto refused =
      run.add(payload::Split{"people/anna-olund", {{"Pets", std::nullopt, {"clm_unknown"}, false}}, "model"});
  EXPECT_EQ(json::to_text(refused.value), R"({"parts":0})");
  EXPECT_TRUE(b.state.wiki.split_attempts.contains("people/anna-olund"));
  const std::uint64_t before = b.state.wiki.page_chars("people/anna-olund");
  const auto split = run.add(payload::Split{"people/anna-olund", {{"Pets", std::nullopt, {kept}, false}}, "sections"});
  ASSERT_EQ(split.events.size(), 1u);
  const json::Object& reported = split.events[0].second.object();
  EXPECT_EQ(reported.find("chars_before")->number_text(), std::to_string(before));
  EXPECT_EQ(reported.find("chars_after")->number_text(), std::to_string(b.state.wiki.page_chars("people/anna-olund")));

  std::string report;
  for (const std::string& line : run.lines) report += line + "\n";
  report.pop_back();
  memory_domain::testing::expect_golden("fold/consolidation_events.jsonl", report);
  memory_domain::testing::expect_golden("fold/consolidation_state.json", memory_domain::testing::indented(b.state));

  // Folding the same nodes again gives the same state, ids and times included.
  memory_domain::state::MemoryState again;
  EXPECT_EQ(fold::catch_up(again, b.nodes), b.nodes.size());
  EXPECT_EQ(again, b.state);
}

TEST(Consolidation, PromotionWithoutEligibleDecisions) {
  LedgerBuilder b;
  const auto folded = b.add(payload::Promotion{
      {{"ref_a", false, "no"}},
      {wiki_op(R"({"op":"create_page","page_slug":"topics/tea","title":"Tea","reflection_ids":["ref_a"]})")}});
  EXPECT_EQ(json::to_text(folded.value), R"({"eligible":0,"rejected":1,"applied":1,"failed":0})");
  const auto& op = folded.events[1].second.object().find("op")->object();
  EXPECT_EQ(json::to_text(*op.find("reflection_ids")), "[]") << "no reflection may be cited";
}

TEST(Consolidation, ApplyOpsAndStatusDirectly) {
  memory_domain::state::MemoryState state;
  state.reflections.push_back(memory_domain::testing::reflection("ref_1", {}));
  fold::Events events;
  fold::set_reflection_status(state.reflections, "ref_1", models::ReflectionStatus::kRejected, "weak", events);
  fold::set_reflection_status(state.reflections, "ref_9", models::ReflectionStatus::kPromoted, "gone", events);
  EXPECT_EQ(state.reflections[0].status, models::ReflectionStatus::kRejected);
  EXPECT_EQ(state.reflections[0].status_reason, "weak");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::to_text(events[1].second), R"({"id":"ref_9","status":"promoted","reason":"gone"})");

  // A redirect lasts for one call only.
  memory_domain::ids::SeedScope scope(memory_domain::ids::Seed{});
  const fold::IdSet allowed{"ref_1"};
  auto outcome = fold::apply_ops(
      state,
      {wiki_op(
          R"({"op":"create_entity","page_slug":"people/x","kind":"person","title":"Bo","reflection_ids":["ref_1","ref_2"]})")},
      &allowed);
  EXPECT_EQ(outcome.applied, 1u);
  EXPECT_EQ(outcome.touched, (fold::IdSet{"ref_1"}));
  auto later = fold::apply_ops(state, {wiki_op(R"({"op":"add_claim","page_slug":"people/x","text":"Tall"})")});
  EXPECT_EQ(later.rejected, 1u) << "the earlier call's redirect is gone";
}

}  // namespace
