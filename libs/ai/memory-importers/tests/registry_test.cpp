/*
 * Checks the registry that picks an importer for a source, along with the settings, upload names
 * and error texts around it. load_transcripts takes a path, perhaps with a "#" selector, and an
 * importer name or "auto"; it returns transcripts with notes, or an error. The Registry tests use
 * a temporary folder as home, so default locations and "~" lead there.
 */
#include "memory_importers/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <platform/log/log.hpp>

#include "test_support.hpp"

namespace memory_importers::registry {
namespace {

using testing_support::TempDir;

// The first record also has a sessionId, by which the Claude Code importer would recognise the
// log. Getting "codex" for it thus shows which importer is asked first.
constexpr std::string_view kCodexLog =
    R"({"type":"session_meta","sessionId":"s","payload":{}})" "\n"
    R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})" "\n";

std::string two_conversations() {
  return R"([{"uuid":"u1","name":"One","chat_messages":[{"sender":"human","text":"a"}]},)"
         R"({"uuid":"u2","name":"Two","chat_messages":[{"sender":"human","text":"b"}]}])";
}

class Registry : public ::testing::Test {
 protected:
  ImportSettings settings() const { return ImportSettings{dir_.path(), {}, std::nullopt, {}}; }
  TempDir dir_;
};

TEST_F(Registry, ChoosesAnImporter) {
  const auto codex = dir_.write_file("session.jsonl", std::string(kCodexLog));
  const auto chat = dir_.write_file("chat.json", R"([{"role":"user","content":"x"}])");
  const auto code = dir_.write_file("code.jsonl", R"({"type":"user","uuid":"u","message":{"content":"hello"}})" "\n");
  const auto exported = dir_.write_file("export.json", two_conversations());
  dir_.write_file("notes.txt", "plain");
  const ImporterRegistry registry(settings());
  // An importer name must match exactly: an empty one is unknown and does not mean "auto". The
  // part after "#" is cut off even for importers that make no use of it, and a bare "#" loads the
  // whole export. A path that runs through a file, as in chat.json/x.json, is reported like a
  // missing one.
  const struct {
    std::string_view name;
    std::string source, importer;
    std::vector<std::string> sources;  // the transcripts' sources, or the error text
    std::optional<std::string> error;
  } cases[] = {
      {"codex is asked first", codex.string(), "auto", {"codex"}, std::nullopt},
      {"claude code", code.string(), "auto", {"claude_code"}, std::nullopt},
      {"an export is claude_ai's", exported.string(), "auto", {"claude_ai", "claude_ai"}, std::nullopt},
      {"a selector picks one conversation", exported.string() + "#u2", "claude_ai", {"claude_ai"}, std::nullopt},
      {"a bare # is no selector", exported.string() + "#", "claude_ai", {"claude_ai", "claude_ai"}, std::nullopt},
      {"other importers ignore the selector", codex.string() + "#anything", "codex", {"codex"}, std::nullopt},
      {"any other .json is simple", chat.string(), "auto", {"simple"}, std::nullopt},
      {"nothing recognises it", (dir_ / "notes.txt").string(), "auto", {},
       "no importer recognises " + (dir_ / "notes.txt").string()},
      {"empty name", codex.string(), "", {}, "unknown importer "},
      {"names are case-sensitive", codex.string(), "Codex", {}, "unknown importer Codex"},
      {"missing source", (dir_ / "gone.json").string(), "auto", {}, "no such file: " + (dir_ / "gone.json").string()},
      {"a path through a file", (chat / "x.json").string(), "auto", {}, "no such file: " + (chat / "x.json").string()},
      {"~ expands to home", "~/chat.json", "simple", {"simple"}, std::nullopt},
      {"claude_ai without a selector loads all", exported.string(), "claude_ai", {"claude_ai", "claude_ai"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = registry.load_transcripts(c.source, c.importer);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> sources;
    for (const auto& t : r->transcripts) sources.push_back(t.source);
    EXPECT_EQ(sources, c.sources);
  }
  // Both conversations have the same source, so only the title proves that u2 was picked and not
  // simply the first.
  EXPECT_EQ(registry.load_transcripts(exported.string() + "#u2", "claude_ai")->transcripts[0].title, "Two");
  EXPECT_EQ(registry.load_transcripts(exported.string() + "#u9", "claude_ai").error().kind(),
            ImportError::Kind::kMissingConversation);
}

TEST_F(Registry, UnreadableMetadataIsNotFound) {
  // Root is not held back by permission bits, so the locked folder would not be locked for it.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  // Without search permission on the folder, even asking about a file in it fails. The registry
  // reports that as a missing file, not as a permission error.
  dir_.make_dir("locked", 0000);
  const ImporterRegistry registry(settings());
  const auto r = registry.load_transcripts((dir_ / "locked/x.json").string(), "auto");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such file: " + (dir_ / "locked/x.json").string());
  ::chmod((dir_ / "locked").c_str(), 0700);
}

TEST_F(Registry, SourcesWithNotesAreLogged) {
  const auto log = dir_.write_file("code.jsonl", R"({"type":"user","uuid":"u","message":{"content":"hello"}})" "\n"
                                                 "broken\n{\"also\": broken}\n");
  const ImporterRegistry registry(settings());
  // The capture has to exist before the load, or the warning would be missed.
  platform::log::Capture capture;
  const auto r = registry.load_transcripts(log.string(), "claude_code");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->notes.size(), 2u);
  EXPECT_EQ(r->notes[0].place, "line 2");
  EXPECT_EQ(r->notes[1].place, "line 3");
  const auto records = capture.records();
  // Two broken lines give two notes but a single warning, which carries their number and the place
  // of the first.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::kWarn);
  EXPECT_EQ(*records[0].field("notes"), "2");
  EXPECT_EQ(*records[0].field("first"), "line 2");
}

TEST_F(Registry, DefaultLocations) {
  ImportSettings s = settings();
  // The default Downloads folder comes first and is not repeated when listed again. "/data//a" is
  // dropped as well, because paths compare by their elements and a doubled slash adds none.
  s.extra_export_dirs = {"/data/a", dir_.path() / "Downloads", "/data/b", "/data//a"};
  EXPECT_EQ(s.export_dirs(), (std::vector<std::filesystem::path>{dir_.path() / "Downloads", "/data/a", "/data/b"}));
  const ImporterRegistry registry(s);
  EXPECT_EQ(registry.codex().sessions_dir(), dir_.path() / ".codex" / "sessions");
  EXPECT_EQ(registry.claude_code().projects_dir(), dir_.path() / ".claude" / "projects");
  // A set codex_home replaces the .codex folder under home, and sessions is still appended to it.
  s.codex_home = "/opt/codex";
  EXPECT_EQ(ImporterRegistry(s).codex().sessions_dir(), std::filesystem::path("/opt/codex/sessions"));
}

TEST_F(Registry, ExpandUser) {
  const ImportSettings s{"/home/ana", {}, std::nullopt, {}};
  // Only a "~" that stands alone or is followed by a slash at the very start is expanded; another
  // user's home, as in ~bob, stays as written.
  const struct {
    std::string_view in;
    std::filesystem::path out;
  } cases[] = {
      {"~", "/home/ana"},
      {"~/exports/a.zip", "/home/ana/exports/a.zip"},
      {"~bob/a.zip", "~bob/a.zip"},
      {"", ""},
      {"/abs/a.zip", "/abs/a.zip"},
      {"rel/~/a", "rel/~/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(s.expand_user(c.in), c.out);
  }
}

TEST(SafeUploadName, KeepsOneSafeName) {
  // The last path component is kept and each run of other characters becomes one underscore: " ("
  // in the first name gives a single one, as do three Danish letters. An empty result or ".." is
  // replaced by a default name, but "..." is an ordinary name. The literal "a\xff" is split before
  // "b" because b is a hex digit and would be read as part of the escape.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"My Export (1).zip", "My_Export_1_.zip"},
      {"/home/ana/Downloads/data-2025.zip", "data-2025.zip"},
      {"\u00e6\u00f8\u00e5.zip", "_.zip"},
      {"..", "claude-export.zip"},
      {"a/../", "claude-export.zip"},
      {"", "claude-export.zip"},
      {"folder/", "folder"},
      {"a\xff" "b.zip", "a_b.zip"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe_upload_name(std::filesystem::path(std::string(c.in))), c.out);
  }
}

TEST(ImportErrors, Texts) {
  // ENOENT turns into the same text as not_found, while another errno keeps the system's message
  // and number. A path byte that is not UTF-8 is shown as U+FFFD, so the message itself stays
  // valid text.
  const struct {
    std::string_view name;
    ImportError error;
    std::string_view text;
  } cases[] = {
      {"not found through io", ImportError::io("a.zip", IoError::from_errno(ENOENT)), "no such file: a.zip"},
      {"other io", ImportError::io("a.zip", IoError::from_errno(EACCES)), "a.zip: Permission denied (os error 13)"},
      {"ambiguous", ImportError::ambiguous("a.zip", 3),
       "a.zip holds 3 conversations; pick one with 'a.zip#<uuid>' or use load_all"},
      {"zip", ImportError::zip("a.zip", "bad"), "a.zip: not a readable zip: bad"},
      {"no conversations", ImportError::no_conversations("a.zip"),
       "a.zip: no conversations found (expected objects with 'chat_messages')"},
      {"path shown with U+FFFD", ImportError::not_found(std::string("a\xff.zip")), "no such file: a\uFFFD.zip"},
      {"invalid", ImportError::invalid("message 0 needs 'role' and 'content'"), "message 0 needs 'role' and 'content'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace memory_importers::registry
