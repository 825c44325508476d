#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "memory_domain/audience.hpp"
#include "memory_domain/memory.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using audience::Audience;
using audience::NoteStatus;
using audience::ViewerNote;
using models::Conversation;
using models::Message;
using models::Observation;
using models::Reflection;
using models::Speaker;
using models::TokenUsage;

std::string fixture(std::string_view name) {
  std::ifstream file(std::string(OV_FIXTURES_DIR "/records/") + std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  std::string s = text.str();
  EXPECT_FALSE(s.empty()) << name;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

const ids::Time kAt = *ids::Time::from_civil(2025, 3, 9, 14, 5, 7, 250'000'000);

// A session message whose one text part says it came from viewer " sam ".
const char kCanonical[] =
    R"({"message":{"role":"user","id":"m","session_id":"s","time":{"created":1},"agent":"a",)"
    R"("model":{"provider_id":"p","model_id":"x"}},"parts":[{"type":"text","id":"p1","session_id":"s",)"
    R"("message_id":"m","text":"hi","metadata":{"audience":{"kind":"viewer","handle":" sam "}}}]})";

brenvik_message::session_record::MessageWithParts canonical_record() {
  auto r = json::read_text<brenvik_message::session_record::MessageWithParts>(kCanonical);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : brenvik_message::session_record::MessageWithParts{};
}

Conversation new_conversation() {
  Conversation c;
  c.id = "conv_0123456789";
  c.title = "Chat 1";
  c.source = "live";
  c.created_at = kAt;
  return c;
}

Message new_message() {
  Message m;
  m.id = "msg_0123456789";
  m.conversation_id = "conv_0123456789";
  m.content = "hello";
  m.turn = 1;
  m.created_at = kAt;
  return m;
}

Message viewer_message() {
  Message m;
  m.id = "msg_1111111111";
  m.role = Speaker::kAssistant;
  m.content = "hi sam";
  m.turn = 2;
  m.created_at = kAt;
  m.observed = true;
  m.charge("observer", 100, 20, 1);
  m.charge("reflector", 10, 5, 1);
  m.charge("observer", 100, 20, 1);
  m.context_tokens = 1200;
  m.lookups.emplace();
  m.audience = Audience{audience::Viewer{"sam"}};
  return m;
}

// Writes `value` to text and to a Value (the same bytes), checks the golden,
// and reads the golden back to an equal record.
template <class T>
void expect_golden(const T& value, std::string_view file, const json::WriteOptions& options = {}) {
  SCOPED_TRACE(file);
  const std::string golden = fixture(file);
  EXPECT_EQ(json::write_text(value, options), golden);
  EXPECT_EQ(json::to_text(json::write_value(value), options), golden);
  auto back = json::read_text<T>(golden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
}

TEST(MemoryRecords, GoldensOnePerShape) {
  expect_golden(new_conversation(), "conversation_new.json");
  Conversation pinned = new_conversation();
  pinned.id = "conv_abcdef0123";
  pinned.title = "Trip \"notes\"";
  pinned.source = "imports";
  pinned.path = "imports/trip.json";
  pinned.started_turn = 3;
  pinned.status = models::ConversationStatus::kEnded;
  pinned.archived = true;
  pinned.pinned = true;
  expect_golden(pinned, "conversation_pinned.json");

  expect_golden(new_message(), "message_new.json");
  expect_golden(viewer_message(), "message_viewer.json");
  Message canonical = viewer_message();
  canonical.canonical = canonical_record();
  expect_golden(canonical, "message_canonical_viewer.json");

  Observation o;
  o.id = "obs_0123456789";
  o.text = "The user lives in Århus.";
  o.certainty = 0.75;
  o.source_message_ids = {"msg_0123456789"};
  o.turn = 4;
  o.created_at = kAt;
  expect_golden(o, "observation.json");

  Reflection r;
  r.id = "ref_0123456789";
  r.text = "The user lives in Århus.";
  r.kind = models::ObservationKind::kCorrection;
  r.confidence = 1;
  r.promote = true;
  r.reason = "stated twice";
  r.fast_lane = true;
  r.turn = 5;
  r.created_at = kAt;
  expect_golden(r, "reflection.json");

  expect_golden(ViewerNote{"note_1", "sam", "Prefers short answers.", NoteStatus::kAwaitingHost, std::nullopt, 7},
                "note.json");
  expect_golden(ViewerNote{"note_2", "@Sam", "Is the host's brother.", NoteStatus::kApproved, "msg_0123456789", 8},
                "note_with_source.json");

  memory::MemoryMeta meta = memory::MemoryMeta::create("mem_1", "Family", config::MemoryConfig{});
  meta.created_at = kAt;
  expect_golden(meta, "meta_indented.json", {.layout = json::Layout::kIndented});

  auto layer = [](std::uint64_t items, std::uint64_t chars) { return state::LayerStats{items, chars, (chars + 3) / 4}; };
  expect_golden(state::CompactionStats{9, layer(4, 101), layer(1, 8), layer(2, 40), layer(0, 0), layer(3, 1000),
                                       std::nullopt},
                "stats.json");
}

}  // namespace
}  // namespace memory_domain
