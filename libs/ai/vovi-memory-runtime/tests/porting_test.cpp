// Export files, restoring a memory from one, importing chat files, and the
// atomic, link-refusing writes both use.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <memory_importers/error.hpp>
#include <memory_importers/simple.hpp>
#include <platform/json/json.hpp>

#include "runtime_fixture.hpp"

namespace vovi_memory_runtime::testing_fixture {
namespace {

namespace json = platform::json;
namespace transcript = memory_domain::transcript;
using porting::ImportFile;
using porting::Upload;

std::optional<memory_domain::ids::Time> stamp(std::int64_t seconds, std::uint32_t nanos) {
  return memory_domain::ids::Time::from_unix(seconds, nanos);
}

transcript::ImportedMessage said(transcript::ImportedRole role, std::string text,
                                 std::optional<memory_domain::ids::Time> when) {
  return transcript::ImportedMessage{role, std::move(text), when};
}

// Two conversations whose times need 0, 3, 6 and 9 fraction digits, and one
// message without a time.
std::vector<transcript::Transcript> two_conversations() {
  using transcript::ImportedRole;
  transcript::Transcript garden;
  garden.title = "Tulips";
  // The fractions are chosen by how many digits they need, in groups of three: 0 ns needs none,
  // 250'000'000 ns is .250, and 1'000 ns is .000001.
  garden.messages = {said(ImportedRole::kUser, "How deep?", stamp(1743498000, 0)),
                     said(ImportedRole::kAssistant, "About 15 cm.", stamp(1743498005, 250'000'000)),
                     said(ImportedRole::kUser, "And in pots?", stamp(1743498060, 1'000))};
  transcript::Transcript paint;
  paint.title = "Paint \"outside\"";
  paint.messages = {said(ImportedRole::kUser, "Is 12 °C warm enough?", stamp(1748761200, 123'456'789)),
                    said(ImportedRole::kAssistant, "Just about.", std::nullopt)};
  return {garden, paint};
}

fs::path fixture(std::string_view name) { return fs::path(OV_FIXTURES_DIR) / name; }

// An opened profile, its default memory configured for the test model.
struct PortWorld {
  PortWorld() {
    runtime = profile.opened();
    memory_id = *runtime->default_id(none());
    // A fatal assertion cannot be used in a constructor, because it returns from the function it
    // is in, so a failure is recorded and the test body still runs.
    EXPECT_TRUE(runtime->configure(memory_id, test_config(), none()));
  }
  // The result is dereferenced without a check, so the id must name a memory the runtime can
  // return; tests of unknown ids go to the runtime directly.
  Memory memory(const std::string& id) const { return *runtime->get(id, none()); }
  // The memory's conversations as waiting replay items (no replay runs).
  void queue(const std::string& id, std::vector<transcript::Transcript> items) const {
    ASSERT_TRUE(memory(id).enqueue(std::move(items)));
  }

  // The profile is declared before the runtime so that it is destroyed after it: the temporary
  // folder and the async runtime inside the profile outlast this handle to the memory runtime.
  Profile profile;
  Runtime runtime;
  std::string memory_id;
};

// The rules in order: ASCII letters are lowered, each character other than an ASCII letter or
// digit becomes one dash, dashes at both ends are trimmed, then the text is cut to 60 characters.
// An empty result becomes "memory". The trim has to precede the cut for the last case to hold.
TEST(Porting, SlugKeepsAsciiLettersAndDigits) {
  struct Case {
    std::string_view name;
    std::string given;
    std::string expected;
  };
  // In "Work / Ideas 2024" the space, slash and space give three dashes, as runs are not merged.
  // "é" is two bytes in UTF-8 but gives one dash. In the last case 59 letters, a dash and "b" make
  // 61 characters, and the cut drops the "b".
  const Case cases[] = {
      {"words and folders", "Work / Ideas 2024", "work---ideas-2024"},
      {"punctuation only", "?!/ -- ...", "memory"},
      {"empty", "", "memory"},
      {"100 letters", std::string(100, 'Q'), std::string(60, 'q')},
      {"non-ASCII letters, one dash each", "Café Ölgården", "caf---lg-rden"},
      {"dashes trimmed at both ends", "--Hello--", "hello"},
      {"the cut may end in a dash", std::string(59, 'a') + " b", std::string(59, 'a') + "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(porting::slug(c.given), c.expected);
  }
}

TEST(Porting, ExportTextMatchesTheGoldenFile) {
  EXPECT_EQ(porting::export_text("Garden & paint", two_conversations()), read_file(fixture("export_golden.json")));
  EXPECT_EQ(porting::export_text("Empty", {}),
            "{\n  \"schema\": \"ostrel-vovi-memory-export/1\",\n  \"name\": \"Empty\",\n  \"conversations\": []\n}");
}

// The same document built as a JSON value and laid out by the JSON writer,
// for messages without a time (the golden file has the time texts).
std::string export_as_value(std::string_view name, const std::vector<transcript::Transcript>& transcripts) {
  json::Array conversations;
  for (const transcript::Transcript& t : transcripts) {
    json::Array messages;
    for (const transcript::ImportedMessage& m : t.messages) {
      json::Object message;
      message.insert_or_assign("role", m.role == transcript::ImportedRole::kAssistant ? "assistant" : "user");
      message.insert_or_assign("content", m.content);
      // The message's own time is not looked at. A caller that passed a message with a time would
      // get a mismatch with the export, so the cases below all use std::nullopt.
      message.insert_or_assign("timestamp", json::Value());
      messages.push_back(std::move(message));
    }
    json::Object conversation;
    conversation.insert_or_assign("title", t.title);
    conversation.insert_or_assign("messages", std::move(messages));
    conversations.push_back(std::move(conversation));
  }
  // Keys go in as the export prints them: schema, name, conversations, which is not alphabetical.
  // The comparison is on text, so the order counts as well as the data.
  json::Object document;
  document.insert_or_assign("schema", porting::kExportSchema);
  document.insert_or_assign("name", name);
  document.insert_or_assign("conversations", std::move(conversations));
  return json::to_text(document, {.layout = json::Layout::kIndented});
}

TEST(Porting, ExportTextIsLaidOutAndEscapedAsTheJsonWriterDoes) {
  using namespace std::string_literals;
  using transcript::ImportedRole;
  const auto conversation = [](std::string title, std::vector<transcript::ImportedMessage> messages) {
    transcript::Transcript t;
    t.title = std::move(title);
    t.messages = std::move(messages);
    return t;
  };
  struct Case {
    std::string_view name;
    std::string memory_name;
    std::vector<transcript::Transcript> transcripts;
  };
  // The s suffix keeps the text after \0, which a plain literal would lose when turned into a
  // string. In the UTF-8 case, \xe2\x82 is a three-byte sequence cut short and \xe2\x82\xac is the
  // whole one, while \xff and \xfe occur in no valid UTF-8. The 100000 quotes each need an escape,
  // so that output is longer than its input.
  const Case cases[] = {
      {"a conversation without messages", "Quiet", {conversation("Nothing said", {})}},
      {"an empty one between two others",
       "Mixed",
       {conversation("First", {said(ImportedRole::kUser, "one", std::nullopt)}), conversation("", {}),
        conversation("Last", {said(ImportedRole::kAssistant, "", std::nullopt)})}},
      {"quotes, backslashes and control bytes",
       "A \"quoted\" \\ name\t",
       {conversation("Line\nbreak", {said(ImportedRole::kUser, "nul \0 bell \x07 esc \x1b del \x7f"s, std::nullopt)})}},
      {"invalid UTF-8 and non-ASCII text",
       "Caf\xc3\xa9",
       {conversation("\xff\xfe title",
                     {said(ImportedRole::kAssistant, "half \xe2\x82 of a euro \xe2\x82\xac", std::nullopt)})}},
      {"a long text",
       std::string(5000, 'n'),
       {conversation(std::string(70000, 't'), {said(ImportedRole::kUser, std::string(100000, '"'), std::nullopt)})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(porting::export_text(c.memory_name, c.transcripts), export_as_value(c.memory_name, c.transcripts));
  }
}

TEST(Porting, ExportWritesTheSlugFileAndReplacesItAtomically) {
  PortWorld world;
  auto empty = world.runtime->export_memory(world.memory_id, "Work / Ideas 2024", none());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, world.profile.path() / "memory_engine" / "exports" / "work---ideas-2024.json");
  EXPECT_EQ(read_file(*empty), porting::export_text("Work / Ideas 2024", {}));

  world.queue(world.memory_id, two_conversations());
  auto again = world.runtime->export_memory(world.memory_id, "Work / Ideas 2024", none());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *empty);
  // The expected text is built from what the memory returns, not from two_conversations(), because
  // the memory drops the digits beyond microseconds and the original nine-digit time would not
  // match.
  auto transcripts = world.memory(world.memory_id).as_transcripts();
  ASSERT_TRUE(transcripts);
  ASSERT_EQ(transcripts->size(), 2u);
  EXPECT_EQ(read_file(*again), porting::export_text("Work / Ideas 2024", *transcripts));
  // Only the export itself is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(again->parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"work---ideas-2024.json"});

  auto unknown = world.runtime->export_memory("mem_missing", "x", none());
  EXPECT_FALSE(unknown);
}

TEST(Porting, ALinkPlantedBelowTheProfileFailsTheWriteAndKeepsItsTarget) {
  struct Case {
    std::string_view name;
    std::string_view link;    // below the profile folder
    std::string_view target;  // below the temporary folder
  };
  const Case cases[] = {
      {"the export file", "memory_engine/exports/notes.json", "outside.json"},
      {"the exports folder", "memory_engine/exports", "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortWorld world;
    const fs::path outside = world.profile.path().parent_path() / c.target;
    // The target's ending decides its kind: "outside.json" becomes a file with known content,
    // "elsewhere" an empty folder. A new case has to follow this naming.
    const bool folder = !std::string_view(c.target).ends_with(".json");
    if (folder) {
      fs::create_directories(outside);
    } else {
      world.profile.write(outside, "precious");
    }
    const fs::path link = world.profile.path() / c.link;
    fs::create_directories(link.parent_path());
    // The link has to be in place before the export runs. In the second case it stands for a
    // folder in the middle of the path, so checking the final name for a link would not be enough
    // to refuse it.
    fs::create_symlink(outside, link);

    auto exported = world.runtime->export_memory(world.memory_id, "Notes", none());
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "Could not write the export file");
    if (folder) {
      EXPECT_TRUE(fs::is_empty(outside));
    } else {
      EXPECT_EQ(read_file(outside), "precious");
    }
    // A writer that renamed its temporary file over the link would also leave the target alone, so
    // the link itself is checked. is_symlink looks at the link and does not follow it.
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST(Porting, RestoreRoundTripSelectsTheMemoryAndQueuesItsConversations) {
  PortWorld world;
  world.queue(world.memory_id, two_conversations());
  auto exported = world.runtime->export_memory(world.memory_id, "Garden", none());
  ASSERT_TRUE(exported) << exported.error();

  auto restored = world.runtime->restore_memory_file(*exported, test_config(), none());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_NE(*restored, world.memory_id);
  EXPECT_EQ(*world.runtime->selected_id(none()), *restored);
  const Memory memory = world.memory(*restored);
  EXPECT_EQ(memory.meta().name, "Garden");
  // The export holds a schema, a name and conversations but no configuration, so the one given to
  // the restore is what the new memory must have.
  EXPECT_EQ(memory.config(), test_config());
  EXPECT_EQ(memory.queue().size(), 2u);
  auto progress = world.runtime->replay_progress(*restored, none());
  ASSERT_TRUE(progress) << progress.error();
  // Three turns: the assistant's answers join their user's turn.
  EXPECT_EQ(progress->second, 3u);
  auto back = memory.as_transcripts();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  // The restore replays in two lanes, so either conversation may be the
  // first the memory holds.
  const auto paint = std::ranges::find(*back, std::string("Paint \"outside\""), &transcript::Transcript::title);
  ASSERT_NE(paint, back->end());
  // The memory keeps times to the microsecond.
  auto expected = two_conversations()[1].messages;
  // The time 123'456'789 ns past the second becomes 123'456'000. The message without a time is
  // skipped and has to come back without one.
  for (auto& message : expected) {
    if (message.timestamp) message.timestamp = message.timestamp->truncated_to_micros();
  }
  EXPECT_EQ(paint->messages, expected);

  auto no_memory = world.runtime->replay_progress("mem_missing", none());
  EXPECT_FALSE(no_memory);
}

TEST(Porting, RestoreOfABadFileCreatesNothing) {
  const std::string good_conversation = R"({"title": "T", "messages": [{"role": "user", "content": "hi"}]})";
  const std::string bad_conversation = R"({"title": "T", "messages": [{"role": "user"}]})";
  // The expected text is taken from the importer by parsing the same broken conversation, here a
  // message without content, so the test does not repeat the importer's wording. The error is read
  // unchecked, which holds as long as that input is rejected.
  const auto bad_text = [&] {
    auto value = json::parse(bad_conversation);
    return memory_importers::simple::parse_simple(*value, "T").error().message();
  }();
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  // A good conversation before the bad one shows that the whole file is checked before anything is
  // created. The name of 81 characters is one above the limit in the message, and it is refused
  // rather than shortened.
  const Case cases[] = {
      {"not JSON", "name: notes\n", "This is not a Vovi memory export"},
      {"no conversations", R"({"name": "A"})", "The export has no conversations"},
      {"conversations not an array", R"({"conversations": {"a": 1}})", "The export has no conversations"},
      {"empty conversations", R"({"conversations": []})", "The export has no conversations"},
      {"a bad conversation after a good one", "{\"conversations\": [" + good_conversation + ", " + bad_conversation + "]}",
       bad_text},
      {"a conversation that is no chat", R"({"conversations": [7]})",
       memory_importers::simple::parse_simple(json::Value(7), "conversation").error().message()},
      {"a name over 80 characters", "{\"name\": \"" + std::string(81, 'n') + "\", \"conversations\": [" +
                                        good_conversation + "]}",
       "Enter a memory name between 1 and 80 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortWorld world;
    const auto folders = world.profile.memory_folders();
    const std::string selection = world.profile.selection_text();
    auto restored = world.runtime->restore_memory(c.bytes, test_config(), none());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.expected);
    EXPECT_EQ(world.profile.memory_folders(), folders);
    EXPECT_EQ(world.profile.selection_text(), selection);
  }
}

TEST(Porting, RestoreTakesTheNameLenientlyAndNeverChecksTheSchema) {
  const std::string chat = R"([{"messages": [{"role": "user", "content": "hi"}]}])";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view memory_name;
    std::string_view title;
  };
  // A blank or non-string name falls back to "Imported memory", where an overlong one is an error.
  // Conversations without a title get "conversation". The spaces around " Trip " go, and the
  // schema "other/9" is accepted.
  const Case cases[] = {
      {"blank name", R"({"name": "  ", "conversations": )" + chat + "}", "Imported memory", "conversation"},
      {"name not a string", R"({"name": 5, "conversations": )" + chat + "}", "Imported memory", "conversation"},
      {"trimmed name, another schema", R"({"schema": "other/9", "name": " Trip ", "conversations": )" + chat + "}",
       "Trip", "conversation"},
      {"no schema, titled", R"({"conversations": [{"title": "Paris", "messages": [{"role": "user", "content": "x"}]}]})",
       "Imported memory", "Paris"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortWorld world;
    auto restored = world.runtime->restore_memory(c.bytes, test_config(), none());
    ASSERT_TRUE(restored) << restored.error();
    const Memory memory = world.memory(*restored);
    EXPECT_EQ(memory.meta().name, c.memory_name);
    auto back = memory.as_transcripts();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].title, c.title);
  }
}

TEST(Porting, RestoreRefusesWhatCannotBeCreatedOrConfigured) {
  const std::string bytes = R"({"conversations": [[{"role": "user", "content": "hi"}]]})";
  {
    SCOPED_TRACE("a creation already pending");
    PortWorld world;
    {
      // The inner block ends the lock's life before the restore starts, while the pending creation
      // stays behind. It is that record, not a held lock, that makes the restore fail.
      auto lock = world.runtime->lock(none());
      ASSERT_TRUE(lock);
      ASSERT_TRUE(world.runtime->begin_creation(*lock, "Pending", CreationRole::Additional, none()));
    }
    const auto folders = world.profile.memory_folders();
    auto restored = world.runtime->restore_memory(bytes, test_config(), none());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "A memory creation is already pending");
    EXPECT_EQ(world.profile.memory_folders(), folders);
  }
  {
    SCOPED_TRACE("another provider: created and selected, not rolled back");
    PortWorld world;
    auto config = test_config();
    config.llm = "openai";
    auto restored = world.runtime->restore_memory(bytes, config, none());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Use the injected Vovi provider");
    // Two folders are the default memory and the new one: the configuration is refused after
    // creation and selection, so a caller that gets this error finds another memory selected than
    // before.
    EXPECT_EQ(world.profile.memory_folders().size(), 2u);
    EXPECT_NE(*world.runtime->selected_id(none()), world.memory_id);
  }
  {
    SCOPED_TRACE("a file over 1 GiB, refused before it is read");
    PortWorld world;
    const fs::path big = world.profile.path().parent_path() / "big.json";
    world.profile.write(big, "");
    // One byte over the limit is the smallest size to be refused. The added bytes read as zeros,
    // which is not JSON, so the size message also shows that the check came before parsing.
    fs::resize_file(big, porting::kRestoreLimit + 1);  // sparse: nothing is written
    const auto folders = world.profile.memory_folders();
    auto restored = world.runtime->restore_memory_file(big, test_config(), none());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "This memory export is larger than 1 GiB");
    EXPECT_EQ(world.profile.memory_folders(), folders);
  }
}

// ---- import ------------------------------------------------------------------------

std::string simple_chat(std::string_view text) {
  // The text goes into the JSON without escaping, so it must hold no quotes, backslashes or
  // control characters. The user message and the answer make one turn.
  return R"([{"role": "user", "content": ")" + std::string(text) + R"("}, {"role": "assistant", "content": "ok"}])";
}

TEST(Porting, ImportKeepsTheFilesAndQueuesTheirConversations) {
  // Two of the four lines can be used, a question and its answer, which make one turn. The others
  // give a note each: one is not JSON, and [1, 2] is valid JSON but not an object.
  const std::string log =
      "{\"type\":\"user\",\"sessionId\":\"s1\",\"uuid\":\"u1\",\"timestamp\":\"2025-04-01T09:00:00Z\","
      "\"message\":{\"role\":\"user\",\"content\":\"Hello there\"}}\n"
      "not json at all\n"
      "{\"type\":\"assistant\",\"uuid\":\"a1\",\"timestamp\":\"2025-04-01T09:00:05Z\","
      "\"message\":{\"id\":\"m1\",\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}}\n"
      "[1, 2]\n";
  struct Case {
    std::string_view name;
    std::vector<Upload> files;
    std::vector<std::string> kept;   // the import folder afterwards, by name
    std::uint64_t turns;             // queued by the call
    std::size_t notes;
  };
  // "../../etc/notes 1.json" keeps its last part and its space becomes an underscore, so the
  // upload stays in the import folder. Two uploads with one safe name leave one file but still
  // count two turns.
  const Case cases[] = {
      {"one file, the folder created", {{"chat.json", simple_chat("a")}}, {"chat.json"}, 1, 0},
      {"a name with folder parts", {{"../../etc/notes 1.json", simple_chat("a")}}, {"notes_1.json"}, 1, 0},
      {"two conversations", {{"one.json", simple_chat("a")}, {"two.json", simple_chat("b")}}, {"one.json", "two.json"}, 2, 0},
      {"two files, one safe name: the second replaces the first",
       {{"a/chat.json", simple_chat("first")}, {"b/chat.json", simple_chat("second")}}, {"chat.json"}, 2, 0},
      {"a log with two broken lines", {{"session.jsonl", log}}, {"session.jsonl"}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortWorld world;
    ASSERT_FALSE(fs::exists(world.runtime->import_dir()));
    std::vector<ImportFile> files(c.files.begin(), c.files.end());
    auto imported = world.runtime->import_files(world.memory_id, std::move(files), none());
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->size(), c.notes);
    for (const auto& note : *imported) EXPECT_NE(note.place.find("line"), std::string::npos) << note.place;

    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(world.runtime->import_dir())) kept.push_back(entry.path().filename());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    auto progress = world.runtime->replay_progress(world.memory_id, none());
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->second, c.turns);
    // The case is picked by the start of its name; renaming it without changing this line would
    // drop the check silently.
    if (c.name.starts_with("two files")) {
      EXPECT_EQ(read_file(world.runtime->import_dir() / "chat.json"), simple_chat("second"));
    }
  }
}

TEST(Porting, ImportFailuresKeepWhatWasSavedAndQueueNothing) {
  {
    SCOPED_TRACE("no files");
    PortWorld world;
    auto imported = world.runtime->import_files(world.memory_id, {}, none());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "Choose at least one file to import");
    EXPECT_FALSE(fs::exists(world.runtime->import_dir()));
  }
  {
    SCOPED_TRACE("the second of three cannot be written");
    PortWorld world;
    // A folder cannot be replaced by a regular file, which makes the second write fail while its
    // neighbours could succeed.
    fs::create_directories(world.runtime->import_dir() / "two.json");  // a folder where the file goes
    std::vector<ImportFile> files{Upload{"one.json", simple_chat("a")}, Upload{"two.json", simple_chat("b")},
                                  Upload{"three.json", simple_chat("c")}};
    auto imported = world.runtime->import_files(world.memory_id, std::move(files), none());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "Could not save the uploaded file");
    EXPECT_EQ(read_file(world.runtime->import_dir() / "one.json"), simple_chat("a"));
    // Saving stops at the first failure, without trying the third file. The first stays on disk
    // but its conversation is not queued, so queueing waits until the files are saved.
    EXPECT_FALSE(fs::exists(world.runtime->import_dir() / "three.json"));
    EXPECT_TRUE(world.memory(world.memory_id).queue().empty());
  }
  {
    SCOPED_TRACE("a link planted at the upload's name");
    PortWorld world;
    const fs::path outside = world.profile.path().parent_path() / "outside.json";
    world.profile.write(outside, "precious");
    fs::create_directories(world.runtime->import_dir());
    fs::create_symlink(outside, world.runtime->import_dir() / "chat.json");
    auto imported = world.runtime->import_files(world.memory_id, {Upload{"chat.json", simple_chat("a")}}, none());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "Could not save the uploaded file");
    EXPECT_EQ(read_file(outside), "precious");
  }
  {
    SCOPED_TRACE("no importer accepts the file");
    PortWorld world;
    auto imported = world.runtime->import_files(world.memory_id, {Upload{"photo.png", "\x89PNG..."}}, none());
    ASSERT_FALSE(imported);
    // The bytes are saved before an importer is looked for, so the file stays after the refusal
    // and its saved path appears in the message.
    const fs::path saved = world.runtime->import_dir() / "photo.png";
    EXPECT_EQ(imported.error(), memory_importers::ImportError::no_importer(saved).message());
    EXPECT_EQ(read_file(saved), "\x89PNG...");
    EXPECT_TRUE(world.memory(world.memory_id).queue().empty());
  }
  {
    SCOPED_TRACE("a saved upload outside the import folder");
    PortWorld world;
    // The content is a valid chat, so its place outside the import folder is the one reason for
    // the refusal.
    const fs::path elsewhere = world.profile.path().parent_path() / "chat.json";
    world.profile.write(elsewhere, simple_chat("a"));
    auto imported = world.runtime->import_files(world.memory_id, {porting::SavedUpload{elsewhere}}, none());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "Could not save the uploaded file");
  }
}

