/*
 * Compares the ignore-aware walker with ripgrep, run as a child process over the same temporary
 * tree, and with lists of names written out in the tests. `run` starts the programs, `walk`
 * collects the walker's files, and `expect_same_as_rg` sets the two side by side. Both sides get
 * their configuration from one `Folders` value, so they must be given the same one. The later
 * tests use the walker alone for its roots, skipping and folder descriptor, and a table covers
 * `ShellGlob`. The programs `git` and `rg` must be available.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "platform/walk/ignore_walker.hpp"
#include "platform/walk/shell_glob.hpp"
#include "testing_support/temp_dir.hpp"

namespace platform::walk {
namespace {

namespace fs = std::filesystem;
using platform::async::CancellationToken;

// Where the global git configuration is looked up. `run` passes it on as environment variables and
// `walk` as options; without `xdg`, the child gets no XDG_CONFIG_HOME.
struct Folders {
  fs::path home;
  std::optional<fs::path> xdg;
};

// Runs a program to its end and gives its standard output.
std::string run(const std::string& program, std::vector<std::string> args, const fs::path& cwd, const Folders& folders) {
  platform::process::Command command(program, std::move(args));
  command.cwd = cwd;
  // Inherited values would change the outcome: a ripgrep configuration can add flags, and GIT_DIR
  // would point `git init` at another repository.
  command.env_remove = {"RIPGREP_CONFIG_PATH", "XDG_CONFIG_HOME", "GIT_DIR", "GIT_WORK_TREE"};
  command.set_env("HOME", folders.home.string());
  if (folders.xdg) command.set_env("XDG_CONFIG_HOME", folders.xdg->string());
  command.stderr_mode = platform::process::Stdio::kNull;
  auto child = platform::process::Child::spawn(command);
  EXPECT_TRUE(child.has_value()) << program;
  // EXPECT_TRUE does not end the function, so a failed start has to return before `child` is used.
  if (!child) return {};
  auto out = child->take_stdout();
  // Output is read to its end before waiting. A child that fills the pipe blocks until someone
  // reads, so waiting first could hang. The limit is 64 MiB.
  auto text = out->read_to_end(std::size_t{64} << 20, CancellationToken::none());
  auto status = child->wait(CancellationToken::none());
  EXPECT_TRUE(status.has_value());
  return text.value_or("");
}

void git_init(const fs::path& folder, const Folders& folders) {
  run("git", {"init", "-q", folder.string()}, folder.parent_path(), folders);
  // `run` does not look at the exit code, so the `.git` folder is the proof that the command
  // worked. A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_TRUE(fs::is_directory(folder / ".git")) << folder;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". A last line without a newline is
// kept, because `substr` cuts the oversized count to what is left.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> walk(const fs::path& root, bool hidden, const Folders& folders) {
  IgnoreOptions options;
  options.hidden = hidden;
  options.sorted = true;
  options.home = folders.home;
  options.xdg_config_home = folders.xdg;
  IgnoreWalker walker(root, options);
  std::vector<std::string> out;
  while (auto item = walker.next()) {
    // Only files are kept, as `rg --files` lists no folders. Links and errors are passed over as
    // well.
    if (item->has_value() && (*item)->type == EntryType::File) out.push_back((*item)->relative);
  }
  return out;
}

// The walker's files equal ripgrep's, in the same order, with and without
// hidden entries.
void expect_same_as_rg(const fs::path& root, const Folders& folders) {
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "--hidden" : "default");
    std::vector<std::string> args = {"--files", "--sort", "path"};
    if (hidden) args.push_back("--hidden");
    // With `root` as the working directory and no path argument, ripgrep prints names relative to
    // `root`, the same form as `relative`.
    const auto expected = split_lines(run("rg", args, root, folders));
    EXPECT_EQ(walk(root, hidden, folders), expected);
    // Two empty lists would compare equal, for example when ripgrep failed and the walker found
    // nothing, so an empty result counts as a failure.
    EXPECT_FALSE(expected.empty());
  }
}

class IgnoreWalkerOracle : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Built from `dir_`, which must therefore stay declared before it.
  Folders folders_{dir_ / "home", std::nullopt};
  void SetUp() override { dir_.make_dir("home"); }
};

TEST_F(IgnoreWalkerOracle, RepositoryWithNestedRulesReinclusionExcludeAndGlobalFile) {
  const fs::path repo = dir_.make_dir("repo");
  git_init(repo, folders_);
  dir_.write_file("home/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  dir_.write_file("home/global-ignore", "*.glob\n");
  // `!keep.log` works because it comes after `*.log`. The leading slash ties `anchored.txt` to
  // this folder, the trailing one limits `build/` to folders, and the backslash makes `#hash` a
  // name instead of a comment.
  dir_.write_file("repo/.gitignore", "*.log\n!keep.log\nbuild/\n/anchored.txt\ndocs/**/*.gen\n# comment\n\\#hash\n");
  dir_.write_file("repo/.ignore", "secret*\n");
  dir_.write_file("repo/.git/info/exclude", "excluded.txt\n");
  for (const char* name : {"a.txt", "a.log", "keep.log", "anchored.txt", "excluded.txt", "secret.txt", "x.glob",
                           "#hash", "build/out.o", "other/build", "sub/anchored.txt", "sub/b.log", "sub/build/y.o",
                           "sub/c.tmp", "sub/important.tmp", "sub/secret2", "docs/a/b/c.gen", "docs/c.gen",
                           ".hidden.txt", ".hdir/inner.txt", "trailing.txt"}) {
    dir_.write_file(fs::path("repo") / name, "x\n");
  }
  // The unanchored `anchored.txt` drops `sub/anchored.txt`, which the outer `/anchored.txt` does
  // not reach.
  dir_.write_file("repo/sub/.gitignore", "*.tmp\n!important.tmp\nanchored.txt\n");
  // A deeper file overrides its parent: `secret*` from above would drop `sub/secret2`, and this
  // line brings it back.
  dir_.write_file("repo/sub/.ignore", "!secret2\n");
  // Matters only in the run with hidden entries; otherwise `.hdir` is not entered at all.
  dir_.write_file("repo/.hdir/.gitignore", "inner.txt\n");
  // A nested repository does not inherit the outer one's .gitignore.
  const fs::path nested = dir_.make_dir("repo/nested");
  git_init(nested, folders_);
  dir_.write_file("repo/nested/n.log", "x\n");
  dir_.write_file("repo/nested/n.txt", "x\n");
  // A link loop and a dangling link are never followed.
  fs::create_directory_symlink("..", repo / "sub" / "loop");
  fs::create_symlink("missing", repo / "dangling");
  // A name that is not UTF-8.
  dir_.write_file(fs::path("repo") / std::string("bad\xff.txt"), "x\n");
  expect_same_as_rg(repo, folders_);

  const auto files = walk(repo, false, folders_);
  // `other/build` stays because it is a file and `build/` names folders only.
  for (const char* kept : {"a.txt", "keep.log", "sub/important.tmp", "sub/secret2", "other/build", "nested/n.log"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), kept), files.end()) << kept;
  }
  // The two `.gen` files show `**` standing for no folder (`docs/c.gen`) and for two
  // (`docs/a/b/c.gen`).
  for (const char* dropped : {"a.log", "anchored.txt", "excluded.txt", "secret.txt", "x.glob", "build/out.o",
                              "sub/b.log", "sub/build/y.o", "sub/c.tmp", "sub/anchored.txt", "docs/a/b/c.gen",
                              "docs/c.gen", "#hash", ".hidden.txt"}) {
    EXPECT_EQ(std::find(files.begin(), files.end(), dropped), files.end()) << dropped;
  }
}

