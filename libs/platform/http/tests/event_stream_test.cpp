/*
 * Checks how event-stream text becomes events. Small builders make the expected events, and
 * helpers drive a reader by feed, by push into a sink, or by push with later pops from the queue.
 * Whole events are compared, so a field that should be absent is checked too. Inline tables cover
 * the field rules and the size limit, while a fixture shows that neither the cuts between pieces
 * nor the way events are taken changes the result.
 */
#include "ostrel_http/event_stream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace ostrel_http {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(OV_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Event data_event(std::string data) {
  Event e;
  e.data = std::move(data);
  return e;
}

Event named(std::string name, std::string data) {
  Event e = data_event(std::move(data));
  e.event = std::move(name);
  return e;
}

Event with_id(Event e, std::string id) {
  e.id = std::move(id);
  return e;
}

// Feeds the pieces in order and collects every event, then finishes.
std::vector<Event> read_all(EventStreamReader& reader, const std::vector<std::string_view>& pieces) {
  std::vector<Event> all;
  for (auto piece : pieces) {
    auto events = reader.feed(piece);
    EXPECT_TRUE(events.has_value());
    // An expected without a value must not be dereferenced, so a refused piece ends the loop and
    // the events gathered so far are returned.
    if (!events) break;
    for (auto& e : *events) all.push_back(std::move(e));
  }
  reader.finish();
  return all;
}

std::vector<Event> read_whole(std::string_view text, EventStreamOptions options = {}) {
  EventStreamReader reader(options);
  return read_all(reader, {text});
}

struct Collect final : EventSink {
  std::vector<Event> events;
  void on_event(const EventView& event) override { events.push_back(event.to_event()); }
};

// The same through a sink, which takes events without queueing them.
std::vector<Event> read_whole_by_sink(std::string_view text, EventStreamOptions options = {}) {
  EventStreamReader reader(options);
  Collect sink;
  EXPECT_TRUE(reader.push(text, sink).has_value());
  reader.finish();
  return sink.events;
}

const std::vector<Event>& mixed_fixture_events() {
  // Expected for both mixed.sse and mixed_bom.sse, so a leading byte-order mark must leave no
  // trace, and a change to one fixture's events needs the same change in the other and here.
  static const std::vector<Event> events = {
      named("endpoint", "/messages?session=abc"),
      with_id(data_event("{\"jsonrpc\":\"2.0\",\n \"id\":1}"), "7"),
      data_event("\ntwo"),
      data_event("caf\xC3\xA9 \xF0\x9F\x98\x80"),
      with_id(data_event("bad \xEF\xBF\xBD byte"), "8"),
  };
  return events;
}