TEST(Porting, ImportReadsFilesAlreadySavedInTheImportFolder) {
  PortWorld world;
  auto first = world.runtime->import_files(world.memory_id, {Upload{"one.json", simple_chat("a")}}, none());
  ASSERT_TRUE(first) << first.error();
  world.profile.write(world.runtime->import_dir() / "streamed.json", simple_chat("b"), 0644);
  auto second = world.runtime->import_files(
      world.memory_id, {porting::SavedUpload{world.runtime->import_dir() / "streamed.json"}}, none());
  ASSERT_TRUE(second) << second.error();
  auto progress = world.runtime->replay_progress(world.memory_id, none());
  ASSERT_TRUE(progress);
  // One turn comes from each call. If the second import read the whole folder again, "one.json"
  // would be queued twice and the count would be three.
  EXPECT_EQ(progress->second, 2u);
}

// ---- crash ---------------------------------------------------------------------------

TEST(Porting, AFileReplacedWhenTheWriterIsKilledIsOneWholeVersion) {
  testing_support::TempDir dir;
  const fs::path profile = dir.path() / "profile";
  fs::create_directories(profile);
  const fs::path file = profile / "memory_engine" / "exports" / "crash.json";
  // The size and the repeated byte checked below are an agreement with the helper program: each
  // version it writes must be 10485760 bytes of one value.
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The helper is started anew in each round on the same profile, so from the second round on it
    // meets a file, and possibly leftovers, from a killed run.
    Child child({"replace", profile.string()});
    // Let it finish a number of versions that changes between rounds, then
    // kill it in the middle of the next.
    for (int versions = 0; versions < 1 + round % 3; ++versions) {
      // Rounds wait for one, two or three versions in turn. Waiting for at least one means the
      // file exists before the kill.
      auto line = child.line();
      ASSERT_TRUE(line);
      ASSERT_TRUE(line->starts_with("wrote ")) << *line;
    }
    child.kill();
    const std::string text = read_file(file);
    ASSERT_EQ(text.size(), kSize);
    // A mix of two versions would hold a byte that differs from the first. The size is asserted
    // beforehand, so text[0] exists.
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "a torn file";
  }
}

}  // namespace
}  // namespace vovi_memory_runtime::testing_fixture
