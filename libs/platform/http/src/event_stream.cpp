/*
 * Turns a stream of server-sent events, cut into chunks at any byte, into events. push() strips a
 * leading byte-order mark and cuts the text into lines; line() and field() collect the pending
 * event, and a blank line makes dispatch() hand it to the sink or queue it for pop_view() and
 * pop(). Queued text lies in arena_, addressed by offsets, and from data_offset_ on the same
 * buffer holds the data of the event still being read. Text pending past the size limit sets
 * failed_, after which further pushes return the error. finish() ends the stream and drops a
 * half-read event.
 */
#include "ostrel_http/event_stream.hpp"

#include <cstring>
#include <utility>

#include "utf8.hpp"

namespace ostrel_http {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
// Three bytes of the mark itself; the array is one longer for its terminating zero.
constexpr std::size_t kBomSize = 3;

// An empty text is not a number, so a "retry:" line without a value changes nothing.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_retry(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The overflow test is done before the multiplication, since unsigned arithmetic would wrap
    // silently. With value 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes,
    // while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Position of the next byte in [from, end) that is c, or npos; `cached` keeps
// the last answer so that a run of lines is scanned once.
std::size_t next_of(std::string_view bytes, std::size_t from, char c, std::size_t& cached) {
  if (cached != std::string_view::npos && cached >= from) return cached;
  const void* hit = std::memchr(bytes.data() + from, c, bytes.size() - from);
  // A miss is stored as bytes.size(), so an absent character costs one scan per chunk and not one
  // per line; npos in `cached` means nothing was searched yet.
  cached = hit == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
  return cached;
}

}  // namespace

std::string EventStreamError::message() const {
  return "event-stream event exceeds " + std::to_string(limit) + " bytes";
}

EventStreamReader::EventStreamReader(EventStreamOptions options) : options_(options) {}

tl::expected<std::vector<Event>, EventStreamError> EventStreamReader::feed(std::string_view bytes) {
  auto pushed = push(bytes);
  std::vector<Event> out;
  while (auto event = pop()) out.push_back(std::move(*event));
  // The queue is drained before the error is looked at. On failure the drained events go away with
  // `out`; push() followed by pop() lets a caller keep those completed before the limit was hit.
  if (!pushed) return tl::unexpected(pushed.error());
  return out;
}

// Copies the text, so the result stays good after arena_ or the chunk behind the view changes.
Event EventView::to_event() const {
  Event e;
  if (event) e.event.emplace(*event);
  if (data) e.data.emplace(*data);
  if (id) e.id.emplace(*id);
  e.retry = retry;
  return e;
}

// Queued events hold offsets because arena_ may reallocate while later events are appended. The
// view made here is good until the next push(), which may move or erase that text.
std::optional<std::string_view> EventStreamReader::view(const Span& span) const {
  if (!span.present) return std::nullopt;
  return std::string_view(arena_).substr(span.offset, span.size);
}

std::optional<EventView> EventStreamReader::pop_view() {
  if (ready_head_ >= ready_.size()) return std::nullopt;
  // Taking an event just moves the head on; the storage is given back in push(), so the returned
  // views still have their text.
  const Ready& r = ready_[ready_head_++];
  return EventView{view(r.event), view(r.data), view(r.id), r.retry};
}

std::optional<Event> EventStreamReader::pop() {
  auto v = pop_view();
  if (!v) return std::nullopt;
  return v->to_event();
}

// Appends at the end of arena_, so dispatch() must measure the data span before calling it. A
// present but empty text gives a present span of size 0, which keeps an empty id apart from no id.
EventStreamReader::Span EventStreamReader::keep(bool present, const std::string& text) {
  if (!present) return Span{};
  Span span{arena_.size(), text.size(), true};
  arena_ += text;
  return span;
}

tl::expected<void, EventStreamError> EventStreamReader::push(std::string_view bytes, EventSink& sink) {
  sink_ = &sink;
  auto result = push(bytes);
  // Without the reset a later push() with no sink would deliver to this one instead of queueing.
  sink_ = nullptr;
  return result;
}

