/*
 * Builds acceptable payloads for one answer attempt and runs them through the ledger's checks and
 * fold, so a test can start from a good payload and alter one field. The builders read the
 * revision, the partial output and the last node when they are called, so a payload has to be
 * built after the commit it follows. The ids are plain fields that the builders read too, which
 * lets a test rename them between steps.
 */
#pragma once
// A ledger holding one conversation and the payloads of one answer attempt,
// for the attempt, tool and review tests. Every payload is built against the
// state as folded so far (its revision, the current head), and `commit` runs
// the ledger's checks before folding it, as a commit does.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_builder.hpp"
#include "memory_domain/dag/attempt_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"
#include "memory_domain/dag/viewer_notes.hpp"

namespace memory_domain::testing {

namespace attempt_fixture {
namespace sr = brenvik_message::session_record;
namespace ar = brenvik_message::attempt_record;
namespace ap = brenvik_protocol::approval;
namespace pl = dag::payload;
using brenvik_protocol::execution::ToolEvidence;
}  // namespace attempt_fixture

// The ledger's checks of one payload against `state` with `heads` as the
// parents it would get: "ok" or the refusal.
inline std::string ledger_check(const state::MemoryState& state, const dag::payload::Payload& payload,
                                const std::vector<dag::node::NodeId>& heads) {
  using Check = tl::expected<void, std::string>;
  // The array is filled before the loop reads it, so the five validators run even when the first
  // refuses. Their order decides which refusal is reported when several apply: parents first,
  // viewer notes last.
  const Check checks[] = {dag::attempt::validate_parents(payload, heads),
                          dag::canonical_message::validate_payload(state, payload),
                          dag::attempt::validate(state, payload), dag::stage_work::validate(state, payload),
                          dag::viewer_notes::validate(state, payload)};
  for (const Check& check : checks)
    if (!check) return check.error();
  return "ok";
}

struct AttemptLedger {
  LedgerBuilder b;
  std::string conversation;
  // The default configuration also supplies the model in `execute()`, so a start and its execution
  // claim agree unless a test changes one of them.
  std::string model = config::MemoryConfig{}.responder.model;
  std::string attempt_id = "att_1";
  std::string user_id = "u_1";
  std::string assistant_id = "a_1";
  std::string request_id = "req_1";
  std::string input_id = "in_1";
  std::optional<std::filesystem::path> folder = std::filesystem::path("/work/project");

  AttemptLedger() { conversation = b.conversation("Help"); }

  std::vector<dag::node::NodeId> heads() const {
    if (b.nodes.empty()) return {};
    // The newest node alone counts as the head, so payloads are checked as steps of one unbranched
    // history.
    return {b.nodes.back().id};
  }
  // The ledger's checks, then the fold when they pass.
  std::string commit(const dag::payload::Payload& payload) {
    // The checks see the state before this payload. A refusal returns its text and skips the fold,
    // so the revision and the head stay as they were.
    std::string checked = ledger_check(b.state, payload, heads());
    if (checked == "ok") b.add(payload);
    return checked;
  }
  std::string check(const dag::payload::Payload& payload) const { return ledger_check(b.state, payload, heads()); }

  const dag::attempt::AttemptState* attempt() const { return b.state.attempts.find(attempt_id); }
  // Zero for an attempt not started yet, so payloads for an unknown attempt can still be built and
  // then refused by the checks.
  std::uint64_t revision() const { return attempt() ? attempt()->revision : 0; }
  attempt_fixture::ar::Phase phase() const { return attempt()->captured.attempt.phase; }

