/*
 * Checks how Claude Code session logs become transcripts. The first tests hand log text straight
 * to transcript_of and look at merging, titles and notes; the ClaudeCodeFiles tests write logs
 * into a temporary folder and run can_load, load and discover on them. A line that does not parse
 * costs only a note, while a file that cannot be read as a whole gives an error.
 */
#include "memory_importers/claude_code.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace memory_importers::claude_code {
namespace {

using testing_support::TempDir;

// The text goes in as raw JSON, so the caller supplies the quotes or passes an array of parts. The
// extra members follow the uuid directly and must start with a comma.
std::string user(std::string_view text, std::string_view extra = "") {
  return std::string(R"({"type":"user","uuid":"u")") + std::string(extra) + R"(,"message":{"content":)" +
         std::string(text) + "}}\n";
}
// The id is raw JSON and can be a string, a number or null, while the text is put between quotes
// and must already be escaped. The uuid is the same in each record, so it cannot be what keeps two
// messages apart.
std::string assistant(std::string_view id, std::string_view text) {
  return std::string(R"({"type":"assistant","uuid":"a","message":{"id":)") + std::string(id) +
         R"(,"content":[{"type":"text","text":")" + std::string(text) + R"("}]}})" + "\n";
}

std::vector<std::pair<ImportedRole, std::string>> roles_and_texts(const Transcript& t) {
  std::vector<std::pair<ImportedRole, std::string>> out;
  for (const auto& m : t.messages) out.emplace_back(m.role, m.content);
  return out;
}

constexpr auto kUser = ImportedRole::kUser;
constexpr auto kAssistant = ImportedRole::kAssistant;

TEST(ClaudeCodeTranscript, GoldenSession) {
  const Loaded loaded = transcript_of(test::fixture_text("claude_code/session.jsonl"), "project/session.jsonl");
  test::expect_golden(loaded.transcript, "claude_code/session.expected.json");
  EXPECT_TRUE(loaded.notes.empty());
}

TEST(ClaudeCodeTranscript, MergesConsecutiveRecords) {
  using Messages = std::vector<std::pair<ImportedRole, std::string>>;
  // Assistant records with an equal id join with a single newline, user records with a blank line.
  // The number 7 and the string "7" are different ids, and null does not even match another null.
  // An isMeta of 1 drops the record too, so the flag need not be the literal true.
  const struct {
    std::string_view name;
    std::string log;
    Messages messages;
  } cases[] = {
      {"three parts of one assistant message",
       assistant(R"("m1")", "a") + assistant(R"("m1")", "b") + assistant(R"("m1")", "c") + assistant(R"("m2")", "d"),
       {{kAssistant, "a\nb\nc"}, {kAssistant, "d"}}},
      {"an equal id after a user message starts anew",
       assistant(R"("m1")", "a") + user(R"("q")") + assistant(R"("m1")", "b"),
       {{kAssistant, "a"}, {kUser, "q"}, {kAssistant, "b"}}},
      {"ids compare as JSON values", assistant("7", "a") + assistant("7", "b") + assistant(R"("7")", "c"),
       {{kAssistant, "a\nb"}, {kAssistant, "c"}}},
      {"no id never merges", assistant("null", "a") + assistant("null", "b"), {{kAssistant, "a"}, {kAssistant, "b"}}},
      {"user records join with a blank line, a tool result does not separate them",
       user(R"("one")") + user(R"([{"type":"tool_result","content":"x"}])") + user(R"("two")"),
       {{kUser, "one\n\ntwo"}}},
      {"skipped texts and reminder-only records are dropped",
       user(R"("<command-name>x</command-name>")") + user(R"("Caveat: local")") +
           user(R"("<local-command-stdout>")") + user(R"("<system-reminder>r</system-reminder>")") + user(R"("kept")"),
       {{kUser, "kept"}}},
      {"meta and side-chain records are dropped", user(R"("meta")", R"(,"isMeta":1)") +
                                                      user(R"("side")", R"(,"isSidechain":true)") + user(R"("real")"),
       {{kUser, "real"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roles_and_texts(transcript_of(c.log, "s.jsonl").transcript), c.messages);
  }
}

TEST(ClaudeCodeTranscript, MergedPieceKeepsTheFirstTime) {
  const std::string log =
      R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"content":"a"}})"
      "\n"
      R"({"type":"user","timestamp":"2025-01-01T00:05:00Z","message":{"content":"b"}})"
      "\n";
  const Transcript t = transcript_of(log, "s.jsonl").transcript;
  ASSERT_EQ(t.messages.size(), 1u);
  // The time is that of the first record, not 00:05:00 of the second, and prints with six decimals
  // although the input has none.
  EXPECT_EQ(memory_domain::ids::format_time(*t.messages[0].timestamp), "2025-01-01T00:00:00.000000Z");
}

