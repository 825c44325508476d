// The selection and account-state documents' JSON forms, the name check and
// the text rules of conversation titles.
#include <gtest/gtest.h>

#include <platform/json/codec.hpp>

#include "vovi_memory_runtime/commands.hpp"
#include "vovi_memory_runtime/manage/account.hpp"
#include "vovi_memory_runtime/selection.hpp"

namespace vovi_memory_runtime {
namespace {

namespace json = platform::json;
using manage::AccountState;

// The indented layout lets the expected strings pin the line breaks and the two-space steps as
// well as the keys and values.
std::string pretty(const Selection& selection) {
  return json::write_text(selection, {.layout = json::Layout::kIndented});
}

// An absent optional is written as null and never left out, so all four top-level keys appear
// whatever the selection holds. The whole text is compared, which also shows that no newline
// follows the closing brace.
TEST(SelectionDocument, IsWrittenPrettyWithEveryKeyInOrderAndNullsForAbsentValues) {
  EXPECT_EQ(pretty(Selection{1, "prj_a", "prj_b", std::nullopt}),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"default_memory\": \"prj_a\",\n"
            "  \"selected_memory\": \"prj_b\",\n"
            "  \"pending\": null\n"
            "}");
  // A reservation nests as an object of its own under the same rule, so its missing metadata is
  // null as well. The role is written as the enumerator's name rather than as a number.
  EXPECT_EQ(pretty(Selection{1, std::nullopt, std::nullopt,
                             PendingCreation{"prj_c", "Work", std::nullopt, CreationRole::Additional}}),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"default_memory\": null,\n"
            "  \"selected_memory\": null,\n"
            "  \"pending\": {\n"
            "    \"id\": \"prj_c\",\n"
            "    \"name\": \"Work\",\n"
            "    \"meta\": null,\n"
            "    \"role\": \"Additional\"\n"
            "  }\n"
            "}");
}

TEST(SelectionDocument, AReservationCarriesTheMetadataKeysInTheirOrder) {
  auto meta = memory_domain::memory::MemoryMeta::create("prj_c", "Work",
                                                        memory_domain::config::MemoryConfig::unconfigured());
  Selection selection{1, "prj_a", "prj_a", PendingCreation{"prj_c", "Work", meta, CreationRole::InitialDefault}};
  // Reading into a generic value instead of a Selection keeps the keys visible as they were
  // written. A typed read would hide their order.
  auto value = json::read_text<json::Value>(pretty(selection));
  ASSERT_TRUE(value);
  const auto* written = value->find("pending")->find("meta");
  ASSERT_TRUE(written && written->is_object());
  std::vector<std::string> keys;
  // Members are visited in document order, so comparing the vectors checks the order and not just
  // the set of keys. The expected list isn't alphabetical: an object that sorted its keys would
  // put "config" first and fail here.
  for (const auto& member : written->object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "config", "replay_running",
                                            "replay_prioritised_only", "replay_lanes"}));
  EXPECT_EQ(value->find("pending")->find("role")->string(), "InitialDefault");
  // The same text must also read back to an equal selection, which shows that the filled-in
  // metadata survives a full write and read.
  auto back = json::read_text<Selection>(pretty(selection));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, selection);
}

