/*
 * Checks how Codex session logs become transcripts and how discovery describes them without a full
 * load. The first tests pass log text to transcript_of; the CodexFiles tests lay out dated folders
 * under sessions and compare the order, title, detail and sub-agent mark that discover reports.
 * Discovery reads only the head of a log, so many cases probe where that reading stops and what it
 * falls back to, which is the file's name for a title.
 */
#include "memory_importers/codex.hpp"

#include <map>

#include <gtest/gtest.h>

#include "memory_importers/util.hpp"
#include "test_support.hpp"

namespace memory_importers::codex {
namespace {

using testing_support::TempDir;

// It has no line break of its own, so each use adds one. Its cwd comes back as the detail "/w" in
// the discovery tests.
constexpr std::string_view kMeta = R"({"type":"session_meta","payload":{"cwd":"/w"}})";

// Builds one record with a content part for each text. The texts are put between quotes unescaped,
// so a line break in a message has to be passed as the two characters of its JSON escape.
std::string message(std::string_view role, std::vector<std::string_view> texts, std::string_view type = "input_text") {
  std::string parts;
  for (auto t : texts) {
    if (!parts.empty()) parts += ",";
    parts += R"({"type":")" + std::string(type) + R"(","text":")" + std::string(t) + "\"}";
  }
  return R"({"type":"response_item","payload":{"type":"message","role":")" + std::string(role) +
         R"(","content":[)" + parts + "]}}\n";
}

std::string files_name(const std::string& path) { return util::py_stem(path); }

TEST(CodexTranscript, GoldenSession) {
  const Loaded loaded =
      transcript_of(test::fixture_text("codex/rollout-2025-04-02T10-00-00-abc.jsonl"), "rollout-2025-04-02T10-00-00-abc.jsonl");
  test::expect_golden(loaded.transcript, "codex/rollout.expected.json");
  EXPECT_TRUE(loaded.notes.empty());
}