TEST_F(IgnoreWalkerOracle, GitignoreOutsideARepositoryIsNotApplied) {
  const fs::path plain = dir_.make_dir("plain");
  dir_.write_file("plain/.gitignore", "*.txt\n");
  dir_.write_file("plain/.ignore", "*.md\n");
  dir_.write_file("plain/a.txt", "x");
  dir_.write_file("plain/b.md", "x");
  dir_.write_file("plain/c.rs", "x");
  // The global file holds git rules too, so outside a repository it has no effect and `c.rs`
  // stays. Only `.ignore` applies here, dropping `b.md`.
  dir_.write_file("home/.config/git/ignore", "*.rs\n");
  expect_same_as_rg(plain, folders_);
  EXPECT_EQ(walk(plain, false, folders_), (std::vector<std::string>{"a.txt", "c.rs"}));
}

TEST_F(IgnoreWalkerOracle, GlobalFileFromXdgFolderAndParentRules) {
  const fs::path repo = dir_.make_dir("repo");
  git_init(repo, folders_);
  // Set before either side runs, so ripgrep and the walker both see the XDG folder.
  folders_.xdg = dir_ / "xdg";
  dir_.write_file("xdg/git/ignore", "*.xdg\n");
  dir_.write_file("home/.config/git/ignore", "*.txt\n");  // not read: the XDG folder is set
  dir_.write_file("repo/.gitignore", "*.log\n/sub/top.md\n");
  dir_.write_file("repo/.ignore", "sub/deep/\n");
  for (const char* name : {"sub/a.log", "sub/a.txt", "sub/a.xdg", "sub/top.md", "sub/deep/d.c", "sub/ok.c"}) {
    dir_.write_file(fs::path("repo") / name, "x\n");
  }
  // Searching below the repository root still applies the root's rules.
  expect_same_as_rg(repo / "sub", folders_);
  // Each missing file falls to a different source: `a.log` and `top.md` to the root's
  // `.gitignore`, `deep/d.c` to its `.ignore`, and `a.xdg` to the global file.
  EXPECT_EQ(walk(repo / "sub", false, folders_), (std::vector<std::string>{"a.txt", "ok.c"}));
}

