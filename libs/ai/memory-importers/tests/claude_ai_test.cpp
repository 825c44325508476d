/*
 * Tests the import of chat exports in three layers: functions on parsed JSON such as final_branch
 * and message_text, the recognition and loading of files, and the importer's cache and discovery.
 * File tests build their exports in a temporary folder with write_zip or write_file and then use
 * is_export or a ClaudeAiImporter. Some set file times by hand, because the cache and the
 * newest-first order depend on them. Cache tests compare the addresses of shared exports, where
 * the same address means the file was not parsed again.
 */
#include "memory_importers/claude_ai.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

#include "test_support.hpp"

namespace memory_importers::claude_ai {
namespace {

using testing_support::TempDir;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Builds a conversation with one human message. The arguments are pasted in without escaping, so
// they must hold no quotes, backslashes or control characters.
std::string conversation(std::string_view uuid, std::string_view name, std::string_view text,
                         std::string_view updated = "2025-01-01T00:00:00Z") {
  return R"({"uuid":")" + std::string(uuid) + R"(","name":")" + std::string(name) + R"(","updated_at":")" +
         std::string(updated) + R"(","chat_messages":[{"uuid":"m","sender":"human","text":")" + std::string(text) +
         R"("}]})";
}

// Gives each uuid as JSON text, quotes included, so that the number 1 and the string "1" stay
// distinct in the expected lists. Each message must have a uuid, since the result of find is
// dereferenced.
std::vector<std::string> uuids_of(const std::vector<const json::Value*>& messages) {
  std::vector<std::string> out;
  for (const json::Value* m : messages) out.push_back(json::to_text(*m->find("uuid")));
  return out;
}

TEST(ClaudeAiTranscript, GoldenExport) {
  const auto imported = transcripts_of(test::fixture_text("claude_ai/conversations.json"), "export.json");
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->transcripts.size(), 2u);
  test::expect_golden(imported->transcripts[0], "claude_ai/conversation-0001.expected.json");
  test::expect_golden(imported->transcripts[1], "claude_ai/conversation-0002.expected.json");
  EXPECT_TRUE(imported->notes.empty());
}