TEST(CodexTranscript, PartsAndPrefixes) {
  using Messages = std::vector<std::pair<ImportedRole, std::string>>;
  // Injected text is filtered part by part, so a real part next to it survives, and a message with
  // no part left disappears. The remaining parts join with a blank line, but separate records are
  // not merged, unlike in Claude Code logs. The payload type must be message: the reasoning record
  // is ignored although it has the user role and a text part.
  const struct {
    std::string_view name;
    std::string log;
    Messages messages;
  } cases[] = {
      {"injected only", message("user", {"<environment_context>x"}), {}},
      {"injected part left out", message("user", {"<environment_context>x", "real"}), {{ImportedRole::kUser, "real"}}},
      {"two output parts", message("assistant", {"a", "b"}, "output_text"), {{ImportedRole::kAssistant, "a\n\nb"}}},
      {"no merging", message("user", {"a"}) + message("user", {"b"}),
       {{ImportedRole::kUser, "a"}, {ImportedRole::kUser, "b"}}},
      {"part types are not matched to the role", message("user", {"x"}, "output_text"), {{ImportedRole::kUser, "x"}}},
      {"other payload types", R"({"type":"response_item","payload":{"type":"reasoning","role":"user","content":[{"type":"input_text","text":"t"}]}})" "\n",
       {}},
      {"other part types", message("user", {"img"}, "input_image"), {}},
      {"every injected prefix",
       message("user", {"# AGENTS.md", "<user_instructions>", "<permissions x>", "<skills>", "<turn_aborted>",
                        "<user_shell_command>", "<external_tool>"}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messages got;
    for (const auto& m : transcript_of(c.log, "s.jsonl").transcript.messages) got.emplace_back(m.role, m.content);
    EXPECT_EQ(got, c.messages);
  }
}

TEST(CodexTranscript, TitlesAndNotes) {
  // The whole first part goes, including the line "rules" after the injected prefix, so the title
  // comes from the second message with its white space collapsed.
  EXPECT_EQ(transcript_of(message("user", {"# AGENTS.md\\nrules"}) + message("user", {"Fix  the\\nbuild"}), "s.jsonl")
                .transcript.title,
            "Fix the build");
  // The metadata record is no message but gives no note either. The note on the bad line comes
  // first, and the one on the empty result is added after it.
  const Loaded none = transcript_of(std::string(kMeta) + "\nnot json\n", "d/rollout-x.jsonl");
  EXPECT_EQ(none.transcript.title, "rollout-x");
  ASSERT_EQ(none.notes.size(), 2u);
  EXPECT_EQ(none.notes[0].place, "line 2");
  EXPECT_EQ(none.notes[1].reason, "no messages found");
}

class CodexFiles : public ::testing::Test {
 protected:
  // Writes a log that starts with the metadata record. The extra lines follow it and must bring
  // their own line breaks. Returns the path of the new file.
  std::filesystem::path session(const std::string& relative, const std::string& extra_lines = "") {
    return dir_.write_file("sessions/" + relative, std::string(kMeta) + "\n" + extra_lines);
  }
  TempDir dir_;
  CodexImporter importer_{dir_.path() / "sessions"};
};

TEST_F(CodexFiles, Recognition) {
  EXPECT_TRUE(importer_.can_load(dir_.write_file("a.jsonl", std::string(kMeta) + "\n")));
  // The metadata must stand on the very first line, so an empty line ahead of it is enough for a
  // no; the byte-order mark in the last check is passed over.
  EXPECT_FALSE(importer_.can_load(dir_.write_file("b.jsonl", "\n" + std::string(kMeta) + "\n")));
  EXPECT_FALSE(importer_.can_load(dir_.write_file("c.json", std::string(kMeta) + "\n")));
  EXPECT_FALSE(importer_.can_load(dir_.write_file("d.jsonl", R"({"type":"response_item"})" "\n")));
  EXPECT_TRUE(importer_.can_load(dir_.write_file("e.jsonl", "\xEF\xBB\xBF" + std::string(kMeta) + "\n")));
}

TEST_F(CodexFiles, DiscoveryGoesInDescendingNameOrder) {
  // Times run against the names, to show they do not matter.
  const char* names[] = {"2025/01/05/rollout-a.jsonl", "2025/01/05/rollout-b.jsonl", "2025/02/01/rollout-c.jsonl",
                         "2025/10/01/rollout-d.jsonl", "2024/12/31/rollout-e.jsonl", "2025/10/01/other.jsonl"};
  std::int64_t t = 1'800'000'000;
  // The first name gets the latest time and each later one a second less, so sorting by time would
  // put rollout-a first. The expected order follows year, month, day and file name instead, which
  // works because the folder names are padded with zeros. other.jsonl is left out for lacking the
  // rollout- prefix.
  for (const char* n : names) test::set_mtime(session(n), t--);
  const auto all = importer_.discover(100);
  std::vector<std::string> order;
  for (const auto& s : all) order.push_back(files_name(s.path));
  EXPECT_EQ(order, (std::vector<std::string>{"rollout-d", "rollout-c", "rollout-b", "rollout-a", "rollout-e"}));

  const auto three = importer_.discover(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(files_name(three[2].path), "rollout-b");
  // A limit of zero still yields one session here, while the Claude Code importer returns none.
  EXPECT_EQ(importer_.discover(0).size(), 1u);
}

TEST_F(CodexFiles, DiscoveryTitlesAndMetadata) {
  session("2025/01/01/rollout-plain.jsonl",
          R"({"type":"response_item","payload":{"type":"message","role" : "user","content":[{"type":"input_text","text":"<environment_context>"},{"type":"input_text","text":"Tidy  the garage"}]}})" "\n");
  dir_.write_file("sessions/2025/01/02/rollout-sub.jsonl",
                  R"({"type":"session_meta","payload":{"cwd":"","parent_thread_id":"t-1"}})" "\n"
                  R"({"type":"event_msg","payload":{"type":"agent_message","content":[{"text":"intro\nTask name:   sort boxes  \nmore"}]}})" "\n");
  // The broken line contains the user role, so it is picked for parsing and ends the scan when
  // that fails. The valid message after it is therefore not reached.
  session("2025/01/03/rollout-broken.jsonl", "{\"role\":\"user\" broken\n" + message("user", {"never seen"}));
  const auto found = importer_.discover(10);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].title, "rollout-broken");  // the scan stops at the line that does not parse
  // The name is taken from the "Task name:" line in the middle of the agent's text, with the
  // spaces around it trimmed.
  EXPECT_EQ(found[1].title, "sub-agent: sort boxes");
  EXPECT_TRUE(found[1].subagent);
  // An empty cwd stays an empty string; a missing one would give no detail at all.
  EXPECT_EQ(found[1].detail, std::optional<std::string>(""));
  EXPECT_EQ(found[2].title, "Tidy the garage");
  EXPECT_FALSE(found[2].subagent);
  EXPECT_EQ(found[2].detail, std::optional<std::string>("/w"));
  EXPECT_EQ(found[2].source, "codex");
}

// Heads as discovery reads them: member look-ups answer as a parsed record
// does (the last of a repeated key, escaped keys), and the head's line, size
// and text checks decide which lines are scanned.
TEST_F(CodexFiles, DiscoveryOfEdgeHeads) {
  // Each filler line is 302 bytes and holds no user role, so it can supply no title. The 348 lines
  // of long_head come to about 105 KB.
  const std::string filler =
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":")" +
      std::string(200, 'z') + "\"}]}}\n";
  std::string long_head;  // the title on line 350, past several reads
  for (int i = 0; i < 348; ++i) long_head += filler;
  std::string past_the_head;  // the title on line 401
  // With the metadata record these make 400 lines, so the title that follows is the first line
  // beyond the head.
  for (int i = 0; i < 399; ++i) past_the_head += filler;
  struct Case {
    std::string_view name;
    std::string content;
    std::string title;  // empty for the file's name
    std::optional<std::string> detail;
    bool subagent;
  };
  // Lines that parse but have the wrong shape are skipped, while a line that fails to parse ends
  // the scan. Bytes that are not UTF-8 cost even the valid message before them its place as title,
  // yet the detail survives. A parent_thread_id counts by its truth value: 7 marks a sub-agent, 0
  // and an empty object do not. It and cwd are used only if the first record is of type
  // session_meta.
  const Case cases[] = {
      {"repeated content: the last", std::string(kMeta) + "\n" +
           R"({"type":"response_item","payload":{"role":"user","content":[{"text":"first"}],"content":[{"text":"second"}]}})" "\n",
       "second", "/w", false},
      {"repeated payload in the first record",
       R"({"type":"session_meta","payload":{"cwd":"/a"},"payload":{"cwd":"/b","parent_thread_id":7}})" "\n", "", "/b",
       true},
      {"escaped key and text", std::string(kMeta) + "\n" +
           R"({"type":"response_item","payload":{"role":"user","con\u0074ent":[{"text":"esc\u0061ped"}]}})" "\n",
       "escaped", "/w", false},
      {"no object, no array, no string: skipped", std::string(kMeta) + "\n" +
           R"([{"role":"user"}])" "\n"
           R"({"payload":{"role":"user","content":{"text":"not a list"}}})" "\n"
           R"({"payload":{"role":"user","content":["text",{"text":5},{"text":" kept "}]}})" "\n",
       "kept", "/w", false},
      {"byte-order mark on the first line", "\xEF\xBB\xBF" + std::string(kMeta) + "\n" + message("user", {"hello"}),
       "hello", "/w", false},
      {"byte-order mark later stops the scan", std::string(kMeta) + "\n\xEF\xBB\xBF" + message("user", {"hello"}),
       "", "/w", false},
      {"crlf lines", R"({"type":"session_meta","payload":{"cwd":"/c"}})" "\r\n" +
           std::string(R"({"payload":{"role" : "user","content":[{"text":"over crlf"}]}})") + "\r\n",
       "over crlf", "/c", false},
      {"not UTF-8 later: the name, the first record read alone",
       std::string(kMeta) + "\n" + message("user", {"never"}) + "\xff\n", "", "/w", false},
      {"spaced word is no candidate", std::string(kMeta) + "\n" +
           R"({"payload":{"role":"us er","content":[{"text":"no"}]}})" "\n" + message("user", {"yes"}),
       "yes", "/w", false},
      {"false parent", R"({"type":"session_meta","payload":{"parent_thread_id":0}})" "\n", "", std::nullopt, false},
      {"empty parent", R"({"type":"session_meta","payload":{"parent_thread_id":{}}})" "\n", "", std::nullopt, false},
      {"not the metadata", R"({"type":"other","payload":{"cwd":"/x","parent_thread_id":"t"}})" "\n", "",
       std::nullopt, false},
      {"title far down the head", std::string(kMeta) + "\n" + long_head + message("user", {"far"}), "far", "/w", false},
      {"title past the head", std::string(kMeta) + "\n" + past_the_head + message("user", {"too far"}), "", "/w",
       false},
      // Read after the longer heads: nothing of theirs shows through.
      {"short after long", std::string(kMeta) + "\n", "", "/w", false},
  };
  // Discovery goes in descending name order: the names count down, so the
  // heads are read in case order, each after the longer ones above it.
  char letter = 'z';
  std::map<std::string, const Case*> by_name;
  for (const auto& c : cases) {
    const std::string name = std::string("rollout-") + letter--;
    dir_.write_file("sessions/2025/01/01/" + name + ".jsonl", c.content);
    // The map points into cases, which must stay in place until the loop below is done.
    by_name[name] = &c;
  }
  const auto found = importer_.discover(100);
  ASSERT_EQ(found.size(), std::size(cases));
  for (const auto& info : found) {
    const std::string name = files_name(info.path);
    const auto* c = by_name.at(name);
    SCOPED_TRACE(c->name);
    EXPECT_EQ(info.title, c->title.empty() ? name : c->title);
    EXPECT_EQ(info.detail, c->detail);
    EXPECT_EQ(info.subagent, c->subagent);
    // The size is that of the whole file, also for the log that runs on past the head.
    EXPECT_EQ(info.size, c->content.size());
  }
}

