/*
 * Opens a run's tools from an attempt and a profile's configuration, then checks which tools are
 * offered, which folder they work in and which errors refuse the run. Most tests follow one path:
 * build an Attempt, pass it to open() with a cancellation token, look at the tool order or fetch a
 * tool from the registry, and finish with close(), which uses the resources up. The tables pair
 * each input with its exact tool list or error text, so a change of order or wording shows here.
 * The last tests call the folder adapter directly, for typed paths and for directory URLs.
 */
#include "ostrel_vovi_native_resources/resources.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/wait.hpp>

#include "ostrel_vovi_native_resources/folder_adapter.hpp"
#include "support.hpp"

namespace ostrel_vovi_native_resources::resources {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_message::attempt_record::Attempt;
using native_resources_test::child_processes;
using native_resources_test::Profile;
using platform::async::CancellationToken;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The three tool groups are on unless a test turns them off, so a call with just a folder asks for
// everything that a folder can give.
Attempt attempt_in(std::optional<fs::path> folder, bool reads = true, bool edits = true, bool commands = true) {
  Attempt attempt;
  attempt.id = "msg_attempt";
  attempt.folder = std::move(folder);
  attempt.tools.reads = reads;
  attempt.tools.edits = edits;
  attempt.tools.commands = commands;
  return attempt;
}

// The members of an initializer list are const, so they are copied, not moved. If a key is
// repeated, the later value wins.
json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return json::Value(std::move(out));
}

