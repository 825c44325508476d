/*
 * Checks the ProjectFileTool wrappers, which tie the file tools to one working folder. Their
 * arguments method maps a call's path to an absolute one inside the folder or refuses it,
 * check_arguments gives the same verdict, and execute runs the wrapped tool on the result. The
 * fixture binds a set of tools to root_ when it is built; later tests move, relink or race that
 * folder to see whether the confinement holds.
 */
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <platform/json/write.hpp>

#include "brenvik_tools_fs/scoped.hpp"
#include "testing_support/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace brenvik_tools_fs::scoped {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using fs_tools_test::args;
using Kind = brenvik_tools_core::ToolError::Kind;
using ToolList = std::vector<std::shared_ptr<brenvik_tools_core::Tool>>;

// EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in void
// functions. On failure the test is marked and an empty list comes back.
ToolList all_tools(const fs::path& folder) {
  auto tools = ProjectFileTool::tools(folder, true, true);
  EXPECT_TRUE(tools.has_value());
  return tools ? *tools : ToolList{};
}

// The cast holds for lists made by ProjectFileTool::tools, so pass no others. An unknown id
// records a failure and falls back to the first tool, which requires a list that is not empty. The
// reference is valid while something still owns the tool.
const ProjectFileTool& by_id(const ToolList& tools, std::string_view id) {
  for (const auto& tool : tools) {
    if (tool->id() == id) return static_cast<const ProjectFileTool&>(*tool);
  }
  ADD_FAILURE() << id;
  return static_cast<const ProjectFileTool&>(*tools.front());
}

// Member order matters: root_ is created inside dir_, and tools_ is then bound to root_, which
// must exist by that time.
class Scoped : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  fs::path root_ = dir_.make_dir("work");
  ToolList tools_ = all_tools(root_);
};

