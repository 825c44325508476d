#include "ostrel_http/event_stream.hpp"

#include <cstring>
#include <utility>

#include "utf8.hpp"

namespace ostrel_http {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr std::size_t kBomSize = 3;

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
  cached = hit == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
  return cached;
}

}  // namespace

std::string EventStreamError::message() const {
  return "event-stream event exceeds " + std::to_string(limit) + " bytes";
}

EventStreamReader::EventStreamReader(EventStreamOptions options) : options_(options) {}

tl::expected<std::vector<Event>, EventStreamError> EventStreamReader::feed(std::string_view bytes) {
  if (failed_) return tl::unexpected(EventStreamError{EventStreamError::Kind::kEventTooLarge, options_.max_event_bytes});
  std::vector<Event> out;
  if (!started_) {
    while (bom_matched_ < kBomSize && !bytes.empty() && bytes.front() == kBom[bom_matched_]) {
      ++bom_matched_;
      bytes.remove_prefix(1);
    }
    if (bom_matched_ == kBomSize) {
      started_ = true;
    } else if (bytes.empty()) {
      return out;  // still inside what may be a byte-order mark
    } else {
      started_ = true;
      const std::string replay(kBom, bom_matched_);
      lines(replay, out);
    }
  }
  lines(bytes, out);
  if (failed_) return tl::unexpected(EventStreamError{EventStreamError::Kind::kEventTooLarge, options_.max_event_bytes});
  return out;
}

void EventStreamReader::lines(std::string_view bytes, std::vector<Event>& out) {
  std::size_t pos = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') pos = 1;
  }
  std::size_t next_lf = std::string_view::npos;
  std::size_t next_cr = std::string_view::npos;
  while (pos < bytes.size() && !failed_) {
    const std::size_t lf = next_of(bytes, pos, '\n', next_lf);
    const std::size_t cr = next_of(bytes, pos, '\r', next_cr);
    const std::size_t end = lf < cr ? lf : cr;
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
      line(segment, out);
    } else {
      carry_.append(segment);
      if (over_limit(carry_.size())) {
        failed_ = true;
        return;
      }
      line(carry_, out);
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

bool EventStreamReader::over_limit(std::size_t pending_line) const {
  return pending_bytes_ + pending_line > options_.max_event_bytes;
}

void EventStreamReader::line(std::string_view text, std::vector<Event>& out) {
  if (text.empty()) {
    dispatch(out);
    return;
  }
  if (text.front() == ':') return;  // comment
  if (!detail::is_valid_utf8(text)) {
    repaired_.clear();
    detail::append_utf8_lossy(repaired_, text);
    text = repaired_;
  }
  pending_bytes_ += text.size() + 1;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    field(text, {});
    return;
  }
  std::string_view value = text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  field(text.substr(0, colon), value);
}

void EventStreamReader::field(std::string_view name, std::string_view value) {
  if (name == "data") {
    if (pending_.data) {
      pending_.data->push_back('\n');
      pending_.data->append(value);
    } else {
      pending_.data.emplace(value);
    }
    pending_any_field_ = true;
  } else if (name == "event") {
    pending_.event.emplace(value);
    pending_any_field_ = true;
  } else if (name == "id") {
    if (value.find('\0') != std::string_view::npos) return;
    pending_.id.emplace(value);
    last_event_id_.assign(value);
    pending_any_field_ = true;
  } else if (name == "retry") {
    if (auto ms = parse_retry(value)) {
      pending_.retry = ms;
      retry_ = ms;
      pending_any_field_ = true;
    }
  }
}

void EventStreamReader::dispatch(std::vector<Event>& out) {
  const bool deliver = pending_.data.has_value() || (options_.deliver_events_without_data && pending_any_field_);
  if (deliver) {
    if (pending_.event && pending_.event->empty()) pending_.event.reset();
    out.push_back(std::move(pending_));
  }
  pending_ = Event{};
  pending_any_field_ = false;
  pending_bytes_ = 0;
}

void EventStreamReader::finish() {
  carry_.clear();
  after_cr_ = false;
  pending_ = Event{};
  pending_any_field_ = false;
  pending_bytes_ = 0;
}

}  // namespace ostrel_http
