/*
 * Tests wildcard matching, specificity scores and the permission decisions built on them. The
 * matcher is checked against a table and against a plain recursive version on random input. The
 * permission tests pin the default table and its answers, then use small tables to show how ties,
 * repeated patterns and composed commands are settled.
 */
#include "brenvik_util/bash_permission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string_view>

#include "brenvik_util/wildcard.hpp"

namespace brenvik_util::bash_permission {
namespace {

using enum BashPermission;

// Covers whole-subject matching, an empty run for "*", case, and characters against bytes. The
// last row has many stars and no "b" in the subject, where trying every split in turn would take
// exponentially long, so it also guards the running time.
TEST(Wildcard, MatchesTheWholeSubjectByCharacters) {
  const struct {
    std::string_view pattern;
    std::string_view subject;
    bool matches;
  } cases[] = {
      {"ls *", "ls -la", true},
      {"ls *", "ls", false},
      {"ls *", "ls ", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"just build*", "just build", true},
      {"just build*", "just build-all", true},
      {"just *-build", "just web-build", true},
      {"just *-build", "just web-build-x", false},
      {"find * -delete*", "find . -name x -delete", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"LS *", "ls -l", false},
      {"\u00e9?*", "\u00e9?x", true},
      // One "*" stands for characters, not bytes: "?" cannot match half of é.
      {"*\xa9", "\u00e9", false},
      {"**a", "a", true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since one loop runs them all.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.subject));
    EXPECT_EQ(wildcard::matches(c.pattern, c.subject), c.matches);
  }
}

// The matching rule as written: at a "*", try the rest of the pattern at
// every later subject position in turn.
bool reference_match(std::string_view pattern, std::string_view subject) {
  if (pattern.empty()) return subject.empty();
  if (pattern.front() == '*') {
    // `skip` runs up to and including the subject's size, so the star can absorb nothing or
    // everything that is left.
    for (std::size_t skip = 0; skip <= subject.size(); ++skip) {
      if (reference_match(pattern.substr(1), subject.substr(skip))) return true;
    }
    return false;
  }
  return !subject.empty() && subject.front() == pattern.front() && reference_match(pattern.substr(1), subject.substr(1));
}

TEST(Wildcard, AgreesWithTheBacktrackingRule) {
  // The fixed seed repeats the same cases on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    std::string subject;
    // Patterns have 0 to 6 characters and subjects 0 to 8. The tiny alphabet makes matches and
    // near misses frequent, and the short lengths keep the recursive version fast.
    for (std::size_t i = random() % 7; i > 0; --i) pattern.push_back("ab*"[random() % 3]);
    for (std::size_t i = random() % 9; i > 0; --i) subject.push_back("ab"[random() % 2]);
    ASSERT_EQ(wildcard::matches(pattern, subject), reference_match(pattern, subject)) << pattern << " ~ " << subject;
  }
}

// Scores follow from counting: "ls *" has three literals and one star and does not start with a
// star, so 300 - 10 + 50 = 340. "*x*" gets no bonus at either end, so 100 - 20 = 80. The accented
// letter counts as one literal although it takes two bytes.
TEST(Wildcard, Specificity) {
  const struct {
    std::string_view pattern;
    std::uint32_t score;
  } cases[] = {
      {"", 100},           {"*", 0},                 {"**", 0},
      {"ls", 300},         {"ls *", 340},            {"find *", 540},
      {"git status", 1100}, {"git status *", 1140},  {"just *-build", 1190},
      {"find * -delete*", 1330}, {"*x*", 80},        {"\u00e9*", 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(wildcard::specificity(c.pattern), c.score);
  }
}

TEST(BashPermission, DefaultTableHoldsExactlyTheListedRules) {
  const auto entries = default_bash_permissions();
  // A rule added to or removed from the default table must be reflected in these counts: 53 Allow
  // and 13 Ask make 66.
  ASSERT_EQ(entries.size(), 66u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.permission == Allow; }), 53);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.permission == Ask; }), 13);
  std::set<std::string> patterns;
  for (const auto& e : entries) patterns.insert(e.pattern);
  // rules() would silently merge a repeated pattern, so the raw list is checked here.
  EXPECT_EQ(patterns.size(), 66u) << "no pattern twice";
  EXPECT_EQ(entries.back().pattern, "*");
}

