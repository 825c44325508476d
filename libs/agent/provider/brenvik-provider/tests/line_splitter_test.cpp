#include "line_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenvik_provider::chat_completion_wire::detail {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  LineSplitter::Status end = LineSplitter::Status::kEnd;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

enum class Feed { kViews, kOwned };

// Feeds `chunks` in order, taking lines as they become available.
Outcome split(const std::vector<std::string_view>& chunks, Feed feed = Feed::kViews) {
  LineSplitter splitter;
  Outcome out;
  auto drain = [&]() {
    for (;;) {
      auto next = splitter.next();
      if (next.status == LineSplitter::Status::kLine) {
        out.lines.push_back(std::move(next.line));
        continue;
      }
      if (next.status != LineSplitter::Status::kNeedMore) out.end = next.status;
      return next.status == LineSplitter::Status::kNeedMore;
    }
  };
  for (std::string_view chunk : chunks) {
    if (feed == Feed::kOwned)
      splitter.feed(std::string(chunk));
    else
      splitter.feed(chunk);
    if (!drain()) return out;
  }
  splitter.finish();
  drain();
  return out;
}

using S = LineSplitter::Status;

TEST(LineSplitter, LinesAndTheirEnds) {
  const struct {
    std::string_view name;
    std::string body;
    Outcome expected;
  } cases[] = {
      {"empty body", "", {{}, S::kEnd}},
      {"one line", "a\n", {{"a"}, S::kEnd}},
      {"last line without newline", "a\nb", {{"a", "b"}, S::kEnd}},
      {"crlf", "a\r\nb\r\n", {{"a", "b"}, S::kEnd}},
      {"two carriage returns keep one", "a\r\r\n", {{"a\r"}, S::kEnd}},
      {"lone carriage return is kept", "a\rb\n", {{"a\rb"}, S::kEnd}},
      {"unterminated carriage return is kept", "a\r", {{"a\r"}, S::kEnd}},
      {"empty lines", "\n\r\n\n", {{"", "", ""}, S::kEnd}},
      {"multibyte text", "caf\xc3\xa9\n", {{"caf\xc3\xa9"}, S::kEnd}},
      {"invalid utf-8 ends after earlier lines", "ok\nb\xff\nnever\n", {{"ok"}, S::kInvalidUtf8}},
      {"invalid utf-8 in the last unterminated line", "ok\n\xe2\x82", {{"ok"}, S::kInvalidUtf8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split({c.body}), c.expected);
    // Every split point gives the same lines: a character or a CRLF pair cut
    // across two chunks is joined again.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      std::string_view body(c.body);
      EXPECT_EQ(split({body.substr(0, cut), body.substr(cut)}), c.expected) << "cut at " << cut;
    }
  }
}

// A chunk handed over whole becomes the buffer when nothing is pending, and
// a long line that starts the buffer leaves it as the line itself: the lines
// are the same wherever the chunks are cut, a pending partial line included.
TEST(LineSplitter, OwnedChunksAndLongLinesGiveTheSameLines) {
  const std::string first(70'000, 'a');
  const std::string third(5'000, 'c');
  const std::string body = first + "\r\n" + "b\n" + third + "\n" + "tail";
  const Outcome expected{{first, "b", third, "tail"}, S::kEnd};
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{35'000}, first.size(), first.size() + 1,
                                first.size() + 2, first.size() + 3, first.size() + 4, body.size() - 2, body.size()}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    const std::string_view view(body);
    const std::vector<std::string_view> chunks{view.substr(0, cut), view.substr(cut)};
    EXPECT_EQ(split(chunks, Feed::kOwned), expected);
    EXPECT_EQ(split(chunks), expected);
  }
  // Lines left over from an owned chunk come before the next chunk's bytes.
  EXPECT_EQ(split({"x\ny", "z\n" + first + "\nw"}, Feed::kOwned), (Outcome{{"x", "yz", first, "w"}, S::kEnd}));
}

TEST(LineSplitter, ByteByByteFeeding) {
  const std::string body = "data: {\"a\":\"\xe2\x82\xac\"}\r\n\r\n: comment\nlast";
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
  EXPECT_EQ(split(bytes), (Outcome{{"data: {\"a\":\"\xe2\x82\xac\"}", "", ": comment", "last"}, S::kEnd}));
}

TEST(LineSplitter, RefusesAnOverlongLineBeforeBufferingMore) {
  const std::string block(1 << 20, 'x');
  LineSplitter splitter;
  std::size_t fed = 0;
  S status = S::kNeedMore;
  // A stream without newlines is refused once it passes the bound, not
  // collected without limit.
  while (status == S::kNeedMore && fed < LineSplitter::kMaxLineBytes + 4 * block.size()) {
    splitter.feed(block);
    fed += block.size();
    status = splitter.next().status;
  }
  EXPECT_EQ(status, S::kTooLong);
  EXPECT_LE(fed, LineSplitter::kMaxLineBytes + block.size());
  EXPECT_EQ(splitter.next().status, S::kEnd);

  // A line of exactly the bound passes.
  LineSplitter exact;
  exact.feed(std::string(LineSplitter::kMaxLineBytes, 'y') + "\n");
  auto line = exact.next();
  EXPECT_EQ(line.status, S::kLine);
  EXPECT_EQ(line.line.size(), LineSplitter::kMaxLineBytes);
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire::detail
