/*
 * Exercises how MCP servers are added, saved, listed and checked against a run's choice of tools,
 * using real files. Apart from the first test, each works on a Profile of its own, adds servers
 * through its configuration and reads them back through a listing or from the saved file. Where a
 * test needs a document that adding would not produce, it writes one straight into the store.
 * Refusals are compared by their whole text, so a change of wording has to be made here too.
 */
#include "ostrel_vovi_native_resources/native_tool_config.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace ostrel_vovi_native_resources::native_tool_config {
namespace {

namespace fs = std::filesystem;
namespace native = brenvik_mcp::native;
using brenvik_message::attempt_record::ToolPreferences;
using native_resources_test::Profile;
using ::testing::HasSubstr;

// Shared by the limits on the name, the target's length and the number of arguments, so a case
// expecting it should break just one of them.
const std::string kBounded = "Enter a server name and a bounded address/command";
// Also the answer to any query or fragment, even an empty "?", and to plain HTTP on a host that is
// not loopback.
const std::string kCredentials = "Use HTTPS (or local HTTP), without credentials or tokens in the URL";
const std::string kPath = "Choose an absolute MCP executable path";

TEST(NativeToolConfig, NeedsAnAbsoluteProfileAndCreatesNoFolder) {
  platform::async::Runtime runtime;
  auto relative = NativeToolConfig::create("profile", runtime.handle());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Choose an absolute Vovi profile");
  testing_support::TempDir temp;
  auto config = NativeToolConfig::create(temp / "missing", runtime.handle());
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->chat_context(), temp / "missing" / "chat-context");
  EXPECT_FALSE(fs::exists(temp / "missing"));
  // The profile folder still does not exist here, so a missing store has to read as an empty list
  // and not as an error.
  auto listed = (*config)->connections();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

// The cases share one profile, and those that are accepted stay saved: seven of them now, which
// count towards the limit of 32 servers.
TEST(NativeToolConfig, AddChecksNamesAndTargets) {
  Profile profile;
  // Mode 0644 carries no execute permission, yet the path is accepted below: adding checks that
  // the target is a file, not that it can be run.
  const fs::path program = profile.temp.write_file("bin/server", "#!/bin/sh\n", 0644);
  const fs::path link = profile.temp / "bin/link";
  fs::create_symlink(program, link);
  profile.temp.make_dir("bin/folder");
  struct Case {
    std::string_view name;
    std::string server_name;
    std::string target;
    std::vector<std::string> args;
    std::optional<std::string> refused;  // the text, or saved when absent
    std::string saved;                   // the saved URL or command
  };
  const Case cases[] = {
      {"80-byte name", std::string(80, 'n'), "https://mcp.example.com/mcp", {}, std::nullopt,
       "https://mcp.example.com/mcp"},
      {"81-byte name", std::string(81, 'n'), "https://mcp.example.com/mcp", {}, kBounded, ""},
      {"81 bytes with spaces, 79 after trimming", " " + std::string(79, 'n') + " ", "https://e.com/", {}, kBounded,
       ""},
      {"blank name", " \t\n", "https://e.com/", {}, kBounded, ""},
      {"long target", "x", "https://e.com/" + std::string(8192, 'a'), {}, kBounded, ""},
      {"65 arguments", "x", program.string(), std::vector<std::string>(65, "a"), kBounded, ""},
      {"localhost with port and path", "x", "http://localhost:8080/mcp", {}, std::nullopt,
       "http://localhost:8080/mcp"},
      {"loopback address", "x", "http://127.0.0.1/", {}, std::nullopt, "http://127.0.0.1/"},
      {"IPv6 loopback", "x", "http://[::1]:9000", {}, std::nullopt, "http://[::1]:9000/"},
      {"normalised", "x", "https://MCP.Example.com:443/a/../b", {"ignored"}, std::nullopt,
       "https://mcp.example.com/b"},
      {"private network http", "x", "http://192.168.1.20/mcp", {}, kCredentials, ""},
      {"query", "x", "https://e.com/mcp?token=1", {}, kCredentials, ""},
      {"empty query", "x", "https://e.com/mcp?", {}, kCredentials, ""},
      {"fragment", "x", "https://e.com/mcp#f", {}, kCredentials, ""},
      {"user", "x", "https://user@e.com/", {}, kCredentials, ""},
      {"password", "x", "https://:secret@e.com/", {}, kCredentials, ""},
      {"not a URL after the scheme", "x", "https://", {}, "Enter a valid MCP URL", ""},
      {"upper-case scheme", "x", "HTTPS://e.com/", {}, kPath, ""},
      {"leading space", "x", " https://e.com/", {}, kPath, ""},
      {"bare command", "x", "node", {}, kPath, ""},
      {"relative path", "x", "bin/server", {}, kPath, ""},
      {"folder", "x", (profile.temp / "bin/folder").string(), {}, kPath, ""},
      {"missing file", "x", (profile.temp / "bin/none").string(), {}, kPath, ""},
      {"symbolic link to a file", "x", link.string(), {"--stdio", " spaced "}, std::nullopt, link.string()},
      {"path framed by spaces", "x", "  " + program.string() + " ", {}, std::nullopt, program.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = profile.config->add(c.server_name, c.target, c.args);
    if (c.refused) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(added->id.starts_with("prj_"));
    EXPECT_EQ(added->name, c.server_name);
    // The branch follows the kind of transport that was saved. Arguments given with a URL have no
    // place in the HTTP form and are dropped.
    if (const auto* http = std::get_if<native::HttpTransport>(&added->transport)) {
      EXPECT_EQ(http->url, c.saved);
      EXPECT_TRUE(http->headers.empty());
    } else {
      const auto& stdio = std::get<native::StdioTransport>(added->transport);
      EXPECT_EQ(stdio.command, c.saved);
      // Unlike the name and the path, arguments keep their spaces: " spaced " comes back
      // unchanged.
      EXPECT_EQ(stdio.args, c.args);
      EXPECT_TRUE(stdio.env.empty());
      // The chat folder is only the saved default; server_of puts the run's own folder in its
      // place before the server is connected.
      EXPECT_EQ(stdio.cwd, profile.config->chat_context());
    }
  }
}

TEST(NativeToolConfig, SavedDocumentsAreIndentedPrivateJson) {
  Profile profile;
  auto added = profile.config->add("  Files\t", "https://mcp.example.com/mcp", {"unused"});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->name, "Files");
  const fs::path file = profile.root / "data" / "rezu_vod" / (added->id + ".json");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves out the file type bits. The mode matters to readers as well: a document with
  // mode 0644 is left out of the listing, as a later test shows.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Compares the whole file, which fixes the two-space indent, the order of the keys, the empty
  // "headers" object and the absence of a final line break.
  EXPECT_EQ(testing_support::read_file(file),
            "{\n  \"id\": \"" + added->id +
                "\",\n  \"name\": \"Files\",\n  \"transport\": {\n    \"type\": \"http\",\n    \"url\": "
                "\"https://mcp.example.com/mcp\",\n    \"headers\": {}\n  }\n}");
}

// Walks up to the limit from below: 31 servers, then the 32nd accepted and the 33rd refused. They
// share one address, so equal URLs are not merged.
TEST(NativeToolConfig, AtMostThirtyTwoServers) {
  Profile profile;
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(profile.config->add("s" + std::to_string(i), "https://e.com/", {}));
  }
  auto last = profile.config->add("thirty-second", "https://e.com/", {});
  ASSERT_TRUE(last) << last.error();
  auto over = profile.config->add("thirty-third", "https://e.com/", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "At most 32 MCP servers can be saved");
  EXPECT_EQ(profile.config->connections()->size(), 32u);
}