TEST(SelectionDocument, ReadingTable) {
  // Expected by the three rows whose reservation reads: the one without metadata, the one with
  // unknown keys and the array form.
  const PendingCreation work{"prj_c", "Work", std::nullopt, CreationRole::Additional};
  struct Case {
    const char* name;
    std::string text;
    std::optional<Selection> expected;  // none: unreadable
  };
  // Only the schema is required at the top level, and a missing key reads the same as a null one.
  // The reader keeps whatever schema number it finds, so 2 comes back as 2, but a negative one is
  // refused. A reservation needs its id, name and role, while its metadata may be missing. A key
  // given twice is refused even when both values agree. The array form is positional and follows
  // the written key order: [1,"a",null,[...]] is the schema, the default, no selected memory and
  // then the reservation.
  const std::vector<Case> cases{
      {"full", R"({"schema":1,"default_memory":"a","selected_memory":"b","pending":null})",
       Selection{1, "a", "b", std::nullopt}},
      {"only the schema", R"({"schema":1})", Selection{1, std::nullopt, std::nullopt, std::nullopt}},
      {"nulls", R"({"schema":1,"default_memory":null,"selected_memory":null,"pending":null})",
       Selection{1, std::nullopt, std::nullopt, std::nullopt}},
      {"another schema still reads", R"({"schema":2})", Selection{2, std::nullopt, std::nullopt, std::nullopt}},
      {"pending without meta", R"({"schema":1,"pending":{"id":"prj_c","name":"Work","role":"Additional"}})",
       Selection{1, std::nullopt, std::nullopt, work}},
      {"unknown keys ignored", R"({"schema":1,"extra":[1,2],"pending":{"id":"prj_c","name":"Work","role":"Additional","x":0}})",
       Selection{1, std::nullopt, std::nullopt, work}},
      {"array form", R"([1,"a",null,["prj_c","Work",null,"Additional"]])", Selection{1, "a", std::nullopt, work}},
      {"schema missing", R"({"default_memory":"a"})", std::nullopt},
      {"schema negative", R"({"schema":-1})", std::nullopt},
      {"repeated key", R"({"schema":1,"default_memory":"a","default_memory":"a"})", std::nullopt},
      {"pending without id", R"({"schema":1,"pending":{"name":"Work","role":"Additional"}})", std::nullopt},
      {"pending without name", R"({"schema":1,"pending":{"id":"prj_c","role":"Additional"}})", std::nullopt},
      {"pending without role", R"({"schema":1,"pending":{"id":"prj_c","name":"Work"}})", std::nullopt},
      {"unknown role", R"({"schema":1,"pending":{"id":"prj_c","name":"Work","role":"Primary"}})", std::nullopt},
      {"not JSON", "{\"schema\":1", std::nullopt},
      {"a number", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<Selection>(c.text);
    if (c.expected) {
      // The assertion ends the test on a failed read, so the next line never dereferences a result
      // that holds an error.
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
    }
  }
}

TEST(AccountDocument, IsWrittenPrettyWithTheFourKeysInOrder) {
  EXPECT_EQ(manage::encode_account(AccountState{}),
            "{\n"
            "  \"personal\": null,\n"
            "  \"personal_set\": false,\n"
            "  \"forgotten\": [],\n"
            "  \"absorbing\": []\n"
            "}");
  // An absorbing entry is a plain array of two ids, the source first and the target second, with
  // no key to tell them apart. Swapping them would still read without an error but would reverse
  // the absorb.
  EXPECT_EQ(manage::encode_account(AccountState{"prj_a", true, {"prj_x"}, {{"prj_s", "prj_t"}}}),
            "{\n"
            "  \"personal\": \"prj_a\",\n"
            "  \"personal_set\": true,\n"
            "  \"forgotten\": [\n"
            "    \"prj_x\"\n"
            "  ],\n"
            "  \"absorbing\": [\n"
            "    [\n"
            "      \"prj_s\",\n"
            "      \"prj_t\"\n"
            "    ]\n"
            "  ]\n"
            "}");
}

TEST(AccountDocument, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<AccountState> expected;
  };
  // No key is required here, so {} reads as the default state. A null personal with personal_set
  // true is kept apart from that default: it means that having no personal memory was decided, not
  // that nothing was decided yet. personal_set itself may be missing but not null. An absorbing
  // entry must be an array of exactly two ids, so one id, three ids or an object makes the whole
  // document unreadable.
  const std::vector<Case> cases{
      {"empty object", "{}", AccountState{}},
      {"only forgotten", R"({"forgotten":["a","b"]})", AccountState{std::nullopt, false, {"a", "b"}, {}}},
      {"personal null but decided", R"({"personal":null,"personal_set":true})", AccountState{std::nullopt, true, {}, {}}},
      {"all four", R"({"personal":"p","personal_set":true,"forgotten":[],"absorbing":[["s","t"],["u","v"]]})",
       AccountState{"p", true, {}, {{"s", "t"}, {"u", "v"}}}},
      {"unknown keys ignored", R"({"personal":"p","later":{"x":1}})", AccountState{"p", false, {}, {}}},
      {"array form", R"(["p",true,["f"],[["s","t"]]])", AccountState{"p", true, {"f"}, {{"s", "t"}}}},
      {"an absorb of one id", R"({"absorbing":[["s"]]})", std::nullopt},
      {"an absorb of three ids", R"({"absorbing":[["s","t","u"]]})", std::nullopt},
      {"an absorb as an object", R"({"absorbing":[{"source":"s","target":"t"}]})", std::nullopt},
      {"repeated key", R"({"personal":"a","personal":"a"})", std::nullopt},
      {"personal_set null", R"({"personal_set":null})", std::nullopt},
      {"not an object", R"("p")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = manage::decode_account(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
    }
  }
}

// The count is of pieces, not bytes: 80 pieces of a two-byte character give 160 bytes. The tables
// below use this to tell character limits from byte limits.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// White space is trimmed from both ends before the length is checked: a space, 80 letters and a
// space make 82 characters but pass as 80. The limit counts characters, so 80 three-byte ones pass
// at 240 bytes while 81 plain letters fail. A tab or newline at an end is trimmed away, but a
// control character between words refuses the name.
TEST(ValidName, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"  Work  ", "Work"},
      {"\tHome notes\n", "Home notes"},
      {"\u3000Travel\u00a0", "Travel"},  // ideographic and no-break spaces are White_Space
      {repeated("\u0439", 80), repeated("\u0439", 80)},  // 80 characters of 2 bytes each
      {repeated("\u6f22", 80), repeated("\u6f22", 80)},
      {" " + repeated("a", 80) + " ", repeated("a", 80)},
      {repeated("a", 81), std::nullopt},
      {repeated("\u0439", 81), std::nullopt},
      {"", std::nullopt},
      {"   \n ", std::nullopt},
      {"Work\tnotes", std::nullopt},
      {"Work\u0085notes", std::nullopt},  // NEL inside: a control character
      {"Work\x7fnotes", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = manage::valid_name(c.name);
    if (c.expected) {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_EQ(*checked, *c.expected);
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Empty, too long and control-character names all get this one message.
      EXPECT_EQ(checked.error(), "Enter a memory name between 1 and 80 characters");
    }
  }
}