// The cases show the walk: it begins at the message with the greatest created_at, follows
// parent_message_uuid upwards and returns the path with the root first. When no message names a
// parent, the whole list is kept. The start need not be childless: in the null uuid case b, at
// time 2, is chosen although c names it as parent.
TEST(ClaudeAiBranches, KeepsTheBranchOfTheLatestLeaf) {
  // For "a repeated uuid", b at time 5 leads to key a, which means the last a in the list; that
  // one has no parent, so x is not reached. In the byte comparison, "2025-01-2" beats "2025-01-10"
  // because '2' is greater than '1' at the first differing place.
  const struct {
    std::string_view name, messages;
    std::vector<std::string> branch;
  } cases[] = {
      {"no parents keeps everything",
       R"([{"uuid":"a","parent_message_uuid":""},{"uuid":"b","parent_message_uuid":null},{"uuid":"c"}])",
       {R"("a")", R"("b")", R"("c")"}},
      {"two branches, the later time wins",
       R"([{"uuid":"r","created_at":"1"},{"uuid":"x","parent_message_uuid":"r","created_at":"3"},)"
       R"({"uuid":"y","parent_message_uuid":"r","created_at":"2"}])",
       {R"("r")", R"("x")"}},
      {"equal times, the later position wins",
       R"([{"uuid":"r","created_at":"1"},{"uuid":"x","parent_message_uuid":"r","created_at":"2"},)"
       R"({"uuid":"y","parent_message_uuid":"r","created_at":"2"}])",
       {R"("r")", R"("y")"}},
      {"a missing parent starts the branch",
       R"([{"uuid":"a","created_at":"1"},{"uuid":"b","parent_message_uuid":"gone","created_at":"2"},)"
       R"({"uuid":"c","parent_message_uuid":"b","created_at":"3"}])",
       {R"("b")", R"("c")"}},
      {"created texts compare as bytes",
       R"([{"uuid":"r","created_at":"0"},{"uuid":"x","parent_message_uuid":"r","created_at":"2025-01-2"},)"
       R"({"uuid":"y","parent_message_uuid":"r","created_at":"2025-01-10"}])",
       {R"("r")", R"("x")"}},
      {"a loop stops at a seen key",
       R"([{"uuid":"a","parent_message_uuid":"b","created_at":"1"},{"uuid":"b","parent_message_uuid":"a","created_at":"2"}])",
       {R"("a")", R"("b")"}},
      {"keys are compact JSON: a number uuid is not its string",
       R"([{"uuid":1},{"uuid":"1"},{"uuid":"c","parent_message_uuid":1,"created_at":"9"}])",
       {"1", R"("c")"}},
      {"a repeated uuid stands for its last position",
       R"([{"uuid":"x","created_at":"0"},{"uuid":"a","parent_message_uuid":"x","created_at":"1"},)"
       R"({"uuid":"b","parent_message_uuid":"a","created_at":"5"},{"uuid":"a","created_at":"2"}])",
       {R"("a")", R"("b")"}},
      {"an absent parent is the key of a null uuid",
       R"([{"uuid":null,"created_at":"0"},{"uuid":"b","created_at":"2"},)"
       R"({"uuid":"c","parent_message_uuid":"b","created_at":"1"}])",
       {"null", R"("b")"}},
      {"a string null is no null",
       R"([{"uuid":"null","created_at":"0"},{"uuid":"b","created_at":"2"},)"
       R"({"uuid":"c","parent_message_uuid":"b","created_at":"1"}])",
       {R"("b")"}},
      {"escaped uuids compare by their written text",
       R"([{"uuid":"a\"b","created_at":"0"},{"uuid":"c","parent_message_uuid":"a\u0022b","created_at":"1"}])",
       {R"("a\"b")", R"("c")"}},
      {"object uuids compare by their written member order",
       R"([{"uuid":{"a":1,"b":2},"created_at":"0"},{"uuid":{"b":2,"a":1},"created_at":"0"},)"
       R"({"uuid":"c","parent_message_uuid":{"b":2,"a":1},"created_at":"1"}])",
       {R"({"b":2,"a":1})", R"("c")"}},
  };
  // An absent parent has the key null. In the null uuid case b therefore leads to the message
  // whose uuid is null; its own parent is again null and already seen, so the walk stops. The
  // string "null" has quotes in its key, so it does not match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value list = parse(c.messages);
    std::vector<const json::Value*> messages;
    for (const auto& m : list.array()) messages.push_back(&m);
    EXPECT_EQ(uuids_of(final_branch(messages)), c.branch);
  }
}