// Thirty saved servers leave two places for six threads, so exactly two may succeed. If counting
// and saving were not one step, several threads could see a free place at once and together pass
// 32.
TEST(NativeToolConfig, ConcurrentAddsKeepTheLimit) {
  Profile profile;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(profile.config->add("s", "https://e.com/", {}));
  std::vector<std::thread> adders;
  std::atomic<int> saved{0};
  for (int i = 0; i < 6; ++i) {
    adders.emplace_back([&] { saved += profile.config->add("late", "https://e.com/", {}) ? 1 : 0; });
  }
  // All threads are joined before the counter and the store are read, so no add is still running.
  for (auto& t : adders) t.join();
  EXPECT_EQ(saved.load(), 2);
  EXPECT_EQ(profile.config->connections()->size(), 32u);
}

TEST(NativeToolConfig, ListsByNameBytesThenListingOrder) {
  Profile profile;
  // The order is by bytes: "A" (0x41) comes before "a" (0x61), "b" before the longer "beta", and
  // the accented name last because it starts with 0xC3.
  for (const char* name : {"beta", "Alpha", "alpha", "b", "beta", "\xc3\xa9t\xc3\xa9"}) {
    ASSERT_TRUE(profile.config->add(name, "https://e.com/", {}));
  }
  auto listed = profile.config->connections();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& c : *listed) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::ElementsAre("Alpha", "alpha", "b", "beta", "beta", "\xc3\xa9t\xc3\xa9"));
  // Two servers of one name are two servers.
  EXPECT_NE((*listed)[3].id, (*listed)[4].id);
}

