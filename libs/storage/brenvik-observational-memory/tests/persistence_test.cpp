/*
 * Tests how memory states are saved into a project's .brenvik/memory folder: the exact file texts,
 * the backup, file modes, refusal of planted links, and survival of a killed writer. Most tests
 * build an ObservationPersistence for a temporary project, save a small state and read the files
 * back from disk. The crash test instead starts a separate saver process, which writes numbered
 * versions from the same generator this test uses to build the expected text. The saving time
 * differs on every run, so it is replaced by a fixed mark before texts are compared.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <testing_support/child.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_observational_memory/persistence.hpp"
#include "saved_versions.hpp"

namespace brenvik_observational_memory {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// Builds one active note, one dismissed copy of it and one pending note, so a save shows which of
// them reach the file. Ids and dates are fixed because the file text is compared exactly. The
// statistics are set by hand, since no commit runs here.
MemoryState sample_state() {
  MemoryState state("session-1");
  Observation kept = Observation::create(Priority::High, ObservationCategory::Technical, "Tests pass", 0.8f,
                                         Time(std::chrono::seconds(1'772'720'520)));
  kept.id = "11111111-1111-4111-8111-111111111111";
  Observation gone = kept;
  gone.id = "22222222-2222-4222-8222-222222222222";
  gone.content = "Dismissed note";
  gone.dismissed = true;
  state.observations = {kept, gone};
  state.pending_observations.push_back(kept);  // never saved
  state.stats.total_observations = 2;
  state.stats.tokens_after_compression = 24;
  return state;
}

// The saved text with its one varying line, "saved_at", fixed.
std::string without_saved_at(std::string text) {
  // The searched text is 13 characters long, so at + 13 is the first character of the value and
  // the next quote ends it. Text without the key is returned unchanged, and the comparison then
  // fails by itself.
  const auto at = text.find("\"saved_at\": \"");
  if (at == std::string::npos) return text;
  const auto end = text.find('"', at + 13);
  return text.replace(at + 13, end - at - 13, "T");
}

// Gives every test its own empty project folder, so no test sees files saved by another.
class Files : public ::testing::Test {
 protected:
  // The path is made canonical because the temporary folder may itself be reached through a link,
  // and the tests compare this path with the one the code reports.
  fs::path memory() const { return fs::canonical(project_.path()) / ".brenvik" / "memory"; }
  // Takes the value without checking it, which is fine only because the project folder exists for
  // the whole test.
  ObservationPersistence files() const { return *ObservationPersistence::for_project(project_.path()); }

  TempDir project_;
};

TEST_F(Files, FirstSaveCreatesTheFoldersAndSecondKeepsABackup) {
  const auto files = this->files();
  EXPECT_EQ(files.observations_path(), memory() / "observations.json");
  // The capture must exist before the save, or the log line would be missed.
  platform::log::Capture capture(platform::log::Level::kInfo);
  const MemoryState state = sample_state();
  ASSERT_TRUE(files.save(state));
  // The count is 2: the dismissed note is saved and the pending one is not.
  EXPECT_TRUE(capture.contains("Saved 2 observations to " + (memory() / "observations.json").string()));
  // With no earlier file there is nothing to back up.
  EXPECT_FALSE(fs::exists(memory() / "observations.bak.json"));

  const auto first = read_file(memory() / "observations.json");
  ASSERT_TRUE(first);
  // The complete text is the file format: key order, two-space indentation, null for a missing
  // workstream and no newline at the end.
  EXPECT_EQ(without_saved_at(*first),
            "{\n"
            "  \"version\": 1,\n"
            "  \"session_id\": \"session-1\",\n"
            "  \"workstream_id\": null,\n"
            "  \"saved_at\": \"T\",\n"
            "  \"observations\": [\n"
            "    {\n"
            "      \"id\": \"11111111-1111-4111-8111-111111111111\",\n"
            "      \"priority\": \"high\",\n"
            "      \"category\": \"technical\",\n"
            "      \"content\": \"Tests pass\",\n"
            "      \"confidence\": 0.8,\n"
            "      \"observation_date\": \"2026-03-05T14:22:00Z\",\n"
            "      \"source_message_range\": [\n"
            "        0,\n"
            "        0\n"
            "      ],\n"
            "      \"reinforcement_count\": 0,\n"
            "      \"pinned\": false,\n"
            "      \"dismissed\": false\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"22222222-2222-4222-8222-222222222222\",\n"
            "      \"priority\": \"high\",\n"
            "      \"category\": \"technical\",\n"
            "      \"content\": \"Dismissed note\",\n"
            "      \"confidence\": 0.8,\n"
            "      \"observation_date\": \"2026-03-05T14:22:00Z\",\n"
            "      \"source_message_range\": [\n"
            "        0,\n"
            "        0\n"
            "      ],\n"
            "      \"reinforcement_count\": 0,\n"
            "      \"pinned\": false,\n"
            "      \"dismissed\": true\n"
            "    }\n"
            "  ],\n"
            "  \"stats\": {\n"
            "    \"total_observations\": 2,\n"
            "    \"reflections_run\": 0,\n"
            "    \"tokens_observed\": 0,\n"
            "    \"tokens_after_compression\": 24,\n"
            "    \"observations_merged\": 0,\n"
            "    \"observations_dropped\": 0\n"
            "  }\n"
            "}");
  // The statistics are also written to a file of their own, with the same values as in the main
  // file.
  EXPECT_EQ(read_file(memory() / "stats.json"),
            "{\n  \"total_observations\": 2,\n  \"reflections_run\": 0,\n  \"tokens_observed\": 0,\n"
            "  \"tokens_after_compression\": 24,\n  \"observations_merged\": 0,\n  \"observations_dropped\": 0\n}");
  // The saved time is RFC 3339 UTC text.
  auto parsed = platform::json::parse(*first);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->find("saved_at")->string().ends_with("Z"));

  // The second state has no notes, so this also shows that an empty list is saved as [] and
  // replaces the old notes instead of adding to them.
  MemoryState next("session-1", "work-7");
  ASSERT_TRUE(files.save(next));
  // The backup equals the first file byte for byte, including its saved_at, so it is the old file
  // and not a new rendering.
  EXPECT_EQ(read_file(memory() / "observations.bak.json"), first);
  const auto second = read_file(memory() / "observations.json");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("\"workstream_id\": \"work-7\""), std::string::npos);
  EXPECT_NE(second->find("\"observations\": [],"), std::string::npos);
  EXPECT_FALSE(second->ends_with("\n"));
}

// The mask is set to 022 for the first save, which turns the usual 0777 and 0666 into 0755 and
// 0644. The mask belongs to the whole process and is put back afterwards.
TEST_F(Files, NewFoldersAndFilesTakeTheUsualModesAndReplacedFilesKeepTheirs) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(files().save(sample_state()));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(memory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((memory() / "observations.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A user may have narrowed the file to 0600. The second save must keep that mode instead of
  // widening the file to 0644 again.
  ASSERT_EQ(::chmod((memory() / "observations.json").c_str(), 0600), 0);
  ASSERT_TRUE(files().save(sample_state()));
  ASSERT_EQ(::stat((memory() / "observations.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A project checked out from someone else's repository may hold links or
// files where the memory files go: each fails the save with Io and leaves
// every file, inside the project and outside, as it was.
TEST_F(Files, PlantedLinksAndFilesFailWithoutWriting) {
  TempDir outside;
  // Stands for a file of the user outside the project; its text is checked after each case to show
  // that nothing was written through a link.
  const fs::path bashrc = outside.write_file(".bashrc", "export SAFE=1\n");
  const struct {
    std::string_view name;
    std::function<void(const TempDir&)> plant;
  } cases[] = {
      {"observations.json links outside",
       [&](const TempDir& p) {
         p.make_dir(".brenvik/memory");
         fs::create_symlink(bashrc, p / ".brenvik/memory/observations.json");
       }},
      {"stats.json links outside",
       [&](const TempDir& p) {
         // An earlier observations.json is present so that the case can show it is left alone when
         // only stats.json is bad. The save therefore may not replace one file before it finds the
         // other unusable.
         p.write_file(".brenvik/memory/observations.json", "{\"old\": true}");
         fs::create_symlink(bashrc, p / ".brenvik/memory/stats.json");
       }},
      {"the backup links outside",
       [&](const TempDir& p) {
         // A backup is made only when there is a file to back up, so this case needs an earlier
         // observations.json.
         p.write_file(".brenvik/memory/observations.json", "{\"old\": true}");
         fs::create_symlink(bashrc, p / ".brenvik/memory/observations.bak.json");
       }},
      {".brenvik links outside", [&](const TempDir& p) { fs::create_symlink(outside.path(), p / ".brenvik"); }},
      {"memory is a regular file", [&](const TempDir& p) { p.write_file(".brenvik/memory", "not a folder"); }},
      {"observations.json is a folder", [&](const TempDir& p) { p.make_dir(".brenvik/memory/observations.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    c.plant(project);
    // Taken after planting and before the save. Where the file is missing or a folder, both reads
    // must give the same outcome.
    const auto before_obs = read_file(project / ".brenvik/memory/observations.json");
    auto files = ObservationPersistence::for_project(project.path());
    // Opening the project succeeds even with planted entries; the error comes from the save.
    ASSERT_TRUE(files);
    auto saved = files->save(sample_state());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), PersistenceError::Kind::Io);
    EXPECT_EQ(read_file(bashrc), "export SAFE=1\n");
    EXPECT_EQ(read_file(project / ".brenvik/memory/observations.json"), before_obs);
    // If the save had followed a linked .brenvik, it would have created its memory folder here.
    EXPECT_FALSE(fs::exists(outside / "memory"));
  }
}

// A link to the project folder itself (or above it) is the user's own.
TEST_F(Files, TheProjectFolderMayBeReachedThroughALink) {
  TempDir links;
  const fs::path link = links / "project";
  fs::create_symlink(project_.path(), link);
  // Links are accepted up to the project folder and refused below it. The file is then looked for
  // through the real path, which shows that it went to the linked project.
  auto files = ObservationPersistence::for_project(link);
  ASSERT_TRUE(files);
  ASSERT_TRUE(files->save(sample_state()));
  EXPECT_TRUE(fs::exists(memory() / "observations.json"));
  // A project folder that does not exist is an error already when it is opened.
  EXPECT_FALSE(ObservationPersistence::for_project(links / "missing"));
}

// Builds the text a file must hold for version n, with the time replaced in the same way as in the
// text read from disk.
std::string version_text(std::uint32_t n) {
  return without_saved_at(platform::json::write_text(PersistedObservations::from_memory_state(om_saved_versions::version(n)),
                                                     {.layout = platform::json::Layout::kIndented}));
}

// A saver killed at random moments always leaves an observations.json that is
// one whole version it wrote, never a torn one.
TEST_F(Files, AKilledSaverLeavesAWholeVersion) {
  // Each run uses a new seed to reach other moments. The trace prints it, so a failing run's
  // random choices can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All rounds use the same folder, so from the second round on the saver starts over an
    // existing file and counts from 1 again.
    testing_support::Child saver(OM_SAVER, {memory().string()});
    ASSERT_GT(saver.pid(), 0);
    // Waiting for at least one line ensures that this round's saver has replaced the file left by
    // the round before.
    const int wait_for = std::uniform_int_distribution<int>(1, 4)(random);
    std::uint32_t reported = 0;
    for (int i = 0; i < wait_for; ++i) {
      auto line = saver.line();
      ASSERT_TRUE(line);
      // The number starts after the six characters of "saved ", so "saved 12" gives 12.
      reported = static_cast<std::uint32_t>(std::stoul(line->substr(6)));
    }
    // Somewhere inside a later save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    const auto rest = saver.kill();
    EXPECT_EQ(saver.end_signal(), SIGKILL);
    // Lines printed but not yet read at the kill count too. Without them the reported number would
    // be too low and the upper bound below could fail.
    for (const auto& line : rest) reported = static_cast<std::uint32_t>(std::stoul(line.substr(6)));

    const auto text = read_file(memory() / "observations.json");
    ASSERT_TRUE(text);
    auto parsed = platform::json::parse(*text);
    ASSERT_TRUE(parsed) << "torn file";
    // Version n holds n notes, so the length of the list tells which version the file is.
    const std::uint32_t held = static_cast<std::uint32_t>(parsed->find("observations")->array().size());
    EXPECT_GE(held, reported);
    // The saver prints only after a save has finished. If it is killed between replacing the file
    // and printing, the file is one ahead: after "saved 7" it may hold 7 or 8.
    EXPECT_LE(held, reported + 1);
    // Valid JSON with a possible length is not enough; the text must equal that version
    // completely.
    EXPECT_EQ(without_saved_at(*text), version_text(held));
  }
}

}  // namespace
}  // namespace brenvik_observational_memory
