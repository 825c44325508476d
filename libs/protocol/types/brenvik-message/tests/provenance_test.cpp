/*
 * Checks the two stored forms of a user input's provenance. One is a JSON record holding
 * everything; the other is metadata that carries only the origin and the skill bindings, with the
 * two ids supplied separately on reading. The record is read strictly and a wrong type or missing
 * required field is an error, whereas from_metadata passes over malformed values and goes on to
 * later parts. Both forms leave out an origin or a skills list that is not set.
 */
#include <gtest/gtest.h>

#include "parsed.hpp"

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>

#include "brenvik_message/conversation.hpp"
#include "brenvik_message/conversation/input_metadata.hpp"
#include <testing_support/record_forms.hpp>

namespace brenvik_message::conversation {
namespace {

namespace json = platform::json;

// Matches what a read yields when display_source and owns_trailing_separator are both missing, so
// the lenient reads below can expect it. kSecond sets both.
const SkillBinding kFirst{0, 6, "skill", "/skills/a", std::nullopt, false};
const SkillBinding kSecond{7, 13, "other", "/skills/b", "repo", true};

// The ids are written even when empty, while an unset origin and an empty skills list lose their
// keys. Within a binding, display_source goes when unset, but owns_trailing_separator is written
// even when false.
TEST(ProvenanceJsonTest, WritesOnlyWhatIsSet) {
  expect_json_forms(UserInputProvenance{"i", "t", std::nullopt, {}}, R"({"input_id":"i","turn_id":"t"})");
  expect_json_forms(UserInputProvenance{"", "", InputOrigin{InputOrigin::Memory{"probe"}}, {}},
                    R"({"input_id":"","turn_id":"","origin":{"type":"memory","source_id":"probe"}})");
  expect_json_forms(UserInputProvenance{"i", "t", InputOrigin{InputOrigin::Approval{"c1"}}, {kFirst, kSecond}},
                    R"({"input_id":"i","turn_id":"t","origin":{"type":"approval","call_id":"c1"},"skills":[)"
                    R"({"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a","owns_trailing_separator":false},)"
                    R"({"raw_start":7,"raw_end":13,"name":"other","path":"/skills/b","display_source":"repo",)"
                    R"("owns_trailing_separator":true}]})");
}

// A null origin and an empty skills list read as unset, unknown keys are ignored, and the type tag
// of an origin may come after its identifier.
TEST(ProvenanceJsonTest, ReadsTheLenientForms) {
  const struct {
    std::string_view name;
    std::string_view text;
    UserInputProvenance expected;
  } cases[] = {
      {"origin null, skills empty", R"({"input_id":"i","turn_id":"t","origin":null,"skills":[]})",
       UserInputProvenance{"i", "t", std::nullopt, {}}},
      {"identifier before the tag, extra keys",
       R"({"turn_id":"t","origin":{"call_id":"c","extra":[1],"type":"tool"},"input_id":"i","note":1})",
       UserInputProvenance{"i", "t", InputOrigin{InputOrigin::Tool{"c"}}, {}}},
      {"display source null, separator missing",
       R"({"input_id":"i","turn_id":"t","skills":[{"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a",)"
       R"("display_source":null}]})",
       UserInputProvenance{"i", "t", std::nullopt, {kFirst}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::read_text<UserInputProvenance>(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
  // The binding read with "display_source": null is written back without the key.
  const auto binding = json::read_text<SkillBinding>(
      R"({"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a","display_source":null})");
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(json::write_text(*binding),
            R"({"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a","owns_trailing_separator":false})");
}

// Null may stand for a missing origin or display source, but not for skills or the separator flag.
// Of several missing fields one is named: a binding without either offset reports raw_start. An
// origin given as an array holds the tag and then the identifier, so ["memory"] has length 0 after
// its tag where 1 element is expected.
TEST(ProvenanceJsonTest, ReadErrors) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"skills null", R"({"input_id":"i","turn_id":"t","skills":null})", "invalid type: null, expected a sequence"},
      {"no turn id", R"({"input_id":"i"})", "missing field `turn_id`"},
      {"not an object", R"("i")", "invalid type: string \"i\", expected struct UserInputProvenance"},
      {"binding missing offsets", R"({"input_id":"i","turn_id":"t","skills":[{"name":"n","path":"p"}]})",
       "missing field `raw_start`"},
      {"binding missing its end", R"({"input_id":"i","turn_id":"t","skills":[{"raw_start":0,"path":"p"}]})",
       "missing field `raw_end`"},
      {"binding not an object", R"({"input_id":"i","turn_id":"t","skills":[true]})",
       "invalid type: boolean `true`, expected struct SkillBinding"},
      {"negative offset",
       R"({"input_id":"i","turn_id":"t","skills":[{"raw_start":-1,"raw_end":0,"name":"n","path":"p"}]})",
       "invalid value: integer `-1`, expected u64"},
      {"separator null",
       R"({"input_id":"i","turn_id":"t","skills":[{"raw_start":0,"raw_end":0,"name":"n","path":"p",)"
       R"("owns_trailing_separator":null}]})",
       "invalid type: null, expected a boolean"},
      {"origin without a type", R"({"input_id":"i","turn_id":"t","origin":{"call_id":"c"}})",
       "missing field `type`"},
      {"unknown origin", R"({"input_id":"i","turn_id":"t","origin":{"type":"user"}})",
       "unknown variant `user`, expected one of `memory`, `tool`, `approval`"},
      {"origin without its identifier", R"({"input_id":"i","turn_id":"t","origin":{"type":"memory"}})",
       "missing field `source_id`"},
      {"tool origin with the memory key", R"({"input_id":"i","turn_id":"t","origin":{"type":"tool","source_id":"s"}})",
       "missing field `call_id`"},
      {"origin not an object", R"({"input_id":"i","turn_id":"t","origin":5})",
       "invalid type: integer `5`, expected internally tagged enum InputOrigin"},
      {"origin tag not a string", R"({"input_id":"i","turn_id":"t","origin":{"type":1,"call_id":"c"}})",
       "invalid type: integer `1`, expected variant identifier"},
      {"memory origin as a short array", R"({"input_id":"i","turn_id":"t","origin":["memory"]})",
       "invalid length 0, expected struct variant InputOrigin::Memory with 1 element"},
      {"tool origin as a short array", R"({"input_id":"i","turn_id":"t","origin":["tool"]})",
       "invalid length 0, expected struct variant InputOrigin::Tool with 1 element"},
      {"approval origin as a short array", R"({"input_id":"i","turn_id":"t","origin":["approval"]})",
       "invalid length 0, expected struct variant InputOrigin::Approval with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read_error<UserInputProvenance>(c.text, c.error);
  }
  // These errors carry a position, counted from 1 over the whole text and falling on the closing
  // quote of the repeated key. Here the second "input_id" fills columns 31 to 40. In the nested
  // case below, the second "type" fills columns 55 to 60.
  expect_text_read_error<UserInputProvenance>(R"({"input_id":"i","turn_id":"t","input_id":"j"})",
                                              "duplicate field `input_id` at line 1 column 40");
  expect_text_read_error<UserInputProvenance>(
      R"({"input_id":"i","turn_id":"t","origin":{"type":"tool","type":"tool","call_id":"c"}})",
      "duplicate field `type` at line 1 column 60");
}

// The ids are not part of the metadata, so a provenance with nothing but ids gives no metadata at
// all, not an empty object. With both values present the origin key comes first.
TEST(InputMetadataTest, MetadataHoldsOnlyWhatIsSet) {
  EXPECT_FALSE((UserInputProvenance{"i", "t", std::nullopt, {}}).metadata().has_value());
  const auto skills_only = (UserInputProvenance{"i", "t", std::nullopt, {kFirst}}).metadata();
  ASSERT_TRUE(skills_only.has_value());
  EXPECT_EQ(json::to_text(*skills_only),
            R"({"brenvik_skill_bindings_v1":[{"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a",)"
            R"("owns_trailing_separator":false}]})");
  const auto both = (UserInputProvenance{"i", "t", InputOrigin{InputOrigin::Tool{"c1"}}, {kFirst}}).metadata();
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->object().size(), 2u);
  EXPECT_EQ(both->object()[0].key(), input_metadata::kOriginKey);
  EXPECT_EQ(json::to_text(both->object()[0].value()), R"({"type":"tool","call_id":"c1"})");
  EXPECT_EQ(both->object()[1].key(), input_metadata::kSkillBindingsKey);
}

UserInputProvenance read_back(const std::vector<std::string_view>& metadata) {
  std::vector<json::Value> values;
  for (std::string_view text : metadata) values.push_back(parsed(text));
  // Addresses are taken only once values is complete. Merging the two loops would let a later
  // push_back reallocate the vector and leave earlier pointers dangling.
  std::vector<const json::Value*> pointers;
  for (const json::Value& value : values) pointers.push_back(&value);
  return UserInputProvenance::from_metadata("i", "t", pointers);
}

// Origin and bindings are looked up independently, and each takes the first usable value in part
// order. One malformed binding discards its whole list, and an empty list counts as nothing found,
// so in both cases a valid list in a later part is used. An origin stored as a string of JSON is
// not decoded, and metadata that is not an object is passed over.
TEST(InputMetadataTest, ReadsBackTheFirstValidValues) {
  const std::string origin_tool = R"("brenvik_input_origin_v1":{"type":"tool","call_id":"c1"})";
  const std::string origin_memory = R"("brenvik_input_origin_v1":{"type":"memory","source_id":"m"})";
  const std::string skills_first =
      R"("brenvik_skill_bindings_v1":[{"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a"}])";
  const std::string skills_bad =
      R"("brenvik_skill_bindings_v1":[{"raw_start":0,"raw_end":6,"name":"skill","path":"/skills/a"},{"name":1}])";
  const InputOrigin tool{InputOrigin::Tool{"c1"}};
  const InputOrigin memory{InputOrigin::Memory{"m"}};
  const struct {
    std::string_view name;
    std::vector<std::string> metadata;
    std::optional<InputOrigin> origin;
    std::vector<SkillBinding> skills;
  } cases[] = {
      {"no metadata", {}, std::nullopt, {}},
      {"other keys only", {R"({"x":1})"}, std::nullopt, {}},
      {"both on one part", {"{" + origin_tool + "," + skills_first + "}"}, tool, {kFirst}},
      {"from different parts", {"{" + skills_first + "}", "{" + origin_tool + "}"}, tool, {kFirst}},
      {"the first origin wins", {"{" + origin_memory + "}", "{" + origin_tool + "}"}, memory, {}},
      {"malformed origin first", {R"({"brenvik_input_origin_v1":{"type":"user"}})", "{" + origin_tool + "}"}, tool, {}},
      {"origin stored as a string", {R"({"brenvik_input_origin_v1":"{\"type\":\"tool\",\"call_id\":\"c1\"}"})"},
       std::nullopt, {}},
      {"one malformed binding drops the list", {"{" + skills_bad + "}"}, std::nullopt, {}},
      {"a later valid list is used", {"{" + skills_bad + "}", "{" + skills_first + "}"}, std::nullopt, {kFirst}},
      {"an empty list leaves later parts", {R"({"brenvik_skill_bindings_v1":[]})", "{" + skills_first + "}"},
       std::nullopt, {kFirst}},
      {"metadata of other kinds", {R"("text")", "[1]", "3", "null"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces build a temporary vector of views over the row's strings, which outlive the call.
    const UserInputProvenance provenance = read_back({c.metadata.begin(), c.metadata.end()});
    // The ids come from the arguments of from_metadata, whatever the metadata holds.
    EXPECT_EQ(provenance.input_id, "i");
    EXPECT_EQ(provenance.turn_id, "t");
    EXPECT_EQ(provenance.origin, c.origin);
    EXPECT_EQ(provenance.skills, c.skills);
  }
}

TEST(InputMetadataTest, MetadataRoundTrips) {
  // With kFirst and kSecond together, the round trip covers a binding with a display source and
  // one without, and both values of the separator flag.
  const UserInputProvenance original{"i", "t", InputOrigin{InputOrigin::Approval{"c"}}, {kFirst, kSecond}};
  const auto metadata = original.metadata();
  ASSERT_TRUE(metadata.has_value());
  // Through stored text too, as the document store keeps it.
  const json::Value stored = parsed(json::to_text(*metadata));
  // Only the address is passed on, so stored has to live until the call returns.
  const json::Value* parts[] = {&stored};
  EXPECT_EQ(UserInputProvenance::from_metadata("i", "t", parts), original);
}

}  // namespace
}  // namespace brenvik_message::conversation
