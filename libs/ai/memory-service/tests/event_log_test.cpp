// The event log: numbering across openings, payload forms, the exact line,
// the live feed's lag report, failing appends, and the charging sink.
#include <gtest/gtest.h>

#include <memory_domain/ids.hpp>
#include <platform/log/log.hpp>

#include "memory_service/event_log.hpp"
#include "service_fixture.hpp"

namespace memory_service::fixture {
namespace {

using event_log::Charge;
using event_log::ChargingSink;
using event_log::EventLog;
namespace json = platform::json;
namespace broadcast = platform::async::broadcast;

// Opens the log by counting the events already stored and handing that count to EventLog::create
// with 3 as the current turn, so numbering resumes where the file ends. The tests then compare
// three views of an emitted event: the returned value, the line in events.jsonl and the live feed.
// These can differ, since a failed append still numbers and broadcasts the event. ChargingSink
// stands in front of a log, forwards what it is given and books the llm.call events against a
// message until take_charges collects them. A store must exist in the folder before this is
// called.
std::shared_ptr<EventLog> open_log(const fs::path& folder) {
  auto store = open_store(folder);
  auto count = store->event_count();
  EXPECT_TRUE(count.has_value());
  return EventLog::create(store, *count, 3);
}

TEST(EventLog, SeqContinuesFromTheEventsStoredBeforeAndTheFileKeepsEveryLine) {
  TempDir dir;
  new_store(dir / "m", sample_meta("m"));
  {
    // The inner block drops the first log before the folder is opened again, so the second log can
    // learn the count only from the file.
    auto log = open_log(dir / "m");
    EXPECT_EQ(log->emit("first", {}).seq, 1u) << "a new memory's first event";
    // With the first event this makes 1 + 39 = 40, and the reopened log goes on with 41.
    for (int i = 0; i < 39; ++i) log->emit("stage.started", {{"stage", json::Value("observer")}});
    EXPECT_EQ(log->len(), 40u);
  }
  auto reopened = open_log(dir / "m");
  EXPECT_EQ(reopened->len(), 40u);
  const auto event = reopened->emit("stage.finished", {});
  EXPECT_EQ(event.seq, 41u);
  EXPECT_EQ(event.turn, 3u) << "stamped with the log's current turn";
  // Affects events emitted from now on; the one above keeps turn 3.
  reopened->set_current_turn(9);
  EXPECT_EQ(reopened->emit("x", {}).turn, 9u);
  // 40 lines from the first opening and 2 from the second.
  EXPECT_EQ(lines_of(dir / "m" / "events.jsonl").size(), 42u);
}

TEST(EventLog, WritesOneCompactLineWithTheFrozenTimeAndNestsNonObjectPayloads) {
  TempDir dir;
  auto meta = sample_meta("m");
  auto memory = memory::Memory::create(new_store(dir / "m", meta), silent(), meta);
  ASSERT_TRUE(memory.has_value());
  md::ids::Seed seed;
  // The last argument is in nanoseconds: 4,000,000 is 4 milliseconds, written with six decimals as
  // .004000 in the expected lines.
  seed.frozen = *md::ids::Time::from_civil(2025, 1, 31, 9, 5, 2, 4'000'000);
  {
    // The frozen time holds while this scope lives, so all the emits compared below must stay
    // inside the block.
    const md::ids::SeedScope scope(seed);
    json::Object nested;
    // "b" goes in before "a" so that the expected line shows members in insertion order, not
    // sorted.
    nested.insert_or_assign("b", 1);
    nested.insert_or_assign("a", json::Array{json::Value(true), json::Value(nullptr)});
    memory->emit("stage.started", json::Value(std::move(nested)));
    struct Case {
      std::string_view name;
      json::Value value;
      std::string_view payload;
    };
    const Case cases[] = {
        {"string", json::Value("hello"), R"({"value":"hello"})"},
        {"number", json::Value(42), R"({"value":42})"},
        {"list", json::Value(json::Array{json::Value(1), json::Value("x")}), R"({"value":[1,"x"]})"},
        {"boolean", json::Value(false), R"({"value":false})"},
        {"null", json::Value(nullptr), R"({"value":null})"},
    };
    // A value that is not an object is stored under a "value" member, so a payload in the file is
    // an object in each of these cases.
    for (const Case& c : cases) memory->emit(std::string(c.name), c.value);
    const auto lines = lines_of(dir / "m" / "events.jsonl");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              R"({"seq":1,"type":"stage.started","turn":0,"ts":"2025-01-31T09:05:02.004000Z","payload":{"b":1,"a":[true,null]}})");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(lines[i + 1], "{\"seq\":" + std::to_string(i + 2) + ",\"type\":\"" + std::string(cases[i].name) +
                                  "\",\"turn\":0,\"ts\":\"2025-01-31T09:05:02.004000Z\",\"payload\":" +
                                  std::string(cases[i].payload) + "}");
    }
  }
}

