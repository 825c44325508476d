// Installing release archives over an install folder in a temporary folder:
// refusals leave the old tree byte for byte and no staging folder; a failing
// step of the swap puts the old tree back; a killed install leaves a whole
// tree.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <platform/log/log.hpp>
#include <platform/process/process.hpp>

#include "ostrel_self_update/install_adapter.hpp"
#include "release_kit.hpp"

namespace ostrel_self_update::install_adapter {
namespace {

namespace fs = std::filesystem;
using release_kit::Entry;
using release_kit::install_tree;
using release_kit::tar_gz;
using release_kit::tree_digest;

// Finds the identifier by plain text search, without a JSON parser, so it relies on release_json()
// writing no space after the colon. With `"bundle_identifier":"ai.ostrel.vovi"` the result starts
// 21 characters after the match and ends before the next quote. A missing file reads as empty text
// and gives "built-in", as does a missing key.
std::string profile_in(const fs::path& resources) {
  std::ifstream in(resources / "release.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string key = R"("bundle_identifier":")";
  const auto at = text.find(key);
  if (at == std::string::npos) return "built-in";
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

// Staging folders have names starting with a dot, so one left behind shows up here. The order is
// whatever the directory yields; the tests expect at most one name, so nothing is sorted.
std::vector<std::string> hidden_entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with('.')) out.push_back(entry.path().filename().string());
  }
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_kit::write_tree(parent_.path(), install_tree("ostrel-vovi", "0.1.10"));
    old_digest_ = tree_digest(bundle_);
    release_kit::write_tree(reference_.path(), install_tree("x", "0.2.0"));
    new_digest_ = tree_digest(reference_ / "x");
  }

  // The expectation that install_tree() meets by default: its identifier is the same profile, and
  // profile_in reads it back from the unpacked release file.
  Expectation expect(std::string version = "0.2.0") const {
    return {.version = std::move(version), .profile = "ai.ostrel.vovi", .profile_of = profile_in};
  }

  void expect_old_tree_and_no_staging() const {
    EXPECT_EQ(tree_digest(bundle_), old_digest_);
    EXPECT_EQ(hidden_entries(parent_.path()), std::vector<std::string>{});
  }

