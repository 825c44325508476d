// The decoder table: every stream in fixtures/stream/*.sse, byte for byte,
// read through the line splitter (whole, and cut in two at every byte) and the
// answer stream's decoding, gives the items of its .items file (plain mode) and
// of its .strict.items file (strict mode) when there is one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "line_splitter.hpp"
#include "platform/json/write.hpp"
#include "stream_render.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

namespace fs = std::filesystem;
using detail::LineSplitter;

const fs::path kFixtures = fs::path(OV_FIXTURES_DIR) / "stream";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The rendered items of a body given in pieces, as the OpenAI-compatible
// answer stream yields them: each line's items, then the end's items or its
// error; a read error ends the stream with an I/O error item.
std::vector<std::string> decode(const std::vector<std::string_view>& pieces, bool strict) {
  LineSplitter splitter;
  StreamDecoder decoder(strict);
  std::vector<std::string> out;
  auto drain = [&]() -> bool {  // false when the stream ended with an error
    for (;;) {
      auto next = splitter.next();
      switch (next.status) {
        case LineSplitter::Status::kLine:
          for (const auto& item : decoder.line(next.line)) out.push_back(testing_render::render(item));
          continue;
        case LineSplitter::Status::kInvalidUtf8:
          out.push_back(testing_render::render_error("IO error: " + std::string(LineSplitter::kInvalidUtf8Text)));
          return false;
        case LineSplitter::Status::kTooLong:
          out.push_back(testing_render::render_error("IO error: " + std::string(LineSplitter::kTooLongText)));
          return false;
        case LineSplitter::Status::kNeedMore:
        case LineSplitter::Status::kEnd:
          return true;
      }
    }
  };
  for (std::string_view piece : pieces) {
    splitter.feed(piece);
    if (!drain()) return out;
  }
  splitter.finish();
  if (!drain()) return out;
  auto last = decoder.end();
  if (!last) {
    out.push_back(testing_render::render_error(last.error().message()));
    return out;
  }
  for (const auto& item : *last) out.push_back(testing_render::render(item));
  return out;
}

struct Fixture {
  std::string name;
  std::string body;
  std::vector<std::string> plain;
  std::optional<std::vector<std::string>> strict;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() != ".sse") continue;
    Fixture f;
    f.name = entry.path().stem().string();
    f.body = read_file(entry.path());
    f.plain = read_lines(kFixtures / (f.name + ".items"));
    if (fs::exists(kFixtures / (f.name + ".strict.items"))) f.strict = read_lines(kFixtures / (f.name + ".strict.items"));
    all.push_back(std::move(f));
  }
  std::sort(all.begin(), all.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return all;
}

TEST(StreamDecoderFixtures, EachStreamGivesItsItems) {
  const auto all = fixtures();
  ASSERT_GE(all.size(), 30u);
  for (const Fixture& f : all) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(decode({f.body}, false), f.plain);
    if (f.strict) {
      EXPECT_EQ(decode({f.body}, true), *f.strict);
    }
  }
}

TEST(StreamDecoderFixtures, EverySplitOfTheBodyGivesTheSameItems) {
#if defined(OV_THREAD_SANITIZER)
  // One thread decoding every split of every recording: nothing for the race
  // detector to see, and minutes of its overhead.
  GTEST_SKIP() << "single-threaded; covered by the other builds";
#endif
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string_view body(f.body);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const std::vector<std::string_view> pieces = {body.substr(0, cut), body.substr(cut)};
      ASSERT_EQ(decode(pieces, false), f.plain) << "cut at " << cut;
      if (f.strict) {
        ASSERT_EQ(decode(pieces, true), *f.strict) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
