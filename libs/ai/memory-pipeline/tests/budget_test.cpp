/*
 * Tests how fit trims a context's sections and recent messages to a token budget. Fixed cases pin
 * down single rules, one test follows two successive trims of the same sections, and the last
 * compares fit with reference::fit on random contexts. The reference recounts all tokens after
 * each change, which is slow but easy to check against the rules. Both functions change their
 * arguments in place, so tests that need the input again work on copies.
 */
#include "memory_pipeline/budget.hpp"

#include <random>

#include <gtest/gtest.h>

#include <memory_domain/text.hpp>
#include <platform/json/write.hpp>

#include "memory_pipeline/context.hpp"

namespace memory_pipeline::budget {
namespace {

using context::ContextSection;
using memory_domain::models::Message;
using memory_domain::models::Speaker;

// The content is plain ASCII, so chars is its length in characters: 40 of them count as 10 tokens
// in the cases below.
Message msg(std::string id, Speaker role, std::size_t chars, bool observed = true) {
  Message m;
  m.id = std::move(id);
  m.role = role;
  m.content = std::string(chars, 'x');
  m.observed = observed;
  return m;
}

std::vector<std::string> ids(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

std::vector<std::string> names(const std::vector<ContextSection>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(s.name);
  return out;
}

// The fitting as the rules state it, recounting everything after each change.
namespace reference {

// Counts messages from first onwards, which lets the callers try an eviction before erasing
// anything. Each section costs 8 tokens on top of its text, so 400 characters cost 100 + 8 = 108.
std::uint64_t tokens(const std::vector<ContextSection>& sections, const std::vector<Message>& recent,
                     std::size_t first, std::uint64_t system) {
  std::uint64_t t = system;
  for (const auto& s : sections) t += tokens_of_chars(memory_domain::text::char_len(s.text)) + 8;
  for (std::size_t i = first; i < recent.size(); ++i) t += tokens_of_chars(memory_domain::text::char_len(recent[i].content));
  return t;
}

// Always yields at least one piece, even for an empty body, so a single piece means that no
// separator was found. sep must not be empty, or at would stop advancing and the loop would not
// end.
std::vector<std::string> split(const std::string& body, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = body.find(sep, at);
    if (next == std::string::npos) {
      out.push_back(body.substr(at));
      return out;
    }
    out.push_back(body.substr(at, next - at));
    at = next + sep.size();
  }
}

// Works in stages: drop old observed messages, trim sections in a fixed order, then drop further
// messages whether observed or not.
Fitted fit(std::vector<ContextSection>& sections, std::vector<Message>& recent, std::uint64_t system,
           std::uint64_t max, std::uint64_t keep) {
  Fitted f;
  f.max_tokens = max;
  // A max of 0 means no limit: the tokens are counted and nothing is removed, not even leading
  // assistant messages.
  if (max == 0) {
    f.tokens = tokens(sections, recent, 0, system);
    return f;
  }
  const std::size_t n = recent.size();
  // The last keep messages are out of reach, and g is how many older ones may go. The comparison
  // comes first because the unsigned subtraction would wrap if keep were larger than n.
  const std::size_t g = keep >= n ? 0 : n - keep;
  // The first loop drops the oldest messages until the context fits. The second goes on to the
  // next user message even when it already fits, so that the history does not open in the middle
  // of a reply. Both stop at an unobserved message and at g.
  std::size_t i = 0;
  while (i < g && recent[i].observed && tokens(sections, recent, i, system) > max) ++i;
  while (i < g && recent[i].observed && recent[i].role != Speaker::kUser) ++i;
  recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i));
  f.evicted_messages = i;
  // Sections give way in this order, each one used up before the next is touched. True drops
  // pieces from the start of the text, false from the end.
  const std::pair<std::string_view, bool> order[] = {
      {"other_conversations", true}, {"recalled_turns", false}, {"wiki_index", false},  {"reflections", true},
      {"observations", true},        {"wiki_folders", false},   {"wiki_pages", false},  {"this_conversation", true},
      {"viewer_notes", true},        {"pinned_pages", false}};
  for (const auto& [name, from_start] : order) {
    while (tokens(sections, recent, 0, system) > max && !sections.empty()) {
      // Looked up again on each pass because an erase shifts the sections. When a name occurs
      // twice, the first is used up before the second.
      auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.name == name; });
      if (it == sections.end()) break;
      const std::string_view sep = separator(name);
      std::vector<std::string> pieces = split(it->text, sep);
      if (pieces.size() < 2) {
        sections.erase(it);
      } else {
        // Items match pieces one to one only when the counts agree; otherwise they are left alone.
        // Two wiki pages with blank lines inside them may split into four pieces, and dropping one
        // says nothing about which item went.
        const bool items = it->items.size() == pieces.size();
        if (from_start) {
          pieces.erase(pieces.begin());
          if (items) it->items.erase(it->items.begin());
        } else {
          pieces.pop_back();
          if (items) it->items.pop_back();
        }
        std::string body;
        for (std::size_t p = 0; p < pieces.size(); ++p) body += (p ? std::string(sep) : "") + pieces[p];
        it->text = body;
      }
      // A name is listed once, however many pieces the section lost.
      if (std::find(f.trimmed.begin(), f.trimmed.end(), name) == f.trimmed.end()) f.trimmed.emplace_back(name);
    }
  }
  // Last resort, once the sections have given all they can. Observed messages still count as
  // evicted, unobserved ones as overflow. The final keep messages stay even if the result is over
  // max.
  if (keep < recent.size()) {
    const std::size_t g2 = recent.size() - keep;
    std::size_t j = 0;
    while (j < g2 && tokens(sections, recent, j, system) > max) {
      if (recent[j].observed) ++f.evicted_messages;
      else ++f.overflow_messages;
      ++j;
    }
    recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(j));
  }
  f.tokens = tokens(sections, recent, 0, system);
  return f;
}

}  // namespace reference