TEST(EventLog, ASubscriberThatNeverReadsLearnsHowManyItMissedThenGetsTheRestInOrder) {
  TempDir dir;
  new_store(dir / "m", sample_meta("m"));
  auto log = open_log(dir / "m");
  log->emit("before", {});  // nobody subscribed: not kept for later subscribers
  auto receiver = log->subscribe_live();
  // These ticks get seq 2 to 5001, because "before" already took 1.
  for (int i = 0; i < 5000; ++i) log->emit("tick", {});
  auto first = receiver.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, broadcast::RecvError::Kind::kLagged);
  // 5000 - 904 = 4096 events were still held for this receiver. The missed ones are seq 2 to 905,
  // so reading resumes at 906.
  EXPECT_EQ(first.error().missed, 904u);
  // The lag is reported once; after that the receiver hands over the remaining 4096 events without
  // a gap.
  for (std::uint64_t seq = 906; seq <= 5001; ++seq) {
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value()) << "seq " << seq;
    ASSERT_EQ(got->seq, seq);
  }
  EXPECT_EQ(receiver.try_recv().error().kind, broadcast::RecvError::Kind::kEmpty);
}

TEST(EventLog, AFailedAppendIsLoggedButTheEventIsStillCountedAndBroadcast) {
  TempDir dir;
  new_store(dir / "m", sample_meta("m"));
  auto log = open_log(dir / "m");
  log->emit("kept", {});
  // A folder where the file should be: every append fails from here on.
  fs::remove(dir / "m" / "events.jsonl");
  fs::create_directory(dir / "m" / "events.jsonl");
  // Subscribed after "kept", so the first event it can receive is seq 2.
  auto receiver = log->subscribe_live();
  // Must exist before the failing emits, whose only sign of the lost line is the log message.
  platform::log::Capture capture;
  EXPECT_EQ(log->emit("lost", {}).seq, 2u);
  EXPECT_EQ(log->emit("lost", {}).seq, 3u);
  EXPECT_EQ(receiver.try_recv()->seq, 2u);
  EXPECT_EQ(receiver.try_recv()->seq, 3u);
  EXPECT_TRUE(capture.contains("could not append event 2 (lost): "));
  EXPECT_TRUE(capture.contains("could not append event 3 (lost): "));
  // The running log counts all 3 events although the file kept just one, so its count and the
  // file's disagree until the folder is reopened.
  EXPECT_EQ(log->len(), 3u);

  fs::remove(dir / "m" / "events.jsonl");
  // The line break is a separate literal because a raw string would keep the backslash and the n
  // as two characters.
  write_file(dir / "m" / "events.jsonl", R"({"seq":1,"type":"kept","turn":0,"payload":{}})" "\n");
  EXPECT_EQ(open_log(dir / "m")->len(), 1u) << "after reopening only what the file kept counts";
}

TEST(EventLog, ALineWithARepeatedMemberCannotBeReadBack) {
  TempDir dir;
  new_store(dir / "m", sample_meta("m"));
  write_file(dir / "m" / "events.jsonl", R"({"seq":1,"seq":2,"type":"x","turn":0,"payload":{}})" "\n");
  auto store = open_store(dir / "m");
  // Reading the events parses each line and refuses the repeated "seq", while counting them still
  // gives 1. Opening the log needs the count alone, so it is not stopped by this line.
  EXPECT_FALSE(store->load_events().has_value());
  EXPECT_EQ(*store->event_count(), 1u) << "the count does not parse, so such a line never shuts the memory";
}