// The cheap test of each line for a user role or an agent message, with the
// words at every offset of a line (across and at the end of the places the
// search tests together).
TEST_F(CodexFiles, DiscoveryFindsTheRoleAtAnyOffset) {
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    // The filler stands before the role or type, so a longer one pushes the searched words further
    // right. The title holds the pad, so a title taken from another file would show.
    const std::string filler(pad, 'x');
    session("2025/01/01/rollout-u" + std::to_string(pad) + ".jsonl",
            R"({"payload":{"content":[{"text":"title )" + std::to_string(pad) + R"("}],"f":")" + filler +
                R"(","role":"user"}})" "\n");
    // This record has no role at all; its type alone makes it an agent message.
    session("2025/01/02/rollout-a" + std::to_string(pad) + ".jsonl",
            R"({"payload":{"content":[{"text":"Task name: sub )" + std::to_string(pad) + R"("}],"f":")" + filler +
                R"(","type":"agent_message"}})" "\n");
  }
  std::map<std::string, std::string> titles;
  for (const auto& info : importer_.discover(100)) titles[files_name(info.path)] = info.title;
  // Two files for each of the 40 pads. With fewer, the look-ups below would add empty titles for
  // the missing names.
  ASSERT_EQ(titles.size(), 80u);
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    EXPECT_EQ(titles["rollout-u" + std::to_string(pad)], "title " + std::to_string(pad));
    EXPECT_EQ(titles["rollout-a" + std::to_string(pad)], "sub-agent: sub " + std::to_string(pad));
  }
}