TEST(ClaudeCodeTranscript, Titles) {
  // A title comes from the last non-empty ai-title, else from the first user message with its
  // white space collapsed, else from the file name. The empty ai-title that ends the first log
  // does not replace "Second".
  const struct {
    std::string_view name;
    std::string log;
    std::string_view title;
  } cases[] = {
      {"the last ai-title wins",
       R"({"type":"ai-title","aiTitle":"First"})"
       "\n" +
           user(R"("q")") + R"({"type":"ai-title","aiTitle":"Second"})" + "\n" + R"({"type":"ai-title","aiTitle":""})" +
           "\n",
       "Second"},
      {"first user message preview", assistant(R"("m")", "hi") + user(R"("  where   is\nit?  ")"), "where is it?"},
      {"file stem without user messages", assistant(R"("m")", "hi"), "my-session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcript_of(c.log, "dir/my-session.jsonl").transcript.title, c.title);
  }
}

TEST(ClaudeCodeTranscript, NotesNameTheBrokenLines) {
  const std::string log = user(R"("a")") + "{broken\n" + "\n" + "[1,2]\n" + user(R"("b")");
  const Loaded loaded = transcript_of(log, "p/s.jsonl");
  ASSERT_EQ(loaded.notes.size(), 2u);
  EXPECT_EQ(loaded.notes[0].place, "line 2");
  EXPECT_EQ(loaded.notes[0].path, "p/s.jsonl");
  EXPECT_EQ(loaded.notes[0].reason, "key must be a string at line 1 column 2");
  EXPECT_EQ(loaded.notes[1].place, "line 4");
  EXPECT_EQ(loaded.notes[1].reason, "not a JSON object");
  // The two user messages join into one, since the lines between them yield no record that could
  // separate them.
  EXPECT_EQ(loaded.transcript.messages.size(), 1u);

  // Skipping by text applies to assistant records as well, which leaves nothing here. The note
  // concerns the whole log, so its place is empty.
  const Loaded empty = transcript_of(assistant(R"("m")", "<command-x>"), "p/s.jsonl");
  ASSERT_EQ(empty.notes.size(), 1u);
  EXPECT_EQ(empty.notes[0].place, "");
  EXPECT_EQ(empty.notes[0].reason, "no messages found");
}

// dir_ must stay above importer_: members are initialised in the order of their declaration, and
// the importer's folder is built from dir_.path().
class ClaudeCodeFiles : public ::testing::Test {
 protected:
  TempDir dir_;
  ClaudeCodeImporter importer_{dir_.path() / "projects", ImportLimits{}};
};

TEST_F(ClaudeCodeFiles, Recognition) {
  const std::string record = R"({"sessionId":"s","type":"summary"})";
  // Recognition needs the .jsonl ending and a telling record near the start. An empty first line,
  // or a line that is not an object, gives a no even when a good record follows it.
  const struct {
    std::string_view name, file;
    std::string content;
    bool recognised;
  } cases[] = {
      {"sessionId on the first record", "a.jsonl", record + "\n", true},
      {"same content as .json", "a.json", record + "\n", false},
      {"message record with uuid", "b.jsonl", R"({"type":"assistant","uuid":"x"})" "\n", true},
      {"empty first line", "c.jsonl", "\n" + record + "\n", false},
      {"a non-object line decides", "d.jsonl", R"({"type":"summary"})" "\n[]\n" + record + "\n", false},
      {"nothing in 50 lines", "e.jsonl",
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "{\"type\":\"summary\"}\n";
         return s + R"({"sessionId":"s"})" + "\n";
       }(),
       false},
      {"a byte-order mark before the first record", "f.jsonl", "\xEF\xBB\xBF" + record + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importer_.can_load(dir_.write_file(c.file, c.content)), c.recognised);
  }
  EXPECT_FALSE(importer_.can_load(dir_ / "missing.jsonl"));
}

