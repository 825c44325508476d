// Writing a record directly and writing its Value give the same bytes, in
// both layouts, and the text reads back to an equal record, over many
// generated records.

#include <gtest/gtest.h>

#include <random>

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "brenvik_message/attempt_record.hpp"
#include "brenvik_message/conversation.hpp"
#include "brenvik_message/inference.hpp"
#include <brenvik_protocol/approval.hpp>

namespace brenvik_message {
namespace {

namespace json = platform::json;
using namespace conversation;
using namespace attempt_record;

// Generates pseudo-random message, attempt and approval records and checks that each has one
// serialized form, however it is written. One seeded engine feeds every helper, the larger
// builders call the smaller ones, and each finished record goes to check_forms. Since all draws
// share that engine, adding, removing or reordering a draw changes the records that follow it.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Gives 0 to n - 1, both ends included, so n must be at least 1: pick(3) yields 0, 1 or 2.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool coin() { return pick(2) == 1; }

  // Joins zero to three pieces, so the result may be empty. Each multi-byte piece is a whole UTF-8
  // sequence, so joining pieces cannot split a character; a new piece must keep to that.
  std::string text() {
    static const std::string_view pieces[] = {"a", "Z", " ", "\n", "\t", "\x01", "\x7f", "/", "\\", "\"",
                                              "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "msg_01", ""};
    std::string out;
    for (int i = pick(4); i > 0; --i) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> out(static_cast<std::size_t>(pick(3)));
    for (auto& t : out) t = text();
    return out;
  }

  // Depth bounds the recursion: at 0 the draw is from 0 to 4, which leaves out the array and
  // object cases. Starting at 3, containers nest at most three deep, and the innermost ones hold
  // only scalars.
  json::Value value(int depth = 3) {
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0: return json::Value();
      case 1: return json::Value(coin());
      case 2: return json::Value(pick(1000) - 500);
      // These numbers are built from text to bring in a trailing zero and an exponent, which the
      // integers above never have.
      case 3: return *json::Value::number_from_text(coin() ? "1.50" : "2E-3");
      case 4: return json::Value(text());
      case 5: {
        json::Array array;
        for (int i = pick(3); i > 0; --i) array.push_back(value(depth - 1));
        return json::Value(std::move(array));
      }
      default: {
        json::Object object;
        // Keys can repeat, the empty one easily, and a later value then replaces the earlier one,
        // so three passes may leave fewer than three members.
        for (int i = pick(4); i > 0; --i) object.insert_or_assign(text(), value(depth - 1));
        return json::Value(std::move(object));
      }
    }
  }

  UserInputProvenance provenance() {
    UserInputProvenance p{text(), text(), std::nullopt, {}};
    // A draw of 3 leaves the origin unset, so the absent case is covered too.
    switch (pick(4)) {
      case 0: p.origin = InputOrigin{InputOrigin::Memory{text()}}; break;
      case 1: p.origin = InputOrigin{InputOrigin::Tool{text()}}; break;
      case 2: p.origin = InputOrigin{InputOrigin::Approval{text()}}; break;
      default: break;
    }
    for (int i = pick(3); i > 0; --i) {
      // The largest 64-bit unsigned value fits neither a signed 64-bit integer nor a double
      // exactly, so a conversion through either would break the round trip.
      p.skills.push_back(SkillBinding{static_cast<std::uint64_t>(pick(100)), std::uint64_t{18446744073709551615ULL},
                                      text(), text(), maybe_text(), coin()});
    }
    return p;
  }

  ContentPart part() {
    switch (pick(6)) {
      case 0: return ContentPart{ContentPart::Text{text()}};
      case 1: return ContentPart{ContentPart::Image{ImageSource{ImageSource::Base64{text(), text()}}}};
      case 2: return ContentPart{ContentPart::Image{ImageSource{ImageSource::Url{text()}}}};
      case 3: return ContentPart{ContentPart::ToolUse{text(), text(), value()}};
      case 4: {
        std::optional<bool> flag;
        // Two draws give three states: absent, false and true.
        if (coin()) flag = coin();
        return ContentPart{ContentPart::ToolResult{text(), text(), flag}};
      }
      default: return ContentPart{ContentPart::Thinking{text()}};
    }
  }

  Message message() {
    Message m;
    // The bound must match the enumerators: the cast does not check that 0 to 3 are all valid
    // roles.
    m.role = static_cast<Role>(pick(4));
    for (int i = pick(4); i > 0; --i) m.content.push_back(part());
    if (coin()) m.provenance = provenance();
    return m;
  }

  Attempt attempt() {
    Attempt a;
    a.id = text();
    a.model = text();
    a.phase = static_cast<Phase>(pick(7));
    a.binding = {text(), text()};
    a.usage = {static_cast<std::uint64_t>(pick(1 << 20)), 18446744073709551615ULL};
    a.error = maybe_text();
    // Filled by position, so the order must follow the declaration; swapping neighbouring flags
    // would still compile.
    a.tools = {coin(), coin(), coin(), coin(), coin(), texts(), texts(), coin(), coin()};
    if (coin()) a.folder = std::filesystem::path("/" + text() + "/" + text());
    return a;
  }

  CapturedAttempt captured() {
    CapturedAttempt c;
    c.attempt = attempt();
    c.scope = {text(), text(), text(), text(), text(), provenance(), text(), texts(),
               brenvik_protocol::execution::Authority{text(), text(), maybe_text(), maybe_text(), maybe_text()}};
    return c;
  }

  brenvik_protocol::approval::ToolApproval approval() {
    brenvik_protocol::approval::ToolApproval a;
    a.id = text();
    a.tool_part_id = text();
    a.request = brenvik_protocol::approval::PermissionCheckRequest::for_tool_call(text(), text(), text(), value());
    a.original_input = value();
    a.declaration = value();
    a.source_identity = text();
    if (coin()) a.prepared_review = json::Value(json::Object{});
    if (coin()) a.decision = static_cast<brenvik_protocol::approval::ApprovalDecision>(pick(4));
    return a;
  }

 private:
  std::mt19937 random_;
};

// T needs an equality operator as well as its JSON reader and writer. The ASSERT macros return
// from this function only, so after a failure the test goes on to the next record.
template <class T>
void check_forms(const T& record) {
  for (const json::Layout layout : {json::Layout::kCompact, json::Layout::kIndented}) {
    const auto direct = json::try_write_text(record, {.layout = layout});
    ASSERT_TRUE(direct.has_value());
    const auto value = json::try_write_value(record);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(*direct, json::to_text(*value, {.layout = layout}));
    const auto back = json::read_text<T>(*direct);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *direct;
    ASSERT_TRUE(*back == record) << *direct;
    // Reads from the Value without going through text, so a reader that differs between the two
    // sources is caught.
    const auto from_value = json::read_value<T>(*value);
    ASSERT_TRUE(from_value.has_value());
    ASSERT_TRUE(*from_value == record);
  }
}

TEST(WriteFormsPropertyTest, DirectWritesEqualTheirValues) {
  // The fixed seed makes a failure repeat on the same toolchain. Sixty rounds of six records, each
  // in two layouts, give 720 layout checks.
  Generator generate(7);
  for (int i = 0; i < 60; ++i) {
    check_forms(generate.message());
    check_forms(generate.provenance());
    check_forms(generate.attempt());
    check_forms(generate.captured());
    check_forms(generate.approval());
    check_forms(inference::ToolDefinition{generate.text(), generate.text(), generate.value()});
  }
}

}  // namespace
}  // namespace brenvik_message