tl::expected<void, EventStreamError> EventStreamReader::push(std::string_view bytes) {
  // Erasing the front shifts every offset, so it waits until no queued event is left to point
  // there. With data_offset_ 40 and 52 bytes in arena_, the last 12 bytes move to the front.
  if (ready_head_ >= ready_.size() && (!ready_.empty() || data_offset_ > 0)) {
    // Every event was taken: start the arena again, keeping the data of the
    // event being read, which sits at its end.
    ready_.clear();
    ready_head_ = 0;
    arena_.erase(0, data_offset_);
    data_offset_ = 0;
  }
  if (failed_) return tl::unexpected(EventStreamError{EventStreamError::Kind::kEventTooLarge, options_.max_event_bytes});
  if (!started_) {
    // bom_matched_ survives between calls, so a mark split over several chunks is still
    // recognised.
    while (bom_matched_ < kBomSize && !bytes.empty() && bytes.front() == kBom[bom_matched_]) {
      ++bom_matched_;
      bytes.remove_prefix(1);
    }
    if (bom_matched_ == kBomSize) {
      started_ = true;
    } else if (bytes.empty()) {
      return {};  // still inside what may be a byte-order mark
    } else {
      started_ = true;
      // The matched bytes were already cut from `bytes` but turned out to be ordinary text, so
      // they are fed in first, ahead of the rest of the chunk.
      const std::string replay(kBom, bom_matched_);
      lines(replay);
    }
  }
  lines(bytes);
  if (failed_) return tl::unexpected(EventStreamError{EventStreamError::Kind::kEventTooLarge, options_.max_event_bytes});
  return {};
}

void EventStreamReader::lines(std::string_view bytes) {
  scan_lines(bytes);
  // data_view_ points into the caller's chunk, which may be gone after push() returns, so what is
  // still pending is copied now.
  keep_data_view();
}

void EventStreamReader::keep_data_view() {
  if (!data_view_) return;
  arena_.append(*data_view_);
  data_view_.reset();
}

void EventStreamReader::scan_lines(std::string_view bytes) {
  // Lines wholly inside a chunk that is valid UTF-8 need no check of their
  // own (a line end never splits a sequence); lines joined with a carried
  // part are checked.
  chunk_utf8_ = detail::is_valid_utf8(bytes);
  std::size_t pos = 0;
  // The last chunk ended in CR. An LF at the start of this one belongs to the same line end;
  // counted on its own it would be a blank line and end the event early. An empty chunk leaves the
  // question open.
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') pos = 1;
  }
  std::size_t next_lf = std::string_view::npos;
  std::size_t next_cr = std::string_view::npos;
  while (pos < bytes.size() && !failed_) {
    if (bytes[pos] == '\n' && carry_.empty()) {
      // A blank line right after a line end: the common end of an event.
      dispatch();
      ++pos;
      continue;
    }
    const std::size_t lf = next_of(bytes, pos, '\n', next_lf);
    const std::size_t cr = next_of(bytes, pos, '\r', next_cr);
    // The jump passes both line feeds: for "data: hi\n\n" at position 0, lf is 8 and reading goes
    // on at 10.
    if (lf < cr && carry_.empty() && deliver_whole(bytes, pos, lf)) {
      pos = lf + 2;
      continue;
    }
    const std::size_t end = lf < cr ? lf : cr;
    // Neither line end was found, so the rest waits in carry_ for the next chunk. The limit is
    // checked here too, or a line that never ends would grow without bound.
    if (end == bytes.size()) {
      carry_.append(bytes.data() + pos, bytes.size() - pos);
      if (over_limit(carry_.size())) failed_ = true;
      return;
    }
    const std::string_view segment(bytes.data() + pos, end - pos);
    if (carry_.empty()) {
      if (over_limit(segment.size())) {
        failed_ = true;
        return;
      }
      line(segment, true);
    } else {
      carry_.append(segment);
      if (over_limit(carry_.size())) {
        failed_ = true;
        return;
      }
      // The verdict on this chunk says nothing about bytes carried from an earlier one, so the
      // joined line is checked by itself and the verdict then restored for the lines that follow.
      // The line is passed as not in the chunk because carry_ is cleared right after, and a view
      // into it would dangle.
      const bool valid = chunk_utf8_;
      chunk_utf8_ = false;
      line(carry_, false);
      chunk_utf8_ = valid;
      carry_.clear();
    }
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[pos] == '\n') {
        ++pos;
      }
    }
  }
}

bool EventStreamReader::deliver_whole(std::string_view bytes, std::size_t pos, std::size_t lf) {
  // Only "data:" value LF LF, read while nothing else is pending, with a
  // sink to take it: the event is its one data line. Anything else takes the
  // general way through line() and dispatch().
  if (sink_ == nullptr || !chunk_utf8_ || pending_bytes_ != 0 || pending_any_field_) return false;
  if (lf + 1 >= bytes.size() || bytes[lf + 1] != '\n') return false;
  const std::size_t size = lf - pos;
  // The added 1 is the line end, as line() counts it, so both ways accept the same sizes.
  if (size < 5 || std::memcmp(bytes.data() + pos, "data:", 5) != 0 || size + 1 > options_.max_event_bytes) return false;
  std::string_view value = bytes.substr(pos + 5, size - 5);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  EventView event;
  event.data = value;
  sink_->on_event(event);
  return true;
}