// Below a repository nested in another, only the nearer repository's git
// rules count, while .ignore files count in every parent; an ignore file
// longer than one read buffer is read to its last line.
TEST_F(IgnoreWalkerOracle, ParentsOfANestedRepositoryAndALongIgnoreFile) {
  const fs::path outer = dir_.make_dir("outer");
  git_init(outer, folders_);
  const fs::path inner = dir_.make_dir("outer/inner");
  git_init(inner, folders_);
  dir_.write_file("outer/.gitignore", "*.txt\n");
  dir_.write_file("outer/.ignore", "*.md\n");
  // Every line ends in the length so far, so no two are alike: `never-matches-0`, then
  // `never-matches-16`, and so on up to at least 40000 bytes.
  std::string long_rules;
  while (long_rules.size() < 40000) long_rules += "never-matches-" + std::to_string(long_rules.size()) + "\n";
  dir_.write_file("outer/inner/.ignore", long_rules + "*.tmp\n");
  dir_.write_file("outer/inner/.gitignore", "*.log\n");
  for (const char* name : {"sub/a.txt", "sub/a.md", "sub/a.log", "sub/a.tmp", "sub/a.c"}) {
    dir_.write_file(fs::path("outer/inner") / name, "x\n");
  }
  expect_same_as_rg(inner / "sub", folders_);
  // `a.txt` stays because the outer `.gitignore` stops at the inner repository, while `a.md` goes
  // by the outer `.ignore`. `a.tmp` goes only if the last line of the long file was read.
  EXPECT_EQ(walk(inner / "sub", false, folders_), (std::vector<std::string>{"a.c", "a.txt"}));
}

// A parent's rules apply to the root's entries by their path from that
// parent, however the root is spelled.
TEST_F(IgnoreWalkerOracle, ParentRulesWhateverTheSpellingOfTheRoot) {
  dir_.write_file("outer/.ignore", "/inner/sub/skip/\n*.md\n");
  // Anchored to `inner`, so it drops `sub/drop.c` but not `sub/keep/drop.c`.
  dir_.write_file("outer/inner/.ignore", "/sub/drop.c\n");
  for (const char* name : {"sub/a.c", "sub/b.md", "sub/drop.c", "sub/skip/c.c", "sub/keep/d.c", "sub/keep/drop.c"}) {
    dir_.write_file(fs::path("outer/inner") / name, "x\n");
  }
  // Must exist for the spelling `x/../inner/sub` to resolve.
  dir_.make_dir("outer/x");
  const std::string base = (dir_ / "outer").string();
  expect_same_as_rg(base + "/inner/sub", folders_);
  const std::string roots[] = {base + "/inner/sub",      base + "/inner/sub/",    base + "/inner/./sub",
                               base + "/inner/sub/.",    base + "/x/../inner/sub", base + "//inner///sub"};
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    EXPECT_EQ(walk(root, false, folders_), (std::vector<std::string>{"a.c", "keep/d.c", "keep/drop.c"}));
  }
}

// The steps build on each other: each file written later takes over from the answer before it. The
// default paths are returned although no such file exists, and with neither a home nor an XDG
// folder there is no answer.
TEST(IgnoreWalker, GlobalExcludesFileLookup) {
  testing_support::TempDir dir;
  const fs::path home = dir / "home";
  EXPECT_EQ(global_excludes_file(home, std::nullopt), home / ".config/git/ignore");
  EXPECT_EQ(global_excludes_file(home, dir / "xdg"), dir / "xdg/git/ignore");
  EXPECT_EQ(global_excludes_file({}, std::nullopt), std::nullopt);
  // A configured path replaces the default `git/ignore`, and its quotes are removed.
  dir.write_file("xdg/git/config", "[core]\n  excludesfile = \"/etc/from-xdg\"\n");
  EXPECT_EQ(global_excludes_file(home, dir / "xdg"), fs::path("/etc/from-xdg"));
  // The home configuration wins over the XDG one. Section and key match in any case, and `~/`
  // stands for the `home` argument.
  dir.write_file("home/.gitconfig", "[Core]\nExcludesFile=~/ign\n");
  EXPECT_EQ(global_excludes_file(home, dir / "xdg"), home / "ign");
}