  // ---- records ------------------------------------------------------------
  attempt_fixture::sr::MessageWithParts user_record(std::string text = "What is in n.txt?") const {
    // The ids are pasted into JSON text and so must not need escaping. The message text is set on
    // the parsed record instead, which lets a test pass quotes or line breaks in it.
    auto record = fixture_record_text<attempt_fixture::sr::MessageWithParts>(
        R"({"message":{"role":"user","id":")" + user_id + R"(","session_id":")" + conversation +
        R"(","time":{"created":1700000000123},"agent":"a","model":{"provider_id":"p","model_id":"x"}},)"
        R"("parts":[{"type":"text","id":")" +
        user_id + R"(_p","session_id":")" + conversation + R"(","message_id":")" + user_id + R"(","text":"text"}]})");
    record.message.user()->turn_id = input_id;
    record.parts.front().get_if<attempt_fixture::sr::TextPart>()->text = std::move(text);
    return record;
  }

  // Captures `user` as it is now: the fingerprint is computed from this record, so a record whose
  // text is edited afterwards no longer matches until the fingerprint is taken again.
  attempt_fixture::ar::CapturedAttempt captured(const attempt_fixture::sr::MessageWithParts& user) const {
    attempt_fixture::ar::CapturedAttempt c;
    c.attempt.id = attempt_id;
    c.attempt.model = model;
    c.attempt.binding = {"ostrel", "conn_1"};
    c.attempt.folder = folder;
    auto& s = c.scope;
    s.memory_id = "mem_1";
    s.conversation_id = conversation;
    s.request_id = request_id;
    s.user_message_id = user_id;
    s.assistant_message_id = assistant_id;
    s.input.input_id = input_id;
    s.input.turn_id = "turn_1";
    s.input_fingerprint = *dag::attempt::input_fingerprint(user);
    s.heads = {b.nodes.back().id.text()};
    s.authority = {"ostrel", model, "route", "account", "sam"};
    return c;
  }

  // The defaults name the same part and call as `review()`, so the two fit together without
  // arguments.
  attempt_fixture::sr::ToolPart tool_part(std::string id = "tp_1", std::string call = "call_1") const {
    attempt_fixture::sr::ToolPart part;
    part.id = std::move(id);
    part.session_id = conversation;
    part.message_id = assistant_id;
    part.call_id = std::move(call);
    part.tool = "read_file";
    part.state =
        attempt_fixture::sr::ToolState::Pending{*platform::json::parse(R"({"path":"n.txt"})"), R"({"path":"n.txt"})"};
    return part;
  }
  // A call's state is paired with its evidence: pending is proven unexecuted, running is
  // uncertain, completed is confirmed. A failure can come before or after the call ran, so
  // `failed` takes the evidence from the caller.
  static dag::tool_record::ToolRecord pending(attempt_fixture::sr::ToolPart part) {
    return {std::move(part), attempt_fixture::ToolEvidence::ProvenUnexecuted};
  }
  static dag::tool_record::ToolRecord running(attempt_fixture::sr::ToolPart part, std::int64_t start = 1000) {
    // Taken out first, because the assignment below replaces the state the input is read from.
    const auto input = part.state.input();
    part.state = attempt_fixture::sr::ToolState::Running{input, std::nullopt, std::nullopt, {start, std::nullopt, {}}};
    return {std::move(part), attempt_fixture::ToolEvidence::Uncertain};
  }
  static dag::tool_record::ToolRecord completed(attempt_fixture::sr::ToolPart part, std::int64_t start = 1000) {
    const auto input = part.state.input();
    part.state = attempt_fixture::sr::ToolState::Completed{input, "milk", "read_file", {}, {start, 2000, {}}, {}};
    return {std::move(part), attempt_fixture::ToolEvidence::Confirmed};
  }
  static dag::tool_record::ToolRecord failed(attempt_fixture::sr::ToolPart part, attempt_fixture::ToolEvidence evidence,
                                             std::int64_t start = 1000) {
    const auto input = part.state.input();
    part.state = attempt_fixture::sr::ToolState::Error{input, "denied", std::nullopt, {start, 2000, {}}};
    return {std::move(part), evidence};
  }

  // The decision is left at its default, which the checks accept as the opening of a review. A
  // test settles it by setting `decision` on an otherwise equal record, since the evidence may not
  // change.
  attempt_fixture::ap::ToolApproval review(std::string id = "ap_1", std::string part = "tp_1",
                                           std::string call = "call_1") const {
    attempt_fixture::ap::ToolApproval a;
    a.id = std::move(id);
    a.tool_part_id = std::move(part);
    a.request.id = std::move(call);
    a.request.tool = "read_file";
    a.request.action = "execute";
    a.request.description = "Read n.txt";
    a.request.details = *platform::json::parse(R"({"path":"n.txt"})");
    a.original_input = *platform::json::parse(R"({"path":"n.txt"})");
    a.declaration = *platform::json::parse(R"({"name":"read_file","parameters":{"type":"object"}})");
    a.source_identity = "builtin";
    return a;
  }

  // The completion record: a text part and the retained tool parts as they are.
  attempt_fixture::sr::MessageWithParts completion(std::string finish = "stop") const {
    auto record = fixture_record_text<attempt_fixture::sr::MessageWithParts>(
        R"({"message":{"role":"assistant","id":")" + assistant_id + R"(","session_id":")" + conversation +
        R"(","time":{"created":1700000000500},"parent_id":")" + user_id + R"(","model_id":")" + model +
        R"(","provider_id":"ostrel","agent":"a","path":{"cwd":"/","root":""},"cost":0.0,)"
        R"("tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}},)"
        R"("parts":[{"type":"text","id":")" +
        assistant_id + R"(_p","session_id":")" + conversation + R"(","message_id":")" + assistant_id +
        R"(","text":"It says milk."}]})");
    record.message.assistant()->finish = std::move(finish);
    // Tool parts follow the text part, so the last part is a tool call whenever the attempt has
    // one. Without a started attempt the record holds the text part alone.
    if (const auto* a = attempt())
      for (const auto& [id, tool] : a->tools) record.parts.emplace_back(tool.part);
    return record;
  }

  // ---- payloads at the attempt's current revision ---------------------------
  dag::payload::AttemptStarted start() const {
    // One record serves both as the captured input and as the payload's user message, so the
    // fingerprint matches what is sent.
    auto user = user_record();
    return {captured(user), user};
  }
  dag::payload::AttemptExecutionStarted execute() const {
    config::MemoryConfig config;
    std::vector<std::string> h;
    for (const auto& id : heads()) h.push_back(id.text());
    return {attempt_id, revision(), config, h};
  }
  dag::payload::AttemptProgress progress(std::string delta) const {
    // The offset is the byte length streamed so far. With "Hel" stored the next delta starts at 3;
    // after a restart it starts at 0 again.
    return {attempt_id, revision(), attempt() ? attempt()->partial.size() : 0, std::move(delta)};
  }
  dag::payload::AttemptRestarted restart() const {
    return {attempt_id, revision(), attempt() ? attempt()->partial.size() : 0};
  }
  dag::payload::AttemptToolUpdated tool(dag::tool_record::ToolRecord record) const {
    return {attempt_id, revision(), std::move(record)};
  }
  dag::payload::AttemptApprovalUpdated approval(attempt_fixture::ap::ToolApproval record) const {
    return {attempt_id, revision(), std::move(record)};
  }
  dag::payload::AttemptChanged change(attempt_fixture::ar::Phase phase) const {
    return {attempt_id, revision(), phase};
  }
  dag::payload::AttemptFailed fail(std::string error) const { return {attempt_id, revision(), std::move(error)}; }
  dag::payload::AttemptCompleted complete(std::string finish = "stop") const {
    return {attempt_id, revision(), completion(std::move(finish)), {10, 5}};
  }

  // Started and executing: the attempt is Running at revision 1.
  void run() {
    // The order matters: `execute()` reads the revision and head that the committed start leaves
    // behind.
    EXPECT_EQ(commit(start()), "ok");
    EXPECT_EQ(commit(execute()), "ok");
  }
  // Running with one pending tool call admitted.
  void run_with_tool() {
    run();
    EXPECT_EQ(commit(tool(pending(tool_part()))), "ok");
  }
};

}  // namespace memory_domain::testing