// "lsof", "git statusx" and the command with leading spaces match only "*" and so get Ask. "sort
// -o out.txt in.txt" matches both "sort *" at 540 and "sort -o *" at 840, so the higher-scoring
// Ask wins.
TEST(BashPermission, DefaultDecisions) {
  const BashPermissionConfig config = BashPermissionConfig::defaults();
  const struct {
    std::string_view command;
    BashPermission decision;
  } cases[] = {
      {"ls", Allow},
      {"ls -la", Allow},
      {"lsof", Ask},
      {"find . -name x", Allow},
      {"find . -name x -delete", Ask},
      {"git status", Allow},
      {"git status --short", Allow},
      {"git statusx", Ask},
      {"sort -o out.txt in.txt", Ask},
      {"sort in.txt", Allow},
      {"rm -rf build", Ask},
      {"git push", Ask},
      {"ls; rm -rf build", Ask},
      {"cat a > b", Ask},
      {"  ls", Ask},
      // Each composition mark turns an Allow into Ask.
      {"ls & x", Ask},
      {"ls | x", Ask},
      {"cat < a", Ask},
      {"ls `x`", Ask},
      {"ls $(x)", Ask},
      {"ls\nx", Ask},
      {"ls $HOME", Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(config.check(c.command), c.decision);
  }
}

// Commands with side effects that the default table answers Allow. The shell
// tool asks for approval regardless; these rows pin the answers so that a
// change to the table is seen.
TEST(BashPermission, AllowedCommandsWithSideEffects) {
  const BashPermissionConfig config = BashPermissionConfig::defaults();
  const std::string_view allowed[] = {
      "find . -fprint out.txt", "find . -fls out.txt",     "sort -r -o out.txt in.txt",
      "tree -L 2 -o out.txt",   "git diff --output=x.txt", "git log --output=x.txt",
      "git show --output=x.txt", "git remote add evil https://example.invalid/r.git",
      "git remote set-url origin https://example.invalid/r.git", "rg --pre ./run.sh pattern",
      "bazel build //...",       "just build-release",     "cat /etc/shadow",
  };
  for (std::string_view command : allowed) {
    SCOPED_TRACE(command);
    // Each command matches an Allow pattern, holds no composition mark and meets no higher-scoring
    // Ask pattern. For "bazel build //..." that is "bazel build *" at 1240 against "*" at 0.
    EXPECT_EQ(config.check(command), Allow);
  }
}

TEST(BashPermission, SingleDecisionsAndOtherTables) {
  EXPECT_EQ(BashPermissionConfig::single(Deny).check("ls"), Deny);
  // A single decision is returned before the command is examined, so composition marks have no
  // effect on it.
  EXPECT_EQ(BashPermissionConfig::single(Allow).check("ls; rm -rf /"), Allow) << "no downgrade without a rule";
  // With no rules nothing can match, and the answer falls back to Ask.
  EXPECT_EQ(BashPermissionConfig::rules({}).check("ls"), Ask);

  // "rm *" scores 340 and "*" scores 0, so Deny decides for "rm" although "*" would allow it;
  // "echo hi" matches "*" alone.
  const auto deny = BashPermissionConfig::rules({{"rm *", Deny}, {"*", Allow}});
  EXPECT_EQ(deny.check("rm -rf x; ls"), Deny) << "Deny stands through composition";
  EXPECT_EQ(deny.check("echo hi"), Allow);

  // Equal specificity: the entry given first decides.
  const auto tie = BashPermissionConfig::rules({{"a*", Deny}, {"*a", Allow}});
  EXPECT_EQ(tie.check("a"), Deny);
  const auto tie_reversed = BashPermissionConfig::rules({{"*a", Allow}, {"a*", Deny}});
  EXPECT_EQ(tie_reversed.check("a"), Allow);

  // A pattern given twice keeps one entry with the later decision.
  const auto twice = BashPermissionConfig::rules({{"ls", Allow}, {"ls", Deny}});
  // Stops the test on a wrong count, since the decision below is only meaningful once the two
  // entries have been merged.
  ASSERT_EQ(twice.entries()->size(), 1u);
  EXPECT_EQ(twice.check("ls"), Deny);
}

}  // namespace
}  // namespace brenvik_util::bash_permission