// Data values a, b and an empty one give "a\nb\n": the LF goes between values, so the empty third
// still leaves one behind. The byte-order mark literals end before "data" because d and a are hex
// digits and would be read as part of the \xBF escape.
TEST(EventStream, FieldRules) {
  const struct {
    std::string_view name;
    std::string_view input;
    std::vector<Event> expected;
  } cases[] = {
      {"one data line", "data: hello\n\n", {data_event("hello")}},
      {"only one space is dropped", "data:  two spaces\n\n", {data_event(" two spaces")}},
      {"no space after the colon", "data:tight\n\n", {data_event("tight")}},
      {"data lines joined with LF", "data: a\ndata: b\ndata\n\n", {data_event("a\nb\n")}},
      {"field without colon is an empty value", "data\n\n", {data_event("")}},
      {"CRLF line ends", "event: x\r\ndata: y\r\n\r\n", {named("x", "y")}},
      {"CR line ends", "data: y\r\r", {data_event("y")}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\n", {data_event("a\nb\nc")}},
      {"comments are skipped", ": hi\ndata: x\n: there\n\n", {data_event("x")}},
      {"comment alone dispatches nothing", ":ping\n\n", {}},
      {"blank lines alone dispatch nothing", "\n\n\r\n", {}},
      {"event without data is not dispatched", "event: endpoint\n\ndata: z\n\n", {data_event("z")}},
      {"event type does not leak into the next event", "event: a\n\ndata: z\n\n", {data_event("z")}},
      {"empty event type is the default", "event:\ndata: z\n\n", {data_event("z")}},
      {"unknown fields are ignored", "foo: bar\ndata: z\nDATA: no\n\n", {data_event("z")}},
      {"id with NUL is ignored", std::string_view("id: a\0b\ndata: z\n\n", 18), {data_event("z")}},
      {"id travels with its event", "id: 42\ndata: z\n\n", {with_id(data_event("z"), "42")}},
      {"leading byte-order mark", "\xEF\xBB\xBF" "data: z\n\n", {data_event("z")}},
      {"a second byte-order mark is part of a field name", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: z\n\n", {}},
      {"unterminated event is discarded", "data: z\n", {}},
      {"unterminated line is discarded", "data: a\n\ndata: z", {data_event("a")}},
      {"invalid UTF-8 is replaced", "data: \xFF\xC3\n\n", {data_event("\xEF\xBF\xBD\xEF\xBF\xBD")}},
      {"invalid UTF-8 after a valid event", "data: a\n\ndata: \xFF\n\n", {data_event("a"), data_event("\xEF\xBF\xBD")}},
      {"fields before a data line stay with it",
       "event: e\nid: 3\nretry: 5\ndata: z\n\ndata: y\n\n",
       {[] {
          // The builders do not set retry, so this event is put together in place. The event after
          // it expects none of the three fields, so they must be cleared at dispatch.
          Event e = with_id(named("e", "z"), "3");
          e.retry = 5;
          return e;
        }(),
        data_event("y")}},
      {"a field after the data line", "data: z\nevent: e\n\n", {named("e", "z")}},
      {"CR inside what looks like one data line", "data: a\rb\n\n", {data_event("a")}},
      {"a data line ended by LF, then CRLF", "data: z\n\r\n", {data_event("z")}},
      {"a data line ended by CRLF, then LF", "data: z\r\n\n", {data_event("z")}},
      {"multi-byte text in one data line", "data: caf\xC3\xA9\n\n", {data_event("caf\xC3\xA9")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_whole(c.input), c.expected);
    EXPECT_EQ(read_whole_by_sink(c.input), c.expected);
  }
}

// The block with only retry: 3000 dispatches nothing, yet the reader keeps the 3000. Neither later
// value replaces it: 12a is not all digits, and 99999999999999999999 does not fit in 64 bits.
TEST(EventStream, RetryAndLastEventIdKeepTheirState) {
  EventStreamReader reader;
  auto events = read_all(reader, {"retry: 3000\n\nid: 5\ndata: a\n\nretry: 12a\ndata: b\n\n"
                                  "retry: 99999999999999999999\ndata: c\n\n"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "5");
  EXPECT_FALSE(events[0].retry.has_value());
  EXPECT_FALSE(events[1].id.has_value());
  EXPECT_FALSE(events[1].retry.has_value());
  EXPECT_EQ(reader.last_event_id(), "5");
  EXPECT_EQ(reader.retry(), 3000u);

  // The reader was finished inside read_all and still takes input. An id field without a colon has
  // an empty value, which clears the remembered 5, whereas a missing id line leaves it alone.
  auto reset = reader.feed("id\ndata: d\n\n");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reader.last_event_id(), "");
}

// With the option on, event or retry alone is enough for an event, while a block holding just a
// comment still gives none.
TEST(EventStream, EventsWithoutDataWhenAsked) {
  EventStreamOptions options;
  options.deliver_events_without_data = true;
  Event endpoint;
  endpoint.event = "endpoint";
  Event retry_only;
  retry_only.retry = 10;
  EXPECT_EQ(read_whole("event: endpoint\n\nretry: 10\n\n:comment\n\n", options),
            (std::vector<Event>{endpoint, retry_only}));
}

TEST(EventStream, FixtureGivesTheSameEventsAtEverySplit) {
  for (const char* name : {"mixed.sse", "mixed_bom.sse"}) {
    SCOPED_TRACE(name);
    const std::string text = read_fixture(name);
    // read_fixture gives an empty string for a file it cannot open, so a missing fixture stops
    // here with a clear failure.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(read_whole(text), mixed_fixture_events());
    // Both ends are included, where one piece is empty, so an empty feed must change nothing. The
    // expected events hold characters of two and four bytes, so some cuts fall inside one and the
    // reader has to carry its first bytes over.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(cut);
      EventStreamReader reader;
      const std::string_view all(text);
      EXPECT_EQ(read_all(reader, {all.substr(0, cut), all.substr(cut)}), mixed_fixture_events());
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EventStreamReader reader;
    EXPECT_EQ(read_all(reader, bytes), mixed_fixture_events());
  }
}

TEST(EventStream, SinkAndQueueGiveTheSameEvents) {
  const std::string text = read_fixture("mixed.sse");
  for (std::size_t piece : {1u, 3u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    Collect sink;
    EventStreamReader by_sink;
    EventStreamReader by_queue;
    std::vector<Event> queued;
    // Every second piece is followed by a drain: with a piece of 3, after offsets 0, 6 and 12 but
    // not after 3 and 9. Events therefore also wait in the queue while more text is pushed, and
    // must still come out whole and in order.
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::string_view part = std::string_view(text).substr(at, piece);
      ASSERT_TRUE(by_sink.push(part, sink).has_value());
      ASSERT_TRUE(by_queue.push(part).has_value());
      // Take only some events now, the rest after later pushes.
      if (at % (2 * piece) == 0) {
        while (auto view = by_queue.pop_view()) queued.push_back(view->to_event());
      }
    }
    while (auto event = by_queue.pop()) queued.push_back(std::move(*event));
    // Comparing each with the fixed list, not with the other, also catches a mistake both paths
    // share.
    EXPECT_EQ(sink.events, mixed_fixture_events());
    EXPECT_EQ(queued, mixed_fixture_events());
  }
}

// Line ends count: data:1234 is 9 bytes plus 1 and fits in 10, while data:12345 makes 11. A
// comment counts only until its line ends, so the 6 bytes of :1234 are gone before data:1234 takes
// its 10. Other fields stay in the count: x:1234 takes 7 and data:12 takes 8, and 15 is too many.
TEST(EventStream, EventSizeIsBounded) {
  EventStreamOptions options;
  options.max_event_bytes = 10;
  const struct {
    std::string_view name;
    std::vector<std::string_view> pieces;
    bool fails;
  } cases[] = {
      {"9 bytes and a line end fit", {"data:1234\n\n"}, false},
      {"10 bytes and a line end do not", {"data:12345\n\n"}, true},
      {"a long line fails before its end", {"data:", "123456"}, true},
      {"two lines add up", {"data:1\ndata:2\ndata:3\n\n"}, true},
      {"the count restarts after each event", {"data:1234\n\ndata:1234\n\ndata:1234\n\n"}, false},
      {"a long comment counts while it is read", {":12345678901234567890\n\n"}, true},
      {"a short comment adds nothing", {":1234\ndata:1234\n\n"}, false},
      {"an unknown field counts towards the data line", {"x:1234\ndata:12\n\n"}, true},
      {"an id counts towards the data line", {"id:1234\ndata:12\n\n"}, true},
  };
  for (const bool by_sink : {false, true}) {
    SCOPED_TRACE(by_sink ? "through a sink" : "queued");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A new reader for each case, since a failed one would spoil the next.
      EventStreamReader reader(options);
      Collect sink;
      auto push = [&](std::string_view piece) { return by_sink ? reader.push(piece, sink) : reader.push(piece); };
      bool failed = false;
      for (auto piece : c.pieces) {
        auto result = push(piece);
        if (!result) {
          failed = true;
          EXPECT_EQ(result.error().message(), "event-stream event exceeds 10 bytes");
          break;
        }
      }
      EXPECT_EQ(failed, c.fails);
      if (failed) {
        // The reader stays failed, even for small events.
        EXPECT_FALSE(push("data:1\n\n").has_value());
      }
    }
  }
}

}  // namespace
}  // namespace ostrel_http
