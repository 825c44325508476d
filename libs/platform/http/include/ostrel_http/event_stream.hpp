#pragma once
// Reader of the text/event-stream format (server-sent events).
//
// Bytes are fed as they arrive, in chunks of any size; complete events come
// out in order. The standard's field rules apply: lines end in CRLF, LF or CR;
// a line starting with ":" is a comment; a line without ":" is a field with an
// empty value; one space after the colon is dropped; "data" lines are joined
// with "\n"; "id" values holding NUL are ignored; "retry" counts only when it
// is all ASCII digits; unknown fields are ignored; one leading byte-order mark
// is skipped; text that is not valid UTF-8 is read with U+FFFD in its place.
// A blank line ends an event. An event still open when the stream ends is
// discarded (`finish`).
//
// One event (its fields so far plus the line being read) is bounded by
// `max_event_bytes`; going over it is an error after which the reader stays
// failed.
//
// Not thread-safe: one reader per stream, used by one consumer at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel_http {

struct Event {
  // The "event" field; none when the event named no type (readers of the
  // standard treat that as "message").
  std::optional<std::string> event;
  // The "data" lines joined with "\n"; none when the event had no data line.
  std::optional<std::string> data;
  // The "id" field of this event, when it had one.
  std::optional<std::string> id;
  // The "retry" field in milliseconds, when it had a valid one.
  std::optional<std::uint64_t> retry;

  friend bool operator==(const Event&, const Event&) = default;
};

// An event whose texts point into the reader; valid until the next `push`.
struct EventView {
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
  std::optional<std::string_view> id;
  std::optional<std::uint64_t> retry;

  Event to_event() const;
};

// Receives events as they complete, for readers that want no copies.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // The view is valid during the call only.
  virtual void on_event(const EventView& event) = 0;
};

struct EventStreamError {
  enum class Kind { kEventTooLarge };
  Kind kind = Kind::kEventTooLarge;
  std::uint64_t limit = 0;

  std::string message() const;
};

struct EventStreamOptions {
  std::uint64_t max_event_bytes = 16 * 1024 * 1024;
  // The standard dispatches only events that carry data; with this set, an
  // event made only of "event", "id" or "retry" fields is delivered too (its
  // `data` is then none).
  bool deliver_events_without_data = false;
};

class EventStreamReader {
 public:
  explicit EventStreamReader(EventStreamOptions options = {});

  // Reads one chunk; the events it completed can then be taken with `pop`,
  // in order. After an error every further call returns the same error (the
  // events completed before it can still be taken).
  [[nodiscard]] tl::expected<void, EventStreamError> push(std::string_view bytes);
  // The next completed event, if any.
  std::optional<Event> pop();
  // The same without copying its texts; the view is valid until the next
  // `push`.
  std::optional<EventView> pop_view();

  // Reads one chunk and hands each event it completes to `sink` at once,
  // without queueing or copying it.
  [[nodiscard]] tl::expected<void, EventStreamError> push(std::string_view bytes, EventSink& sink);

  // `push`, then every completed event.
  [[nodiscard]] tl::expected<std::vector<Event>, EventStreamError> feed(std::string_view bytes);

  // The stream ended: an event that was not terminated by a blank line is
  // dropped. A line left without its terminator still counts as a line of
  // that dropped event, so it is dropped too.
  void finish();

  // The last event id seen on this stream (kept across events, as the
  // standard's "last event ID buffer"); empty before any.
  const std::string& last_event_id() const { return last_event_id_; }
  // The last valid "retry" value seen on this stream, in milliseconds.
  std::optional<std::uint64_t> retry() const { return retry_; }

 private:
  void lines(std::string_view bytes);
  void scan_lines(std::string_view bytes);
  void line(std::string_view text, bool in_chunk);
  void keep_data_view();
  void field(std::string_view name, std::string_view value);
  void dispatch();
  void clear_pending();
  bool over_limit(std::size_t pending_line) const;
  bool deliver_whole(std::string_view bytes, std::size_t pos, std::size_t lf);
  tl::expected<void, EventStreamError> read(std::string_view bytes);

  // Where completed events go during a `push` with a sink; none to queue them.
  EventSink* sink_ = nullptr;

  EventStreamOptions options_;
  // The incomplete line carried over from the previous chunk.
  std::string carry_;
  // The previous chunk ended in CR: a LF that starts the next one is part of
  // the same line end.
  bool after_cr_ = false;
  // Bytes of a possible byte-order mark still to be matched at the start.
  std::size_t bom_matched_ = 0;
  bool started_ = false;
  bool failed_ = false;
  // The chunk being read is valid UTF-8.
  bool chunk_utf8_ = false;

  // The event being read: its fields so far.
  std::string pending_event_;
  // The data of the event being read is written straight into the arena,
  // from this offset on.
  std::size_t data_offset_ = 0;
  // With a sink, an event whose data is one line inside the chunk being read
  // is handed over as a view of that chunk, without a copy into the arena;
  // the view is copied there when the event goes on past the chunk.
  std::optional<std::string_view> data_view_;
  std::string pending_id_;
  bool has_event_ = false;
  bool has_data_ = false;
  bool has_id_ = false;
  std::optional<std::uint64_t> pending_retry_;
  bool pending_any_field_ = false;
  std::uint64_t pending_bytes_ = 0;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_;
  // Completed events not taken yet: ready_[ready_head_...], their texts in
  // arena_. Both are reused, so that a long stream allocates nothing per event.
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool present = false;
  };
  struct Ready {
    Span event;
    Span data;
    Span id;
    std::optional<std::uint64_t> retry;
  };
  Span keep(bool present, const std::string& text);
  std::optional<std::string_view> view(const Span& span) const;
  std::string arena_;
  std::vector<Ready> ready_;
  std::size_t ready_head_ = 0;
  // Scratch space for a line that needed U+FFFD replacements.
  std::string repaired_;
};

}  // namespace ostrel_http