TEST_F(CodexFiles, SubfoldersFollowLinksAndSkipFiles) {
  namespace fs = std::filesystem;
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "a");
  fs::create_directories(dir_ / "elsewhere");
  dir_.write_file("tree/b", "not a folder");
  fs::create_directory_symlink(dir_ / "elsewhere", root / "c");
  fs::create_symlink(dir_ / "missing", root / "d");
  fs::create_symlink(root / "b", root / "e");
  // The link c counts as a folder because its target is one. The file b, the dangling link d and
  // the link e to a file are left out, and the rest comes in descending order.
  EXPECT_EQ(subdirs(root), (std::vector<fs::path>{root / "c", root / "a"}));
  // A folder that does not exist gives an empty list and not an error.
  EXPECT_TRUE(subdirs(dir_ / "none").empty());

  // Sessions behind a linked day folder are found; names that are not UTF-8
  // or not sessions are not.
  dir_.write_file("elsewhere/rollout-linked.jsonl", std::string(kMeta) + "\n");
  dir_.write_file("elsewhere/rollout-\xff.jsonl", std::string(kMeta) + "\n");
  dir_.write_file("elsewhere/notes.jsonl", std::string(kMeta) + "\n");
  fs::create_directories(dir_ / "sessions/2025/01");
  // The day folder itself is the link, so discovery has to follow it to reach the one valid
  // session.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "sessions/2025/01/02");
  const auto found = importer_.discover(10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(files_name(found[0].path), "rollout-linked");
}

TEST_F(CodexFiles, DiscoveryWithoutTheFolderIsEmpty) {
  const CodexImporter elsewhere(dir_ / "nowhere");
  EXPECT_TRUE(elsewhere.discover(5).empty());
}

}  // namespace
}  // namespace memory_importers::codex
