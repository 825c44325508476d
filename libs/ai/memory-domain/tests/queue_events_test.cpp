/*
 * Tests the import queue and its neighbours: transcripts and the turns they split into, the queue
 * items made from them, snapshot records, and events with their payloads. Fixed values are
 * compared with golden files, a table of JSON texts shows what each reader accepts or refuses, and
 * the rest checks turn splitting, truncation, queue order and the wrapping of payloads. Most
 * transcripts come from trip or from a string of role letters, and QueueItem::of turns a
 * transcript into a queue item.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "memory_domain/events.hpp"
#include "memory_domain/memory.hpp"
#include "memory_domain/transcript.hpp"

#include "fixtures.hpp"

namespace memory_domain {
namespace {

namespace json = platform::json;
using events::Event;
using memory::QueueItem;
using memory::SnapshotRecord;
using transcript::ImportedMessage;
using transcript::ImportedRole;
using transcript::Transcript;

// Times on one fixed day. The result is dereferenced unchecked, so the arguments must form a valid
// time.
ids::Time at(int h, int m, int s = 0, std::uint32_t ns = 0) { return *ids::Time::from_civil(2025, 1, 1, h, m, s, ns); }

// The messages cover the awkward cases: a letter outside ASCII, quotes that JSON must escape, one
// message without a time, and a last message half a second earlier than the first.
Transcript trip() {
  return Transcript{"Trip",
                    "claude_ai",
                    "export.zip#u1",
                    {{ImportedRole::kUser, "Where to?", at(0, 0, 1)},
                     {ImportedRole::kAssistant, "Århus.", std::nullopt},
                     {ImportedRole::kUser, "Why \"there\"?", at(0, 0, 0, 500'000'000)}}};
}

TEST(MemoryQueueAndEvents, Goldens) {
  // The third number is the character count divided by four and rounded up: 101 characters give
  // 104 / 4 = 26, and 0 stays 0.
  auto layer = [](std::uint64_t items, std::uint64_t chars) { return state::LayerStats{items, chars, (chars + 3) / 4}; };
  testing::expect_record_golden(SnapshotRecord{0, 12, "pipeline (flush)",
                               {9, layer(4, 101), layer(1, 8), layer(2, 40), layer(0, 0), layer(3, 1000), std::nullopt},
                               std::nullopt, std::nullopt},
                "records/snapshot.json");

  QueueItem item = QueueItem::of(trip());
  // The golden needs a known id, so the one that QueueItem::of chose is replaced.
  item.id = "q_0123456789";
  item.priority = -3;
  testing::expect_record_golden(item, "records/queue_item.json");
  EXPECT_EQ(json::to_text(item.summary()), testing::fixture_text("records", "queue_summary.json"));
  testing::expect_record_golden(trip(), "records/transcript.json");

  // The payload deliberately has its own "seq" and "type", which must neither replace nor be
  // replaced by the event's 7 and "stage.started".
  Event e = Event::create(7, "stage.started", 3,
                          events::payload(*json::parse(R"({"stage":"observer","seq":99,"type":"shadow"})")));
  // Set by hand so that the golden can hold a literal time.
  e.ts = *ids::Time::from_civil(2025, 3, 9, 14, 5, 7, 250'000'000);
  testing::expect_record_golden(e, "records/event.json");
}

// An object may omit optional fields and carry unknown ones. An array is read by position: it may
// stop early if only optional fields are left, so an event of three reads but one of two lacks its
// turn. An "invalid length" error names how many elements were there.
TEST(MemoryQueueAndEvents, ReadingTable) {
  using Reader = std::string (*)(std::string_view);
  // Makes a reader for the type carried by the tag. The inner lambda captures nothing and so
  // converts to a plain function pointer, which lets readers of different types share one table
  // column. It returns an empty string on success and the error message otherwise.
  auto reader = []<class T>(json::Tag<T>) -> Reader {
    return [](std::string_view text) {
      auto r = json::read_text<T>(text);
      return r ? std::string() : r.error().message();
    };
  };
  const Reader snapshot = reader(json::Tag<SnapshotRecord>{});
  const Reader queue = reader(json::Tag<QueueItem>{});
  const Reader transcript = reader(json::Tag<Transcript>{});
  const Reader message = reader(json::Tag<ImportedMessage>{});
  const Reader event = reader(json::Tag<Event>{});
  // Layer statistics in array form, to be spliced into both object and array snapshots. The
  // optional last field is left off.
  const std::string stats = "[1,[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]]";
  // An empty error means the text must read. Null is not treated alike everywhere: started_at and
  // timestamp accept it as no time, while an event's ts may be absent but not null. When several
  // fields are missing, the first one is named, as "role" is for an empty imported message.
  const struct {
    std::string_view name;
    Reader read;
    std::string text;
    std::string_view error;
  } cases[] = {
      {"snapshot without offsets", snapshot, R"({"index":1,"seq":2,"label":"l","stats":)" + stats + R"(,"x":[]})", ""},
      {"snapshot without stats", snapshot, R"({"index":1,"seq":2,"label":"l"})", "missing field `stats`"},
      {"snapshot of six", snapshot, R"([1,2,"l",)" + stats + ",5,6]", ""},
      {"snapshot of three", snapshot, R"([1,2,"l"])", "invalid length 3, expected struct SnapshotRecord with 6 elements"},
      {"snapshot a string", snapshot, R"("s")", "expected struct SnapshotRecord"},
      {"queue without id", queue, R"({"title":"t","source":"s","turns":1})", ""},
      {"queue without turns", queue, R"({"title":"t","source":"s","cursor":1})", "missing field `turns`"},
      {"queue negative priority", queue, R"({"title":"t","source":"s","turns":1,"priority":-9223372036854775808})", ""},
      {"queue priority beyond i64", queue, R"({"title":"t","source":"s","turns":1,"priority":9223372036854775808})",
       "expected i64"},
      {"queue bad start", queue, R"({"title":"t","source":"s","turns":1,"started_at":"later"})",
       "invalid timestamp 'later'"},
      {"queue start null", queue, R"({"title":"t","source":"s","turns":1,"started_at":null})", ""},
      {"queue of four", queue, R"(["q","t","s",null])", "invalid length 4, expected struct QueueItem with 10 elements"},
      {"queue of eleven", queue, R"(["q","t","s",null,1,null,0,null,0,false,1])", "trailing characters"},
      {"transcript without messages", transcript, R"({"title":"t","source":"s"})", "missing field `messages`"},
      {"transcript of three", transcript, R"(["t","s",null])",
       "invalid length 3, expected struct Transcript with 4 elements"},
      {"transcript bad message", transcript, R"({"title":"t","source":"s","messages":[{"role":"system","content":"c"}]})",
       "unknown variant `system`, expected `user` or `assistant`"},
      {"imported role capitalised", message, R"({"role":"User","content":"c"})", "unknown variant `User`"},
      {"imported without both names role", message, R"({})", "missing field `role`"},
      {"imported timestamp null", message, R"({"role":"user","content":"c","timestamp":null})", ""},
      {"imported of one", message, R"(["user"])", "invalid length 1, expected struct ImportedMessage with 3 elements"},
      {"event without ts and payload", event, R"({"seq":1,"type":"t","turn":0,"extra":{"a":1}})", ""},
      {"event without turn", event, R"({"seq":1,"type":"t"})", "missing field `turn`"},
      {"event ts null", event, R"({"seq":1,"type":"t","turn":0,"ts":null})", "invalid type: null, expected a string"},
      {"event ts a word", event, R"({"seq":1,"type":"t","turn":0,"ts":"now"})", "invalid timestamp 'now'"},
      {"event payload an array", event, R"({"seq":1,"type":"t","turn":0,"payload":[1]})", "expected a map"},
      {"event seq twice", event, R"({"seq":1,"seq":2,"type":"t","turn":0})", "duplicate field `seq`"},
      {"event of three", event, R"([1,"t",0])", ""},
      {"event of two", event, R"([1,"t"])", "invalid length 2, expected struct Event with 5 elements"},
      {"event a number", event, "5", "expected struct Event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.read(c.text);
    // Only a part of the message is compared, so rows need not repeat the position that readers
    // add to it.
    if (c.error.empty()) EXPECT_EQ(error, "");
    else EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // An absent payload reads as an empty map, and it is written out as {} rather than left out.
  auto line = json::read_text<Event>(R"({"seq":1,"type":"t","turn":0})");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->payload.empty());
  EXPECT_NE(json::write_text(*line).find(R"("payload":{})"), std::string::npos);
}

TEST(MemoryQueueAndEvents, TurnsAndTruncation) {
  // Builds a transcript with one message for each letter, 'u' for the user and anything else for
  // the assistant. The letter is also the content.
  auto of_roles = [](std::string_view roles) {
    Transcript t{"t", "s", std::nullopt, {}};
    for (char r : roles)
      t.messages.push_back({r == 'u' ? ImportedRole::kUser : ImportedRole::kAssistant, std::string(1, r), {}});
    return t;
  };
  // Each user message opens a turn, and the replies after it belong to that turn. "uaauua" splits
  // into uaa, u and ua, giving 3, 1 and 2. Replies before the first user message form a turn of
  // their own, so "aua" gives 1 and 2.
  const struct {
    std::string_view roles;
    std::vector<std::size_t> turn_sizes;
  } cases[] = {
      {"uaauua", {3, 1, 2}},
      {"aua", {1, 2}},
      {"", {}},
      {"uu", {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    const Transcript t = of_roles(c.roles);
    std::vector<std::size_t> sizes;
    std::vector<ImportedMessage> flat;
    for (const auto& turn : t.turns()) {
      sizes.push_back(turn.size());
      flat.insert(flat.end(), turn.begin(), turn.end());
    }
    EXPECT_EQ(sizes, c.turn_sizes);
    // Joined together, the turns must give the original messages again: none lost, repeated or
    // moved.
    EXPECT_EQ(flat, t.messages);
    EXPECT_EQ(t.turn_count(), c.turn_sizes.size());
  }
  const Transcript six = of_roles("uaauua");
  // The limit counts turns, not messages: the first two turns hold 3 + 1 = 4 messages.
  EXPECT_EQ(six.truncated(2).messages.size(), 4u);
  // No limit, a limit of 0 and one above the three turns present all keep the whole transcript; 0
  // does not mean empty.
  for (std::optional<std::uint64_t> all : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                           std::optional<std::uint64_t>(5)})
    EXPECT_EQ(six.truncated(all), six);
}

TEST(MemoryQueueAndEvents, QueueItemOf) {
  Transcript t = trip();
  // The earliest time is on the last message, so a start taken from the first message would give
  // 10:00 instead of 9:00. The message without a time is passed over.
  t.messages = {{ImportedRole::kUser, "a", at(10, 0)}, {ImportedRole::kAssistant, "b", std::nullopt},
                {ImportedRole::kUser, "c", at(9, 0)}};
  const QueueItem item = QueueItem::of(t);
  EXPECT_TRUE(item.id.starts_with("q_"));
  EXPECT_EQ(item.turns, 2u);
  EXPECT_EQ(item.started_at, at(9, 0));
  // The path is the transcript's third field, carried over unchanged.
  EXPECT_EQ(item.path, "export.zip#u1");
  EXPECT_EQ(item.cursor, 0u);
  EXPECT_FALSE(item.conversation_id || item.skipped || item.priority != 0);

  const QueueItem empty = QueueItem::of(Transcript{"t", "s", std::nullopt, {}});
  EXPECT_EQ(empty.turns, 0u);
  EXPECT_FALSE(empty.started_at);
  EXPECT_NE(json::to_text(empty.summary()).find(R"("started_at":null)"), std::string::npos);
  // In the summary started_at is the last key and is written as null when there is no time, unlike
  // fields that are dropped when empty.
  EXPECT_TRUE(json::to_text(empty.summary()).ends_with(R"("started_at":null})"));
}

TEST(MemoryQueueAndEvents, SortQueue) {
  // A queue item counts as begun once it has a conversation id, so that is what the flag sets.
  auto item = [](std::string id, bool begun, std::int64_t priority, std::optional<ids::Time> start) {
    QueueItem q;
    q.id = std::move(id);
    if (begun) q.conversation_id = "conv_" + q.id;
    q.priority = priority;
    q.started_at = start;
    return q;
  };
  auto ids_of = [](const std::vector<QueueItem>& q) {
    std::string out;
    for (const auto& i : q) out += i.id;
    return out;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // In the first row A and E are begun and lead the queue, and E's priority of 9 does not lift it
  // above A. Of the others C leads with priority 5, then B comes before D because an item with a
  // start time precedes one without. The kMin rows matter because the lowest i64 cannot be negated
  // without overflow, which a sort key for descending priority might try.
  const struct {
    std::string_view name;
    std::vector<QueueItem> queue;
    std::string_view order;
  } cases[] = {
      {"begun first, then priority, then start",
       {item("A", true, 0, std::nullopt), item("B", false, 0, at(10, 0)), item("C", false, 5, at(12, 0)),
        item("D", false, 0, std::nullopt), item("E", true, 9, std::nullopt)},
       "AECBD"},
      {"equal keys keep their order", {item("X", false, 0, std::nullopt), item("Y", false, 0, std::nullopt)}, "XY"},
      {"the two lowest priorities tie", {item("P", false, kMin + 1, std::nullopt), item("Q", false, kMin, std::nullopt)},
       "PQ"},
      {"the lowest priority still sorts below others", {item("L", false, kMin, std::nullopt), item("Z", false, -1, at(1, 0))},
       "ZL"},
      {"earlier start first", {item("M", false, 1, at(11, 0)), item("N", false, 1, at(8, 0))}, "NM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sort_queue works in place and the table is const, so it gets a copy.
    std::vector<QueueItem> q = c.queue;
    memory::sort_queue(q);
    EXPECT_EQ(ids_of(q), c.order);
  }
}

TEST(MemoryQueueAndEvents, Payload) {
  // An object passes through with its keys in their given order; any other value, null included,
  // is wrapped under "value". Numbers keep their spelling, so 1.50 does not become 1.5.
  const struct {
    std::string_view value;
    std::string_view map;
  } cases[] = {
      {R"({"b":1,"a":[2]})", R"({"b":1,"a":[2]})"},
      {R"({})", R"({})"},
      {R"("text")", R"({"value":"text"})"},
      {R"([1,2])", R"({"value":[1,2]})"},
      {"null", R"({"value":null})"},
      {"1.50", R"({"value":1.50})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(json::write_text(events::payload(*json::parse(c.value))), c.map);
  }
}

}  // namespace
}  // namespace memory_domain
