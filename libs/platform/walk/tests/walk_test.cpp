/*
 * Tests `Pattern`, which is compiled from a glob or an ignore-file line and then matched against a
 * relative path, and `Walker`, which yields the entries of a real temporary tree. The pattern
 * tests are mostly tables of input and expected result. The walker test checks order, types and
 * errors in a single pass.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/walk/pattern.hpp"
#include "platform/walk/walker.hpp"
#include "testing_support/temp_dir.hpp"

namespace platform::walk {
namespace {

namespace fs = std::filesystem;

// Two dereferences, because compiling can fail and can also succeed without a pattern, as a
// comment line does. `text` must be a valid glob, since a failed EXPECT does not stop the second
// step.
Pattern glob(std::string_view text) {
  auto compiled = Pattern::compile(text, Syntax::Glob);
  EXPECT_TRUE(compiled.has_value()) << text;
  return **compiled;
}

TEST(Pattern, GlobRules) {
  const struct {
    std::string_view pattern;
    std::string_view path;
    bool folder;
    bool matches;
  } cases[] = {
      {"*.js", "a.js", false, true},
      {"*.js", "deep/er/a.js", false, true},
      {"*.js", "a.jsx", false, false},
      {"*.js", "dir.js/x", false, false},
      {"src/*.js", "src/a.js", false, true},
      {"src/*.js", "src/sub/a.js", false, false},
      {"src/*.js", "other/src/a.js", false, false},
      {"/src/*.js", "src/a.js", false, true},
      {"/*", "top", true, true},
      {"/*", "top/inner", false, false},
      {"**/*.ts", "a.ts", false, true},
      {"**/*.ts", "x/y/a.ts", false, true},
      {"src/**/x*", "src/x1", false, true},
      {"src/**/x*", "src/a/b/xyz", false, true},
      {"src/**/x*", "lib/src/x1", false, false},
      {"src/**", "src/a/b", false, true},
      {"src/**", "src", true, false},
      {"a**b", "aXYb", false, true},
      {"a**b", "a/b", false, false},
      {"?.txt", "é.txt", false, true},
      {"?.txt", "ab.txt", false, false},
      {"[a-c]x", "bx", false, true},
      {"[!a-c]x", "bx", false, false},
      {"[^a-c]x", "dx", false, true},
      {"[]]", "]", false, true},
      {"[é-ë]", "ê", false, true},
      {"Makefile", "makefile", false, false},
      {"build/", "out/build", true, true},
      {"build/", "out/build", false, false},
      {"!x", "!x", false, true},
      {"#x", "#x", false, true},
      {"trail ", "trail ", false, true},
      {"trail ", "trail", false, false},
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      {"*", "any/depth", false, true},
      {"**", "x/y", false, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"*a*b*c*", "xaxbxcx", false, true},
      {"*a*b*c*", "xaxcxbx", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    EXPECT_EQ(glob(c.pattern).matches(c.path, c.folder), c.matches);
  }
}

// The whole message is compared, so its wording and the quoted pattern are fixed by this test.
TEST(Pattern, InvalidPatternsNameTheFault) {
  const struct {
    std::string_view pattern, message;
  } cases[] = {
      {"[abc", "Invalid glob pattern '[abc': unclosed character class"},
      {"a/[", "Invalid glob pattern 'a/[': unclosed character class"},
      {"[z-a]", "Invalid glob pattern '[z-a]': invalid character range"},
      {"abc\\", "Invalid glob pattern 'abc\\': dangling escape at the end"},
      {"", "Invalid glob pattern '': empty pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto compiled = Pattern::compile(c.pattern, Syntax::Glob);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().message(), c.message);
  }
}

TEST(Pattern, IgnoreLines) {
  // Comments and blank lines compile without an error but hold no pattern; the empty text is an
  // error only as a glob.
  EXPECT_FALSE(Pattern::compile("# comment", Syntax::IgnoreLine)->has_value());
  EXPECT_FALSE(Pattern::compile("", Syntax::IgnoreLine)->has_value());
  auto negated = **Pattern::compile("!keep.log  ", Syntax::IgnoreLine);
  EXPECT_TRUE(negated.negated());
  // `matches` tells only whether the path fits. A caller has to ask `negated` as well to know
  // which way the rule decides.
  EXPECT_TRUE(negated.matches("a/keep.log", false));
  // The backslashes keep the `#` and the final space, whereas the plain trailing spaces after
  // `!keep.log` are cut.
  auto escaped = **Pattern::compile("\\#x\\ ", Syntax::IgnoreLine);
  EXPECT_FALSE(escaped.negated());
  EXPECT_TRUE(escaped.matches("#x ", false));
}

TEST(Walker, WalksEverythingWithoutFollowingLinks) {
  testing_support::TempDir dir;
  dir.write_file("b.txt", "");
  dir.write_file(".hidden/x", "");
  dir.write_file("a/c.txt", "");
  dir.make_dir("outside");
  dir.write_file("outside/secret", "");
  fs::create_symlink(dir / "outside", dir / "a/link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Mode 0 makes the folder listable by its parent but not readable itself.
  dir.make_dir("closed", 0);

  std::vector<std::string> seen;
  std::vector<std::string> errors;
  Walker walker(dir / "");
  while (auto item = walker.next()) {
    if (item->has_value()) {
      // The suffix records the type, so that one list checks names, order and types together.
      const char* type = (*item)->type == EntryType::Folder ? "/" : (*item)->type == EntryType::Symlink ? "@" : "";
      seen.push_back((*item)->relative + type);
    } else {
      errors.push_back(item->error().path.filename().string());
    }
  }
  // Names sort by byte, which puts `.hidden` first, and a folder comes directly before its
  // content. `a/link@` has nothing below it because links are not entered; `secret` appears only
  // under `outside/`.
  const std::vector<std::string> expected_with_closed = {
      ".hidden/", ".hidden/x", "a/", "a/c.txt", "a/link@", "b.txt", "closed/", "dangling@", "outside/",
      "outside/secret"};
  EXPECT_EQ(seen, expected_with_closed);
  // Root can read a mode-0 folder; anyone else gets it as an error.
  if (::geteuid() != 0) {
    // `closed/` is in `seen` as well: the entry is yielded first and its error on the following
    // call.
    EXPECT_EQ(errors, std::vector<std::string>{"closed"});
  }
  ::chmod((dir / "closed").c_str(), 0755);

  // A file as root ends the walk at once without an error, while a missing root gives ENOENT.
  Walker on_file(dir / "b.txt");
  EXPECT_FALSE(on_file.next().has_value());
  Walker missing(dir / "none");
  auto first = missing.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error().error, ENOENT);
}

}  // namespace
}  // namespace platform::walk
