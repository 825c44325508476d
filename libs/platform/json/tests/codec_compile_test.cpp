/*
 * Describes a handful of sample types to the JSON codec and sends values of them through its text
 * and Value writers and its text reader. A `describe` overload returns the table for one type, and
 * a type that holds others relies on their overloads: Turn on those of Usage and Phase, the State
 * union on those of its three alternatives. The test then checks exact text, a tag that comes
 * last, and a write that fails.
 */
#include <gtest/gtest.h>

#include <platform/json/codec.hpp>
#include <platform/json/path.hpp>

namespace json = platform::json;

namespace sample {
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
enum class Phase { kDetected, kCompleted };
struct Turn {
  std::string id;
  std::optional<std::string> parent;
  Usage usage;
  std::vector<std::string> tags;
  bool pinned = false;
  Phase phase = Phase::kDetected;
  std::optional<std::uint32_t> order;
};
struct Pending {
  json::Value input;
};
struct Done {
  std::string output;
};
struct Aborted {};
using State = std::variant<Pending, Done, Aborted>;
struct Attempt {
  std::filesystem::path folder;
};

// The table is built on the first call and kept until the program ends, so the returned reference
// stays valid. The Tag<Usage> parameter makes `sample` an associated namespace, which lets an
// unqualified `describe` call from elsewhere find this overload.
const json::Record<Usage>& describe(json::Tag<Usage>) {
  static const json::Record<Usage> r{"Usage",
                                     {
                                         json::field("input", &Usage::input, json::defaulted),
                                         json::field("output", &Usage::output, json::defaulted),
                                     }};
  return r;
}
const json::Enum<Phase>& describe(json::Tag<Phase>) {
  static const json::Enum<Phase> e{"Phase", {{Phase::kDetected, "detected"}, {Phase::kCompleted, "completed"}}};
  return e;
}
const json::Record<Turn>& describe(json::Tag<Turn>) {
  static const json::Record<Turn> r{"Turn",
                                    {
                                        json::field("id", &Turn::id),
                                        json::field("parent", &Turn::parent),
                                        json::field("usage", &Turn::usage),
                                        json::field("tags", &Turn::tags, json::defaulted),
                                        json::field("pinned", &Turn::pinned, json::defaulted, json::omit_when_empty),
                                        json::field("phase", &Turn::phase),
                                        json::field("order", &Turn::order, json::may_end_array),
                                    }};
  return r;
}
const json::Record<Pending>& describe(json::Tag<Pending>) {
  static const json::Record<Pending> r{json::struct_variant("State::Pending"), {json::field("input", &Pending::input)}};
  return r;
}
const json::Record<Done>& describe(json::Tag<Done>) {
  static const json::Record<Done> r{json::struct_variant("State::Done"), {json::field("output", &Done::output)}};
  return r;
}
const json::Record<Aborted>& describe(json::Tag<Aborted>) {
  static const json::Record<Aborted> r{json::struct_variant("State::Aborted"), {}};
  return r;
}
// The tag names match the alternatives of State by position, so reordering one list means
// reordering the other: Done is second in both and is written as "done".
const json::Union<State>& describe(json::Tag<State>) {
  static const json::Union<State> u{"State", json::internally_tagged("status"), {"pending", "done", "aborted"}};
  return u;
}
const json::Record<Attempt, json::kWritesCanFail>& describe(json::Tag<Attempt>) {
  static const json::Record<Attempt, json::kWritesCanFail> r{"Attempt", {json::field("folder", &Attempt::folder)}};
  return r;
}
}  // namespace sample

TEST(CodecCompile, RoundTrip) {
  sample::Turn t;
  t.id = "t1";
  t.tags = {"a"};
  // `parent` and `order` are absent and `pinned` is false, so none of the three appears in the
  // text, while `phase` is written although it holds its initial value.
  const std::string text = json::write_text(t);
  EXPECT_EQ(text, R"({"id":"t1","usage":{"input":0,"output":0},"tags":["a"],"phase":"detected"})");
  auto back = json::read_text<sample::Turn>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::to_text(json::write_value(*back)), text);
  sample::State s = sample::Done{"x"};
  EXPECT_EQ(json::write_text(s), R"({"status":"done","output":"x"})");
  auto st = json::read_text<sample::State>(R"({"output":"y","status":"done"})");
  ASSERT_TRUE(st);
  EXPECT_EQ(std::get<sample::Done>(*st).output, "y");
  // The byte 0xFF never occurs in UTF-8, so this path has no JSON string form and the write gives
  // an error instead of text.
  sample::Attempt a{"/tmp/\xff"};
  auto w = json::try_write_text(a);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "path contains invalid UTF-8 characters");
}
