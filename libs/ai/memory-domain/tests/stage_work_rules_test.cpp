/*
 * Checks which stage-work payloads a memory ledger accepts and what the accepted ones do to its
 * state. Helpers start a ledger from a base, capture a request under a content-derived id and form
 * phase changes, which the tests pass to sw::validate, comparing the answer as text. The commit
 * helper validates before it folds, while LedgerBuilder::add folds without asking the rules, so
 * some tests use add to set up a state directly. Order matters throughout: a work is captured
 * first, and its changes then carry the revision they expect to find, counting up from 0.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_builder.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace payload = memory_domain::dag::payload;
namespace sw = memory_domain::dag::stage_work;
using brenvik_message::attempt_record::Phase;
using memory_domain::testing::LedgerBuilder;
using Work = memory_domain::dag::stage_work::CapturedStageWork;
namespace json = platform::json;

// The base of the ledger and the default capture must carry the same binding, or validation
// refuses the work as another authority; the "another account" row changes conn_1 to conn_2 to
// show it.
const brenvik_message::attempt_record::Binding kBinding{"ostrel", "conn_1"};

// A ledger whose first node is a base naming the memory and its binding.
LedgerBuilder memory_ledger() {
  LedgerBuilder b;
  memory_domain::state::MemoryState start;
  start.memory_id = "mem_1";
  start.memory_binding = kBinding;
  b.add(payload::Base{start});
  return b;
}

// Builds a request that agrees with a default MemoryConfig, which is also what capture() stores
// beside it. Model and effort have to match that configuration for the stage, and gardener and
// splitter are matched against the promoter's settings. The literals "gpt-x" and "low" serve
// stages for which the configuration lookup yields null.
json::Value request(std::string_view stage = "observer", std::string system = "You observe.") {
  const memory_domain::config::MemoryConfig config;
  const auto* model = (stage == "gardener" || stage == "splitter") ? &config.promoter : config.stage(stage);
  json::Object r;
  r.insert_or_assign("stage", json::Value(stage));
  r.insert_or_assign("system", json::Value(std::move(system)));
  r.insert_or_assign("messages", *json::parse(R"([{"role":"user","content":"hi"}])"));
  r.insert_or_assign("json_schema", *json::parse(R"({"type":"object"})"));
  r.insert_or_assign("tools", json::Value(json::Array{}));
  r.insert_or_assign("model", json::Value(model ? model->model : "gpt-x"));
  r.insert_or_assign("effort", json::Value(model ? model->effort : "low"));
  return json::Value(std::move(r));
}

// The id comes from the content, so calling this twice with equal requests gives the same id. The
// tables rely on that when they name a work by capturing it again.
dag::stage_work::CapturedStageWork capture(json::Value r = request()) {
  return dag::stage_work::CapturedStageWork::create("mem_1", kBinding, {}, {}, std::move(r));
}

// Turns success into "ok" so that one text column in the tables can hold either outcome.
std::string check_text(const tl::expected<void, std::string>& check) { return check ? "ok" : check.error(); }

// Commits a payload the way a ledger does: validated first, folded if accepted.
std::string commit(LedgerBuilder& b, const payload::Payload& p) {
  auto checked = sw::validate(b.state, p);
  if (checked) b.add(p);
  return check_text(checked);
}

// The revision is the one the work has before the change. The first change after a capture passes
// 0, and each accepted change raises the stored number by one, so the next passes 1.
payload::StageWorkChanged change(const std::string& id, std::uint64_t revision, Phase phase,
                                 std::optional<json::Value> result = std::nullopt,
                                 std::optional<std::string> error = std::nullopt) {
  return {id, revision, phase, std::move(result), std::move(error)};
}

// The smallest result the rules accept: a model equal to the one requested, a text and a usage
// object. The model name is pasted into the JSON unescaped, so it must not contain quotes or
// backslashes.
json::Value result(std::string_view model) {
  return *json::parse(R"({"model":")" + std::string(model) + R"(","text":"[]","usage":{"input":1}})");
}

// Pins down what the id depends on. Member order in the request and the heads do not affect it;
// the captured configuration and the attempt number do.
TEST(StageWorkRules, Identity) {
  auto shuffled = *json::parse(json::to_text(request()));
  json::Object reversed;
  const auto& members = shuffled.object();
  // Walks backwards to insert the members in reverse order. The decrement comes before the use
  // because end() cannot be dereferenced.
  for (auto it = members.end(); it != members.begin();) {
    --it;
    reversed.insert_or_assign(it->key(), it->value());
  }
  EXPECT_EQ(capture().id, capture(json::Value(std::move(reversed))).id);
  auto other_heads = capture();
  // The heads are changed after creation and the identity is computed afresh, so a dependence on
  // them would show as a different id.
  other_heads.heads = {"uA"};
  EXPECT_EQ(other_heads.identity(), capture().id);
  memory_domain::config::MemoryConfig config;
  config.observer.effort = "high";
  // The request is the same as in capture(), which leaves the changed observer effort as the sole
  // cause of a different id. This needs a default effort other than "high".
  EXPECT_NE(dag::stage_work::CapturedStageWork::create("mem_1", kBinding, config, {}, request()).id, capture().id);
  // Attempt 0 is the id that create assigns. Higher numbers give the same content further ids,
  // which a repeat after a stop needs.
  EXPECT_EQ(capture().identity(0), capture().id);
  EXPECT_NE(capture().identity(1), capture().id);
  EXPECT_NE(capture().identity(1), capture().identity(2));
}

// Each row alters a ledger, a default observer capture or both, and then validates the capture.
// Rows are built so that the rule they name is the one that answers, which is why most of them
// produce a consistent id first.
TEST(StageWorkRules, CaptureTable) {
  using Change = std::function<void(LedgerBuilder&, dag::stage_work::CapturedStageWork&)>;
  // Captures anew instead of editing the request in place. The id then fits the new request, and
  // validation gets past the identity check to the rule under test.
  const auto with_request = [](json::Value r) {
    return [r](LedgerBuilder&, dag::stage_work::CapturedStageWork& w) { w = capture(r); };
  };
  // Replaces or adds one member of the observer request, so a row can show a wrong type, an empty
  // value or an extra field without spelling out the rest.
  const auto set = [](std::string key, json::Value v) {
    return [key, v](LedgerBuilder&, dag::stage_work::CapturedStageWork& w) {
      json::Value r = request();
      r.object().insert_or_assign(key, v);
      w = capture(std::move(r));
    };
  };
  const struct {
    const char* name;
    Change change;
    const char* expected;
  } cases[] = {
      {"observer request", [](LedgerBuilder&, Work&) {}, "ok"},
      {"gardener with the promoter's model", with_request(request("gardener")), "ok"},
      {"splitter with the promoter's model", with_request(request("splitter")), "ok"},
      {"summariser", with_request(request("summariser")), "ok"},
      {"format 2",
       [](LedgerBuilder&, Work& w) {
         w.request_format = 2;
         // The id is recomputed for the changed format, so the refusal is due to the format and
         // not to a stale id.
         w.id = w.identity();
       },
       "Stage work identity or format is invalid"},
      {"id of zeros", [](LedgerBuilder&, Work& w) { w.id = "stage_" + std::string(64, '0'); },
       "Stage work identity or format is invalid"},
      {"blank account",
       [](LedgerBuilder&, Work& w) { w = dag::stage_work::CapturedStageWork::create("mem_1", {"ostrel", "   "}, {}, {}, request()); },
       "Stage work identity or format is invalid"},
      {"unconfigured model access",
       [](LedgerBuilder&, Work& w) {
         w = dag::stage_work::CapturedStageWork::create("mem_1", kBinding,
                                                        memory_domain::config::MemoryConfig::unconfigured(), {},
                                                        request());
       },
       "CONFIG"},
      {"not an object", with_request(json::Value(json::Array{})), "Stage work needs a request object"},
      {"extra temperature", set("temperature", json::Value(0.5)),
       "Stage request contains fields outside its owned format"},
      {"no stage",
       [](LedgerBuilder&, Work& w) {
         json::Value r = request();
         r.object().erase("stage");
         w = capture(std::move(r));
       },
       "Stage name is missing"},
      {"stage not a text", set("stage", json::Value(7)), "Stage name is missing"},
      {"responder", with_request(request("responder")), "Only memory processing stages use stage work"},
      {"gardener with the observer's model",
       [](LedgerBuilder&, Work& w) {
         // The configuration stays the default one, so a gardener request with the observer's
         // effort disagrees with the promoter settings it is held to.
         json::Value r = request("gardener");
         r.object().insert_or_assign("effort", json::Value(memory_domain::config::MemoryConfig{}.observer.effort));
         w = capture(std::move(r));
       },
       "Stage request does not match its captured configuration"},
      {"empty messages", set("messages", json::Value(json::Array{})),
       "Stage request does not match its captured configuration"},
      {"null schema", set("json_schema", json::Value()), "Stage request does not match its captured configuration"},
      {"system not a text", set("system", json::Value(true)),
       "Stage request does not match its captured configuration"},
      {"schema name of any kind", set("schema_name", json::Value(3)), "ok"},
      {"another memory",
       [](LedgerBuilder&, Work& w) { w = dag::stage_work::CapturedStageWork::create("mem_2", kBinding, {}, {}, request()); },
       "Stage work does not match the saved memory authority or identity"},
      {"another account",
       [](LedgerBuilder&, Work& w) { w = dag::stage_work::CapturedStageWork::create("mem_1", {"ostrel", "conn_2"}, {}, {}, request()); },
       "Stage work does not match the saved memory authority or identity"},
      {"captured twice",
       [](LedgerBuilder& b, Work& w) {
         // The first capture is run through to completion, so nothing is queued, running or
         // interrupted. The second is still refused: a completed work does not move the expected
         // id on as a stopped one does, and that id is already taken.
         b.add(payload::StageWorkCaptured{w});
         b.add(change(w.id, 0, Phase::Running));
         b.add(change(w.id, 1, Phase::Completed, result(request().object().find("model")->string())));
       },
       "Stage work does not match the saved memory authority or identity"},
      {"while another is interrupted",
       [](LedgerBuilder& b, Work& w) {
         // The interrupted work belongs to a different stage, which shows that the block covers
         // the whole memory and not just the same request.
         auto other = capture(request("reflector"));
         b.add(payload::StageWorkCaptured{other});
         b.add(change(other.id, 0, Phase::Interrupted, std::nullopt, "crashed"));
         (void)w;
       },
       "Memory processing has an uncertain request and requires explicit recovery"},
      {"again after being stopped, under its next id",
       [](LedgerBuilder& b, Work& w) {
         // One stopped capture of the same content makes attempt 1 the expected id.
         b.add(payload::StageWorkCaptured{w});
         b.add(change(w.id, 0, Phase::Stopped));
         w.id = w.identity(1);
       },
       "ok"},
      {"again after being stopped, under its first id",
       [](LedgerBuilder& b, Work& w) {
         // Same history as the row before, but the work keeps its attempt 0 id. With one stopped
         // capture on record, that id no longer fits.
         b.add(payload::StageWorkCaptured{w});
         b.add(change(w.id, 0, Phase::Stopped));
       },
       "Stage work identity or format is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ledger for every row keeps the captures and changes of one row from affecting the
    // next.
    LedgerBuilder b = memory_ledger();
    auto work = capture();
    c.change(b, work);
    std::string expected = c.expected;
    // "CONFIG" is a marker, replaced by the message the configuration itself gives: that of
    // validate() if there is one, otherwise that of require_inference(). The row then does not
    // repeat wording owned by the configuration.
    if (expected == "CONFIG") {
      const auto unconfigured = memory_domain::config::MemoryConfig::unconfigured();
      expected = unconfigured.validate().value_or(unconfigured.require_inference().value_or("?"));
    }
    EXPECT_EQ(check_text(sw::validate(b.state, payload::StageWorkCaptured{work})), expected);
  }
}

TEST(StageWorkRules, RetainedLimit) {
  // Each 's' adds one byte to the written record, so the length of the system text sets the record
  // size exactly.
  auto padded = [](std::size_t system_bytes) { return capture(request("observer", std::string(system_bytes, 's'))); };
  const std::size_t base_size = json::write_text(padded(0)).size();
  // The record written with an empty system text is the fixed cost, and the rest of the limit is
  // filled with padding. This works because nothing else in the record changes length with the
  // text; the id differs but stays equally long.
  const std::size_t exact = sw::kRetainedLimit - base_size;
  LedgerBuilder b = memory_ledger();
  EXPECT_EQ(check_text(sw::validate(b.state, payload::StageWorkCaptured{padded(exact)})), "ok");
  EXPECT_EQ(check_text(sw::validate(b.state, payload::StageWorkCaptured{padded(exact + 1)})),
            "Stage work exceeds the retained-record limit");
  // A JSON string is written with two quotes, so limit - 2 characters make exactly the limit and
  // limit - 1 go one byte over.
  EXPECT_EQ(check_text(sw::bounded(json::Value(std::string(sw::kRetainedLimit - 2, 'r')))), "ok");
  EXPECT_EQ(check_text(sw::bounded(json::Value(std::string(sw::kRetainedLimit - 1, 'r')))),
            "Stage work exceeds the retained-record limit");
}

// Each case: a captured observer work (and a captured reflector work), the
// steps before, then one change of the observer work or of `other`.
TEST(StageWorkRules, ChangeTable) {
  const std::string model = request().object().find("model")->string();
  // The longest error text accepted, 16,384 bytes; one more "e" makes the failing row.
  const std::string big(16'384, 'e');
  struct Case {
    const char* name;
    std::vector<std::pair<bool, payload::StageWorkChanged>> before;  // (of the other work?, change)
    bool other;
    payload::StageWorkChanged change;
    const char* expected;
  };
  // These ids match the works committed in the loop below because equal content gives equal ids.
  const std::string w = capture().id;
  const std::string o = capture(request("reflector")).id;
  // A change must name the current revision and a permitted next phase: after one accepted change
  // the revision is 1, so repeating it with 0 fails. The evidence must then fit the phase.
  // Completed needs a result and no error, Failed needs an error that is not blank, and Stopped
  // takes no error. An interrupted work can be stopped but not failed, and until then it keeps
  // other work from running, though not from being stopped.
  const Case cases[] = {
      {"queued to running", {}, false, change(w, 0, Phase::Running), "ok"},
      {"the same change twice", {{false, change(w, 0, Phase::Running)}}, false, change(w, 0, Phase::Running),
       "Stage work revision or phase transition is invalid"},
      {"unknown work", {}, false, change("stage_x", 0, Phase::Running), "Unknown stage work"},
      {"to awaiting approval", {}, false, change(w, 0, Phase::AwaitingApproval),
       "Stage work revision or phase transition is invalid"},
      {"queued to completed", {}, false, change(w, 0, Phase::Completed, result(model)),
       "Stage work revision or phase transition is invalid"},
      {"completed without result", {{false, change(w, 0, Phase::Running)}}, false, change(w, 1, Phase::Completed),
       "Stage work terminal evidence is inconsistent"},
      {"completed", {{false, change(w, 0, Phase::Running)}}, false, change(w, 1, Phase::Completed, result(model)), "ok"},
      {"completed with an error", {{false, change(w, 0, Phase::Running)}}, false,
       change(w, 1, Phase::Completed, result(model), "x"), "Stage work terminal evidence is inconsistent"},
      {"failed without error", {}, false, change(w, 0, Phase::Failed), "Stage work terminal evidence is inconsistent"},
      {"failed with a blank error", {}, false, change(w, 0, Phase::Failed, std::nullopt, "  "),
       "Stage work terminal evidence is inconsistent"},
      {"failed with 16,385 bytes", {}, false, change(w, 0, Phase::Failed, std::nullopt, big + "e"),
       "Stage work terminal evidence is inconsistent"},
      {"failed with 16,384 bytes", {}, false, change(w, 0, Phase::Failed, std::nullopt, big), "ok"},
      {"stopped with an error", {}, false, change(w, 0, Phase::Stopped, std::nullopt, "x"),
       "Stage work terminal evidence is inconsistent"},
      {"result of another model", {{false, change(w, 0, Phase::Running)}}, false,
       change(w, 1, Phase::Completed, result("other-model")), "Stage result does not match its request"},
      {"result without usage", {{false, change(w, 0, Phase::Running)}}, false,
       change(w, 1, Phase::Completed, *json::parse(R"({"model":")" + model + R"(","text":"x"})")),
       "Stage result does not match its request"},
      {"result text not a text", {{false, change(w, 0, Phase::Running)}}, false,
       change(w, 1, Phase::Completed, *json::parse(R"({"model":")" + model + R"(","text":1,"usage":{}})")),
       "Stage result does not match its request"},
      {"final phases stay", {{false, change(w, 0, Phase::Failed, std::nullopt, "x")}}, false,
       change(w, 1, Phase::Stopped), "Stage work revision or phase transition is invalid"},
      {"an interrupted work blocks running", {{true, change(o, 0, Phase::Interrupted, std::nullopt, "crash")}}, false,
       change(w, 0, Phase::Running), "Memory processing has an uncertain request and requires explicit recovery"},
      {"but not stopping", {{true, change(o, 0, Phase::Interrupted, std::nullopt, "crash")}}, false,
       change(w, 0, Phase::Stopped), "ok"},
      {"an interrupted work is given up", {{true, change(o, 0, Phase::Interrupted, std::nullopt, "crash")}}, true,
       change(o, 1, Phase::Stopped), "ok"},
      {"given up with an error", {{true, change(o, 0, Phase::Interrupted, std::nullopt, "crash")}}, true,
       change(o, 1, Phase::Stopped, std::nullopt, "x"), "Stage work terminal evidence is inconsistent"},
      {"an interrupted work does not fail again", {{true, change(o, 0, Phase::Interrupted, std::nullopt, "crash")}},
       true, change(o, 1, Phase::Failed, std::nullopt, "x"), "Stage work revision or phase transition is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerBuilder b = memory_ledger();
    ASSERT_EQ(commit(b, payload::StageWorkCaptured{capture()}), "ok");
    // Accepted while the observer work is still queued, so waiting work does not block another
    // capture the way an interrupted one does.
    ASSERT_EQ(commit(b, payload::StageWorkCaptured{capture(request("reflector"))}), "ok");
    // Earlier steps go through the rules too. If one is refused, the assertion ends the test
    // instead of letting the last check run on the wrong state.
    for (const auto& [other, step] : c.before) ASSERT_EQ(commit(b, step), "ok");
    // Validated without being folded, since the answer is all that is compared.
    EXPECT_EQ(check_text(sw::validate(b.state, c.change)), c.expected);
  }
}

// Follows one request through running, interruption, stopping and a second attempt, checking the
// folded state on the way, and then uses that state to test what a new base may contain.
TEST(StageWorkRules, FoldAndRecovery) {
  LedgerBuilder b = memory_ledger();
  const auto work = capture();
  ASSERT_EQ(commit(b, payload::StageWorkCaptured{work}), "ok");
  // Used only until the next commit. Later checks look the work up again, so they do not depend on
  // whether folding moves or replaces the entry.
  const auto* state = b.state.stage_work.find(work.id);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->phase, Phase::Queued);
  EXPECT_EQ(state->revision, 0u);
  // The work is tied to the ledger node that captured it, which is the last one at this point.
  EXPECT_EQ(*b.state.node_of.find(work.id), b.nodes.back().id);
  ASSERT_EQ(commit(b, change(work.id, 0, Phase::Running)), "ok");
  ASSERT_EQ(commit(b, change(work.id, 1, Phase::Interrupted, std::nullopt, "crash in the request")), "ok");
  EXPECT_EQ(b.state.stage_work.find(work.id)->error, "crash in the request");
  EXPECT_EQ(commit(b, payload::StageWorkCaptured{capture(request("reflector"))}),
            "Memory processing has an uncertain request and requires explicit recovery");
  // Recovery: the interrupted request is given up, and the same request runs
  // again under its next identity.
  ASSERT_EQ(commit(b, change(work.id, 2, Phase::Stopped)), "ok");
  // The stop carried no error, so folding it clears the crash text recorded by the interruption.
  EXPECT_FALSE(b.state.stage_work.find(work.id)->error);
  // Three accepted changes, sent with revisions 0, 1 and 2, leave the work at 3.
  EXPECT_EQ(b.state.stage_work.find(work.id)->revision, 3u);
  auto again = capture();
  EXPECT_EQ(sw::stopped_captures(b.state, again), 1u);
  // The fresh capture has the same id as the stopped one. The count of 1 turns it into
  // identity(1), without which the commit below would be refused.
  again.id = again.identity(sw::stopped_captures(b.state, again));
  ASSERT_EQ(commit(b, payload::StageWorkCaptured{again}), "ok");
  ASSERT_EQ(commit(b, change(again.id, 0, Phase::Running)), "ok");
  const std::string model = request().object().find("model")->string();
  ASSERT_EQ(commit(b, change(again.id, 1, Phase::Completed, result(model))), "ok");
  EXPECT_EQ(b.state.stage_work.find(again.id)->result, result(model));
  // The stopped attempt stays on record beside the completed one.
  EXPECT_EQ(b.state.stage_work.size(), 2u);
  // A change of an unknown work folds to nothing.
  auto before = b.state.stage_work;
  // Goes through add because commit would refuse an unknown id and never reach the fold.
  b.add(change("stage_unknown", 0, Phase::Running));
  EXPECT_EQ(b.state.stage_work, before);

  // A base keeps the stage work exactly, in any order.
  auto snapshot = b.state;
  EXPECT_EQ(check_text(sw::validate(b.state, payload::Base{snapshot})), "ok");
  snapshot.stage_work = {};
  // Holds the second attempt but not the first. Leaving out a committed work is refused with the
  // same message as altering one.
  snapshot.stage_work.insert_or_assign(again.id, *b.state.stage_work.find(again.id));
  EXPECT_EQ(check_text(sw::validate(b.state, payload::Base{snapshot})), "Base cannot fabricate or alter committed stage work");
  // Both works are present again, now inserted in the opposite order to their capture, and the
  // base is accepted.
  snapshot.stage_work.insert_or_assign(work.id, *b.state.stage_work.find(work.id));
  EXPECT_EQ(check_text(sw::validate(b.state, payload::Base{snapshot})), "ok");
  // Moves the revision from 3 to 4. One differing field is enough for a refusal.
  snapshot.stage_work.find(work.id)->revision += 1;
  EXPECT_EQ(check_text(sw::validate(b.state, payload::Base{snapshot})), "Base cannot fabricate or alter committed stage work");
}

}  // namespace