  testing_support::TempDir root_;
  testing_support::TempDir reference_;
  testing_support::TempDir& parent_ = root_;
  fs::path bundle_ = root_ / "ostrel-vovi";
  std::string old_digest_;
  std::string new_digest_;
};

TEST_F(InstallTest, ReplacesTheFolderAndRemovesTheStaging) {
  // The folder in the archive has another name than the installed one, so the install must keep
  // the name of the target.
  const auto result = install(tar_gz(install_tree("ostrel-vovi-0.2.0", "0.2.0")), bundle_, expect());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(tree_digest(bundle_), new_digest_);
  // The data file carries the version in its name. Unpacking over the old folder would leave this
  // one behind, so its absence shows a replacement and not a merge.
  EXPECT_FALSE(fs::exists(bundle_ / "share/ostrel-vovi/data-0.1.10.txt"));
  EXPECT_EQ(hidden_entries(parent_.path()), std::vector<std::string>{});
  EXPECT_EQ(bundle_of(bundle_ / "bin/ostrel-vovi"), bundle_);
}

TEST_F(InstallTest, RefusesArchivesThatDoNotHoldTheOfferedInstall) {
  // Takes the entries by value, so each case edits a copy of its own.
  auto without = [](std::vector<Entry> entries, std::string_view suffix) {
    std::erase_if(entries, [&](const Entry& e) { return e.path.ends_with(suffix); });
    return entries;
  };
  auto not_executable = install_tree("n", "0.2.0");
  // Index 2 is the program in the order install_tree() returns: top folder, bin, program.
  not_executable[2].mode = 0644;
  auto two_folders = install_tree("a", "0.2.0");
  two_folders.push_back({Entry::Type::kFolder, "b", "", 0755});
  auto folder_and_file = install_tree("a", "0.2.0");
  folder_and_file.push_back({Entry::Type::kFile, "README", "x", 0644});
  // The regular program is removed first, so the link is the only entry at that path. Its target
  // is an executable, so a check that followed links would accept it.
  auto linked_program = without(install_tree("l", "0.2.0"), "bin/ostrel-vovi");
  linked_program.push_back({Entry::Type::kSymlink, "l/bin/ostrel-vovi", "/bin/sh", 0777});
  // Large enough that half the stream ends inside a file's data.
  const testing_support::TempDir elsewhere;
  // A complete tree outside the archive. The linked bin folder below points into it, so the
  // program does exist behind the link and only a check of the folder itself can refuse it.
  release_kit::write_tree(elsewhere.path(), install_tree("x", "0.2.0"));
  auto linked_bin = install_tree("b", "0.2.0");
  std::erase_if(linked_bin, [](const Entry& e) { return e.path.starts_with("b/bin"); });
  linked_bin.push_back({Entry::Type::kSymlink, "b/bin", (elsewhere / "x/bin").string(), 0777});
  // 64 KiB of noise as the program hardly compresses, so half of the archive ends within its data
  // and not after the last entry.
  const std::string whole = tar_gz(install_tree("n", "0.2.0", "ai.ostrel.vovi", release_kit::noise(65536, 7)));

  const struct {
    std::string_view name;
    std::string archive;
    std::string message;  // exact, or the start when it ends with ": "
  } cases[] = {
      {"not gzip", "plain bytes", "could not install the update: unpacking: "},
      {"truncated", whole.substr(0, whole.size() / 2), "could not install the update: unpacking: "},
      {"no folder", tar_gz({{Entry::Type::kFile, "ostrel-vovi", "x", 0755}}),
       "could not install the update: the archive: holds no install folder"},
      {"empty", tar_gz({}), "could not install the update: the archive: holds no install folder"},
      {"two folders", tar_gz(two_folders), "could not install the update: the archive: holds no install folder"},
      {"a folder and a file", tar_gz(folder_and_file),
       "could not install the update: the archive: holds no install folder"},
      {"the install one level deeper", tar_gz(install_tree("top/ostrel-vovi", "0.2.0")),
       "could not install the update: the archive: holds an incomplete install folder"},
      {"no release.json", tar_gz(without(install_tree("n", "0.2.0"), "release.json")),
       "could not install the update: the archive: holds an incomplete install folder"},
      {"no program", tar_gz(without(install_tree("n", "0.2.0"), "bin/ostrel-vovi")),
       "could not install the update: the archive: holds an incomplete install folder"},
      {"a program that is not executable", tar_gz(not_executable),
       "could not install the update: the archive: holds an incomplete install folder"},
      {"a program that is a link", tar_gz(linked_program),
       "could not install the update: the archive: holds an incomplete install folder"},
      {"a program folder that is a link", tar_gz(linked_bin),
       "could not install the update: the archive: holds an incomplete install folder"},
      {"an older version than offered", tar_gz(install_tree("n", "0.1.0")),
       "could not install the update: the archive: holds version 0.1.0, not 0.2.0"},
      {"another profile", tar_gz(install_tree("n", "0.2.0", "ai.other.app")),
       "could not install the update: the archive: names another profile"},
  };
  // All cases run against the same bundle_. That works because each refusal must leave the tree as
  // it was, which is checked at the end of each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = install(c.archive, bundle_, expect());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateError::Kind::kInstall);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
    expect_old_tree_and_no_staging();
  }
}