// A file as root is yielded as one entry with an empty relative path. No folder is open then, so
// the descriptor is -1.
TEST(IgnoreWalker, SingleFileAndMissingRoot) {
  testing_support::TempDir dir;
  const fs::path file = dir.write_file("one.txt", "x");
  IgnoreWalker walker(file, {});
  auto first = walker.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->path, file);
  EXPECT_EQ((*first)->relative, "");
  EXPECT_EQ(walker.folder_descriptor(), -1);
  EXPECT_FALSE(walker.next());

  // A missing root is reported once, and then the walk is over.
  IgnoreWalker missing(dir / "nope", {});
  auto error = missing.next();
  ASSERT_TRUE(error && !error->has_value());
  EXPECT_EQ(error->error().error, ENOENT);
  EXPECT_FALSE(missing.next());
}

TEST(IgnoreWalker, SkipFolderLeavesItsContentOut) {
  testing_support::TempDir dir;
  for (const char* name : {"a/x", "a/b/y", "c/z"}) dir.write_file(name, "");
  IgnoreOptions options;
  options.sorted = true;
  IgnoreWalker walker(dir.path(), options);
  std::vector<std::string> seen;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value());
    seen.push_back((*item)->relative);
    // Called while `a/b` is the latest entry, before its content is yielded. `a/b/y` is left out,
    // and the walk goes on with `a/x`.
    if ((*item)->relative == "a/b") walker.skip_folder();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/x", "c", "c/z"}));
}

// Each entry can be found by its name in the folder the walker names, folders
// included (the walker has entered them by then).
TEST(IgnoreWalker, FolderDescriptorHoldsTheLastEntry) {
  testing_support::TempDir dir;
  for (const char* name : {"a/x", "a/b/y", "a/b/c/w", "c/z", "f"}) dir.write_file(name, name);
  IgnoreOptions options;
  options.sorted = true;
  IgnoreWalker walker(dir.path(), options);
  std::size_t seen = 0;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value());
    const Entry& entry = **item;
    SCOPED_TRACE(entry.relative);
    struct stat by_name {};
    struct stat by_path {};
    // Looks the name up in the walker's folder without following links; the same inode through the
    // full path shows that both lead to one entry.
    ASSERT_EQ(::fstatat(walker.folder_descriptor(), entry.path.filename().c_str(), &by_name, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::lstat(entry.path.c_str(), &by_path), 0);
    EXPECT_EQ(by_name.st_ino, by_path.st_ino);
    ++seen;
  }
  // Five files and the four folders `a`, `a/b`, `a/b/c` and `c`.
  EXPECT_EQ(seen, 9u);
}

// The pattern has to cover the whole text. `?` takes one character, not one byte: `é` is two bytes
// in UTF-8 and still matches.
TEST(ShellGlob, Rules) {
  const struct {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  } cases[] = {
      {"*.rs", "a.rs", true},
      {"*.rs", "src/deep/a.rs", true},  // "*" crosses "/"
      {"src/*.rs", "src/a/b.rs", true},
      {"src/*.rs", "lib/a.rs", false},
      {"?.c", "a.c", true},
      {"?.c", "é.c", true},
      {"?.c", "ab.c", false},
      {"[a-c]?", "b1", true},
      {"[!a-c]?", "b1", false},
      {"[^a-c]?", "d1", true},
      {"*.{ts,tsx}", "x.tsx", true},
      {"*.{ts,tsx}", "x.js", false},
      {"{src,lib}/**/*.h", "lib/a/b.h", true},
      {"a.(b)+", "a.(b)+", true},  // regex characters are literal
      {"a.(b)+", "a.bb", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"Makefile", "makefile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    auto glob = ShellGlob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << glob.error().message();
    EXPECT_EQ(glob->matches(c.text), c.matches);
  }
  // An unclosed class, an unclosed group, a group inside a group, a trailing backslash and `[]`
  // are refused when compiled, not treated as plain text.
  for (const std::string_view bad : {"[abc", "{a,b", "{a,{b}}", "x\\", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ShellGlob::compile(bad).has_value());
  }
}

}  // namespace
}  // namespace platform::walk
