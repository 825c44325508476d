/*
 * Buffers stream bytes and cuts them into lines. `next` finds where a line ends, and `take` checks
 * it, copies or moves it out and advances the offsets. A failure is final: later feeds are ignored
 * and `next` returns `kEnd`.
 */
#include "line_splitter.hpp"

#include <cstring>

#include "platform/text/utf8.hpp"

namespace brenvik_provider::chat_completion_wire::detail {

void LineSplitter::feed(std::string_view bytes) {
  if (failed_ || finished_) return;
  // Taken lines are erased once per feed, not once per line. `scan_` is never below `pos_`, so the
  // subtraction cannot wrap.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buffer_.append(bytes);
}

void LineSplitter::feed(std::string&& bytes) {
  if (failed_ || finished_) return;
  if (pos_ < buffer_.size()) {
    feed(std::string_view(bytes));
    return;
  }
  buffer_ = std::move(bytes);
  pos_ = 0;
  scan_ = 0;
}

LineSplitter::Next LineSplitter::take(std::size_t end, std::size_t next_pos) {
  std::size_t begin = pos_;
  pos_ = next_pos;
  scan_ = next_pos;
  std::string_view line(buffer_.data() + begin, end - begin);
  if (line.size() > kMaxLineBytes) {
    failed_ = true;
    return {Status::kTooLong, {}};
  }
  if (!platform::text::is_valid_utf8(line)) {
    failed_ = true;
    return {Status::kInvalidUtf8, {}};
  }
  // With a 900-byte line and 100 bytes after it, only the 100 are copied.
  if (begin == 0 && buffer_.size() - next_pos < line.size()) {
    // A line that starts the buffer and is longer than what follows it (a
    // long event): the buffer becomes the line, and the shorter rest is the
    // one copied.
    std::string rest = buffer_.substr(next_pos);
    buffer_.resize(end);
    std::string taken = std::move(buffer_);
    buffer_ = std::move(rest);
    pos_ = 0;
    scan_ = 0;
    return {Status::kLine, std::move(taken)};
  }
  return {Status::kLine, std::string(line)};
}

LineSplitter::Next LineSplitter::next() {
  if (failed_) return {Status::kEnd, {}};
  const char* base = buffer_.data();
  const void* found = scan_ < buffer_.size() ? std::memchr(base + scan_, '\n', buffer_.size() - scan_) : nullptr;
  if (found != nullptr) {
    std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    std::size_t end = newline;
    // The bound stops an empty line from reaching back before its own start.
    if (end > pos_ && buffer_[end - 1] == '\r') --end;
    return take(end, newline + 1);
  }
  // Bytes already searched are not searched again when the next chunk arrives.
  scan_ = buffer_.size();
  if (buffer_.size() - pos_ > kMaxLineBytes) {
    failed_ = true;
    return {Status::kTooLong, {}};
  }
  if (!finished_) return {Status::kNeedMore, {}};
  if (pos_ < buffer_.size()) return take(buffer_.size(), buffer_.size());
  return {Status::kEnd, {}};
}

}  // namespace brenvik_provider::chat_completion_wire::detail
