/*
 * Checks the parser that turns dated bullet text into groups of notes, along with the keyword rule
 * for categories and the fixed UTC time texts it relies on. Parsed groups are rendered back into a
 * compact text form, so one string comparison covers dates, priorities, times, categories,
 * contents and nesting. The category rule is also compared with a simple second implementation, on
 * chosen texts and on many random ones. All parsing uses one fixed parse time, which keeps the
 * results independent of the clock.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <platform/text/utf8.hpp>

#include "om_colours.hpp"

#include "brenvik_observational_memory/parser.hpp"
#include "brenvik_observational_memory/time_text.hpp"

namespace brenvik_observational_memory {
namespace {

using om_colours::kGreen;
using om_colours::kRed;
using om_colours::kYellow;

// 2026-07-01T09:41:05Z: the parse time, whose date every timed note takes.
const Time kParsedAt = Time(std::chrono::seconds(1'782'898'865));

// Anything that is neither High nor Medium prints as "L".
std::string_view letter(Priority p) { return p == Priority::High ? "H" : p == Priority::Medium ? "M" : "L"; }

// Lowers only the first letter, by its offset from 'A'. This needs a name that is not empty and
// starts with an ASCII capital.
std::string category_text(ObservationCategory c) {
  std::string name(display_name(c));
  name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// One line per group ("# 2026-03-05") and per note ("H 14:22 technical text",
// children indented by two spaces; "--:--" when the note kept the parse time).
void render(std::string& out, const Observation& o, int depth) {
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
  out += letter(o.priority);
  out += ' ';
  // A note with a time of its own falls on a whole minute, while the parse time has 5 seconds. So
  // even a note marked 09:41 differs from the parse time and is not printed as "--:--".
  out += o.observation_date == kParsedAt ? "--:--" : time_text::clock_time(o.observation_date);
  out += ' ' + category_text(o.category) + ' ' + o.content + '\n';
  for (const auto& child : o.children) render(out, child, depth + 1);
}

// Puts each group's header before its notes. Month and day are printed as plain numbers without
// padding, so 2026-03-05 appears as "# 2026-3-5" in the expected texts.
std::string render(const std::vector<DateGroup>& groups) {
  std::string out;
  for (const auto& group : groups) {
    out += "# " + std::to_string(static_cast<int>(group.date.year())) + "-" +
           std::to_string(static_cast<unsigned>(group.date.month())) + "-" +
           std::to_string(static_cast<unsigned>(group.date.day())) + '\n';
    for (const auto& o : group.observations) render(out, o, 0);
  }
  return out;
}

// Each case is a small document with the rendering it must give. A line that is no valid header
// does not end the current group: after "Date: 2026-02-30" the next bullet still joins the group
// before it. A note without an emoji gets Medium, and text that only looks like a time, such as
// "24:00", stays in the content.
TEST(ObservationParser, TextToGroups) {
  const struct {
    std::string_view name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"a note with a child",
       "Date: 2026-03-05\n- " + kRed + " 14:22 User is designing a dashboard\n  - " + kYellow +
           " 14:25 Asked about middleware\n",
       "# 2026-3-5\nH 14:22 context User is designing a dashboard\n  M 14:25 context Asked about middleware\n"},
      {"\"building\" holds \"build\"", "Date: 2026-03-05\n- " + kRed + " 14:22 User is building a dashboard",
       "# 2026-3-5\nH 14:22 technical User is building a dashboard\n"},
      {"## headers; ## word and Date: non-date ignored",
       "## 2026-03-05\n- a\n## Notes\n- b\nDate: soon\n- c\n", "# 2026-3-5\nM --:-- context a\nM --:-- context b\nM --:-- context c\n"},
      {"bullets before any header are lost", "- lost\nDate: 2026-01-02\n- kept\n", "# 2026-1-2\nM --:-- context kept\n"},
      {"no header at all", "- a\n- b\n", ""},
      {"a group without notes is dropped", "Date: 2026-01-01\nDate: 2026-01-02\n- x\n", "# 2026-1-2\nM --:-- context x\n"},
      {"indentation: one space top-level, two or tab+space a child, eight still a direct child",
       "Date: 2026-01-01\n - one\n  - two\n\t - three\n        - four\n",
       "# 2026-1-1\nM --:-- context one\n  M --:-- context two\n  M --:-- context three\n  M --:-- context four\n"},
      {"Unicode white space indents (two no-break spaces)", "Date: 2026-01-01\n- p\n\xC2\xA0\xC2\xA0- c\n",
       "# 2026-1-1\nM --:-- context p\n  M --:-- context c\n"},
      {"no time, \"9:30 x\" is no time, no emoji",
       "Date: 2026-01-01\n- " + kGreen + " done deal\n- " + kGreen + " 9:30 x\n- plain note\n",
       "# 2026-1-1\nL --:-- context done deal\nL --:-- context 9:30 x\nM --:-- context plain note\n"},
      {"time bytes ending inside a character are no time", "Date: 2026-01-01\n- 12:3\xC3\xA9 x\n",
       "# 2026-1-1\nM --:-- context 12:3\xC3\xA9 x\n"},
      {"out-of-range times are text", "Date: 2026-01-01\n- 24:00 a\n- 23:60 b\n- 23:59 c\n",
       "# 2026-1-1\nM --:-- context 24:00 a\nM --:-- context 23:60 b\nM 23:59 context c\n"},
      {"orphan child becomes the parent", "Date: 2026-01-01\n  - first\n  - second\n",
       "# 2026-1-1\nM --:-- context first\n  M --:-- context second\n"},
      {"keyword groups in order; fact never inferred",
       "Date: 2026-01-01\n- Ran the build\n- I prefer tabs\n- Deploy finished\n- the latest news\n- "
       "We decided\n- brand new\n- a known fact\n",
       "# 2026-1-1\nM --:-- technical Ran the build\nM --:-- preference I prefer tabs\nM --:-- context Deploy "
       "finished\nM --:-- technical the latest news\nM --:-- decision We decided\nM --:-- action brand new\nM --:-- "
       "context a known fact\n"},
      {"keywords are matched in lower case", "Date: 2026-01-01\n- CONFIG changed\n",
       "# 2026-1-1\nM --:-- technical CONFIG changed\n"},
      {"Date: without a space is a header, DATE: is not", "Date:2026-01-01\n- a\nDATE: 2026-01-02\n- b\n",
       "# 2026-1-1\nM --:-- context a\nM --:-- context b\n"},
      {"CR LF ends lines, a last line without LF is read", "Date: 2026-01-01\r\n- a\r\n- b",
       "# 2026-1-1\nM --:-- context a\nM --:-- context b\n"},
      {"date forms: 1-2 digit month and day, 4-digit year, nothing after",
       "Date: 2026-3-5\n- a\nDate: 26-03-05\n- b\nDate: 2026-03-05x\n- c\nDate: 2026-02-30\n- d\nDate: "
       "2026-003-05\n- e\n",
       "# 2026-3-5\nM --:-- context a\nM --:-- context b\nM --:-- context c\nM --:-- context d\nM --:-- context e\n"},
      {"a dash without a space is no bullet", "Date: 2026-01-01\n-a\n* b\n- c\n", "# 2026-1-1\nM --:-- context c\n"},
      {"the time's trailing white space is removed", "Date: 2026-01-01\n- " + kRed + " 08:05\xE2\x80\x83spaced",
       "# 2026-1-1\nH 08:05 context spaced\n"},
  };
  // One parser serves all the cases, so parsing may not carry a group or a parent note from one
  // text into the next.
  const ObservationParser parser(0.8f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(parser.parse(c.text, kParsedAt)), c.expected);
  }
}

// The category by the plain reading: lower the text, then look for each
// group's words in turn.
ObservationCategory reference_category(std::string_view content) {
  // Lowers the whole text by Unicode rules before searching, so a character outside ASCII can
  // become an ASCII letter and complete a word.
  const std::string lower = platform::text::to_lower(content);
  // The order of the groups is the priority. "i like it, ran the build" holds words of three
  // groups and is Technical, because "build" is in the first.
  const std::pair<ObservationCategory, std::vector<std::string_view>> groups[] = {
      {ObservationCategory::Technical, {"file", "path", "config", "error", "warning", "test", "build", "compile"}},
      {ObservationCategory::Decision, {"chose", "decided", "selected", "using", "will use"}},
      {ObservationCategory::Preference, {"prefer", "like", "want", "should"}},
      {ObservationCategory::Action, {"agent", "ran", "executed", "created", "modified", "applied"}},
  };
  // Words match anywhere, also inside longer words: "brand new" is an Action because it contains
  // "ran". The order of words within a group cannot change the result.
  for (const auto& [category, words] : groups)
    for (const std::string_view word : words)
      if (lower.find(word) != std::string::npos) return category;
  // Context is the fallback, and Fact is not returned for any text.
  return ObservationCategory::Context;
}

// infer_category must agree with the plain version for any input, however it does its search. The
// chosen texts cover words cut short, words at the very end, doubled spaces and letters whose
// lower case changes their length in bytes.
TEST(InferCategory, MatchesThePlainReading) {
  const std::string_view cases[] = {
      "", "r", "ra", "ran", "we ran", "compil", "compile", "a compiler", "WILL USE", "will  use", "Will Use it",
      "i like it, ran the build", "executed", "executes", "modified files", "PATH", "pat h",
      "li\xE2\x84\xAA" "e",     // the Kelvin sign lowers to "k": "like"
      "f\xC4\xB0le",             // "İ" lowers to "i" and a combining dot: no "file"
      "caf\xC3\xA9 agent",       // non-ASCII before a word
      std::string_view("selected\0test", 13),  // a zero byte inside the text
  };
  // The zero byte is inside a view with an explicit length, so the text after it counts as part of
  // the input.
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(infer_category(text), reference_category(text));
  }
  // Random texts over the words' letters, so that words meet, overlap and are
  // cut by the end of the text.
  std::mt19937 random(7);
  // The generator has a fixed seed, so every run checks the same texts and a failure can be
  // repeated. Few letters and a space make real words likely.
  const std::string letters = "abcdefghilmnoprstuwxyAEFIRSTU ";
  for (int round = 0; round < 20'000; ++round) {
    // Lengths run from 0 to 23, so empty texts are covered too.
    std::string text(random() % 24, ' ');
    for (char& c : text) c = letters[random() % letters.size()];
    SCOPED_TRACE(text);
    // Stops at the first difference; the trace shows the text that caused it.
    ASSERT_EQ(infer_category(text), reference_category(text));
  }
}

// A clock time is placed on the day of the parse, not on the day of the group header. The header's
// date stays with the group alone.
TEST(ObservationParser, NotesTakeTheParseDayAndTheConfidence) {
  const ObservationParser parser(0.25f);
  const auto groups = parser.parse("Date: 2020-01-01\n- 14:22 a\n- b\n", kParsedAt);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].observations.size(), 2u);
  const Observation& timed = groups[0].observations[0];
  EXPECT_EQ(time_text::calendar_date(timed.observation_date), "2026-07-01");  // not the group's 2020-01-01
  // The first number is midnight of the parse day, so 14:22 adds 51,720 seconds to it. The seconds
  // of the parse time are not carried over.
  EXPECT_EQ(timed.observation_date, Time(std::chrono::seconds(1'782'864'000 + 14 * 3600 + 22 * 60)));
  EXPECT_EQ(groups[0].observations[1].observation_date, kParsedAt);
  EXPECT_EQ(timed.confidence, 0.25f);
  EXPECT_NE(timed.id, groups[0].observations[1].id);
}

// Broken UTF-8 must neither fail nor lose the notes around it. The zero byte is added as a single
// character, because inside the literal it would end the string.
TEST(ObservationParser, NeverFailsOnBrokenBytes) {
  const ObservationParser parser(0.8f);
  const std::string text = std::string("Date: 2026-01-01\n- \xF0\x9F\n  \xFF- x\n- \xF0\x9F\x94\xB4") + '\0' + "\n\xC0";
  const auto groups = parser.parse(text, kParsedAt);
  ASSERT_EQ(groups.size(), 1u);
  // The two lines that start with "- " become notes, although one holds half a character. The line
  // with \xFF before its dash is no bullet, and neither is the last one.
  EXPECT_EQ(groups[0].observations.size(), 2u);
}

// The forms cut off smaller units instead of rounding: 30.999 seconds print as "30". The time is
// late in the day, so a shift to a zone some hours ahead of UTC would also change the date.
TEST(TimeText, FixedUtcForms) {
  const Time t = Time(std::chrono::seconds(1'772'753'970)) + std::chrono::milliseconds(999);  // 2026-03-05T23:39:30.999Z
  EXPECT_EQ(time_text::clock_time(t), "23:39");
  EXPECT_EQ(time_text::calendar_date(t), "2026-03-05");
  EXPECT_EQ(time_text::date_time_utc(t), "2026-03-05 23:39:30 UTC");
  EXPECT_EQ(time_text::month_day(t), "March 05");
  // This is exactly midnight at the start of the last day of the year, where an error of one
  // second would give December 30.
  EXPECT_EQ(time_text::month_day(Time(std::chrono::seconds(1'798'675'200))), "December 31");
}

}  // namespace
}  // namespace brenvik_observational_memory
