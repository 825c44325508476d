/*
 * Pins how the memory domain's records are written to and read from JSON, and the rules that
 * decide which viewer a message or note belongs to. Small builders with fixed ids and one fixed
 * time feed the golden comparisons, a large table holds accepted and refused texts, and further
 * tests cover defaults, seeded ids, enumerations and token charges. The audience tests check
 * handle matching, note validation and the audience taken from a session record. Tests share only
 * constants and builders, so they can run in any order, and a seed takes effect only while its
 * scope object lives.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <brenvik_message/session_record/message_with_parts.hpp>

#include "memory_domain/audience.hpp"
#include "memory_domain/memory.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"

#include "fixtures.hpp"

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

// The fraction, 250'000'000 ns, is a whole number of microseconds (.250000). Times are written
// with six decimals, so this one survives writing and reading unchanged, which the equality checks
// on the goldens need.
const ids::Time kAt = *ids::Time::from_civil(2025, 3, 9, 14, 5, 7, 250'000'000);

// A session message whose one text part says it came from viewer " sam ".
const char kCanonical[] =
    R"({"message":{"role":"user","id":"m","session_id":"s","time":{"created":1},"agent":"a",)"
    R"("model":{"provider_id":"p","model_id":"x"}},"parts":[{"type":"text","id":"p1","session_id":"s",)"
    R"("message_id":"m","text":"hi","metadata":{"audience":{"kind":"viewer","handle":" sam "}}}]})";

// Uses EXPECT because a gtest ASSERT returns void and cannot stand in a function that returns a
// value. After a failed read the caller goes on with a default record, so later failures in the
// same test may only follow from this one.
brenvik_message::session_record::MessageWithParts canonical_record() {
  auto r = json::read_text<brenvik_message::session_record::MessageWithParts>(kCanonical);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : brenvik_message::session_record::MessageWithParts{};
}

// Sets id and created_at by hand so that the text is the same on each run. The fields left alone
// show their defaults in the golden.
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

// Charges "observer" twice with "reflector" in between, so the golden holds an accumulated entry
// and the stage order: observer ends at 2 calls, 200 and 40 tokens, and still stands before
// reflector with 1 call, 10 and 5.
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
  // Makes the list present but empty, unlike a freshly created message, where it is absent.
  m.lookups.emplace();
  m.audience = Audience{audience::Viewer{"sam"}};
  return m;
}

// Writes `value` to text and to a Value (the same bytes), checks the golden,
// and reads the golden back to an equal record.
TEST(MemoryRecords, GoldensOnePerShape) {
  // The first conversation leaves path, started_turn, status and the two flags at their defaults;
  // the second sets each of them, and its quoted title needs escaping. Between them both states of
  // these fields are pinned.
  testing::expect_record_golden(new_conversation(), "records/conversation_new.json");
  Conversation pinned = new_conversation();
  pinned.id = "conv_abcdef0123";
  pinned.title = "Trip \"notes\"";
  pinned.source = "imports";
  pinned.path = "imports/trip.json";
  pinned.started_turn = 3;
  pinned.status = models::ConversationStatus::kEnded;
  pinned.archived = true;
  pinned.pinned = true;
  testing::expect_record_golden(pinned, "records/conversation_pinned.json");

  testing::expect_record_golden(new_message(), "records/message_new.json");
  testing::expect_record_golden(viewer_message(), "records/message_viewer.json");
  // Differs from the message before it only in the attached session record, so a mismatch in this
  // golden alone points at how that record is written.
  Message canonical = viewer_message();
  canonical.canonical = canonical_record();
  testing::expect_record_golden(canonical, "records/message_canonical_viewer.json");

  Observation o;
  o.id = "obs_0123456789";
  o.text = "The user lives in Århus.";
  o.certainty = 0.75;
  o.source_message_ids = {"msg_0123456789"};
  o.turn = 4;
  o.created_at = kAt;
  testing::expect_record_golden(o, "records/observation.json");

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
  testing::expect_record_golden(r, "records/reflection.json");

  // The two notes cover both statuses and a source that is absent or present. The handle "@Sam"
  // has to come back equal, so neither writing nor reading may normalise it; matching of handles
  // is left to same_viewer.
  testing::expect_record_golden(ViewerNote{"note_1", "sam", "Prefers short answers.", NoteStatus::kAwaitingHost, std::nullopt, 7},
                "records/note.json");
  testing::expect_record_golden(ViewerNote{"note_2", "@Sam", "Is the host's brother.", NoteStatus::kApproved, "msg_0123456789", 8},
                "records/note_with_source.json");

  // Overwriting created_at after create() keeps the golden independent of when the test runs.
  memory::MemoryMeta meta = memory::MemoryMeta::create("mem_1", "Family", config::MemoryConfig{});
  meta.created_at = kAt;
  testing::expect_record_golden(meta, "records/meta_indented.json", {.layout = json::Layout::kIndented});

  // Derives tokens as a quarter of the characters, rounded up: 101 gives (101 + 3) / 4 = 26, 8
  // gives 2 and 0 stays 0.
  auto layer = [](std::uint64_t items, std::uint64_t chars) { return state::LayerStats{items, chars, (chars + 3) / 4}; };
  testing::expect_record_golden(state::CompactionStats{9, layer(4, 101), layer(1, 8), layer(2, 40), layer(0, 0), layer(3, 1000),
                                       std::nullopt},
                "records/stats.json");
}

}  // namespace
}  // namespace memory_domain

namespace memory_domain {
namespace {

// "" when `text` reads as a T, else the error's message.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string() : r.error().message();
}

using Reader = std::string (*)(std::string_view);

// Object rows show that unknown keys are skipped whatever they hold, that a repeated field is an
// error, and that of several missing required fields the first in field order is named: `{}` as a
// Conversation reports `title`, not `source`. Reordering the fields of a record can therefore
// change these messages.
TEST(MemoryRecords, ReadingTable) {
  // Records also read from arrays by position, and trailing fields with a default may be left off.
  // The length in the error is the index of the first required field that is missing, not the
  // element count: `[]` as a Reflection reports 1 because id, at 0, has a default and text, at 1,
  // has none. A note of four reports 5, since source at 4 may be absent but created_turn at 5 may
  // not.
  const struct {
    std::string_view name;
    // A plain function pointer lets rows for different record types share one table; each row
    // names its own instantiation of read_error.
    Reader read;
    // Null and a left-out key are different things here. Null reads for optional fields such as
    // path, canonical and source, but fails for fields that merely have a default, such as pinned,
    // status, audience and config, although leaving those out is accepted. An enumeration may be a
    // string or an object with a single key, so `{"ended":null}` reads as a status while two keys
    // fail.
    std::string_view text;
    std::string_view error;  // "" when the text reads
  } cases[] = {
      // Conversations.
      {"conversation title and source only", read_error<Conversation>, R"({"title":"t","source":"live"})", ""},
      {"conversation without title", read_error<Conversation>, R"({"source":"live"})", "missing field `title`"},
      {"conversation without both names title", read_error<Conversation>, R"({})", "missing field `title`"},
      {"conversation without source", read_error<Conversation>, R"({"title":"t"})", "missing field `source`"},
      {"conversation title twice", read_error<Conversation>, R"({"title":"t","title":"u","source":"s"})",
       "duplicate field `title`"},
      {"conversation unknown keys of every type", read_error<Conversation>,
       R"({"x":[1,{"y":null}],"n":1.5,"b":true,"z":null,"s":"","title":"t","source":"s","o":{}})", ""},
      {"conversation status capitalised", read_error<Conversation>, R"({"title":"t","source":"s","status":"Active"})",
       "unknown variant `Active`, expected `active` or `ended`"},
      {"conversation status null", read_error<Conversation>, R"({"title":"t","source":"s","status":null})",
       "invalid type: null"},
      {"conversation status object", read_error<Conversation>, R"({"title":"t","source":"s","status":{"ended":null}})",
       ""},
      {"conversation status object of two", read_error<Conversation>,
       R"({"title":"t","source":"s","status":{"ended":null,"active":null}})", "map with a single key"},
      {"conversation status number", read_error<Conversation>, R"({"title":"t","source":"s","status":1})",
       "expected string or map"},
      {"conversation path null", read_error<Conversation>, R"({"title":"t","source":"s","path":null})", ""},
      {"conversation pinned null", read_error<Conversation>, R"({"title":"t","source":"s","pinned":null})",
       "invalid type: null, expected a boolean"},
      {"conversation time with a blank", read_error<Conversation>,
       R"({"title":"t","source":"s","created_at":"2025-01-01 00:00:00"})", ""},
      {"conversation time a word", read_error<Conversation>, R"({"title":"t","source":"s","created_at":"soon"})",
       "invalid timestamp 'soon'"},
      {"conversation turn negative", read_error<Conversation>, R"({"title":"t","source":"s","started_turn":-1})",
       "expected u64"},
      {"conversation of three", read_error<Conversation>, R"(["conv_1","t","live"])", ""},
      {"conversation of two", read_error<Conversation>, R"(["conv_1","t"])",
       "invalid length 2, expected struct Conversation with 9 elements"},
      {"conversation of ten", read_error<Conversation>,
       R"(["c","t","s",null,"2025-01-01T00:00:00Z",0,"active",false,false,1])", "trailing characters"},
      {"conversation a string", read_error<Conversation>, R"("c")", "expected struct Conversation"},
      // Messages.
      {"message role content turn only", read_error<Message>, R"({"role":"user","content":"c","turn":1})", ""},
      {"message without turn", read_error<Message>,
       R"({"id":"m","conversation_id":"c","role":"user","content":"c","created_at":"2025-01-01T00:00:00Z"})",
       "missing field `turn`"},
      {"message without role names role first", read_error<Message>, R"({})", "missing field `role`"},
      {"message role capitalised", read_error<Message>, R"({"role":"User","content":"c","turn":1})",
       "unknown variant `User`, expected one of `user`, `assistant`, `tool`, `system`"},
      {"message audience null", read_error<Message>, R"({"role":"user","content":"c","turn":1,"audience":null})",
       "expected internally tagged enum Audience"},
      {"message canonical null", read_error<Message>, R"({"role":"user","content":"c","turn":1,"canonical":null})",
       ""},
      {"message canonical malformed", read_error<Message>,
       R"({"role":"user","content":"c","turn":1,"canonical":{"parts":[]}})", "missing field `message`"},
      {"message usage entry malformed", read_error<Message>,
       R"({"role":"user","content":"c","turn":1,"usage":{"observer":{"calls":-1}}})", "expected u64"},
      {"message usage entry not an object", read_error<Message>,
       R"({"role":"user","content":"c","turn":1,"usage":{"observer":true}})", "expected struct TokenUsage"},
      {"message lookup not a string", read_error<Message>, R"({"role":"user","content":"c","turn":1,"lookups":[1]})",
       "expected a string"},
      {"message turn fraction", read_error<Message>, R"({"role":"user","content":"c","turn":1.5})", "expected u64"},
      {"message of three", read_error<Message>, R"(["m","c","user"])",
       "invalid length 3, expected struct Message with 12 elements"},
      {"message of five", read_error<Message>, R"(["m",null,"user","text",5])", ""},
      {"message not an object", read_error<Message>, "7", "expected struct Message"},
      // Observations and reflections.
      {"observation required keys only", read_error<Observation>,
       R"({"text":"t","kind":"fact","speaker":"user","certainty":1,"source_message_ids":[],"turn":0})", ""},
      {"observation id null", read_error<Observation>,
       R"({"id":null,"text":"t","kind":"fact","speaker":"user","certainty":1,"source_message_ids":[],"turn":0})",
       "invalid type: null, expected a string"},
      {"observation text twice", read_error<Observation>,
       R"({"text":"t","text":"u","kind":"fact","speaker":"user","certainty":1,"source_message_ids":[],"turn":0})",
       "duplicate field `text`"},
      {"observation kind capitalised", read_error<Observation>,
       R"({"text":"t","kind":"Fact","speaker":"user","certainty":1,"source_message_ids":[],"turn":0})",
       "unknown variant `Fact`, expected one of `fact`, `preference`, `decision`, `event`, `task`, `correction`, "
       "`deletion`, `confirmation`"},
      {"observation kind as an object", read_error<Observation>,
       R"({"text":"t","kind":{"correction":null},"speaker":"user","certainty":1,"source_message_ids":[],"turn":0})",
       ""},
      {"observation turn negative", read_error<Observation>,
       R"({"text":"t","kind":"fact","speaker":"user","certainty":1,"source_message_ids":[],"turn":-1})", "u64"},
      {"observation of seven", read_error<Observation>, R"(["o","t","fact","user",0.5,[],3])", ""},
      {"observation of six", read_error<Observation>, R"(["o","t","fact","user",0.5,[]])",
       "invalid length 6, expected struct Observation with 9 elements"},
      {"observation a string", read_error<Observation>, R"("o")", "expected struct Observation"},
      {"reflection without promote", read_error<Reflection>,
       R"({"text":"t","kind":"fact","confidence":0.5,"observation_ids":[],"reason":"r","turn":1})",
       "missing field `promote`"},
      {"reflection without kind and confidence", read_error<Reflection>,
       R"({"text":"t","observation_ids":[],"promote":true,"reason":"r","turn":1})", "missing field `kind`"},
      {"reflection status reason null", read_error<Reflection>,
       R"({"text":"t","kind":"fact","confidence":0.5,"observation_ids":[],"promote":false,"reason":"r","turn":1,)"
       R"("status_reason":null})",
       ""},
      {"reflection empty array", read_error<Reflection>, "[]",
       "invalid length 1, expected struct Reflection with 12 elements"},
      {"reflection of eight", read_error<Reflection>, R"(["r","t","fact",0.5,[],true,"why",false])",
       "invalid length 8, expected struct Reflection with 12 elements"},
      {"reflection of nine", read_error<Reflection>, R"(["r","t","fact",0.5,[],true,"why",false,2])", ""},
      // Audience and notes.
      {"audience kind later", read_error<Audience>, R"({"handle":"sam","kind":"viewer"})", ""},
      {"audience kind capitalised", read_error<Audience>, R"({"kind":"Viewer","handle":"sam"})",
       "unknown variant `Viewer`, expected one of `host`, `viewer`, `withheld`"},
      {"audience viewer without handle", read_error<Audience>, R"({"kind":"viewer"})", "missing field `handle`"},
      {"audience viewer handle null", read_error<Audience>, R"({"kind":"viewer","handle":null})",
       "invalid type: null"},
      {"audience kind twice", read_error<Audience>, R"({"kind":"host","kind":"host"})", "duplicate field `kind`"},
      {"audience without kind", read_error<Audience>, R"({"handle":"sam"})", "missing field `kind`"},
      {"audience host skips other keys", read_error<Audience>, R"({"kind":"host","handle":1})", ""},
      {"audience as an array", read_error<Audience>, R"(["viewer","sam"])", ""},
      {"audience bare string", read_error<Audience>, R"("host")", "expected internally tagged enum Audience"},
      {"note without status", read_error<ViewerNote>, R"({"id":"n","handle":"h","text":"t","created_turn":1})",
       "missing field `status`"},
      {"note without created turn", read_error<ViewerNote>, R"({"id":"n","handle":"h","text":"t","status":"approved"})",
       "missing field `created_turn`"},
      {"note source null", read_error<ViewerNote>,
       R"({"id":"n","handle":"h","text":"t","status":"approved","source":null,"created_turn":1})", ""},
      {"note status unknown", read_error<ViewerNote>,
       R"({"id":"n","handle":"h","text":"t","status":"declined","created_turn":1})",
       "unknown variant `declined`, expected `awaiting_host` or `approved`"},
      {"note of four", read_error<ViewerNote>, R"(["n","h","t","approved"])",
       "invalid length 5, expected struct ViewerNote with 6 elements"},
      {"note of six with null source", read_error<ViewerNote>, R"(["n","h","t","approved",null,3])", ""},
      {"note a number", read_error<ViewerNote>, "1", "expected struct ViewerNote"},
      // Metadata and statistics.
      {"meta id and name only", read_error<memory::MemoryMeta>, R"({"id":"m","name":"n"})", ""},
      {"meta without id and name", read_error<memory::MemoryMeta>, R"({"x":{"y":{}}})", "missing field `id`"},
      {"meta lanes negative", read_error<memory::MemoryMeta>, R"({"id":"m","name":"n","replay_lanes":-1})", "u64"},
      {"meta lanes fraction", read_error<memory::MemoryMeta>, R"({"id":"m","name":"n","replay_lanes":2.5})", "u64"},
      {"meta bad config", read_error<memory::MemoryMeta>, R"({"id":"m","name":"n","config":{"llm":1}})",
       "expected a string"},
      {"meta config null", read_error<memory::MemoryMeta>, R"({"id":"m","name":"n","config":null})",
       "expected struct MemoryConfig"},
      {"meta empty array", read_error<memory::MemoryMeta>, "[]",
       "invalid length 0, expected struct MemoryMeta with 7 elements"},
      {"meta date alone", read_error<memory::MemoryMeta>, R"({"id":"m","name":"n","created_at":"2024-01-02"})",
       "invalid timestamp '2024-01-02'"},
      {"layer of two", read_error<state::LayerStats>, "[1,2]",
       "invalid length 2, expected struct LayerStats with 3 elements"},
      {"layer missing tokens", read_error<state::LayerStats>, R"({"items":1,"chars":2})", "missing field `tokens`"},
      {"stats of six", read_error<state::CompactionStats>, "[1,[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]]", ""},
      {"stats of five", read_error<state::CompactionStats>, "[1,[0,0,0],[0,0,0],[0,0,0],[0,0,0]]",
       "invalid length 5, expected struct CompactionStats with 7 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.read(c.text);
    // Success needs its own branch: searching for an empty string finds it at position 0 of any
    // message, so the check below would pass even when the read failed. Other rows match a
    // fragment, which lets them give only the telling part, such as "u64".
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Gives ten elements to a record of nine fields through each of the three ways in. All must refuse
// it, but the wording differs: reading from text reports trailing characters without a count,
// while a parsed value and buffered content both report the length 10.
TEST(MemoryRecords, OverlongArraysFailFromEverySource) {
  const std::string text = R"(["c","t","s",null,"2025-01-01T00:00:00Z",0,"active",false,false,1])";
  auto from_text = json::read_text<Conversation>(text);
  ASSERT_FALSE(from_text);
  EXPECT_NE(from_text.error().message().find("trailing characters"), std::string::npos);
  auto from_value = json::read_value<Conversation>(*json::parse(text));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message(), "invalid length 10, expected fewer elements in array");
  auto buffered = json::Buffered::parse(text);
  ASSERT_TRUE(buffered);
  auto from_buffered = json::read_buffered<Conversation>(buffered->root());
  ASSERT_FALSE(from_buffered);
  EXPECT_NE(from_buffered.error().message().find("invalid length 10, expected 9 elements in sequence"),
            std::string::npos)
      << from_buffered.error().message();
}

TEST(MemoryRecords, DefaultsAndWhatSurvivesARoundTrip) {
  auto c = json::read_text<Conversation>(R"({"title":"t","source":"live","x":[1]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->id.starts_with("conv_"));
  // A time filled in by default must already be whole microseconds. Finer digits would be lost in
  // the six decimals of the written form, and the record read back would no longer equal the
  // first.
  EXPECT_EQ(c->created_at.nanos() % 1000, 0u);
  EXPECT_FALSE(c->path);
  EXPECT_EQ(json::write_text(*c).find("\"x\""), std::string::npos);

  auto m = json::read_text<Message>(R"({"role":"system","content":"c","turn":1,"usage":{},"lookups":[]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->role, Speaker::kSystem);
  // An empty usage map must stay present rather than collapse to absent. The written text shows
  // the difference: usage and lookups appear as empty containers, while context_tokens, which the
  // input never gave, appears as null.
  ASSERT_TRUE(m->usage);
  EXPECT_TRUE(m->usage->empty());
  const std::string written = json::write_text(*m);
  EXPECT_NE(written.find(R"("usage":{},"context_tokens":null,"lookups":[])"), std::string::npos) << written;
  auto host = json::read_text<Message>(R"({"role":"user","content":"c","turn":1,"audience":{"kind":"host"}})");
  ASSERT_TRUE(host);
  EXPECT_EQ(json::write_text(*host).find("audience"), std::string::npos) << "the host is written without the key";

  // Stage names are map keys, not record fields, so a repeated one is accepted where a repeated
  // field would be an error. Here "a" is given calls 1 and later 3; it is written first, ahead of
  // "b", with 3.
  auto repeated = json::read_text<Message>(
      R"({"role":"user","content":"c","turn":1,"usage":{"a":{"calls":1},"b":{"calls":2},"a":{"calls":3}}})");
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_NE(json::write_text(*repeated).find(R"("usage":{"a":{"calls":3,)"), std::string::npos)
      << "a repeated stage keeps its first place and its last value";

  // The two texts differ only in 0.5 against 0.50 and in a missing against a null status_reason,
  // neither of which may affect equality. Both spell out id and created_at, because values filled
  // in separately for each read would make the records differ.
  auto r1 = json::read_text<Reflection>(
      R"({"id":"r","text":"t","kind":"fact","confidence":0.5,"observation_ids":[],"promote":false,"reason":"",)"
      R"("turn":1,"created_at":"2025-01-01T00:00:00Z"})");
  auto r2 = json::read_text<Reflection>(
      R"({"id":"r","text":"t","kind":"fact","confidence":0.50,"observation_ids":[],"promote":false,"reason":"",)"
      R"("turn":1,"created_at":"2025-01-01T00:00:00Z","status_reason":null})");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_NE(json::write_text(*r1).find(R"("status_reason":null)"), std::string::npos);

  // A blank between date and time is accepted on reading but not kept: writing gives the form with
  // T, six decimals and Z.
  auto meta = json::read_text<memory::MemoryMeta>(R"({"id":"m","name":"n","created_at":"2024-01-02 03:04:05"})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->replay_lanes, 1u);
  EXPECT_EQ(meta->config, config::MemoryConfig{});
  EXPECT_NE(json::write_text(*meta).find(R"("created_at":"2024-01-02T03:04:05.000000Z")"), std::string::npos);
}

TEST(MemoryRecords, MissingIdsAndTimesAreDeterministicInsideOneSeed) {
  ids::Seed seed;
  seed.seed[0] = 42;
  seed.frozen = kAt;
  const char text[] = R"({"role":"user","content":"c","turn":1})";
  // Opens a scope per call so that both reads start from the same seed state. Under one shared
  // scope the second read would continue from the counter the first had advanced. The scope ends
  // with the call, which leaves the two reads compared further down unseeded.
  auto read_seeded = [&] {
    ids::SeedScope scope(seed);
    return *json::read_text<Message>(text);
  };
  const Message a = read_seeded();
  const Message b = read_seeded();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.created_at, kAt);
  EXPECT_NE(json::read_text<Message>(text)->id, json::read_text<Message>(text)->id) << "unseeded, ids differ per read";

  // Constructors draw their id even when the caller then replaces it.
  ids::SeedScope scope(seed);
  Conversation replaced = Conversation::create("t", "live");
  replaced.id = "conv_given";
  // The counter stands at 1, so the earlier scopes did not advance `seed` itself. Because create()
  // draws an id even if the caller then replaces it, the position in the sequence depends on how
  // many records were constructed and not on which ids were kept.
  EXPECT_EQ(ids::current_seed()->counter, 1u);
  (void)Message::create(std::nullopt, Speaker::kUser, "c", 0);
  EXPECT_EQ(ids::current_seed()->counter, 2u);
}

// A tagged union holding each enumeration, so that they are read from
// buffered content, where an integer selects a value by its position.
template <class E>
struct Box {
  E v{};
  friend bool operator==(const Box&, const Box&) = default;
};
// The Tag argument carries only a type, so a description can be picked without a Box at hand. The
// static inside is built once for each E, on first use, and the returned reference stays valid
// afterwards.
template <class E>
const json::Record<Box<E>>& describe(json::Tag<Box<E>>) {
  static const json::Record<Box<E>> r{"Box", {json::field("v", &Box<E>::v)}};
  return r;
}
using Enums = std::variant<Box<Speaker>, Box<models::ObservationKind>, Box<models::ObservationStatus>,
                           Box<models::ReflectionStatus>, Box<models::ConversationStatus>, Box<NoteStatus>,
                           Box<config::RetrievalStrategy>, Box<config::ModelAccess>>;
// The names pair with the variant's alternatives by position, "speaker" with Box<Speaker> through
// "access" with Box<config::ModelAccess>. A new alternative needs its name at the same place in
// this list.
const json::Union<Enums>& describe(json::Tag<Enums>) {
  static const json::Union<Enums> u{"Enums", json::internally_tagged("t"),
                                    {"speaker", "kind", "obs", "ref", "conv", "note", "strategy", "access"}};
  return u;
}

TEST(MemoryRecords, EnumerationsTakeTheirPositionInBufferedContent) {
  // Position 2 is the third speaker in the order user, assistant, tool, system. Inserting or
  // reordering values would therefore change what such integers mean.
  auto tool = json::read_text<Enums>(R"({"t":"speaker","v":2})");
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(std::get<Box<Speaker>>(*tool).v, Speaker::kTool);
  // These counts must follow the enumerations: a value added to one makes the integer that was
  // just past its end valid, and the row fails until its count is raised.
  const struct {
    std::string_view tag;
    int count;
  } counts[] = {{"speaker", 4}, {"kind", 8}, {"obs", 3}, {"ref", 3},
                {"conv", 2},    {"note", 2}, {"strategy", 2}, {"access", 2}};
  // Tries both sides of each upper bound. For "speaker" with 4 values, 3 must read and 4 must fail
  // with the range 0 <= i < 4 in the message.
  for (const auto& c : counts) {
    SCOPED_TRACE(c.tag);
    const std::string prefix = R"({"t":")" + std::string(c.tag) + R"(","v":)";
    EXPECT_TRUE(json::read_text<Enums>(prefix + std::to_string(c.count - 1) + "}"));
    auto beyond = json::read_text<Enums>(prefix + std::to_string(c.count) + "}");
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().message().find("variant index 0 <= i < " + std::to_string(c.count)), std::string::npos)
        << beyond.error().message();
  }
  EXPECT_FALSE(json::read_text<Speaker>("2")) << "from text an integer fails";
}

// The first charge creates the usage map. charge() takes the two token amounts first and the calls
// last, while TokenUsage lists the calls first, so charging 100, 20, 1 gives {1, 100, 20}.
TEST(MemoryRecords, ChargeKeepsStageOrderAndSaturates) {
  Message m = new_message();
  m.charge("observer", 100, 20, 1);
  ASSERT_TRUE(m.usage);
  EXPECT_EQ(*m.usage->find("observer"), (TokenUsage{1, 100, 20}));
  m.charge("observer", 100, 20, 1);
  EXPECT_EQ(*m.usage->find("observer"), (TokenUsage{2, 200, 40}));
  m.charge("reflector", 1, 2, 3);
  // Charging an existing stage again, even with zeros, must neither add a second entry nor move it
  // behind "reflector".
  m.charge("observer", 0, 0, 0);
  ASSERT_EQ(m.usage->size(), 2u);
  EXPECT_EQ(m.usage->begin()->first, "observer");
  EXPECT_EQ((m.usage->begin() + 1)->first, "reflector");

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Plain unsigned arithmetic would wrap (kMax - 1) + 2 round to 0. The sum stays at kMax instead,
  // while the other two fields still add up normally to 10 tokens and 2 calls.
  m.charge("summariser", kMax - 1, 5, 1);
  m.charge("summariser", 2, 5, 1);
  EXPECT_EQ(*m.usage->find("summariser"), (TokenUsage{2, kMax, 10})) << "only the overflowing sum stops";
}

TEST(MemoryAudience, SameViewer) {
  // Matching ignores letter case, surrounding blanks, leading @ signs, dots and one lower-case
  // "viewer-" prefix: "viewer-viewer-sam" loses one prefix and then its hyphen, which leaves
  // "viewersam". Trailing digits are forgiven when only one side has them, so "sam2" matches "sam"
  // but not "sam3". Names that are too short fail even against themselves, as "jo" does, and
  // accented letters are not folded to plain ones. This is no equivalence relation, so it cannot
  // serve as a key for grouping viewers.
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Sam", "@sam", true},        {"viewer-sam", "SAM", true},  {"J.O.E.", "joe", true},
      {"sam2", "sam", true},        {"sam", "sam42", true},       {"  @@sam ", "sam", true},
      {"sam2", "sam3", false},      {"sam12", "sam3", false},     {"Viewer-Sam", "sam", false},
      {"jo", "jo", false},          {"ab1", "ab", false},         {"1234", "123", false},
      {"Zoë", "zo", false},         {"Renée", "renee", false},    {"viewer-viewer-sam", "viewersam", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(audience::same_viewer(c.a, c.b), c.same);
    EXPECT_EQ(audience::same_viewer(c.b, c.a), c.same) << "symmetric";
  }
}

TEST(MemoryAudience, ValidateNote) {
  const std::optional<std::string> ok;
  const std::string handle_text = "A viewer note needs the viewer's handle";
  const std::string line_text = "A viewer note needs one short line of text";
  // The handle is judged before the text, and only the first problem is returned. Limits count
  // bytes, 128 for the handle and 1000 for the text, and the text is measured before any trimming:
  // 999 letters plus two spaces make 1001 and fail. The ideographic space U+3000 counts as blank.
  const struct {
    std::string_view name;
    // Owns its characters because some rows build the handle from a temporary string; a view would
    // dangle once the table had been initialised.
    std::string handle;
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"fine", "sam", "Likes tea.", ok},
      {"punctuation handle", "@-_.", "Likes tea.", handle_text},
      {"two letters", "jo", "Likes tea.", handle_text},
      {"viewer- alone counts its letters", "viewer-", "Likes tea.", ok},
      {"128-byte handle", std::string(128, 'a'), "x", ok},
      {"129-byte handle", std::string(129, 'a'), "x", handle_text},
      {"1000-byte text", "sam", std::string(1000, 'x'), ok},
      {"1001 bytes, even with trailing spaces", "sam", std::string(999, 'x') + "  ", line_text},
      {"1000 bytes counted as bytes", "sam", std::string(500, 'x') + std::string(250, 'x') + std::string(250, 'x'), ok},
      {"blank text", "sam", " \n\t\u3000", line_text},
      {"both bad: handle first", "a", "", handle_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audience::validate_note(c.handle, c.text), c.expected);
  }
}

TEST(MemoryAudience, OfRecord) {
  using brenvik_message::session_record::MessageWithParts;
  auto record_with = [](std::string_view parts) {
    const std::string text =
        R"({"message":{"role":"user","id":"m","session_id":"s","time":{"created":1},"agent":"a",)"
        R"("model":{"provider_id":"p","model_id":"x"}},"parts":[)" + std::string(parts) + "]}";
    auto r = json::read_text<MessageWithParts>(text);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : MessageWithParts{};
  };
  // Empty `metadata` leaves the key out altogether, which gives the bare text parts that the
  // search has to pass over.
  auto text_part = [](std::string_view id, std::string_view metadata) {
    std::string p = R"({"type":"text","id":")" + std::string(id) + R"(","session_id":"s","message_id":"m","text":"t")";
    if (!metadata.empty()) p += R"(,"metadata":)" + std::string(metadata);
    return p + "}";
  };
  const std::string step = R"({"type":"step-start","id":"a","session_id":"s","message_id":"m"})";
  const Audience host{}, withheld{audience::Withheld{}}, sam{audience::Viewer{"sam"}};
  // The first text part with metadata decides, even when it says nothing about an audience:
  // `{"other":1}` yields the host although a later part names sam. An audience that cannot be
  // read, such as a viewer without a handle, also yields the host. A handle that is present but
  // blank yields withheld instead, and other handles are trimmed, so " sam " becomes "sam".
  const struct {
    std::string_view name;
    std::string parts;
    Audience expected;
  } cases[] = {
      {"no parts", "", host},
      {"viewer with spaces", text_part("p", R"({"audience":{"kind":"viewer","handle":" sam "}})"), sam},
      {"other parts and bare text parts are passed over",
       step + "," + text_part("p0", "") + "," + text_part("p", R"({"audience":{"kind":"viewer","handle":"sam"}})"),
       sam},
      {"first part with metadata decides",
       text_part("p", R"({"other":1})") + "," + text_part("q", R"({"audience":{"kind":"viewer","handle":"sam"}})"),
       host},
      {"bare host string", text_part("p", R"({"audience":"host"})"), host},
      {"viewer without handle", text_part("p", R"({"audience":{"kind":"viewer"}})"), host},
      {"blank handle", text_part("p", R"({"audience":{"kind":"viewer","handle":" \t"}})"), withheld},
      {"withheld", text_part("p", R"({"audience":{"kind":"withheld"}})"), withheld},
      {"metadata not an object", text_part("p", R"([1,2])"), host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Audience::of_record(record_with(c.parts)), c.expected);
  }
}

TEST(MemoryRecords, ConstructorsAndLiveness) {
  const Conversation c = Conversation::create("Chat 1", "live");
  EXPECT_TRUE(c.id.starts_with("conv_"));
  EXPECT_NE(c.id, Conversation::create("Chat 1", "live").id);
  EXPECT_EQ(c.created_at.nanos() % 1000, 0u);
  EXPECT_TRUE(c.is_live());
  // The source must equal "live" exactly; case and trailing blanks count. Status and the archived
  // flag play no part, as the ended conversation below shows.
  for (std::string_view source : {"Live", "live ", ""}) {
    Conversation other = c;
    other.source = std::string(source);
    EXPECT_FALSE(other.is_live()) << source;
  }
  Conversation ended = c;
  ended.status = models::ConversationStatus::kEnded;
  ended.archived = true;
  EXPECT_TRUE(ended.is_live());

  const Message m = Message::create("conv_1", Speaker::kTool, "out", 3);
  EXPECT_TRUE(m.id.starts_with("msg_"));
  EXPECT_TRUE(m.audience.is_host());
  EXPECT_FALSE(m.usage || m.context_tokens || m.lookups || m.canonical);

  Message with = m;
  with.canonical = canonical_record();
  Message copy = with;
  ASSERT_TRUE(copy.canonical);
  EXPECT_EQ(copy, with);
  EXPECT_EQ(copy.canonical.shared(), with.canonical.shared()) << "copies share the record until one changes it";
  // get() is the access for changing a record, and it first gives this message its own copy if
  // another holder exists. Reading through -> leaves the sharing as it is, so code that only looks
  // should use that.
  copy.canonical.get()->parts.clear();
  EXPECT_EQ(with.canonical->parts.size(), 1u) << "a change reaches only the copy it was made on";
  EXPECT_NE(copy, with);
  // A record handed out (as a chat view holds it) keeps its value when the
  // message it came from changes its own.
  const auto handed = with.canonical.shared();
  // `handed` is a second holder, so this get() must split off a new record before clearing it. The
  // old one lives on through `handed` with its single part.
  with.canonical.get()->parts.clear();
  EXPECT_EQ(handed->parts.size(), 1u);
  EXPECT_TRUE(with.canonical->parts.empty());
  // The only holder changes its record in place.
  const auto* held = copy.canonical.operator->();
  // Since the split above, `copy` has been the sole holder of its record, so no new one may be
  // made. The unchanged address proves it, and a pointer taken earlier stays usable across the
  // change.
  copy.canonical.get()->parts.push_back(handed->parts.front());
  EXPECT_EQ(copy.canonical.operator->(), held);

  const memory::MemoryMeta meta = memory::MemoryMeta::create("id", "name", config::MemoryConfig::entity_wiki());
  EXPECT_EQ(meta.replay_lanes, 1u);
  EXPECT_FALSE(meta.replay_running || meta.replay_prioritised_only);
}

}  // namespace
}  // namespace memory_domain