TEST_F(Scoped, SetsByFlagsAndFolderErrors) {
  // A "+" after an id marks a tool that needs permission, so one comparison covers order, ids and
  // that flag.
  std::vector<std::string> ids;
  for (const auto& tool : tools_) ids.push_back(tool->id() + (tool->requires_permission() ? "+" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"read_file", "list_files", "find_files", "search_files", "write_file+",
                                           "edit_file+"}));
  // The second argument switches the four reading tools and the third the two writing ones. With
  // both off the set is empty, which is not an error.
  EXPECT_EQ(ProjectFileTool::tools(root_, false, true)->size(), 2u);
  EXPECT_TRUE(ProjectFileTool::tools(root_, false, false)->empty());
  const fs::path file = dir_.write_file("file.txt", "x");
  auto refused = ProjectFileTool::tools(file, true, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Validation error: Choose an existing working folder");
  auto missing = ProjectFileTool::tools(dir_ / "missing", true, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

TEST_F(Scoped, ArgumentMapping) {
  dir_.write_file("work/src/a.c", "x");
  dir_.write_file("outside/secret", "x");
  // A link inside the folder that leads out of it. The text of escape/secret looks harmless, so
  // the refusal depends on links being resolved before the check.
  fs::create_directory_symlink(dir_ / "outside", root_ / "escape");
  const std::string r = root_.string();
  // A path that is absent, null or not a string means the folder itself. Accepted paths come out
  // absolute with ".." folded away, and the tools for a single file get the value again as
  // filePath. edit_file forces exactOnly to true even when the caller sends false.
  const struct {
    std::string_view tool;
    // In a find_files pattern, ".." is refused as a whole path part, with either slash as
    // separator, so a..b passes. For search_files the pattern is text to look for, and ".." is
    // accepted.
    json::Value given;
    std::string mapped;  // or the error's message
  } cases[] = {
      {"list_files", args({}), R"({"path":")" + r + R"("})"},
      {"list_files", args({{"path", 5}}), R"({"path":")" + r + R"("})"},
      {"list_files", args({{"path", nullptr}}), R"({"path":")" + r + R"("})"},
      {"list_files", args({{"path", "src/../src"}}), R"({"path":")" + r + R"(/src"})"},
      {"list_files", args({{"path", "../outside"}}), "Permission denied: Path is outside the conversation's working folder"},
      {"list_files", args({{"path", r + "/../work/src"}}), R"({"path":")" + r + R"(/src"})"},
      {"read_file", args({{"path", "escape/secret"}}), "Permission denied: Path is outside the conversation's working folder"},
      {"read_file", args({{"path", "src/a.c"}, {"limit", 3}}),
       R"({"path":")" + r + R"(/src/a.c","limit":3,"filePath":")" + r + R"(/src/a.c"})"},
      {"write_file", args({{"path", "new/dir/file.txt"}}),
       R"({"path":")" + r + R"(/new/dir/file.txt","filePath":")" + r + R"(/new/dir/file.txt"})"},
      {"edit_file", args({{"path", "src/a.c"}, {"exactOnly", false}}),
       R"({"path":")" + r + R"(/src/a.c","exactOnly":true,"filePath":")" + r + R"(/src/a.c"})"},
      {"find_files", args({{"pattern", "**/*.c"}}), R"({"pattern":"**/*.c","path":")" + r + R"("})"},
      {"find_files", args({{"pattern", "a..b/*.c"}}), R"({"pattern":"a..b/*.c","path":")" + r + R"("})"},
      {"find_files", args({{"pattern", "/etc/*"}}), "Validation error: File patterns must stay inside the working folder"},
      {"find_files", args({{"pattern", "src/../../*"}}), "Validation error: File patterns must stay inside the working folder"},
      {"find_files", args({{"pattern", "src\\..\\x"}}), "Validation error: File patterns must stay inside the working folder"},
      {"search_files", args({{"pattern", ".."}}), R"({"pattern":"..","path":")" + r + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + json::to_text(c.given));
    auto mapped = by_id(tools_, c.tool).arguments(c.given);
    // Success and refusal are compared as one string: the mapped JSON in its exact key order, or
    // the error message.
    EXPECT_EQ(mapped ? json::to_text(*mapped) : mapped.error().message(), c.mapped);
    // The check before anyone is asked refuses exactly what the mapping does.
    auto checked = by_id(tools_, c.tool).check_arguments(c.given);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), mapped ? std::string() : mapped.error().message());
  }
}

TEST_F(Scoped, RenamedSchemas) {
  // The tools' filePath is offered to callers as path, and key order counts because the schemas
  // are compared as text. The raw strings need the x delimiter, since a closing bracket followed
  // by a quote, as after "defaults to 2000", would end a plain one.
  const struct {
    std::string_view tool;
    std::string schema;
  } cases[] = {
      {"read_file",
       R"x({"type":"object","required":["path"],"properties":{"limit":{"type":"integer","description":"The number of lines to read (defaults to 2000)"},"offset":{"type":"integer","description":"The line number to start reading from (0-based)"},"path":{"type":"string","description":"The absolute path to the file to read"}}})x"},
      {"write_file",
       R"x({"type":"object","required":["path","content"],"properties":{"content":{"type":"string","description":"The content to write to the file"},"path":{"type":"string","description":"The absolute path to the file to write"}}})x"},
      {"edit_file",
       R"x({"type":"object","required":["path","oldString","newString"],"properties":{"replaceAll":{"type":"boolean","description":"Replace all occurrences (default false)"},"oldString":{"type":"string","description":"The text to replace"},"newString":{"type":"string","description":"The text to replace it with"},"path":{"type":"string","description":"The absolute path to the file to modify"}}})x"},
      {"find_files",
       R"x({"type":"object","required":["pattern"],"properties":{"pattern":{"type":"string","description":"The glob pattern to match files against"},"path":{"type":"string","description":"The directory to search in (defaults to current directory)"}}})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(json::to_text(by_id(tools_, c.tool).parameters_schema()), c.schema);
  }
  // The renaming covers the schema but not the description, which still speaks of filePath.
  EXPECT_NE(by_id(tools_, "read_file").description().find("The filePath parameter"), std::string::npos);
}

TEST_F(Scoped, CallsReachTheWrappedTools) {
  dir_.write_file("work/src/a.c", "int main;\n");
  auto ctx = fs_tools_test::context(root_);
  auto read = by_id(tools_, "read_file").execute(args({{"path", "src/a.c"}}), ctx);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_NE(read->output.find("    1|\tint main;"), std::string::npos);
  auto listed = by_id(tools_, "list_files").execute(args({}), ctx);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->output, root_.string() + "/\n  src/\n    a.c\n");
  auto found = by_id(tools_, "search_files").execute(args({{"pattern", "main"}}), ctx);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->output, root_.string() + "/src/a.c:1:int main;");
}

TEST_F(Scoped, MovedOrLinkedFolderIsRefusedRecreatedOnePasses) {
  // Empty arguments pass the mapping for every tool, even those that need a path, so the refusals
  // further down come from the folder itself.
  for (const auto& tool : tools_) EXPECT_TRUE(static_cast<const ProjectFileTool&>(*tool).arguments(args({})));
  // The tools keep the path and do not follow the renamed folder, so the mapping finds nothing
  // there and fails with Io.
  fs::rename(root_, dir_ / "moved");
  for (const auto& tool : tools_) {
    auto mapped = static_cast<const ProjectFileTool&>(*tool).arguments(args({}));
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), Kind::Io) << tool->id();
  }
  // A link to a copy in its place: the canonical path differs.
  fs::create_directory_symlink(dir_ / "moved", root_);
  for (const auto& tool : tools_) {
    auto mapped = static_cast<const ProjectFileTool&>(*tool).arguments(args({}));
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().message(), "Permission denied: Working folder has changed") << tool->id();
  }
  // A folder made again at the same path has the same canonical path.
  fs::remove(root_);
  // The remove above took away the link and not the folder behind it, which leaves this path free.
  fs::create_directory(root_);
  EXPECT_TRUE(by_id(tools_, "list_files").arguments(args({})));
}

// A link swapped in after the path was checked and mapped, as a process still
// running in the folder could do: the reading tools refuse it rather than
// follow it out of the folder or to a secrets file. The swap happens between
// the mapping and the wrapped tool's open, deterministically.
TEST_F(Scoped, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  dir_.write_file("work/notes/today.txt", "inside the folder\n");
  dir_.write_file("outside/today.txt", "outside the folder\n");
  dir_.write_file("work/plain.txt", "plain\n");
  dir_.write_file("work/.env", "TOKEN=outside-secret\n");
  auto ctx = fs_tools_test::context(root_);
  // Both swaps keep the real entry under an .old name, so that the loop can put it back.
  const auto swap_folder = [&] {
    fs::rename(root_ / "notes", root_ / "notes.old");
    fs::create_directory_symlink(dir_ / "outside", root_ / "notes");
  };
  // The link leads to .env inside the folder, so staying inside is not enough to refuse it; the
  // name of the file really reached has to count.
  const auto swap_file = [&] {
    fs::rename(root_ / "plain.txt", root_ / "plain.old");
    fs::create_symlink(root_ / ".env", root_ / "plain.txt");
  };
  const struct {
    std::string_view name;
    std::string_view tool;
    json::Value given;
    std::function<void()> swap;
    std::string_view leaked;
  } cases[] = {
      {"read through a folder link", "read_file", args({{"path", "notes/today.txt"}}), swap_folder, "outside the folder"},
      {"read of a file link to a secret", "read_file", args({{"path", "plain.txt"}}), swap_file, "outside-secret"},
      {"search below a folder link", "search_files", args({{"pattern", "folder"}, {"path", "notes"}}), swap_folder,
       "outside the folder"},
      {"literal search below a folder link", "search_files",
       args({{"pattern", "folder"}, {"path", "notes"}, {"literal", true}}), swap_folder, "outside the folder"},
      {"search of a file link to a secret", "search_files", args({{"pattern", "TOKEN"}, {"path", "plain.txt"}}),
       swap_file, "outside-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ProjectFileTool& tool = by_id(tools_, c.tool);
    auto mapped = tool.arguments(c.given);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
    c.swap();
    // Calling the wrapped tool directly keeps the order map, swap, open. Going through execute
    // would map the path again after the swap and so exercise the earlier check instead.
    auto result = tool.wrapped().execute(*mapped, ctx);
    // Two outcomes pass: a result without the text behind the link, or a refusal as
    // PermissionDenied.
    if (result) {
      EXPECT_EQ(result->output.find(c.leaked), std::string::npos) << result->output;
    } else {
      EXPECT_EQ(result.error().kind(), Kind::PermissionDenied) << result.error().message();
    }
    // Put the folder back as it was for the next case.
    for (const auto& name : {"notes", "plain.txt"}) {
      // Just the entry that this case swapped is a link, so the other one is left alone. Removing
      // a link does not touch its target.
      if (fs::is_symlink(root_ / name)) {
        fs::remove(root_ / name);
        fs::rename(root_ / (std::string(name) == "notes" ? "notes.old" : "plain.old"), root_ / name);
      }
    }
  }
  // Links that resolve inside the folder still work: the mapping resolves them.
  fs::create_symlink(root_ / "plain.txt", root_ / "alias.txt");
  auto through = by_id(tools_, "read_file").execute(args({{"path", "alias.txt"}}), ctx);
  ASSERT_TRUE(through.has_value()) << through.error().message();
  EXPECT_NE(through->output.find("plain"), std::string::npos);
}

// The same swap racing real calls: a loop of reads while another thread
// flips the folder between a real folder and a link out of it. No read may
// ever return the outside file's text.
TEST_F(Scoped, ReadsRacingALinkFlipNeverLeaveTheFolder) {
  dir_.write_file("work/notes/today.txt", "inside the folder\n");
  dir_.write_file("outside/today.txt", "outside the folder\n");
  auto ctx = fs_tools_test::context(root_);
  const ProjectFileTool& read = by_id(tools_, "read_file");
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done.load()) {
      // The error_code overloads keep a failed step from throwing; an exception leaving the thread
      // would end the whole process.
      std::error_code ec;
      fs::rename(root_ / "notes", root_ / "notes.real", ec);
      fs::create_directory_symlink(dir_ / "outside", root_ / "notes", ec);
      fs::remove(root_ / "notes", ec);
      fs::rename(root_ / "notes.real", root_ / "notes", ec);
    }
  });
  // Failed reads are accepted, as notes may be a link or absent at that instant. An ASSERT in this
  // loop could return while the thread is still joinable, and destroying it then would terminate
  // the program.
  for (int i = 0; i < 300; ++i) {
    auto result = read.execute(args({{"path", "notes/today.txt"}}), ctx);
    if (result) EXPECT_EQ(result->output.find("outside the folder"), std::string::npos) << i;
  }
  // Set before the join, or the flipper's loop would not end and the join would wait for ever.
  done = true;
  flipper.join();
}

}  // namespace
}  // namespace brenvik_tools_fs::scoped