TEST(NativeToolResources, WithoutAFolder) {
  Profile profile;
  auto opened = NativeToolResources::open(*profile.config, attempt_in(std::nullopt), CancellationToken());
  ASSERT_TRUE(opened) << opened.error();
  // File tools and bash were all asked for by the defaults of attempt_in, but without a chosen
  // folder none of them is offered.
  EXPECT_TRUE(opened->tool_order().empty());
  EXPECT_EQ(opened->registry()->get("bash"), nullptr);
  // The run still has a folder: it falls back to the profile's chat-context one, which exists once
  // open() has returned.
  EXPECT_EQ(opened->folder(), profile.config->chat_context());
  EXPECT_TRUE(fs::is_directory(profile.config->chat_context()));
  // The mask keeps the read, write and execute bits of owner, group and others, so the check
  // demands exactly 0700 and ignores special bits such as sticky.
  EXPECT_EQ(fs::status(profile.config->chat_context()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(std::move(*opened).close());
}

TEST(NativeToolResources, AChosenFolderGetsItsFileToolsAndBash) {
  Profile profile;
  // The path is made canonical first because open() refuses a folder that is reached through a
  // link, and the temporary directory may itself lie behind one.
  const fs::path folder = fs::canonical(profile.temp.make_dir("work"));
  struct Case {
    std::string_view name;
    bool reads, edits, commands;
    std::vector<std::string> tools;
  };
  const Case cases[] = {
      {"everything", true, true, true,
       {"read_file", "list_files", "find_files", "search_files", "write_file", "edit_file", "bash"}},
      {"reads", true, false, false, {"read_file", "list_files", "find_files", "search_files"}},
      {"edits", false, true, false, {"write_file", "edit_file"}},
      {"commands alone", false, false, true, {"bash"}},
      {"nothing", false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = NativeToolResources::open(*profile.config, attempt_in(folder, c.reads, c.edits, c.commands),
                                            CancellationToken());
    ASSERT_TRUE(opened) << opened.error();
    // Tools come in a fixed order: reading, then writing, then bash. Leaving out a group does not
    // move the others.
    EXPECT_EQ(opened->tool_order(), c.tools);
    EXPECT_EQ(opened->folder(), folder);
    EXPECT_TRUE(std::move(*opened).close());
  }
  // The fallback folder is created only when it is needed. After five runs that each had a folder
  // of their own, it must still be absent.
  EXPECT_FALSE(fs::exists(profile.config->chat_context()));
}

// A chosen folder has to lead to itself and not through a link to somewhere else. Differences in
// spelling, such as extra separators, are accepted and come back in the plain form.
TEST(NativeToolResources, TheChosenFolderMustStillBeItself) {
  Profile profile;
  const fs::path real = fs::canonical(profile.temp.make_dir("real"));
  const fs::path moved = profile.temp.make_dir("moved");
  const fs::path link = profile.temp / "link";
  fs::create_symlink(real, link);
  const fs::path file = profile.temp.write_file("file.txt", "x");
  // A folder that is later replaced by a link to another one.
  const fs::path replaced = fs::canonical(profile.temp.make_dir("replaced"));
  // The path is taken as canonical while it is a real directory, and only then becomes a link. The
  // stored path stays the same but now leads to "moved", which must be noticed when the run opens.
  fs::remove(replaced);
  fs::create_symlink(moved, replaced);
  struct Case {
    std::string_view name;
    fs::path folder;
    // The expected refusal, or nullopt when the folder is accepted and must come back as real.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"trailing separator", real.string() + "/", std::nullopt},
      {"repeated separator", real.parent_path().string() + "//real", std::nullopt},
      {"a symbolic link", link, "The working folder has changed"},
      {"replaced by a link", replaced, "The working folder has changed"},
      {"relative", "real", "Enter an absolute folder path"},
      {"missing", profile.temp / "missing", "Folder is unavailable"},
      {"a file", file, "Choose an existing folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = NativeToolResources::open(*profile.config, attempt_in(c.folder), CancellationToken());
    if (!c.error) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->folder(), real);
      EXPECT_TRUE(std::move(*opened).close());
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    }
  }
}

// Each case must fail with its own message, and the attempts have no folder, so no folder error
// can come first.
TEST(NativeToolResources, RefusalsBeforeAnythingOpens) {
  Profile profile;
  // Builds a fresh attempt for each row and lets the row's lambda change one thing in it, so that
  // the refusal can have only that cause.
  auto with = [](auto change) {
    Attempt attempt = attempt_in(std::nullopt);
    change(attempt);
    return attempt;
  };
  struct Case {
    std::string_view name;
    Attempt attempt;
    bool cancelled;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled on entry", attempt_in(std::nullopt), true, "Stopped before tool setup"},
      {"unknown server", with([](auto& a) { a.tools.mcp = {"prj_missing"}; }), false, "Unknown MCP connection"},
      {"media", with([](auto& a) { a.tools.media = true; }), false,
       "Image and video generation needs a ostrel.ai connection"},
      {"SourceBooks", with([](auto& a) { a.tools.sourcebooks = {"b"}; }), false,
       "SourceBooks are unavailable in this app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    // Cancelled before open() is called, so the text is that of the check on entry, not of a
    // set-up that was interrupted halfway.
    if (c.cancelled) token.cancel();
    auto opened = NativeToolResources::open(*profile.config, c.attempt, token);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
}

// A background request is refused when the call is made, before any command starts. The parameter
// itself stays in the schema, and an explicit false is accepted.
TEST(NativeToolResources, BashRunsInTheWorkingFolderAndNeverInTheBackground) {
  Profile profile;
  const fs::path folder = fs::canonical(profile.temp.make_dir("work"));
  auto opened = NativeToolResources::open(*profile.config, attempt_in(folder), CancellationToken());
  ASSERT_TRUE(opened) << opened.error();
  auto bash = opened->registry()->get("bash");
  ASSERT_NE(bash, nullptr);
  EXPECT_TRUE(bash->requires_permission());
  EXPECT_EQ(bash->description(),
            "Execute a shell command in the conversation's working folder, after explicit user approval. Commands "
            "have the user's OS permissions; this is not an OS sandbox. Background commands are unavailable.");
  // Stops the test if "properties" is missing, because the next line dereferences the result of
  // the same lookup.
  ASSERT_NE(bash->parameters_schema().find("properties"), nullptr);
  EXPECT_NE(bash->parameters_schema().find("properties")->find("run_in_background"), nullptr);
  const auto context = brenvik_tools_core::ToolContext::minimal("ses", "msg", "agent", folder, CancellationToken());

  // Shows the working folder twice: pwd prints it, and the relative path made.txt must end up
  // inside it.
  auto ran = bash->execute(object_of({{"command", json::Value("pwd; echo made > made.txt")},
                                      {"description", json::Value("Print the folder")},
                                      {"run_in_background", json::Value(false)}}),
                           context);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_THAT(ran->output, HasSubstr(folder.string()));
  EXPECT_TRUE(fs::exists(folder / "made.txt"));

  // Counted just before the refused call, so that the comparison below does not depend on children
  // that were already there.
  const std::size_t children = child_processes().size();
  auto background = bash->execute(object_of({{"command", json::Value("echo no > background.txt")},
                                             {"description", json::Value("Background")},
                                             {"run_in_background", json::Value(true)}}),
                                  context);
  ASSERT_FALSE(background);
  EXPECT_EQ(background.error().message(), "Validation error: Background commands are unavailable");
  EXPECT_EQ(child_processes().size(), children);
  // A second sign that the command never ran: it would have left this file in the working folder.
  EXPECT_FALSE(fs::exists(folder / "background.txt"));
  EXPECT_TRUE(std::move(*opened).close());
}

// Covers text as a user types it, with stray spaces, tabs, line ends and a trailing slash.
TEST(NativeToolResources, TypedFolders) {
  Profile profile;
  const fs::path real = fs::canonical(profile.temp.make_dir("real"));
  auto none = folder_adapter::typed_folder(" \t ", profile.runtime.handle());
  ASSERT_TRUE(none);
  // Blank input is a success that holds no folder, which callers must tell apart from an error.
  EXPECT_EQ(*none, std::nullopt);
  // The outer whitespace is trimmed first, and then the trailing slash goes, so the result equals
  // the canonical path.
  auto typed = folder_adapter::typed_folder("  " + real.string() + "/ \n", profile.runtime.handle());
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, std::optional<fs::path>(real));
  auto relative = folder_adapter::typed_folder("real", profile.runtime.handle());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Enter an absolute folder path");
}

// The URL must lead back to the same folder, so characters with a meaning in URLs are escaped: "#"
// becomes %23 and "?" becomes %3F. A literal "%41" turns into "%2541", since otherwise it would be
// read back as "A". Non-ASCII text is escaped byte by byte, so é gives %C3%A9.
TEST(NativeToolResources, DirectoryUrls) {
  struct Case {
    fs::path folder;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"/home/u/a#b", "file:///home/u/a%23b/"},
      {"/home/u/with space/", "file:///home/u/with%20space/"},
      {"/p/%41?x", "file:///p/%2541%3Fx/"},
      {"/p/\xc3\xa9", "file:///p/%C3%A9/"},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // Each URL ends in exactly one slash, whether or not the folder had one. A relative path has
    // no URL and gives nullopt.
    EXPECT_EQ(folder_adapter::directory_url(c.folder), c.url);
  }
}

}  // namespace
}  // namespace ostrel_vovi_native_resources::resources