TEST(ClaudeAiTranscript, MessageTextsAndTitles) {
  // Text parts are joined by newlines, and a part without text still takes its place as an empty
  // string: "a", "" and "b" give "a\n\nb". The separate text field serves when content is empty.
  // Attachment lines follow the text, with no leading newline if the text is empty.
  const struct {
    std::string_view name, message, text;
  } cases[] = {
      {"tool call only", R"({"content":[{"type":"tool_use","input":{}}]})", ""},
      {"attachment without text", R"({"text":"","attachments":[{"file_name":"a.txt"}]})", "[attached file: a.txt]"},
      {"text part without text is an empty line", R"({"content":[{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"b"}]})",
       "a\n\nb"},
      {"empty content falls back to text", R"({"content":[],"text":"plain"})", "plain"},
      {"attachments before files", R"({"text":"t","files":[{"file_name":"f"}],"attachments":[{"file_name":"a"}]})",
       "t\n[attached file: a]\n[attached file: f]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_text(parse(c.message)), c.text);
  }
  const auto untitled = to_transcript(
      parse(R"({"uuid":"u","chat_messages":[{"sender":"assistant","text":"hi"},{"sender":"system","text":"s"}]})"),
      "e.zip");
  EXPECT_EQ(untitled.title, "Untitled chat");
  EXPECT_EQ(untitled.path, std::optional<std::string>("e.zip#u"));
  ASSERT_EQ(untitled.messages.size(), 1u);
  // The uuid need not be a string: a number is written as it stands, and a missing one becomes
  // "None", so the path still has a part after '#'.
  EXPECT_EQ(conversation_path(parse(R"({"uuid":7})"), "e.zip"), "e.zip#7");
  EXPECT_EQ(conversation_path(parse(R"({})"), "e.zip"), "e.zip#None");
}

TEST(ClaudeAiTranscript, ConversationsInShapes) {
  // A top-level list is filtered object by object. In a wrapping object the first array that holds
  // a conversation is taken with all its objects, so "list" counts 2: {"x":1} is included, the
  // number is left out, and "later" adds nothing.
  const struct {
    std::string_view name, json;
    std::size_t count;
  } cases[] = {
      {"array keeps conversations only", R"([{"chat_messages":[]},{"x":1},3])", 1},
      {"one conversation", R"({"chat_messages":[],"uuid":"u"})", 1},
      {"first qualifying array, every object of it",
       R"({"meta":[],"other":[1],"list":[{"chat_messages":[]},{"x":1},2],"later":[{"chat_messages":[]}]})", 2},
      {"nothing qualifies", R"({"list":[{"x":1}]})", 0},
      {"a string", R"("chat_messages")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversations_in(parse(c.json)).size(), c.count);
  }
}

class ClaudeAiFiles : public ::testing::Test {
 protected:
  std::filesystem::path write_zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    return dir_.write_file(name, test::zip_bytes(entries));
  }
  TempDir dir_;
};

TEST_F(ClaudeAiFiles, RecognisesExports) {
  const std::string one = "[" + conversation("u1", "One", "hi") + "]";
  // A zip is recognised by an entry named conversations.json, here inside a folder, or by an
  // archive name like conversations-2025.zip together with a JSON entry. A manifest, or a folder
  // named like a JSON file, does not count as such an entry. A .json file needs the key with its
  // quotes.
  const struct {
    std::string_view name;
    std::filesystem::path path;
    bool recognised;
  } cases[] = {
      {"conversations.json entry", write_zip("export.zip", {{"data/conversations.json", one}}), true},
      {"archive named conversations with a JSON entry", write_zip("conversations-2025.zip", {{"a.json", one}}), true},
      {"same archive under another name", write_zip("other.zip", {{"a.json", one}}), false},
      {"only a manifest entry", write_zip("conversations-m.zip", {{"Manifest.json", "{}"}}), false},
      {"a folder entry is no JSON entry", write_zip("conversations-d.zip", {{"dir.json/", ""}}), false},
      {"a .zip that is no zip", dir_.write_file("broken.zip", "PK not really"), false},
      {"json with the quoted key", dir_.write_file("c.json", R"({"chat_messages":[]})"), true},
      {"json with the bare word", dir_.write_file("d.json", "chat_messages"), false},
      {"other extension", dir_.write_file("e.txt", R"({"chat_messages":[]})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_export(c.path), c.recognised);
  }
}

// Two bounds are tested: the probe reads 262,144 bytes, and the key is looked for in the first
// 65,536 characters. At four bytes for the longest UTF-8 character, the first bound is enough for
// the second.
TEST_F(ClaudeAiFiles, JsonProbeReadsAFixedPrefix) {
  // The key just after 65,536 characters is not seen.
  const std::string late = "[\"" + std::string(65'540, 'a') + "\",{\"chat_messages\":[]}]";
  EXPECT_FALSE(is_export(dir_.write_file("late.json", late)));
  // A two-byte character cut by the 262,144-byte probe is forgiven.
  std::string cut = "{\"chat_messages\":\"";
  while (cut.size() < 262'143) cut += "a";
  // The text is 262,143 bytes long here, so the probe ends after the first of the two bytes of
  // U+00E5.
  cut += "\u00e5\"}";
  EXPECT_TRUE(is_export(dir_.write_file("cut.json", cut)));
  // Invalid UTF-8 inside the probe is not.
  EXPECT_FALSE(is_export(dir_.write_file("bad.json", "{\"chat_messages\":\"\xff\"}")));
}

TEST_F(ClaudeAiFiles, ReadsZipExportsAndNotesBrokenEntries) {
  // Only projects.json should leave a note. The manifest, the users list without chat_messages and
  // the image add neither transcripts nor notes, and the byte order mark before the conversations
  // must not hinder parsing.
  const auto path = write_zip(
      "export.zip", {{"manifest.json", R"({"chat_messages":"not read"})"},
                     {"users.json", R"([{"uuid":"someone"}])"},
                     {"images/photo.png", "\x89PNG"},
                     {"projects.json", "{broken"},
                     {"conversations.json", "\xEF\xBB\xBF[" + conversation("u1", "One", "hi") + "," +
                                                conversation("u2", "Two", "ho") + "]"}});
  const ClaudeAiImporter importer({});
  const auto all = importer.load_all(path);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->transcripts.size(), 2u);
  EXPECT_EQ(all->transcripts[1].title, "Two");
  ASSERT_EQ(all->notes.size(), 1u);
  EXPECT_EQ(all->notes[0].place, "entry projects.json");
  EXPECT_EQ(all->notes[0].reason, "key must be a string at line 1 column 2");

  const auto one = importer.load_one(path, "u2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->transcript.path, path.string() + "#u2");

  const auto ambiguous = importer.load(path);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), path.string() + " holds 2 conversations; pick one with '" + path.string() +
                                             "#<uuid>' or use load_all");
  const auto missing = importer.load_one(path, "u9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "conversation u9 not in " + path.string());
}

TEST_F(ClaudeAiFiles, ErrorsOfUnreadableExports) {
  const ClaudeAiImporter importer({});
  const auto broken = dir_.write_file("broken.zip", "PK\x03\x04 but nothing more");
  const auto r = importer.load_all(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ImportError::Kind::kZip);
  EXPECT_TRUE(r.error().message().starts_with(broken.string() + ": not a readable zip: ")) << r.error().message();

  // The archive can be read but holds no conversation, which is an error and not an empty result.
  const auto empty = write_zip("empty.zip", {{"notes.json", "[]"}});
  EXPECT_EQ(importer.load_all(empty).error().message(),
            empty.string() + ": no conversations found (expected objects with 'chat_messages')");

  const auto bad_json = dir_.write_file("bad.json", "[");
  EXPECT_EQ(importer.load_all(bad_json).error().kind(), ImportError::Kind::kJson);
  EXPECT_EQ(importer.load_all(dir_ / "none.zip").error().message(), "no such file: " + (dir_ / "none.zip").string());
}

TEST_F(ClaudeAiFiles, LimitsBoundEntriesAndFiles) {
  const std::string big = "[" + conversation("u1", "One", std::string(500, 'x')) + "]";
  const auto zip = write_zip("export.zip", {{"conversations.json", big}});
  // At most 256 bytes for an entry or file and 10 entries for an archive; the message text alone
  // takes 500 bytes.
  const ClaudeAiImporter small({}, ImportLimits{256, 10});
  const auto r = small.load_all(zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            zip.string() + ": not a readable zip: entry conversations.json is larger than the import limit of 256 bytes");

  const auto json = dir_.write_file("big.json", big);
  EXPECT_EQ(small.load_all(json).error().message(), json.string() + ": larger than the import limit of 256 bytes");

  std::vector<std::pair<std::string, std::string>> many;
  // Eleven entries are one over the limit. The zip walk counts an entry before asking whether it
  // is wanted, so even .txt files count.
  for (int i = 0; i < 11; ++i) many.emplace_back("f" + std::to_string(i) + ".txt", "x");
  const auto crowded = write_zip("crowded.zip", many);
  EXPECT_EQ(small.load_all(crowded).error().message(), crowded.string() + ": not a readable zip: more than 10 entries");
}

TEST_F(ClaudeAiFiles, CacheFollowsTheFileTime) {
  const auto path = dir_.write_file("c.json", "[" + conversation("u1", "Old", "hi") + "]");
  test::set_mtime(path, 1'700'000'000);
  const ClaudeAiImporter importer({});
  const auto first = importer.read_export(path);
  ASSERT_TRUE(first);

  // "New" is as long as "Old", so neither the size nor, once reset, the time reveals the change.
  dir_.write_file("c.json", "[" + conversation("u1", "New", "hi") + "]");
  test::set_mtime(path, 1'700'000'000);
  const auto cached = importer.read_export(path);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), first->get());
  EXPECT_EQ(importer.load_all(path)->transcripts[0].title, "Old");

  test::set_mtime(path, 1'700'000'001);
  EXPECT_EQ(importer.load_all(path)->transcripts[0].title, "New");
}

TEST_F(ClaudeAiFiles, CacheKeepsEightExports) {
  const ClaudeAiImporter importer({});
  std::vector<std::filesystem::path> paths;
  // Holding the exports keeps their memory in use, so a newly parsed one cannot get the address of
  // a dropped one and spoil the comparisons.
  std::vector<std::shared_ptr<const Export>> held;
  for (int i = 0; i < 9; ++i) {
    paths.push_back(dir_.write_file("e" + std::to_string(i) + ".json", "[" + conversation("u", "T", "x") + "]"));
    held.push_back(*importer.read_export(paths.back()));
  }
  // The first was dropped (and a list handed out stays valid); the second is still cached.
  EXPECT_NE(importer.read_export(paths[1])->get(), nullptr);
  EXPECT_EQ(importer.read_export(paths[1])->get(), held[1].get());
  // Comes last because reading the first file again puts it back in the cache and pushes another
  // out.
  EXPECT_NE(importer.read_export(paths[0])->get(), held[0].get());
  EXPECT_EQ(held[0]->conversations.size(), 1u);
}

TEST_F(ClaudeAiFiles, CacheKeepsABoundedAmountOfTextButAlwaysTheNewest) {
  const std::string text = "[" + conversation("u", "T", std::string(300, 'x')) + "]";
  const auto a = dir_.write_file("a.json", text);
  const auto b = dir_.write_file("b.json", text);
  ImportLimits limits;
  limits.cache_bytes = text.size() + 10;  // room for one export
  const ClaudeAiImporter importer({}, limits);
  const auto first_a = *importer.read_export(a);
  EXPECT_EQ(importer.read_export(a)->get(), first_a.get());
  const auto first_b = *importer.read_export(b);
  EXPECT_EQ(importer.read_export(b)->get(), first_b.get());  // the newest stays
  EXPECT_NE(importer.read_export(a)->get(), first_a.get());  // the older one went

  limits.cache_bytes = 1;  // smaller than any export: the newest is still kept
  const ClaudeAiImporter tiny({}, limits);
  const auto kept = *tiny.read_export(a);
  EXPECT_EQ(tiny.read_export(a)->get(), kept.get());
}

TEST_F(ClaudeAiFiles, DiscoveryListsEachConversationOnceFromTheNewestExport) {
  dir_.make_dir("Downloads");
  const auto older = dir_.write_file(
      "Downloads/old.json",
      "[" + conversation("shared", "Shared old", "x", "2025-01-01T00:00:00Z") + "," +
          conversation("only-old", "", "y", "2025-03-01T00:00:00Z") + "]");
  const auto newer = write_zip("Downloads/new.zip",
                               {{"conversations.json",
                                 "[" + conversation("shared", "Shared new", "x", "2025-02-01T00:00:00Z") + "," +
                                     R"({"uuid":"blank","chat_messages":[{"sender":"human","text":""}]})" + "]"}});
  dir_.write_file("Downloads/notes.json", R"({"other":1})");  // not an export
  test::set_mtime(older, 1'700'000'000);
  test::set_mtime(newer, 1'700'000'100);
  const ClaudeAiImporter importer({dir_ / "Downloads", dir_ / "missing"});
  EXPECT_EQ(importer.exports(), (std::vector<std::filesystem::path>{newer, older}));
  const auto found = importer.discover(10);
  // "shared" is listed once although both files hold it, and "blank" is left out because its only
  // message has no text.
  ASSERT_EQ(found.size(), 2u);
  // Results follow updated_at, not the order of the files: March from the older file comes before
  // February from the newer one. The empty name gives the fallback title.
  EXPECT_EQ(found[0].title, "Untitled chat");
  EXPECT_EQ(found[0].path, older.string() + "#only-old");
  EXPECT_EQ(found[1].title, "Shared new");
  EXPECT_EQ(found[1].detail, std::optional<std::string>("1 messages \u00b7 new.zip"));
  EXPECT_EQ(found[1].size, 1u);
  EXPECT_EQ(importer.discover(1).size(), 1u);
  EXPECT_TRUE(importer.discover(0).empty());
}

TEST_F(ClaudeAiFiles, DiscoveryWarnsAboutABrokenExport) {
  dir_.make_dir("Downloads");
  // Recognised by its name, but its only JSON entry does not parse.
  write_zip("Downloads/conversations.zip", {{"data.json", "{"}});
  // Has to exist before discover runs, or the warning would be missed.
  platform::log::Capture capture;
  const ClaudeAiImporter importer({dir_ / "Downloads"});
  EXPECT_TRUE(importer.discover(5).empty());
  EXPECT_TRUE(capture.contains("skipping Claude export"));
}

// Four threads share one const importer and load 20 times each, so all 80 loads must succeed while
// the cache is filled and read at the same time.
TEST_F(ClaudeAiFiles, ThreadsShareTheCache) {
  const auto path = dir_.write_file("c.json", "[" + conversation("u1", "One", "hi") + "]");
  const ClaudeAiImporter importer({});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        if (importer.load_all(path)) ++ok;
      }
    });
  }
  // The threads hold references to locals, so they must end before the function does, and before
  // the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace memory_importers::claude_ai
