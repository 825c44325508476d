/*
 * Tests the edit tool from its text functions up to whole calls. The first tests call the matching
 * and diff functions directly, with tables of cases and a check of diff length against an
 * independently computed optimum. The fixture tests then run the tool on files in a temporary
 * folder, where a file must be recorded as read before an edit is accepted. They cover reports,
 * refusals, undoing by swapped arguments, links and modes, snapshots, the size limit and the
 * sandbox route.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_sandbox/fake_runtime.hpp>

#include <brenvik_snapshot/store.hpp>

#include "brenvik_tools_fs/edit.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::edit {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;

// Pins the edge cases of the small text functions that the matching steps are built on.
TEST(EditMatch, ExactReplacementAndFindAnswers) {
  EXPECT_EQ(*exact_replacement("a b c", "b", "x"), "a x c");
  EXPECT_EQ(exact_replacement("a a", "a", "b").error().message(), "Validation error: oldString must occur exactly once");
  EXPECT_EQ(exact_replacement("abc", "zz", "zz").error().message(),
            "Validation error: oldString and newString must be different");
  // An empty text is refused with the message for a wrong count, not with one of its own.
  EXPECT_EQ(exact_replacement("abc", "", "x").error().message(), "Validation error: oldString must occur exactly once");
  // An empty text matches at every character boundary: "ab" has three, the empty content just one.
  EXPECT_EQ(find_matches("ab", ""), FindAnswer::Many);
  EXPECT_EQ(find_matches("", ""), FindAnswer::One);
  // Counting goes on after the end of a match. "aaaa" holds "aa" at 0 and 2; in "aaa" the
  // overlapping match at 1 is not counted.
  EXPECT_EQ(find_matches("aaaa", "aa"), FindAnswer::Many);
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  // Boundaries are counted in characters, not bytes: "é" takes two bytes in UTF-8 but has only a
  // start and an end.
  EXPECT_EQ(count_occurrences("é", ""), 2u);
  // Line feeds survive. The "\r" counts as a blank, which is why one space stands before the feed
  // in the result.
  EXPECT_EQ(collapse_whitespace("a \t b\r\n  c"), "a b \n c");
  // Only a known escape is replaced; the unknown "\q" and the lone backslash at the end stay as
  // they are.
  EXPECT_EQ(unescape_string(R"(x\ny\q\)"), "x\ny\\q\\");
  // Eight of the nine positions agree, yet 7/9 is expected: the length of the shared beginning
  // "return " over the line length. The equal ";" after the difference adds nothing.
  EXPECT_DOUBLE_EQ(line_similarity("return x;", "return y;"), 7.0 / 9.0);
  EXPECT_DOUBLE_EQ(line_similarity("same", "same"), 1.0);
}

TEST(EditMatch, FuzzyStrategiesInOrder) {
  // Ten lines that share only the first and last with ten_block; the eight between them differ,
  // which makes the block a weak candidate.
  const std::string ten_old = "start\n" + std::string("m1\nm2\nm3\nm4\nm5\nm6\nm7\nm8\n") + "end";
  const std::string ten_block = "start\nq1\nq2\nq3\nq4\nq5\nq6\nq7\nq8\nend";
  // The digit in a name is the step expected to answer. found is the text as it stands in the
  // content, not as the caller typed it: step 3 starts at the first word, while step 5 takes the
  // whole first line with its indentation. Because the steps run in order, a case must fail all
  // earlier steps to reach its own.
  const struct {
    std::string_view name;
    std::string content, old_text;
    std::optional<std::string> found;
  } cases[] = {
      {"1 line ends", "a\nb\nc\n", "a\r\nb", "a\nb"},
      {"2 trailing blanks", "a\nb\n", "a  \nb\t", "a\nb"},
      {"2 white space only finds nothing", "a\nb\n", "   ", std::nullopt},
      {"3 indentation retyped", "  foo()\n\tbar()\n", "foo()\n  bar()", "foo()\n\tbar()"},
      {"4 surrounding white space", "call(x)\n", "  call(x)  ", "call(x)"},
      {"3 finds the first word's block", "x\n  a = 1;\n  b = 2;\ny", "a = 1;\n    b = 2;", "a = 1;\n  b = 2;"},
      {"5 first-line anchor", "x\n  a = 1;\n  b = 2;\ny", "a = 1;\nb = 2;", "  a = 1;\n  b = 2;"},
      {"6 one similar middle line", "begin\nreturn y;\nfinish\n", "begin\nreturn x;\nfinish", "begin\nreturn y;\nfinish"},
      {"6 a lone weak candidate passes", ten_block + "\n", ten_old, ten_block},
      {"6 a weak candidate among two is rejected", ten_block + "\nstart\nz\nz\nz\nz\nz\nz\nz\nz\nend\n", ten_old,
       std::nullopt},
      {"6 equal scores: the later block", "begin\nmid A\nfinish\nbegin\nmid B\nfinish\n", "begin\nother\nfinish",
       "begin\nmid B\nfinish"},
      {"7 escape sequences", "x\ny\n", "x\\ny", "x\ny"},
      {"6 takes a block step 8 would also take", "h\nkeep\nq\nt\n", "h\nkeep\nzz\nt", "h\nkeep\nq\nt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_fuzzy_match(c.content, c.old_text), c.found);
  }
  // Step 8 on its own: 1 of 2 middle lines equal is enough, 0 of 2 is not.
  EXPECT_EQ(try_context_aware_match("h\nkeep\nq\nt\n", "h\nkeep\nzz\nt"), "h\nkeep\nq\nt");
  // The first and last lines still match here, so it is the middle lines alone that decide.
  EXPECT_EQ(try_context_aware_match("h\nr\nq\nt\n", "h\nkeep\nzz\nt"), std::nullopt);
}

// Expected diffs are compared as whole texts, so they also pin the order of removed and added
// lines.
TEST(EditDiff, HunksContextAndRepeatedLines) {
  std::string long_file;
  // Distinct lines l1 to l20, so that an unchanged line can be paired with only one other.
  for (int i = 1; i <= 20; ++i) long_file += "l" + std::to_string(i) + "\n";
  // Returns the same twenty lines with a capital L on the given numbers, which changes those lines
  // and no others.
  auto changed = [&](std::initializer_list<int> lines) {
    std::string out;
    for (int i = 1; i <= 20; ++i) {
      const bool hit = std::find(lines.begin(), lines.end(), i) != lines.end();
      out += (hit ? "L" : "l") + std::to_string(i) + "\n";
    }
    return out;
  };
  const struct {
    std::string_view name;
    std::string path, before, after, diff;
  } cases[] = {
      {"one change mid-file", "/tmp/x", long_file, changed({10}),
       "--- a//tmp/x\n+++ b//tmp/x\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n"},
      {"eight unchanged lines apart: two hunks", "f", long_file, changed({5, 14}),
       "--- a/f\n+++ b/f\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n...\n l11\n l12\n l13\n-l14\n+L14\n l15\n l16\n l17\n"},
      {"six unchanged lines apart: one hunk", "f", long_file, changed({5, 12}),
       "--- a/f\n+++ b/f\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n l9\n l10\n l11\n-l12\n+L12\n l13\n l14\n l15\n"},
      {"last line without a line feed", "f", "a\nb", "a\nc", "--- a/f\n+++ b/f\n a\n-b\n+c\n"},
      {"line feed added at the end", "f", "a\nb", "a\nb\n", "--- a/f\n+++ b/f\n a\n-b\n+b\n"},
      {"no shared line", "f", "a\nb\n", "c\nd\n", "--- a/f\n+++ b/f\n-a\n-b\n+c\n+d\n"},
      {"repeated lines", "f", "a\nb\na\nb\na\n", "b\na\nb\na\nb\n",
       "--- a/f\n+++ b/f\n+b\n a\n b\n a\n b\n-a\n"},
      {"abcabba to cbabac", "f", "a\nb\nc\na\nb\nb\na\n", "c\nb\na\nb\na\nc\n",
       "--- a/f\n+++ b/f\n-a\n+c\n b\n-c\n a\n b\n-b\n a\n+c\n"},
      {"no change", "f", "same\n", "same\n", "--- a/f\n+++ b/f\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_diff(c.path, c.before, c.after), c.diff);
  }
}

// On random texts over a small alphabet the diff is always a shortest one:
// its changed lines are N + M - 2 * LCS.
TEST(EditDiff, ChangesAreMinimalOnRandomTexts) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> a, b;
    const auto fill = [&](std::vector<std::string>& v) {
      // Zero to thirteen lines, so empty texts occur too.
      const int n = static_cast<int>(random() % 14);
      // Three letters make repeated lines frequent, and these are what offers a diff many wrong
      // pairings.
      for (int i = 0; i < n; ++i) v.push_back(std::string(1, static_cast<char>('a' + random() % 3)) + "\n");
    };
    fill(a);
    fill(b);
    // lcs[i][j] is the length of the longest common subsequence of a from i and b from j. The
    // extra row and column stay 0 and stand for an empty rest.
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    // Runs backwards because each cell needs its neighbours at i + 1 and j + 1. The decrement
    // inside the condition lets an unsigned index stop after 0.
    for (std::size_t i = a.size(); i-- > 0;) {
      for (std::size_t j = b.size(); j-- > 0;) {
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    std::string before, after;
    for (const auto& l : a) before += l;
    for (const auto& l : b) after += l;
    const std::string diff = line_diff("f", before, after);
    std::size_t changed = 0;
    // Starts after the second line feed, since the "---" and "+++" headers would otherwise count
    // as changes. The step relies on every diff line ending in a line feed: a failed find gives
    // npos, and npos + 1 wraps to 0.
    for (std::size_t at = diff.find('\n', diff.find('\n') + 1) + 1; at < diff.size(); at = diff.find('\n', at) + 1) {
      if (diff[at] == '-' || diff[at] == '+') ++changed;
    }
    SCOPED_TRACE(before + "|" + after);
    // Every line outside the common subsequence is removed or added once. For a = "a", "b" and b =
    // "b" that is 2 + 1 - 2 * 1 = 1.
    EXPECT_EQ(changed, a.size() + b.size() - 2 * static_cast<std::size_t>(lcs[0][0]));
  }
}

// Gives each test an empty folder, a context for it and a tool. Tests change ctx_ to switch a
// snapshot store or sandbox on, or the read tracker off.
class Edit : public ::testing::Test {
 protected:
  // The tool reports resolved paths, so expected texts are built from the resolved folder in case
  // the temporary one is reached through a link.
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  brenvik_tools_core::tool::ToolResult edit(json::Value a) { return tool_.execute(std::move(a), ctx_); }
  // Writes a file and records it as read, so that edits to it pass the guard. The record uses the
  // path under root_, the same one it returns.
  fs::path file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const fs::path p = dir_.write_file(name, content, mode);
    ctx_.file_time_state->record_read(ctx_.session_id, (root_ / name).string());
    return root_ / name;
  }
  testing_support::TempDir dir_;
  fs::path root_;
  EditTool tool_;
  // Must be declared after dir_, whose path it uses while being initialised.
  brenvik_tools_core::ToolContext ctx_ = fs_tools_test::context(dir_.path());
};

// Follows successful edits through the title, the diff, the metadata and the file, then the rules
// for repeated matches.
TEST_F(Edit, ReplacesReportsAndRecords) {
  const fs::path f = file("notes.txt", "one\ntwo\nthree\n");
  auto out = edit(args({{"filePath", f.string()}, {"oldString", "two"}, {"newString", "2\n2b\n2c"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->title, "Edited " + f.string());
  EXPECT_EQ(out->output, "--- a/" + f.string() + "\n+++ b/" + f.string() + "\n one\n-two\n+2\n+2b\n+2c\n three\n");
  // additions is the net growth in lines, not the number of "+" lines: one line became three, so 3
  // - 1 = 2, while the diff shows one "-" and three "+".
  EXPECT_EQ(json::to_text(out->metadata), R"({"file":")" + f.string() +
                                              R"(","additions":2,"deletions":0,"replaced":1,"swapped":false})");
  EXPECT_EQ(testing_support::read_file(f), "one\n2\n2b\n2c\nthree\n");
  // Recorded: a second edit passes the guard.
  EXPECT_TRUE(edit(args({{"filePath", f.string()}, {"oldString", "one"}, {"newString", "1"}})).has_value());

  const fs::path many = file("many.txt", "x y x z x");
  const auto several = edit(args({{"filePath", many.string()}, {"oldString", "x"}, {"newString", "w"}}));
  EXPECT_EQ(several.error().message(),
            "Execution failed: oldString found 3 times. Use replaceAll to replace all occurrences, or provide more "
            "context to make the match unique.");
  auto all = edit(args({{"filePath", many.string()}, {"oldString", "x"}, {"newString", "w"}, {"replaceAll", true}}));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all->metadata.find("replaced")->as_u64(), 3u);
  EXPECT_EQ(testing_support::read_file(many), "w y w z w");
  // exactOnly outranks replaceAll: the three occurrences of "w" are refused although replacing all
  // was asked for.
  EXPECT_EQ(edit(args({{"filePath", many.string()}, {"oldString", "w"}, {"newString", "v"}, {"replaceAll", true},
                       {"exactOnly", true}}))
                .error()
                .message(),
            "Validation error: oldString must occur exactly once");
}

// Refused calls must leave the file as it was, whether the arguments or the content is at fault.
TEST_F(Edit, ArgumentAndContentRefusalsLeaveTheFile) {
  const fs::path f = file("a.txt", "alpha\nbeta\n");
  const std::string p = f.string();
  // The empty oldString matches at 12 places, as "alpha\nbeta\n" has 11 characters and so 12
  // boundaries, and replaceAll does not lift that refusal. The relative path is looked up in two
  // folders, which are the same one in this context, so the message names it twice.
  const struct {
    std::string_view name;
    std::string json_text;
    std::string message;
  } cases[] = {
      {"missing newString", R"({"filePath":")" + p + R"(","oldString":"a"})",
       "Validation error: Invalid arguments: missing field `newString`"},
      {"replaceAll as text", R"({"filePath":")" + p + R"(","oldString":"a","newString":"b","replaceAll":"yes"})",
       "Validation error: Invalid arguments: invalid type: string \"yes\", expected a boolean"},
      {"equal strings", R"({"filePath":")" + p + R"(","oldString":"beta","newString":"beta"})",
       "Validation error: oldString and newString must be different"},
      {"nowhere", R"({"filePath":")" + p + R"(","oldString":"gamma","newString":"delta"})",
       "Execution failed: oldString not found in file content"},
      {"relative path nowhere", R"({"filePath":"none.txt","oldString":"a","newString":"b"})",
       "Execution failed: File not found: none.txt (tried " + (dir_ / "none.txt").string() + " and " +
           (dir_ / "none.txt").string() + ")"},
      {"empty oldString in a non-empty file",
       R"({"filePath":")" + p + R"(","oldString":"","newString":"b","replaceAll":true})",
       "Execution failed: oldString found 12 times. Use replaceAll to replace all occurrences, or provide more context "
       "to make the match unique."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are written as JSON text so that a missing field or a wrong type can be
    // tested.
    auto parsed = json::parse(c.json_text);
    ASSERT_TRUE(parsed.has_value());
    const auto refused = edit(*parsed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(testing_support::read_file(f), "alpha\nbeta\n");
  }
  // A byte 0xe9 followed by a line feed is an incomplete UTF-8 sequence, so the file cannot be
  // read as text.
  const fs::path latin = file("latin1.txt", "caf\xe9\n");
  EXPECT_EQ(edit(args({{"filePath", latin.string()}, {"oldString", "caf"}, {"newString", "tea"}})).error().message(),
            "Execution failed: Failed to read file: stream did not contain valid UTF-8");
  // Written through dir_ and not through file(), so no read is recorded and the guard must refuse.
  const fs::path unread = dir_.write_file("unread.txt", "x");
  EXPECT_EQ(edit(args({{"filePath", unread.string()}, {"oldString", "x"}, {"newString", "y"}})).error().message(),
            "Execution failed: You must read the file " + unread.string() +
                " before overwriting it. Use the Read tool first.");
}

// A loose match is only a proposal: the text it yields must occur in the file as it stands, and
// only once.
TEST_F(Edit, FuzzyMatchesMustBeVerbatimAndUniqueAndSwapUndoes) {
  // The loose steps work on lines without "\r" and propose text joined by a bare "\n". This file
  // has "\r\n" there, so the proposal does not occur in it.
  const fs::path crlf = file("crlf.txt", "first\r\n  a = 1;\r\n  b = 2;\r\nlast\r\n");
  EXPECT_EQ(edit(args({{"filePath", crlf.string()}, {"oldString", "a = 1;\n    b = 2;"}, {"newString", "c"}}))
                .error()
                .message(),
            "Execution failed: oldString not found in file content");
  const fs::path twice = file("twice.txt", "x \ny\nx \n");
  EXPECT_EQ(edit(args({{"filePath", twice.string()}, {"oldString", "x\r"}, {"newString", "z"}})).error().message(),
            "Execution failed: oldString found 2 times. Use replaceAll to replace all occurrences, or provide more "
            "context to make the match unique.");
  EXPECT_EQ(testing_support::read_file(twice), "x \ny\nx \n");

  const fs::path f = file("swap.txt", "keep\nnew line\n");
  // oldString is absent while newString is present, which is taken as a request to undo: "new
  // line" is turned back into the two old lines. The reported addition is again net, 2 - 1 = 1.
  auto out = edit(args({{"filePath", f.string()}, {"oldString", "old 1\nold 2"}, {"newString", "new line"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->title, "Edited " + f.string() + " (swapped - undoing previous edit)");
  EXPECT_EQ(json::to_text(out->metadata), R"({"file":")" + f.string() +
                                              R"(","additions":1,"deletions":0,"replaced":1,"swapped":true})");
  EXPECT_EQ(testing_support::read_file(f), "keep\nold 1\nold 2\n");
}

// An edit writes a temporary file beside the target and puts it in the target's place, so mode,
// link and leftovers each need a check.
TEST_F(Edit, WritesThroughLinksKeepsModesAndUsesAHiddenTemporaryName) {
  for (const mode_t mode : {mode_t{0755}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    // The mode is set again afterwards because the umask may reduce it on creation, and on the
    // second round the file already exists with the first mode.
    const fs::path f = file("script.sh", "echo a\n", mode);
    ::chmod(f.c_str(), mode);
    ASSERT_TRUE(edit(args({{"filePath", f.string()}, {"oldString", "a"}, {"newString", "b"}})).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  const fs::path real = file("real.txt", "old\n");
  fs::create_symlink(real, root_ / "link.txt");
  // Non-blocking, so that a missing event makes the read fail at once instead of hanging the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after the file and the link exist, so the first creation reported comes from the edit
  // itself.
  ASSERT_GE(::inotify_add_watch(watch, root_.c_str(), IN_CREATE), 0);
  auto out = edit(args({{"filePath", (root_ / "link.txt").string()}, {"oldString", "old"}, {"newString", "new"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(testing_support::read_file(real), "new\n");
  // The buffer is read as an inotify_event below and so needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(n, 0);
  const auto* event = reinterpret_cast<const inotify_event*>(buffer);
  // The temporary name is built from real.txt, not link.txt: the link was followed before the name
  // was chosen. The leading dot hides it.
  EXPECT_TRUE(std::regex_match(std::string(event->name), std::regex(R"(^\.real\.txt\.[0-9a-f]+\.tmp$)")))
      << event->name;
  // Sorted because directory order is unspecified. The list also holds script.sh from the loop
  // above, and no temporary file may remain.
  const std::vector<std::string> left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }();
  EXPECT_EQ(left, (std::vector<std::string>{"link.txt", "real.txt", "script.sh"}));
}

TEST_F(Edit, SnapshotIsTakenBeforeTheEqualStringsRefusal) {
  testing_support::TempDir data;
  // The store keeps its data in a folder of its own, outside the one being edited.
  auto store = std::make_shared<brenvik_snapshot::SnapshotStore>(
      brenvik_snapshot::StoreOptions{data.path(), root_, 30, 10, true, false});
  ctx_.snapshot_store = store;
  const fs::path f = file("a.txt", "same\n");
  EXPECT_EQ(edit(args({{"filePath", f.string()}, {"oldString", "same"}, {"newString", "same"}})).error().message(),
            "Validation error: oldString and newString must be different");
  auto listed = store->list();
  ASSERT_TRUE(listed.has_value());
  // The refused call still leaves one snapshot; an equality check moved ahead of it would leave
  // none.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].description, "Before edit: " + f.string());
  // The store lists files relative to the root, while the description holds the full path.
  EXPECT_EQ((*listed)[0].files, std::vector<fs::path>{"a.txt"});
  EXPECT_EQ((*listed)[0].session_id, "session-1");
}

TEST_F(Edit, OversizedFilesAreRefusedBeforeReading) {
  const fs::path big = root_ / "big.txt";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without writing data, so a file one byte over the limit costs almost
  // nothing to create.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxEditBytes) + 1), 0);
  ::close(fd);
  // Without this record the guard could refuse first, and the size check would not be what is
  // tested.
  ctx_.file_time_state->record_read(ctx_.session_id, big.string());
  const auto refused = edit(args({{"filePath", big.string()}, {"oldString", "a"}, {"newString", "b"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Execution failed: Failed to read file: file too large (67108865 bytes; at most 67108864 bytes can be "
            "edited)");
}

// With a sandbox set, the content must come from the runtime and go back to it, not to the host
// folder.
TEST_F(Edit, SandboxRouteReadsAndWritesThroughTheRuntime) {
  auto sandbox = std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir_.path(), "/work");
  sandbox->add_file("/work/s.txt", "a\nb\n");
  ctx_.sandbox = sandbox;
  // The file added to the runtime has no recorded read; dropping the tracker keeps that from
  // deciding the outcome.
  ctx_.file_time_state.reset();
  auto out = edit(args({{"filePath", "s.txt"}, {"oldString", "b"}, {"newString", "c"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(sandbox->file("/work/s.txt"), "a\nc\n");
  // The relative name also fits the host folder, so this shows that nothing was written there.
  EXPECT_FALSE(fs::exists(dir_ / "s.txt"));
}

}  // namespace
}  // namespace brenvik_tools_fs::edit