// A damaged or inconsistent document is left out, and named by its id; the
// servers beside it stay listed, and adding and checking go on with them.
TEST(NativeToolConfig, AnUnreadableDocumentIsLeftOutAndTheOthersStayUsable) {
  const std::string id = "prj_01aaaaaaaaaaaaaaaaaaaaaaaa";
  struct Case {
    std::string_view name;
    std::string text;
    // The default keeps permissions out of the other cases; the one that sets 0644 has valid
    // content, so only its mode can be the reason it is left out.
    mode_t mode = 0600;
  };
  const Case cases[] = {
      {"id differs from the file name",
       R"({"id":"prj_01bbbbbbbbbbbbbbbbbbbbbbbb","name":"x","transport":{"type":"http","url":"https://e.com/","headers":{}}})"},
      {"one byte of junk", "x"},
      {"cut short", "{"},
      {"a transport key missing", R"({"id":")" + id + R"(","name":"x","transport":{"type":"http","url":"u"}})"},
      {"no name", R"({"id":")" + id + R"(","transport":{"type":"http","url":"u","headers":{}}})"},
      {"readable by others",
       R"({"id":")" + id + R"(","name":"x","transport":{"type":"http","url":"https://e.com/","headers":{}}})", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    auto good = profile.config->add("good", "https://e.com/", {});
    ASSERT_TRUE(good) << good.error();
    const fs::path document = profile.save_document(id, c.text);
    // Sets the mode explicitly, so that the case does not depend on the mode the file was created
    // with.
    ASSERT_EQ(::chmod(document.c_str(), c.mode), 0);

    auto listed = profile.config->listing();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->servers.size(), 1u);
    EXPECT_EQ(listed->servers[0].id, good->id);
    EXPECT_EQ(listed->unreadable, std::vector<std::string>{id});
    auto servers = profile.config->connections();
    ASSERT_TRUE(servers) << servers.error();
    EXPECT_EQ(servers->size(), 1u);

    auto added = profile.config->add("other", "https://e.com/", {});
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(profile.config->validate(ToolPreferences{}));
    ToolPreferences both;
    both.mcp = {good->id, added->id};
    EXPECT_TRUE(profile.config->validate(both));
    ToolPreferences damaged;
    damaged.mcp = {id};
    // The listing reports this id as unreadable, but validation treats it like an id that was
    // never saved, so a run that selects it is refused.
    EXPECT_EQ(profile.config->validate(damaged).error(), "Unknown MCP connection");
    // The document itself is left as it was.
    EXPECT_EQ(testing_support::read_file(document), std::optional<std::string>(c.text));
  }
}

TEST(NativeToolConfig, ReadsEveryTransportKind) {
  Profile profile;
  const std::string id = "prj_01cccccccccccccccccccccccc";
  // Written straight to the store because the add cases above yield only HTTP and stdio servers.
  // The unknown key "extra" and a "url" placed before "type" must not stop it from being read.
  profile.save_document(id, R"({"id":")" + id + R"(","name":"legacy","extra":1,"transport":{"url":"https://e.com/sse",)"
                                R"("type":"sse","headers":{"Authorization":"Bearer t"}}})");
  auto listed = profile.config->connections();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const auto& sse = std::get<native::SseTransport>(listed->front().transport);
  EXPECT_EQ(sse.url, "https://e.com/sse");
  EXPECT_EQ(sse.headers.at("Authorization"), "Bearer t");
}

TEST(NativeToolConfig, ValidateChecksServersMediaAndSourceBooks) {
  Profile profile;
  auto saved = profile.config->add("s", "https://e.com/", {});
  ASSERT_TRUE(saved);
  // Builds a selection inside the table by letting the given function edit a default one, so each
  // case shows only what it changes.
  auto with = [](auto change) {
    ToolPreferences tools;
    change(tools);
    return tools;
  };
  struct Case {
    std::string_view name;
    ToolPreferences tools;
    std::optional<std::string> error;
  };
  // The 33 ids all name a saved server, so it is their number that is refused; repeats are counted
  // and not merged, although the same id twice is fine. When media and SourceBooks are both
  // selected, the media error is the one reported, which fixes the order of those checks.
  const Case cases[] = {
      {"default selection", ToolPreferences{}, std::nullopt},
      {"a saved server twice", with([&](auto& t) { t.mcp = {saved->id, saved->id}; }), std::nullopt},
      {"every other family", with([](auto& t) { t.edits = t.commands = t.web_search = t.code_search = t.subagents = true; }),
       std::nullopt},
      {"an unknown server", with([&](auto& t) { t.mcp = {saved->id, "prj_unknown"}; }), "Unknown MCP connection"},
      {"33 ids", with([&](auto& t) { t.mcp = std::vector<std::string>(33, saved->id); }), "Unknown MCP connection"},
      {"media", with([](auto& t) { t.media = true; }), "Image and video generation needs a ostrel.ai connection"},
      {"media before SourceBooks", with([](auto& t) { t.media = true; t.sourcebooks = {"book"}; }),
       "Image and video generation needs a ostrel.ai connection"},
      {"SourceBooks", with([](auto& t) { t.sourcebooks = {"book"}; }), "SourceBooks are unavailable in this app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = profile.config->validate(c.tools);
    if (!c.error) {
      EXPECT_TRUE(valid) << valid.error();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace ostrel_vovi_native_resources::native_tool_config