// An argument without a value leaves its member out altogether, which is a different case from a
// member holding a value of the wrong type.
json::Object llm_call(std::optional<json::Value> stage, std::optional<json::Value> usage,
                      std::optional<json::Value> rounds) {
  json::Object payload;
  if (stage) payload.insert_or_assign("stage", *stage);
  payload.insert_or_assign("model", "m");
  if (usage) payload.insert_or_assign("usage", *usage);
  if (rounds) payload.insert_or_assign("rounds", *rounds);
  return payload;
}

// Takes JSON values rather than numbers so that a case can pass a string or a negative count.
json::Value usage_of(json::Value in, json::Value out) {
  json::Object usage;
  usage.insert_or_assign("input_tokens", std::move(in));
  usage.insert_or_assign("output_tokens", std::move(out));
  return usage;
}

TEST(ChargingSink, BooksLlmCallsAgainstTheMessageAndPassesEveryEventOn) {
  struct Case {
    std::string_view name;
    json::Object payload;
    Charge expected;
  };
  // The expected charge lists the message, the stage, the input and output tokens and the rounds.
  // Rounds that are missing, 0 or not a number count as 1, while 5 stays 5. Token counts that are
  // missing, negative or not numbers book as 0, and a stage that is missing or not a string books
  // as "?". Bad data thus still yields a charge instead of dropping the call.
  const Case cases[] = {
      {"tokens and rounds", llm_call(json::Value("observer"), usage_of(12, 5), json::Value(5)),
       {"msg_1", "observer", 12, 5, 5}},
      {"rounds 0 counts one", llm_call(json::Value("reflector"), usage_of(1, 2), json::Value(0)),
       {"msg_1", "reflector", 1, 2, 1}},
      {"rounds 1 counts one", llm_call(json::Value("promoter"), usage_of(1, 2), json::Value(1)),
       {"msg_1", "promoter", 1, 2, 1}},
      {"no rounds", llm_call(json::Value("promoter"), usage_of(3, 4), std::nullopt), {"msg_1", "promoter", 3, 4, 1}},
      {"no usage", llm_call(json::Value("observer"), std::nullopt, std::nullopt), {"msg_1", "observer", 0, 0, 1}},
      {"malformed usage", llm_call(json::Value("observer"), usage_of(json::Value("many"), -3), std::nullopt),
       {"msg_1", "observer", 0, 0, 1}},
      {"stage not a string", llm_call(json::Value(7), usage_of(1, 1), std::nullopt), {"msg_1", "?", 1, 1, 1}},
      {"no stage", llm_call(std::nullopt, usage_of(1, 1), json::Value("x")), {"msg_1", "?", 1, 1, 1}},
  };
  TempDir dir;
  new_store(dir / "m", sample_meta("m"));
  auto log = open_log(dir / "m");
  ChargingSink sink(std::string("msg_1"), log);
  for (const Case& c : cases) sink.emit("llm.call", c.payload);
  sink.emit("stage.started", {});  // not charged
  const auto charges = sink.take_charges();
  // One charge for each row and none for stage.started, in the order of the emits.
  ASSERT_EQ(charges.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(charges[i], cases[i].expected);
  }
  EXPECT_TRUE(sink.take_charges().empty()) << "taken once";
  EXPECT_EQ(log->len(), std::size(cases) + 1) << "every event reaches the log";
}

TEST(ChargingSink, WithoutAMessageIdNothingIsChargedAndTheEventIsUnchanged) {
  TempDir dir;
  new_store(dir / "m", sample_meta("m"));
  auto log = open_log(dir / "m");
  // Subscribed before the emit, since the feed keeps nothing for later subscribers.
  auto receiver = log->subscribe_live();
  ChargingSink sink(std::nullopt, log);
  const json::Object payload = llm_call(json::Value("observer"), usage_of(12, 5), json::Value(2));
  sink.emit("llm.call", payload);
  EXPECT_TRUE(sink.take_charges().empty());
  auto event = receiver.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "llm.call");
  // Both sides are turned into JSON values, so the comparison covers the complete payload and
  // would catch anything the sink added or removed.
  EXPECT_EQ(json::Value(json::write_value(event->payload)), json::Value(payload));
}

}  // namespace
}  // namespace memory_service::fixture