// The expected Fitted lists the trimmed names, max, tokens, evicted messages and overflow
// messages, in that order.
TEST(BudgetFit, Cases) {
  const struct {
    std::string name;
    std::vector<ContextSection> sections;
    std::vector<Message> recent;
    std::uint64_t system, max, keep;
    std::vector<std::string> sections_left;
    std::vector<std::string> recent_left;
    Fitted fitted;
  } cases[] = {
      {"no budget changes nothing",
       {{"wiki_index", std::string(400, 'i'), {}}},
       {msg("a1", Speaker::kAssistant, 40), msg("u1", Speaker::kUser, 40)},
       10, 0, 1,
       {"wiki_index"}, {"a1", "u1"},
       {{}, 0, 10 + 108 + 20, 0, 0}},
      {"large budget still drops leading observed assistant messages",
       {},
       {msg("a1", Speaker::kAssistant, 4), msg("t1", Speaker::kTool, 4), msg("u1", Speaker::kUser, 4),
        msg("a2", Speaker::kAssistant, 4)},
       0, 1000, 1,
       {}, {"u1", "a2"},
       {{}, 1000, 2, 2, 0}},
      {"leading unobserved message stays",
       {},
       {msg("a1", Speaker::kAssistant, 4, false), msg("u1", Speaker::kUser, 4)},
       0, 1000, 0,
       {}, {"a1", "u1"},
       {{}, 1000, 2, 0, 0}},
      {"keep covers every message",
       {},
       {msg("a1", Speaker::kAssistant, 400), msg("u1", Speaker::kUser, 400)},
       0, 1, 2,
       {}, {"a1", "u1"},
       {{}, 1, 200, 0, 0}},
      {"unobserved kept by the first steps is overflow at the end",
       {{"reflections", "r1\nr2", {"r1", "r2"}}},
       {msg("u1", Speaker::kUser, 40, false), msg("a1", Speaker::kAssistant, 40), msg("u2", Speaker::kUser, 4)},
       0, 5, 1,
       {}, {"u2"},
       {{"reflections"}, 5, 1, 1, 1}},
      {"wiki pages with blank lines lose paragraphs, items stay",
       {{"wiki_pages", "# A\n\nclaims of a\n\n# B\n\n" + std::string(80, 'b'), {"a", "b"}}},
       {},
       0, 14, 0,
       {"wiki_pages"}, {},
       {{"wiki_pages"}, 14, 14, 0, 0}},
      {"one-piece section removed whole",
       {{"observations", std::string(100, 'o'), {"o1"}}, {"pinned_pages", "p", {"p"}}},
       {},
       0, 12, 0,
       {"pinned_pages"}, {},
       {{"observations"}, 12, 9, 0, 0}},
  };
  // Taken by value because fit edits the sections and messages it is given.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const Fitted f = fit(c.sections, c.recent, c.system, c.max, c.keep);
    EXPECT_EQ(names(c.sections), c.sections_left);
    EXPECT_EQ(ids(c.recent), c.recent_left);
    EXPECT_EQ(f, c.fitted);
  }
}

