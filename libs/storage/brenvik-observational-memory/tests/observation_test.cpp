/*
 * Pins down how a memory state renders its notes for the prompt, estimates tokens, commits new and
 * reflected notes, and writes a note as JSON. A helper builds notes, and the state tests put them
 * into a new MemoryState, run one operation and compare the resulting text, counters or index with
 * fixed values. Tables hold the cases, and a scoped trace names the one that failed. Each state is
 * built inside its own case, so cases can be added or reordered without affecting one another.
 */
#include <gtest/gtest.h>

#include "om_colours.hpp"

#include <platform/json/codec.hpp>

#include "brenvik_observational_memory/observation.hpp"

namespace brenvik_observational_memory {
namespace {

using P = Priority;
using C = ObservationCategory;

// Builds a note through Observation::create, which gives it a new id, and then sets the flags and
// children that create does not take. Tests that compare ids or exact JSON set those fields
// themselves instead of using this helper.
Observation note(P priority, C category, std::string content, bool pinned = false, bool dismissed = false,
                 std::vector<Observation> children = {}) {
  Observation o = Observation::create(priority, category, std::move(content), 0.8f);
  o.pinned = pinned;
  o.dismissed = dismissed;
  o.children = std::move(children);
  return o;
}

using om_colours::kGreen;
using om_colours::kRed;
using om_colours::kYellow;
const std::string kPin = "\xF0\x9F\x93\x8C";

// Compares whole blocks byte for byte, so blank lines and the final newline count. A list without
// notes gives an empty string, while a list whose notes are all dismissed still gives the opening
// and closing tags. Within a category the notes keep their list order: "ctx" (Low) stays before
// "ctx2" (High), so priority does not sort them.
TEST(PromptBlock, GoldenTexts) {
  const struct {
    std::string_view name;
    std::vector<Observation> notes;
    std::string expected;
  } cases[] = {
      {"empty list", {}, ""},
      {"all dismissed",
       {note(P::High, C::Fact, "a", false, true), note(P::Low, C::Context, "b", true, true)},
       "<memory_observations>\n\n</memory_observations>\n"},
      {"categories in the fixed order whatever the list order",
       {note(P::Low, C::Fact, "fact"), note(P::High, C::Action, "act"), note(P::Medium, C::Technical, "tech"),
        note(P::High, C::Preference, "pref"), note(P::High, C::Decision, "dec"), note(P::Low, C::Context, "ctx"),
        note(P::High, C::Context, "ctx2")},
       "<memory_observations>\n"
       "\n## Context\n- " + kGreen + " ctx\n- " + kRed + " ctx2\n"
       "\n## Decision\n- " + kRed + " dec\n"
       "\n## Preference\n- " + kRed + " pref\n"
       "\n## Technical\n- " + kYellow + " tech\n"
       "\n## Action\n- " + kRed + " act\n"
       "\n## Fact\n- " + kGreen + " fact\n"
       "\n</memory_observations>\n"},
      {"pin mark, children without pins, dismissed child and no grandchildren",
       {note(P::High, C::Technical, "parent", true, false,
             {note(P::Low, C::Fact, "child", true, false, {note(P::High, C::Fact, "grandchild")}),
              note(P::Medium, C::Fact, "gone", false, true)}),
        note(P::High, C::Technical, "hidden parent", false, true, {note(P::Low, C::Fact, "orphan")})},
       "<memory_observations>\n\n## Technical\n- " + kRed + " " + kPin + " parent\n  - " + kGreen +
           " child\n\n</memory_observations>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state("s");
    // Sets the list directly, without a commit, so the rendering may not depend on the category
    // index having been built.
    state.observations = c.notes;
    EXPECT_EQ(state.format_for_prompt(), c.expected);
  }
}

// The two estimates round differently. The note values in these tests fit 10 plus a quarter of the
// length rounded down: 41 characters give 10 + 10 = 20, and one character gives 10. count_str
// rounds up, so 5 characters at 4 per token give 2.
TEST(TokenEstimates, NotesAndTexts) {
  const Observation plain = note(P::High, C::Fact, std::string(41, 'a'));
  EXPECT_EQ(estimate_tokens(plain), 20u);
  // Children are counted in full with their parent: 20 for the note itself and 20 for each of the
  // two children make 60.
  EXPECT_EQ(estimate_tokens(note(P::High, C::Fact, std::string(41, 'a'), false, false, {plain, plain})), 60u);

  // The odd ratios fix what happens where a plain division would give infinity, NaN or a value too
  // large for 32 bits. Empty text gives 0 even with ratio 0, where 0 / 0 would be NaN. The text of
  // two two-byte characters and one three-byte character has 7 bytes but counts as 3.
  const struct {
    std::string_view name;
    std::string text;
    float chars_per_token;
    std::uint32_t expected;
  } cases[] = {
      {"ceiling", "abcde", 4.0f, 2},
      {"empty text", "", 4.0f, 0},
      {"empty text with ratio 0", "", 0.0f, 0},
      {"characters, not bytes", "\xC3\xA9\xC3\xA9\xE2\x82\xAC", 1.0f, 3},
      {"ratio 0 saturates", "a", 0.0f, UINT32_MAX},
      {"negative ratio gives 0", "abc", -2.0f, 0},
      {"NaN ratio gives 0", "abc", std::numeric_limits<float>::quiet_NaN(), 0},
      {"tiny ratio saturates", "abcdef", 1e-30f, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokenCounter{c.chars_per_token}.count_str(c.text), c.expected);
  }
}

// A commit moves the pending notes into the list, adds to the statistics, rebuilds the index and
// advances the window by the number of observed messages. Window {5, 8} with 3 observed reaches 8
// and is closed; with 2 observed it becomes {7, 8}.
TEST(MemoryStateCommits, ObservationsAccountAndMoveTheWindow) {
  const struct {
    std::string_view name;
    std::optional<ObservationWindow> window;
    std::uint64_t observed;
    std::optional<ObservationWindow> expected;
  } cases[] = {
      {"reaching the end closes the window", ObservationWindow{5, 8}, 3, std::nullopt},
      {"short of the end moves the start", ObservationWindow{5, 8}, 2, ObservationWindow{7, 8}},
      {"an absent window stays absent", std::nullopt, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state("s");
    state.observation_window = c.window;
    // The 40-character note weighs 20 and the one-character dismissed note 10. That is why the
    // compressed total is 30 while the active total is 20.
    state.add_pending_batch({note(P::High, C::Fact, std::string(40, 'a')), note(P::Low, C::Action, "b", false, true)});
    state.commit_observations(c.observed, 123);
    EXPECT_EQ(state.observation_window, c.expected);
    EXPECT_TRUE(state.pending_observations.empty());
    EXPECT_EQ(state.observations.size(), 2u);
    EXPECT_EQ(state.stats.total_observations, 2u);
    EXPECT_EQ(state.stats.tokens_after_compression, 20u + 10u);  // dismissed notes count here
    EXPECT_EQ(state.stats.tokens_observed, 123u);
    EXPECT_EQ(state.active_tokens, 20u);                         // but not here
    EXPECT_TRUE(state.last_observed_at.has_value());
    // The index holds positions in the observations list, so it is valid only while the list keeps
    // its order. The dismissed note is indexed too.
    EXPECT_EQ(state.category_index.at(C::Fact), std::vector<std::size_t>{0});
    EXPECT_EQ(state.category_index.at(C::Action), std::vector<std::size_t>{1});
  }

  // A commit with nothing pending still counts as an observation run: the window moves and the
  // time is set, but the statistics stay at their defaults.
  MemoryState empty("s");
  empty.observation_window = ObservationWindow{1, 4};
  empty.commit_observations(1);
  EXPECT_EQ(empty.stats, MemoryStats{});
  EXPECT_EQ(empty.observation_window, (ObservationWindow{2, 4}));
  EXPECT_TRUE(empty.last_observed_at.has_value());
}

// Dropped notes are those that disappeared without being merged: before - after - merged, held at
// 0. So 20 - 12 - 5 gives 3, while 20 - 18 - 5 and 3 - 9 - 0 would be negative and give 0 instead
// of wrapping around in the unsigned counter.
TEST(MemoryStateCommits, ReflectionCountsDroppedNotes) {
  const struct {
    std::string_view name;
    std::size_t before;
    std::size_t after;
    std::uint32_t merged;
    std::uint32_t dropped;
  } cases[] = {
      {"20 to 12 with 5 merged", 20, 12, 5, 3},
      {"20 to 18 with 5 merged", 20, 18, 5, 0},
      {"more notes than before", 3, 9, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state("s");
    for (std::size_t i = 0; i < c.before; ++i) state.observations.push_back(note(P::Low, C::Fact, "old"));
    std::vector<Observation> replacement;
    for (std::size_t i = 0; i < c.after; ++i) replacement.push_back(note(P::Low, C::Context, "new"));
    state.commit_reflection(std::move(replacement), c.merged, 99, 7);
    EXPECT_EQ(state.observations.size(), c.after);
    EXPECT_EQ(state.stats.reflections_run, 1u);
    EXPECT_EQ(state.stats.observations_merged, c.merged);
    EXPECT_EQ(state.stats.observations_dropped, c.dropped);
    // Each three-character note weighs 10, so 12 remaining notes give 120. The total is recomputed
    // from the new list, not adjusted from the old one.
    EXPECT_EQ(state.active_tokens, 10u * c.after);
    EXPECT_TRUE(state.last_reflected_at.has_value());
    // The old notes were Fact and the new ones are Context. A category without notes has no key at
    // all, not an empty list.
    EXPECT_EQ(state.category_index.count(C::Fact), 0u);
  }
}

// Fixes the key order and shows that absent dates and empty children leave their keys out instead
// of writing null. Saved files use the same form, so a change here changes what is on disk.
TEST(ObservationJson, KeysOrderAndAbsentFields) {
  Observation o = Observation::create(P::High, C::Technical, "Ran \"tests\"", 0.8f,
                                      Time(std::chrono::seconds(1'772'720'520)));  // 2026-03-05T14:22:00Z
  o.id = "0e0f4c1a-1111-4222-8333-444455556666";
  EXPECT_EQ(platform::json::write_text(o),
            R"({"id":"0e0f4c1a-1111-4222-8333-444455556666","priority":"high","category":"technical",)"
            R"("content":"Ran \"tests\"","confidence":0.8,"observation_date":"2026-03-05T14:22:00Z",)"
            R"("source_message_range":[0,0],"reinforcement_count":0,"pinned":false,"dismissed":false})");

  // Fractions of a second are written in groups of three digits as needed: none for a whole
  // second, ".500" for 500 ms and ".000001" for one microsecond.
  o.observation_date += std::chrono::milliseconds(500);
  o.referenced_date = Time(std::chrono::seconds(0)) + std::chrono::microseconds(1);
  o.relative_date = "yesterday";
  // JSON has no infinity, so a confidence that is not finite is written as null.
  o.confidence = std::numeric_limits<float>::infinity();
  o.source_message_range = {2, 9};
  o.children.push_back(o);
  // The child is a copy of the note itself; clearing its own list keeps the nesting to one level.
  o.children[0].children.clear();
  const std::string text = platform::json::write_text(o);
  EXPECT_NE(text.find(R"("confidence":null,"observation_date":"2026-03-05T14:22:00.500Z",)"
                      R"("referenced_date":"1970-01-01T00:00:00.000001Z","relative_date":"yesterday",)"
                      R"("source_message_range":[2,9])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("children":[{"id":)"), std::string::npos) << text;
}

// Two notes with equal input must still get different ids. An id is UUID text of 36 characters,
// and the '4' at index 14 is the version digit of a random UUID.
TEST(ObservationCreation, FreshIdsAndDefaults) {
  const Observation a = Observation::create(P::Low, C::Fact, "a", 0.5f);
  const Observation b = Observation::create(P::Low, C::Fact, "a", 0.5f);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.source_message_range, MessageRange{});
  EXPECT_FALSE(a.pinned || a.dismissed || a.referenced_date || a.relative_date);
}

}  // namespace
}  // namespace brenvik_observational_memory
