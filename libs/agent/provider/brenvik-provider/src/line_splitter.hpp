#pragma once
// Splits a byte stream into text lines: lines end in "\n", which is removed
// with one "\r" before it; a last line without "\n" is still a line. Each line
// must be valid UTF-8 and at most `kMaxLineBytes` long.
//
// Feed chunks in arrival order and take lines until `kNeedMore`; at the end of
// the stream call `finish` and take the rest. After an error nothing follows.
// One owner at a time; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik_provider::chat_completion_wire::detail {

class LineSplitter {
 public:
  // A generous bound: one stream line is one JSON event, far below this.
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

  enum class Status { kLine, kNeedMore, kEnd, kInvalidUtf8, kTooLong };
  struct Next {
    Status status;
    std::string line;  // for kLine
  };

  void feed(std::string_view bytes);
  // As above; a chunk that arrives when every earlier byte was taken becomes
  // the buffer itself instead of being copied into it.
  void feed(std::string&& bytes);
  // Marks the end of the stream: the unterminated rest becomes the last line.
  void finish() { finished_ = true; }
  Next next();

  // The I/O error texts of the two failures.
  static constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
  static constexpr std::string_view kTooLongText = "stream line longer than 16 MiB";

 private:
  Next take(std::size_t end, std::size_t next_pos);

  std::string buffer_;
  std::size_t pos_ = 0;   // start of the first unread line
  std::size_t scan_ = 0;  // where the search for "\n" resumes
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace brenvik_provider::chat_completion_wire::detail