TEST_F(ClaudeCodeFiles, LoadErrorsNameThePath) {
  const auto missing = importer_.load(dir_ / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such file: " + (dir_ / "none.jsonl").string());

  // The byte 0xff cannot occur in UTF-8. It fails the whole load, whereas a line of broken JSON
  // would only leave a note.
  const auto bad = dir_.write_file("bad.jsonl", "{\"type\":\"user\"}\n\xff\n");
  const auto r = importer_.load(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ImportError::Kind::kIo);
  EXPECT_EQ(r.error().message(), bad.string() + ": stream did not contain valid UTF-8");
}

TEST_F(ClaudeCodeFiles, LoadIsBoundedByTheLimit) {
  const auto path = dir_.write_file("big.jsonl", std::string(100, 'x'));
  const ClaudeCodeImporter small(dir_.path(), ImportLimits{64, 10});
  const auto r = small.load(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), path.string() + ": larger than the import limit of 64 bytes");
}

TEST_F(ClaudeCodeFiles, DiscoveryListsTheNewestLogs) {
  for (int i = 0; i < 20; ++i) {
    // Even and odd numbers go to different project folders, so the newest five must be picked
    // across folders: 19, 17 and 15 from p1, 18 and 16 from p0.
    const std::string name = "projects/-home-ana-p" + std::to_string(i % 2) + "/log" + std::to_string(i) + ".jsonl";
    const auto path = dir_.write_file(name, R"({"type":"user","cwd":"/home/ana","message":{"content":"question )" +
                                                std::to_string(i) + "\"}}\n");
    // Set times, one second apart, make the order independent of how fast the files are written.
    test::set_mtime(path, 1'700'000'000 + i);
  }
  dir_.write_file("projects/stray.jsonl", "{}\n");  // not in a project folder
  const auto found = importer_.discover(5);
  ASSERT_EQ(found.size(), 5u);
  for (std::size_t k = 0; k < found.size(); ++k) {
    SCOPED_TRACE(k);
    const int i = 19 - static_cast<int>(k);
    EXPECT_EQ(found[k].title, "question " + std::to_string(i));
    EXPECT_EQ(found[k].source, "claude_code");
    EXPECT_EQ(found[k].detail, std::optional<std::string>("/home/ana"));
    EXPECT_EQ(found[k].updated->seconds(), 1'700'000'000 + i);
    EXPECT_TRUE(found[k].path.ends_with("/log" + std::to_string(i) + ".jsonl"));
  }
  EXPECT_TRUE(importer_.discover(0).empty());
}

TEST_F(ClaudeCodeFiles, DiscoveryTitles) {
  // An ai-title late in a long log is found in its tail.
  std::string log;
  for (int i = 0; i < 300; ++i) {
    log += i == 249 ? R"({"type":"ai-title","aiTitle":"Late title"})" "\n"
                    : R"({"type":"assistant","message":{"content":"x"}})" "\n";
  }
  dir_.write_file("projects/p/long.jsonl", log);
  // No title, no usable user text: project folder and stem.
  dir_.write_file("projects/p/0123456789abcdef.jsonl",
                  R"({"type":"user","isMeta":true,"message":{"content":"meta"}})" "\n");
  const auto found = importer_.discover(10);
  ASSERT_EQ(found.size(), 2u);
  std::vector<std::string> titles{found[0].title, found[1].title};
  // The files get no set times, so their order is not part of the check.
  std::sort(titles.begin(), titles.end());
  // The fallback is the folder name and the first eight characters of the stem, not the whole stem
  // as in transcript_of.
  EXPECT_EQ(titles, (std::vector<std::string>{"Late title", "p/01234567"}));
}

TEST_F(ClaudeCodeFiles, DiscoveryDoesNotStallOnAFifo) {
  dir_.make_dir("projects/p");
  const auto fifo = dir_ / "projects/p/x.jsonl";
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none does, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir_.write_file("projects/p/ok.jsonl", R"({"type":"user","message":{"content":"hello"}})" "\n");
  const auto found = importer_.discover(10);
  // The FIFO is still listed beside the ordinary log; can_load and load are the calls that turn it
  // down.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_FALSE(importer_.can_load(fifo));
  const auto r = importer_.load(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fifo.string() + ": not a regular file");
}

}  // namespace
}  // namespace memory_importers::claude_code