// The second fit starts from the sections the first one left, not from fresh ones.
TEST(BudgetFit, TrimsFromTheTableEnds) {
  std::vector<ContextSection> sections{{"wiki_index", "i1111111\ni2222222\ni3333333", {}},
                                       {"other_conversations", "m1111111\nm2222222\nm3333333", {"m1", "m2", "m3"}},
                                       {"wiki_pages", "p1\n\np2\n\np3", {"p1", "p2", "p3"}}};
  std::vector<Message> none;
  // 15 + 15 + 11 tokens; one line less of the other conversations fits 39.
  const Fitted f = fit(sections, none, 0, 39, 0);
  EXPECT_EQ(f.trimmed, (std::vector<std::string>{"other_conversations"}));
  EXPECT_EQ(sections[1].text, "m2222222\nm3333333");
  EXPECT_EQ(sections[1].items, (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(platform::json::to_text(to_json(f)),
            R"({"max_tokens":39,"tokens":39,"trimmed":["other_conversations"],"evicted_messages":0,)"
            R"("overflow_messages":0})");
  // From 39 tokens, the other conversations drop to 36 and then go entirely, leaving 26. The index
  // then loses two lines, to 24 and 21, which fits 22, so the wiki pages stay whole.
  const Fitted more = fit(sections, none, 0, 22, 0);
  EXPECT_EQ(names(sections), (std::vector<std::string>{"wiki_index", "wiki_pages"}));
  EXPECT_EQ(sections[0].text, "i1111111");  // the index loses its last lines
  EXPECT_EQ(more.trimmed, (std::vector<std::string>{"other_conversations", "wiki_index"}));
  EXPECT_EQ(more.tokens, 21u);
}

TEST(BudgetFit, MatchesTheRecountingRulesOnRandomContexts) {
  // The fixed seed makes a failing round repeatable, and the trace names the round.
  std::mt19937_64 rng(20261216);
  const std::string_view all[] = {"wiki_folders", "pinned_pages", "wiki_index", "wiki_pages", "reflections",
                                  "observations", "other_conversations", "this_conversation", "recalled_turns",
                                  "viewer_notes"};
  const auto piece = [&] {
    std::string s;
    for (std::size_t i = rng() % 30; i > 0; --i) s += "aé\n "[rng() % 4];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<ContextSection> sections;
    for (std::size_t s = rng() % 7; s > 0; --s) {
      // Names are drawn with repeats, so two sections of the same name are covered too.
      ContextSection section{std::string(all[rng() % 10]), {}, {}};
      const std::string sep(separator(section.name));
      const std::size_t pieces = 1 + rng() % 6;
      for (std::size_t p = 0; p < pieces; ++p) section.text += (p ? sep : "") + piece();
      // About half the sections get as many items as pieces were joined, the rest zero to four, so
      // both matching and differing counts occur.
      for (std::size_t i = rng() % 2 ? pieces : rng() % 5; i > 0; --i) section.items.push_back("id" + std::to_string(i));
      sections.push_back(std::move(section));
    }
    std::vector<Message> recent;
    for (std::size_t m = rng() % 8; m > 0; --m)
      recent.push_back(msg("m" + std::to_string(m), static_cast<Speaker>(rng() % 4), rng() % 60, rng() % 4 != 0));
    // Small ranges keep the budget tight often enough for trimming to happen, and at least one
    // round in five on average runs without a limit.
    const std::uint64_t system = rng() % 20, max = rng() % 5 == 0 ? 0 : rng() % 120, keep = rng() % 4;
    auto want_sections = sections;
    auto want_recent = recent;
    const Fitted want = reference::fit(want_sections, want_recent, system, max, keep);
    const Fitted got = fit(sections, recent, system, max, keep);
    EXPECT_EQ(got, want);
    EXPECT_EQ(sections, want_sections);
    // Ids are enough here: they are unique within a round, so equal lists mean the same messages
    // stayed in the same order.
    EXPECT_EQ(ids(recent), ids(want_recent));
  }
}

}  // namespace
}  // namespace memory_pipeline::budget
