/*
 * Checks how a ledger node is condensed into a NodeSummary and how that summary travels through
 * JSON. Payloads written as JSON text go through node_of, which wraps them in a node with a fixed
 * author, parent and clock stamp; NodeSummary::of then derives the title, conversation, item count
 * and size that the tables expect. Stored node lines from a fixture file are the second source,
 * read one node per line. Clipping is tested on its own first, because message titles show the
 * same trimming and 90-character limit.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_domain/dag/summary.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace payload = memory_domain::dag::payload;
using dag::node::Node;
using dag::summary::NodeSummary;

// The stamp is fixed so that the expected time can be a literal: 1741529107250000 microseconds are
// 2025-03-09T14:05:07.25 UTC. A payload that does not read is reported here and replaced by a
// default one, so the caller still gets a node.
Node node_of(std::string_view payload_text) {
  auto p = payload::read_text(payload_text);
  // The streamed part runs only when the check fails, which is the one case where p holds an
  // error.
  EXPECT_TRUE(p) << payload_text << ": " << p.error().message();
  return Node::create({dag::node::NodeId("p")}, "dev", {1741529107250000, 3}, {}, p ? *p : payload::Payload{});
}

// The limit counts characters, not bytes: three two-byte letters at limit 2 keep two letters. The
// ellipsis comes on top of the limit, so 91 characters at limit 90 give 90 plus the mark, while
// exactly 90 stay as they are. Runs of white space become one space and the ends are trimmed.
TEST(NodeSummary, Clip) {
  const std::string ninety(90, 'a');
  EXPECT_EQ(dag::summary::clip(ninety, 90), ninety);
  EXPECT_EQ(dag::summary::clip(ninety + "b", 90), ninety + "\u2026");
  EXPECT_EQ(dag::summary::clip("  hello\n\n world  ", 90), "hello world");
  EXPECT_EQ(dag::summary::clip("\u00e5\u00e5\u00e5", 2), "\u00e5\u00e5\u2026");
  EXPECT_EQ(dag::summary::clip("", 0), "");
}

// The fixture record is spliced unchanged into a canonical_message payload, so it must be one
// complete JSON value.
TEST(NodeSummary, Titles) {
  std::ifstream record_file(OV_FIXTURES_DIR "/state/canonical_record.json");
  std::string record((std::istreambuf_iterator<char>(record_file)), std::istreambuf_iterator<char>());
  // Longer than the 40 characters that a new conversation title keeps inside the "renamed" text.
  const std::string fifty(50, 't');
  struct Case {
    std::string payload;
    std::string title;
    std::optional<std::string> conversation;
    std::uint64_t items;
  };
  // Titles list only the fields that a payload sets, so a conversation_changed without changes has
  // an empty title. Charges are listed per note and not merged: three notes of which two carry an
  // observer charge give "cost: observer, observer" but still count 3 items. In the promotion row
  // r1 and r3 are promoted, hence "2 of 5".
  const std::vector<Case> cases = {
      {R"({"kind":"stage_work_changed","work_id":"w","expected_revision":0,"phase":"AwaitingApproval"})",
       "Stage work AwaitingApproval", std::nullopt, 1},
      {R"({"kind":"renamed","name":"Ann"})", "Renamed · Ann", std::nullopt, 0},
      {R"({"kind":"viewer_note_decided","note_id":"n","approve":false})", "Viewer note rejected", std::nullopt, 0},
      {R"({"kind":"conversation_started","title":"Chat","source":"live"})", "Chat (live)", std::nullopt, 0},
      {R"({"kind":"conversation_changed","conversation_id":"c"})", "", "c", 0},
      {R"({"kind":"conversation_changed","conversation_id":"c","archived":true})", "archived", "c", 0},
      {R"({"kind":"conversation_changed","conversation_id":"c","title":")" + fifty + R"(","pinned":true})",
       "renamed \u201c" + std::string(40, 't') + "\u2026\u201d, pinned", "c", 0},
      {R"({"kind":"conversation_changed","conversation_id":"c","archived":false,"pinned":false,"status":"ended"})",
       "unarchived, unpinned, ended", "c", 0},
      {R"({"kind":"conversation_removed","conversation_id":"c","forget":true})", "removed and forgotten", "c", 0},
      {R"({"kind":"message","conversation_id":"c","role":"user","content":"  hello\n\n world  "})",
       "user: hello world", "c", 1},
      {R"({"kind":"message","conversation_id":"c","role":"system","content":")" + std::string(91, 'x') + R"("})",
       "system: " + std::string(90, 'x') + "\u2026", "c", 1},
      {R"({"kind":"canonical_message","conversation_id":"c","new_turn":true,"record":)" + record + "}",
       "user: hi", "c", 1},
      {R"({"kind":"attempt_changed","attempt_id":"a","expected_revision":0,"phase":"Stopped"})", "Attempt Stopped",
       std::nullopt, 1},
      {R"({"kind":"message_notes","notes":[{"message_id":"m"},{"message_id":"n","context_tokens":3}]})",
       "context size", std::nullopt, 2},
      {R"({"kind":"message_notes","notes":[{"message_id":"m","charge":{"stage":"observer","input_tokens":1,"output_tokens":1,"calls":1}},{"message_id":"x"},{"message_id":"n","charge":{"stage":"observer","input_tokens":1,"output_tokens":1,"calls":1}}]})",
       "cost: observer, observer", std::nullopt, 3},
      {R"({"kind":"reflections","batch":["o1","o2"],"drafts":[],"discard":["o3"]})",
       "0 reflections from 2 observations, 1 discarded", std::nullopt, 0},
      {R"({"kind":"promotion","decisions":[{"id":"r1","promote":true,"reason":""},{"id":"r2","promote":false,"reason":""},{"id":"r3","promote":true,"reason":""},{"id":"r4","promote":false,"reason":""},{"id":"r5","promote":false,"reason":""}],"ops":[]})",
       "0 wiki ops for 2 of 5 reflections", std::nullopt, 0},
      {R"({"kind":"garden","ops":[],"pairs":[["a","b"]],"mentions":["m1","m2"]})",
       "0 ops after reviewing 1 pairs, 2 mentions", std::nullopt, 0},
      {R"({"kind":"split","slug":"people/ann","parts":[{"name":"Food","claim_ids":[]}],"by":"sections"})",
       "people/ann \u2192 1 parts (sections)", std::nullopt, 1},
      {R"({"kind":"turn_summaries","summaries":[]})", "0 turn summaries", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Node node = node_of(c.payload);
    // The index is the caller's: a node does not know its place in the ledger, so 4 must come back
    // untouched.
    const NodeSummary s = NodeSummary::of(node, 4);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.conversation, c.conversation);
    EXPECT_EQ(s.items, c.items);
    EXPECT_EQ(s.index, 4u);
    // The size is that of the node's written line, so it follows the serialised form and not the
    // payload text above.
    EXPECT_EQ(s.bytes, dag::node::write_line(node)->size());
    EXPECT_EQ(s.time, "2025-03-09T14:05:07.250000Z");
    // Eight bytes are 64 bits, which take 11 base64 characters without padding.
    EXPECT_EQ(s.short_id.size(), 11u);
    EXPECT_EQ(s.kind, payload::kind(node.payload));
  }
}

// The fixture nodes of every kind: approvals, tools, attempts and bases.
TEST(NodeSummary, FixtureNodes) {
  std::ifstream file(OV_FIXTURES_DIR "/nodes/lines.jsonl");
  std::vector<std::string> titles;
  // getline drops the line break, so line.size() is comparable with the summary's byte count. The
  // two agree only if a node that was read is written back at the same length.
  for (std::string line; std::getline(file, line);) {
    auto node = dag::node::read_line(line);
    ASSERT_TRUE(node);
    // One title is pushed for each line, so the number of titles so far is the index of the
    // current node.
    const NodeSummary s = NodeSummary::of(*node, titles.size());
    EXPECT_EQ(s.bytes, line.size());
    EXPECT_EQ(s.id, node->id.text());
    titles.push_back(s.title);
  }
  const auto has = [&](const std::string& t) { return std::find(titles.begin(), titles.end(), t) != titles.end(); };
  EXPECT_TRUE(has("Base · 0 messages, 0 pages"));
  EXPECT_TRUE(has("Stage request captured"));
  EXPECT_TRUE(has("Execution context captured"));
  EXPECT_TRUE(has("Attempt completed"));
  // These titles carry details that vary with the fixtures, so only their fixed beginnings are
  // matched; a tool title must also contain the separator dot.
  bool approval = false, tool = false, queued = false;
  for (const auto& t : titles) {
    approval = approval || t.rfind("Approval · Some(", 0) == 0 || t == "Approval · None";
    tool = tool || (t.rfind("Tool ", 0) == 0 && t.find(" · ") != std::string::npos);
    queued = queued || t.rfind("Attempt queued · ", 0) == 0;
  }
  EXPECT_TRUE(approval && tool && queued);

  // The id is overwritten after creation because create gives a well-formed one. An id that does
  // not parse has no hash bytes to shorten, so its whole text serves as the short form.
  Node malformed = node_of(R"({"kind":"renamed","name":"n"})");
  malformed.id = dag::node::NodeId("abc");
  EXPECT_EQ(NodeSummary::of(malformed, 0).short_id, "abc");
}

TEST(NodeSummary, Json) {
  NodeSummary s = NodeSummary::of(node_of(R"({"kind":"message","conversation_id":"c1","role":"user","content":"hi"})"), 4);
  const std::string text = platform::json::write_text(s);
  // Comparing the whole text pins the order of the keys, the key "short" for short_id, and that an
  // empty derived_from is written as [] and not left out.
  EXPECT_EQ(text, "{\"index\":4,\"id\":\"" + s.id + "\",\"short\":\"" + s.short_id +
                      "\",\"time\":\"2025-03-09T14:05:07.250000Z\",\"author\":\"dev\",\"parents\":[\"p\"],"
                      "\"derived_from\":[],\"kind\":\"message\",\"title\":\"user: hi\",\"conversation\":\"c1\","
                      "\"items\":1,\"bytes\":" +
                      std::to_string(s.bytes) + "}");
  auto back = platform::json::read_text<NodeSummary>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // Every fixture kind reads back equal; the kind is the static tag again.
  std::ifstream file(OV_FIXTURES_DIR "/nodes/lines.jsonl");
  std::uint64_t index = 0;
  for (std::string line; std::getline(file, line);) {
    const NodeSummary summary = NodeSummary::of(*dag::node::read_line(line), index++);
    auto read = platform::json::read_text<NodeSummary>(platform::json::write_text(summary));
    ASSERT_TRUE(read) << line;
    EXPECT_EQ(*read, summary);
  }

  // A missing conversation is left out when writing, yet reading takes both an absent key and an
  // explicit null as no conversation.
  s.conversation.reset();
  const std::string without = platform::json::write_text(s);
  EXPECT_EQ(without.find("conversation"), std::string::npos);
  EXPECT_FALSE(platform::json::read_text<NodeSummary>(without)->conversation);
  std::string with_null = without;
  // Replacing zero characters inserts the null member just before "items", the place where the
  // conversation is normally written.
  with_null.replace(with_null.find(",\"items\""), 0, ",\"conversation\":null");
  EXPECT_EQ(*platform::json::read_text<NodeSummary>(with_null), s);

  // Each row makes one edit to valid text, so the error can only come from that edit. The from
  // text must occur in it: replace throws when find returns npos.
  const struct {
    std::string from;
    std::string to;
    const char* error;
  } bad[] = {
      {"\"kind\":\"message\"", "\"kind\":\"messages\"", "unknown payload kind `messages`"},
      {"\"index\":4,", "", "missing field `index`"},
      {"\"items\":1", "\"items\":-1", "invalid value"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.from);
    std::string changed = without;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    auto read = platform::json::read_text<NodeSummary>(changed);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
  }
}

}  // namespace