// Leaves out the line end, which line() adds. With a limit of 10, a 10-byte field line passes here
// and then fails there at 11, while a 10-byte comment passes altogether.
bool EventStreamReader::over_limit(std::size_t pending_line) const {
  return pending_bytes_ + pending_line > options_.max_event_bytes;
}

void EventStreamReader::line(std::string_view text, bool in_chunk) {
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;  // comment
  if (!chunk_utf8_ && !detail::is_valid_utf8(text)) {
    repaired_.clear();
    detail::append_utf8_lossy(repaired_, text);
    // repaired_ is overwritten by the next bad line, so the text no longer counts as in the chunk
    // and its value gets copied. The size counted below is that of the repaired text.
    text = repaired_;
    in_chunk = false;
  }
  pending_bytes_ += text.size() + 1;
  // The line and its line end count against the event's bound.
  if (pending_bytes_ > options_.max_event_bytes) {
    failed_ = true;
    return;
  }
  if (text.size() >= 5 && std::memcmp(text.data(), "data:", 5) == 0) {
    std::string_view value = text.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The first data line of an event is held as a view and copied only if a second data line or
    // the end of the chunk comes before the blank line.
    if (in_chunk && sink_ != nullptr && !has_data_) {
      data_view_ = value;
      has_data_ = true;
      pending_any_field_ = true;
      return;
    }
    field("data", value);
    return;
  }
  // Field names are short: a plain scan beats a library search here.
  std::size_t colon = 0;
  while (colon < text.size() && text[colon] != ':') ++colon;
  if (colon == text.size()) {
    // A line without a colon is a field name with an empty value, so "data" alone adds an empty
    // data line.
    field(text, {});
    return;
  }
  std::string_view value = text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  field(text.substr(0, colon), value);
}

void EventStreamReader::field(std::string_view name, std::string_view value) {
  if (name == "data") {
    keep_data_view();
    // Lines "data: a" and "data: b" give "a\nb". The test is on has_data_ and not on the text, so
    // an empty first line still gets its separator.
    if (has_data_) arena_.push_back('\n');
    arena_.append(value);
    has_data_ = true;
    pending_any_field_ = true;
  } else if (name == "event") {
    pending_event_.assign(value);
    has_event_ = true;
    pending_any_field_ = true;
  } else if (name == "id") {
    // An id holding a zero byte is ignored as a whole, and an earlier id stays in force.
    if (value.find('\0') != std::string_view::npos) return;
    pending_id_.assign(value);
    has_id_ = true;
    // Unlike pending_id_, this and retry_ outlive the event: clear_pending() leaves them as they
    // are.
    last_event_id_.assign(value);
    pending_any_field_ = true;
  } else if (name == "retry") {
    if (auto ms = parse_retry(value)) {
      pending_retry_ = ms;
      retry_ = ms;
      pending_any_field_ = true;
    }
  }
}

void EventStreamReader::dispatch() {
  // A blank line with nothing collected delivers nothing, so repeated blank lines are harmless.
  const bool deliver = has_data_ || (options_.deliver_events_without_data && pending_any_field_);
  if (deliver && sink_ != nullptr) {
    const std::string_view data =
        data_view_ ? *data_view_ : std::string_view(arena_.data() + data_offset_, arena_.size() - data_offset_);
    EventView event;
    if (has_event_ && !pending_event_.empty()) event.event = pending_event_;
    if (has_data_) event.data = data;
    if (has_id_) event.id = pending_id_;
    event.retry = pending_retry_;
    sink_->on_event(event);
    // The sink has had its turn with the views, so the event's data is cut off and the space used
    // again.
    arena_.resize(data_offset_);
  } else if (deliver) {
    keep_data_view();
    Ready ready;
    // Taken before the two keep() calls, which lengthen arena_ and would otherwise end up inside
    // the data span.
    ready.data = Span{data_offset_, arena_.size() - data_offset_, has_data_};
    ready.event = keep(has_event_ && !pending_event_.empty(), pending_event_);
    ready.id = keep(has_id_, pending_id_);
    ready.retry = pending_retry_;
    ready_.push_back(ready);
  } else {
    arena_.resize(data_offset_);
  }
  // Whatever is in arena_ now belongs to queued events; the next event's data starts here.
  data_offset_ = arena_.size();
  clear_pending();
}

void EventStreamReader::clear_pending() {
  pending_event_.clear();
  pending_id_.clear();
  has_event_ = has_data_ = has_id_ = false;
  pending_retry_.reset();
  pending_any_field_ = false;
  pending_bytes_ = 0;
  data_view_.reset();
}

// An event without its closing blank line is dropped. Queued events lie before data_offset_ and
// can still be popped. failed_ is not reset.
void EventStreamReader::finish() {
  carry_.clear();
  after_cr_ = false;
  arena_.resize(data_offset_);
  clear_pending();
}

}  // namespace ostrel_http