TEST_F(InstallTest, SkipsEntriesThatWouldLeaveTheStagingFolder) {
  const testing_support::TempDir outside;
  const std::string escape = outside.path().string();
  auto entries = install_tree("n", "0.2.0");
  // Three ways to name a file outside the staging folder: a leading "..", a ".." behind a valid
  // folder, and an absolute path.
  entries.push_back({Entry::Type::kFile, "../escaped", "x", 0644});
  entries.push_back({Entry::Type::kFile, "n/../../escaped-too", "x", 0644});
  entries.push_back({Entry::Type::kFile, escape + "/absolute", "x", 0644});
  // The link has to come before the file that goes through it; otherwise "n/out" would not yet be
  // a link when that file is unpacked.
  entries.push_back({Entry::Type::kSymlink, "n/out", escape, 0777});
  entries.push_back({Entry::Type::kFile, "n/out/through-link", "x", 0644});
  entries.push_back({Entry::Type::kHardlink, "n/hard", escape + "/absolute", 0644});
  entries.push_back({Entry::Type::kDevice, "n/null", "", 0666});
  // Has to exist before the install runs, since the warnings about skipped entries are checked at
  // the end.
  platform::log::Capture log(platform::log::Level::kWarn);

  const auto result = install(tar_gz(entries), bundle_, expect());
  // Bad entries do not fail the install: they are skipped with a warning and the rest of the tree
  // goes in.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(parent_ / "escaped"));
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escaped-too"));
  EXPECT_FALSE(fs::exists(bundle_ / "null"));
  EXPECT_FALSE(fs::exists(bundle_ / "hard"));
  // A link that points outside is kept as a link; what is refused is writing through it.
  EXPECT_TRUE(fs::is_symlink(bundle_ / "out"));
  for (const std::string name : {"../escaped", "n/out/through-link", "n/null", "n/hard"}) {
    EXPECT_TRUE(log.contains(name)) << name;
  }
}

TEST_F(InstallTest, RemovesLeftoverStagingOfDeadProcessesOnly) {
  // Gives a process id that was in use and is now free. The wait below matters: until it is
  // reaped, an exited child still holds its id.
  const pid_t dead = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  parent_.write_file(fs::path("." + std::to_string(dead) + "-update") / "ostrel-vovi/half", "x");
  // A folder under the id of the running process counts as a leftover too: it must be gone
  // afterwards, though that process is alive.
  parent_.write_file(fs::path("." + std::to_string(::getpid()) + "-update") / "junk", "x");
  parent_.make_dir(".1-update");  // init still runs

  ASSERT_TRUE(install(tar_gz(install_tree("n", "0.2.0")), bundle_, expect()));
  EXPECT_EQ(hidden_entries(parent_.path()), std::vector<std::string>{".1-update"});
}