TEST(Titles, PlaceholderTable) {
  // After trimming, a placeholder is an empty title, exactly "New conversation", or "Chat", one
  // space and ASCII digits only. Letter case counts, and a second space before the digits or a
  // letter after them makes it a real title.
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"   ", true},
      {"New conversation", true},
      {"  New conversation \n", true},
      {"new Conversation", false},
      {"New Conversation", false},
      {"Chat 12", true},
      {" Chat 1 ", true},
      {"Chat", false},
      {"Chat ", false},  // trimmed, the word alone
      {"Chat 1a", false},
      {"Chat \u0661\u0662", false},  // Arabic-Indic digits
      {"Chat  12", false},
      {"Trip to Oslo", false},
  };
  for (const auto& [title, placeholder] : cases) {
    EXPECT_EQ(commands::is_placeholder_title(title), placeholder) << '"' << title << '"';
  }
}

TEST(Titles, RecordTextJoinsTheTextPartsOnly) {
  namespace sr = brenvik_message::session_record;
  sr::UserMessage user = sr::UserMessage::create("ses", "default", sr::ModelRef{"p", "m"});
  const std::string id = user.id;
  sr::MessageWithParts record{sr::Message(user), {}};
  EXPECT_EQ(commands::record_text(record), "");
  record.parts.push_back(sr::MessagePart(sr::TextPart::create("ses", id, "first")));
  // The reasoning part sits between the two texts on purpose: it must add neither its words nor a
  // second space to the joined result.
  record.parts.push_back(sr::MessagePart(sr::ReasoningPart::create("ses", id, "thinking")));
  record.parts.push_back(sr::MessagePart(sr::TextPart::create("ses", id, "second")));
  EXPECT_EQ(commands::record_text(record), "first second");
}

TEST(Titles, FallbackTable) {
  std::string fifty_words;
  // Each word after the first brings its own leading space, so the text has single spaces and none
  // at the start.
  for (int i = 0; i < 50; ++i) fifty_words += (i ? " word" : "word") + std::to_string(i);
  const std::string long_word = repeated("x", 60);
  // Runs of white space become one space, then the text is limited to 42 characters. A cut falls
  // on a word boundary where there is one: word0 to word6 take 7 * 5 + 6 = 41 characters, and "
  // word7" would make 47. A single long word is cut at 42 exactly. The ellipsis appears only when
  // something was cut, so 42 letters stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  plan   the\ttrip \n now ", "plan the trip now"},
      {repeated("a", 42), repeated("a", 42)},
      {long_word, repeated("x", 42) + "\u2026"},
      {fifty_words, "word0 word1 word2 word3 word4 word5 word6\u2026"},
      {repeated("\u00e9", 43), repeated("\u00e9", 42) + "\u2026"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(commands::fallback_title(text), expected) << text;
  const std::string cut = commands::fallback_title(fifty_words);
  // The ellipsis comes on top of the limit, so its bytes are taken off first. The words are ASCII,
  // so here bytes and characters are the same number.
  EXPECT_LE(cut.size() - std::string("\u2026").size(), 42u);
}

TEST(Titles, CleanTable) {
  // 16 pieces of five characters make 80, long enough to be cut.
  const std::string eighty = repeated("abcd ", 16);
  // Only the first line of an answer counts, with either line ending. Quotes, asterisks and full
  // stops come off the ends in whichever order they are nested: the stop is inside the quotes in
  // the first row and outside the asterisks in the second. Backticks around a word stay. An answer
  // made only of such marks ends up empty. Unlike the fallback title, a cut here adds no ellipsis,
  // and the space left at its end is trimmed, giving 59.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\"Trip to Oslo.\"\nThis title sums it up.", "Trip to Oslo"},
      {"**Trip to Oslo**.", "Trip to Oslo"},
      {"  # `Budget` review  ", "`Budget` review"},
      {"'Packing list'\r\nmore", "Packing list"},
      {"", ""},
      {"\"\"", ""},
      {"...", ""},
      {eighty, std::string(eighty.substr(0, 59))},  // 60 characters, the last a space
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(commands::clean_title(answer), expected) << answer;
}

}  // namespace
}  // namespace vovi_memory_runtime