TEST_F(InstallTest, AFailedSwapStepPutsTheOldTreeBack) {
  // FileOps holds the exchange first and the rename second; both report an errno value, or 0 for
  // success. The cases replace one or both to make a chosen step of the swap fail.
  const FileOps real = system_file_ops();
  auto failing = [](int error) { return [error](const fs::path&, const fs::path&) { return error; }; };
  // EINVAL from the exchange means it is not available and leads to two renames: old tree aside,
  // new tree in place. EXDEV is a plain failure and must not lead there, even though the rename of
  // that case would work.
  const struct {
    std::string_view name;
    FileOps ops;
    std::string message;  // empty: succeeds
  } cases[] = {
      {"the exchange fails", {failing(EXDEV), real.rename},
       "could not install the update: putting the new version in place: Invalid cross-device link"},
      {"no exchange, moving aside fails", {failing(EINVAL), failing(EACCES)},
       "could not install the update: moving the old version aside: Permission denied"},
      {"no exchange, putting in place fails",
       {failing(EINVAL),
        [calls = std::make_shared<int>(0), real](const fs::path& from, const fs::path& to) {
          // Call 1 moves the old tree aside, call 2 puts the new one in place and fails, and call
          // 3 has to be real because it brings the old tree back. The counter is shared, so copies
          // of the function go on with the same count.
          return ++*calls == 2 ? EIO : real.rename(from, to);
        }},
       "could not install the update: putting the new version in place: Input/output error"},
      {"no exchange, two renames", {failing(EINVAL), real.rename}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = install(tar_gz(install_tree("n", "0.2.0")), bundle_, expect(), c.ops);
    // The successful case changes bundle_ to 0.2.0, so it must stay last: the failing cases
    // compare with the old digest.
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(tree_digest(bundle_), new_digest_);
      EXPECT_EQ(hidden_entries(parent_.path()), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    expect_old_tree_and_no_staging();
  }
}

TEST_F(InstallTest, BundleNeedsItsOwnInstallFolder) {
  EXPECT_EQ(bundle_of(bundle_ / "bin/ostrel-vovi"), bundle_);
  parent_.write_file("other/share/ostrel-vovi/release.json", "{}");
  EXPECT_EQ(bundle_of(parent_ / "other/bin/ostrel-vovi"), std::nullopt);     // not an ostrel-vovi folder
  EXPECT_EQ(bundle_of(parent_ / "ostrel-vovi-2/bin/ostrel-vovi"), std::nullopt);  // no release file
  EXPECT_EQ(bundle_of("/usr/bin/ostrel-vovi"), std::nullopt);
  // A bare relative name has no parent path, so there is no folder to stage in. The archive "x" is
  // not valid either, so the message shows that the path is checked before unpacking.
  const auto relative = install("x", "ostrel-vovi", expect());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "could not install the update: the bundle: has no folder");
}

// Kills installs of a large archive at random moments: the install path
// always holds one whole tree, and the next install clears what was left.
TEST_F(InstallTest, AKilledInstallLeavesAWholeTree) {
  // Seeded afresh, so each run kills at other moments.
  std::mt19937_64 random(std::random_device{}());
  // 50 MiB that do not compress, so unpacking takes long enough for a kill to land in the middle
  // of it.
  const std::string big = release_kit::noise(50u << 20, random());
  // The whole trees that may be found after a kill: index 0 is the old install, 1 is 0.2.0 and 2
  // is 0.3.0.
  std::vector<std::string> digests{old_digest_};
  std::vector<fs::path> archives;
  for (const std::string version : {"0.2.0", "0.3.0"}) {
    auto entries = install_tree("n", version);
    // Position 2 lies right after the "n/bin" folder entry, so the folder is unpacked before the
    // file in it.
    entries.insert(entries.begin() + 2, {Entry::Type::kFile, "n/bin/big.dat", big, 0644});
    const testing_support::TempDir reference;
    release_kit::write_tree(reference.path(), entries);
    digests.push_back(tree_digest(reference / "n"));
    // Stored next to the bundle, but without a leading dot, so hidden_entries() does not count the
    // archives.
    archives.push_back(root_.write_file("archive-" + version + ".tar.gz", tar_gz(entries)));
  }
  const std::string versions[] = {"0.2.0", "0.3.0"};
  std::uniform_int_distribution<int> delay_ms(0, 1000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Even rounds install 0.2.0 and odd rounds 0.3.0, so a round that completes leaves a tree that
    // differs from what the next one installs.
    platform::process::Command command(OV_INSTALL_CHILD,
                                       {archives[round % 2].string(), bundle_.string(), versions[round % 2]});
    auto child = platform::process::Child::spawn(command);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    const auto token = platform::async::CancellationToken::none();
    // Waiting for "ready" starts the delay after the archive has been read, so the kill is spent
    // on the install and not on loading the file.
    ASSERT_EQ(out->read_line(64, token).value_or(""), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child->pid(), SIGKILL);
    (void)child->wait(token);
    // Read only after the child has been waited for, so nothing is still changing the tree. A
    // child that finished before the kill is fine as well: its new tree is in the list.
    const std::string now = tree_digest(bundle_);
    EXPECT_NE(std::find(digests.begin(), digests.end(), now), digests.end());
  }
  // Archive 0 is version 0.2.0, which is what expect() asks for and what digests[1] describes.
  // This install also has to clear the staging that the killed children left.
  ASSERT_TRUE(install(release_kit::read_whole(archives[0]), bundle_, expect()));
  EXPECT_EQ(tree_digest(bundle_), digests[1]);
  EXPECT_EQ(hidden_entries(parent_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrel_self_update::install_adapter
