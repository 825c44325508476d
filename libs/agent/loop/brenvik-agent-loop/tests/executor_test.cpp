/*
 * Drives ToolExecutor with file tools in a temporary folder, following a call from name lookup
 * through path binding, preparation, permission and effect admission to the run itself. Renamed
 * wrappers log which entry point ran and with what arguments, while the recording checker and
 * admission note what they were asked. Their hooks swap files or cancel the token in the middle of
 * a call. The tests set the executor's switches first and then send the call, and refusal tests
 * look at the run log or the disk as well as the error.
 */
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_fs/edit.hpp>
#include <brenvik_tools_fs/read.hpp>
#include <brenvik_tools_fs/scoped.hpp>
#include <brenvik_tools_fs/write.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/log/log.hpp>
#include <testing_sandbox/fake_runtime.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_agent_loop/standard/tools.hpp"
#include "executor_test_support.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::standard::tools {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_message::conversation::Message;
using executor_test::Renamed;
using executor_test::RecordingAdmission;
using executor_test::RecordingChecker;
using Kind = ToolError::Kind;

// Replaces "{dir}" by the folder's real location.
std::string with_dir(std::string text, const fs::path& dir) {
  // Canonical, because bound paths come back with symlinks resolved and the temporary folder may
  // itself be reached through one.
  const std::string real = fs::canonical(dir).string();
  // The 5 is the length of "{dir}". The search repeats until no marker is left, so text without
  // one comes back unchanged.
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) text.replace(at, 5, real);
  return text;
}

// GoogleTest builds a new fixture for each test, so the folder, registry, log and executor start
// fresh. Within one test they are shared, which is why table loops must renew the checker and
// measure the log from a mark.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_file("a.txt", "alpha\nbeta\n");
    dir_.write_file("b.txt", "gamma\n");
    // Registered without a wrapper, so running it leaves no entry in log_; tests that use it have
    // to judge by other signs.
    registry_->register_tool(std::make_shared<brenvik_tools_fs::read::ReadTool>());
    registry_->register_tool(std::make_shared<Renamed>("read_file", std::make_shared<brenvik_tools_fs::read::ReadTool>(), log_));
    registry_->register_tool(std::make_shared<Renamed>("vision", std::make_shared<brenvik_tools_fs::read::ReadTool>(), log_));
    // kACall lets the wrapper offer a prepared change, which the executor demands for bound
    // writes. A wrapper with kNothing is used further down to show the refusal.
    registry_->register_tool(std::make_shared<Renamed>("write_file", std::make_shared<brenvik_tools_fs::write::WriteTool>(),
                                                       log_, Renamed::Prepares::kACall));
    registry_->register_tool(std::make_shared<Renamed>("edit_file", std::make_shared<brenvik_tools_fs::edit::EditTool>(),
                                                       log_, Renamed::Prepares::kACall));
    executor_.registry = registry_;
    executor_.handles.file_time_state = file_times_;
    // Uses session "s1", the same one run passes, so a call finds this read record for a.txt.
    file_times_->record_read("s1", (dir_ / "a.txt").string());
  }

  // Expands "{dir}" in the arguments and sends the call with dir_ as its working folder. Leaving
  // out messages changes how the checker is asked: "check" instead of "with_context".
  ToolResult run(std::string_view tool, std::string args_text, std::optional<std::span<const Message>> messages = {},
                 ToolEffectAdmission* admission = nullptr) {
    ToolCall call{tool, dir_.path(), "s1", token_, "call-1", messages, admission};
    return executor_.execute_with_call_id_admitted(loop_test::json(with_dir(std::move(args_text), dir_.path())),
                                                   call);
  }
  std::vector<executor_test::Run> runs() const { return log_->runs(); }
  // The byte length of the read tool's answer for a.txt, read directly.
  std::size_t run_output_len() const {
    auto ctx = brenvik_tools_core::ToolContext::minimal("s1", "m", "standard", dir_.path(), {});
    auto direct = brenvik_tools_fs::read::ReadTool().execute(
        loop_test::json(R"({"filePath":")" + (dir_ / "a.txt").string() + R"("})"), ctx);
    // A failed direct read gives 0, which then shows up as a wrong output_len in the log test.
    return direct ? direct->output.size() : 0;
  }
  static std::string progress_unavailable() { return "Resumable provider recovery persistence is unavailable"; }

  testing_support::TempDir dir_;
  std::shared_ptr<executor_test::RunLog> log_ = std::make_shared<executor_test::RunLog>();
  std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_ =
      std::make_shared<brenvik_tools::registry::ToolRegistry>();
  std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times_ =
      std::make_shared<brenvik_util::file_time::FileTimeState>();
  // Table tests replace this for each row so that hooks and recorded questions don't carry over.
  // The executor holds its own pointer and must be handed the new checker each time.
  std::shared_ptr<RecordingChecker> checker_ = std::make_shared<RecordingChecker>();
  platform::async::CancellationToken token_;
  ToolExecutor executor_;
};

TEST_F(Executor, WhichOperationRunsAndWhatTheToolSees) {
  // Binding replaces a path by its resolved form, so "a.txt" becomes "{dir}/a.txt". The rows show
  // what it takes: a checker, no sandbox and the prepare flag that fits the tool. When one of
  // these is missing, plain execute runs with the arguments untouched. A bound read runs through
  // execute_after_permission and a bound write as prepared; an edit is prepared too but keeps its
  // path as given.
  const struct {
    std::string_view name;
    bool checker;
    bool sandbox;
    bool prepare_writes;
    bool prepare_reads;
    std::string tool;
    std::string args;
    // Empty for the row whose tool writes no run record.
    std::string entry;
    std::string seen;  // the arguments the running operation got
  } cases[] = {
      {"no checker: execute with the arguments as given", false, false, true, true, "read_file",
       R"({"path":"a.txt"})", "execute", R"({"path":"a.txt"})"},
      {"bound read runs after permission on the resolved path", true, false, false, true, "read_file",
       R"({"path":"a.txt"})", "execute_after_permission", R"({"path":"{dir}/a.txt"})"},
      {"reads not prepared: execute unchanged", true, false, true, false, "read_file", R"({"path":"a.txt"})",
       "execute", R"({"path":"a.txt"})"},
      {"a bound read rewrites a present filePath too", true, false, false, true, "read_file",
       R"({"filePath":"x","path":"a.txt"})", "execute_after_permission",
       R"({"filePath":"{dir}/a.txt","path":"{dir}/a.txt"})"},
      {"sandbox: nothing bound, nothing prepared", true, true, true, true, "write_file",
       R"({"path":"new.txt","content":"x"})", "execute", R"({"path":"new.txt","content":"x"})"},
      {"bound write is prepared and run as prepared", true, false, true, false, "write_file",
       R"({"path":"new.txt","filePath":"new.txt","content":"x"})", "prepared",
       R"({"path":"{dir}/new.txt","filePath":"{dir}/new.txt","content":"x"})"},
      {"no filePath is added", true, false, true, false, "write_file", R"({"path":"sub/new.txt","content":"x"})",
       "prepared", R"({"path":"{dir}/sub/new.txt","content":"x"})"},
      {"edit is prepared, its path left alone", true, false, true, false, "edit_file",
       R"({"path":"a.txt","oldString":"beta","newString":"delta"})", "prepared",
       R"({"path":"a.txt","oldString":"beta","newString":"delta"})"},
      {"writes not prepared: execute", true, false, false, true, "write_file", R"({"path":"w.txt","content":"x"})",
       "execute", R"({"path":"w.txt","content":"x"})"},
      {"vision paths bound in order", true, false, false, true, "vision", R"({"paths":["b.txt","a.txt"]})",
       "execute_after_permission", R"({"paths":["{dir}/b.txt","{dir}/a.txt"]})"},
      {"a prefixed name finds the tool by its short name", true, false, false, true, "srv__read_file",
       R"({"path":"a.txt"})", "execute_after_permission", R"({"path":"{dir}/a.txt"})"},
      {"only the scoped ids are bound", true, false, true, true, "read", R"({"filePath":"a.txt"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across rows, so this mark separates the row's own runs from earlier ones.
    const std::size_t before = runs().size();
    checker_ = std::make_shared<RecordingChecker>();
    executor_.permission_checker = c.checker ? checker_ : nullptr;
    executor_.handles.sandbox = c.sandbox ? std::make_shared<testing_sandbox::FakeSandboxRuntime>(dir_.path(), "/sb")
                                          : nullptr;
    executor_.prepare_writes = c.prepare_writes;
    executor_.prepare_reads = c.prepare_reads;
    // One message of history makes the executor ask through with_context, and gives the count of 1
    // checked below.
    const std::vector<Message> history{Message::user("go")};
    const auto result = run(c.tool, c.args, history);
    const auto all = runs();
    const std::vector<executor_test::Run> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.entry.empty()) {
      EXPECT_TRUE(seen.empty());  // the unwrapped read tool logs nothing here
      continue;
    }
    // On failure this prints the tool's answer or the error, which tells a refused call from a
    // wrongly counted one.
    ASSERT_EQ(seen.size(), 1u) << (result ? result->output : result.error().message());
    EXPECT_EQ(seen[0].entry, c.entry);
    EXPECT_EQ(json::to_text(seen[0].args), with_dir(c.seen, dir_.path()));
    EXPECT_EQ(seen[0].agent, "standard");
    // A bound write target's folder is the call's directory.
    EXPECT_EQ(seen[0].directory, c.tool == "write_file" && c.entry == "prepared" ? fs::canonical(dir_.path())
                                                                                  : dir_.path());
    // After "msg-" comes a version 4 UUID: its third group starts with 4 and its fourth with 8, 9,
    // a or b.
    EXPECT_TRUE(std::regex_match(seen[0].message_id,
                                 std::regex("msg-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << seen[0].message_id;
    if (c.checker) {
      // The checker is shown the model's own arguments, before any rewriting.
      const auto asked = checker_->asked();
      // The last question is the one inspected, since a prepared write may be preceded by a
      // request for leave to prepare.
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back().operation, "with_context");
      ASSERT_TRUE(asked.back().model_arguments.has_value());
      EXPECT_EQ(json::to_text(*asked.back().model_arguments), with_dir(c.args, dir_.path()));
      // A review exists only where a change was prepared, so reads and plain runs must reach the
      // checker without one.
      EXPECT_EQ(asked.back().had_review, c.entry == "prepared");
      EXPECT_EQ(asked.back().messages, 1u);
      EXPECT_FALSE(asked.back().source_owned);
      // The question uses the short name: a call to "srv__read_file" is described as "Execute
      // tool: read_file".
      EXPECT_EQ(asked.back().request.description, "Execute tool: " + std::string(short_name(c.tool)));
    }
  }
}

TEST_F(Executor, RefusalsAndValidation) {
  executor_.permission_checker = checker_;
  executor_.prepare_writes = true;
  executor_.prepare_reads = true;
  // The rows fail at name lookup, path binding, preparation or permission. Lookup tries the full
  // name and then the part after the last "__"; for "read_file__" that part is empty, so the call
  // does not fall back to read_file.
  const struct {
    std::string_view name;
    std::string tool;
    std::string args;
    Kind kind;
    std::string message;
    // Applied to the row's own new checker, so a refusal set here ends with the row.
    std::function<void(RecordingChecker&)> setup = nullptr;
  } cases[] = {
      {"unknown under both names", "srv__nothing", "{}", Kind::Validation, "Validation error: Unknown tool: srv__nothing"},
      {"a name ending in __ has an empty short name", "read_file__", "{}", Kind::Validation,
       "Validation error: Unknown tool: read_file__"},
      {"bound write without a string path", "write_file", R"({"path":3,"content":"x"})", Kind::Validation,
       "Validation error: path is required"},
      {"bound read without path", "read_file", R"({"filePath":"a.txt"})", Kind::Validation,
       "Validation error: path is required"},
      {"vision paths not an array", "vision", R"({"paths":"a.txt"})", Kind::Validation,
       "Validation error: vision paths must be an array"},
      {"vision paths empty", "vision", R"({"paths":[]})", Kind::Validation,
       "Validation error: vision paths must not be empty"},
      {"vision paths holding a number", "vision", R"({"paths":["a.txt",1]})", Kind::Validation,
       "Validation error: vision paths must be strings"},
      {"preparation not allowed", "write_file", R"({"path":"n.txt","content":"x"})", Kind::PermissionDenied,
       "Permission denied: Permission denied for tool 'write_file'",
       [](RecordingChecker& c) { c.allow_preparation = false; }},
      {"permission refused, by the short name", "mcp__read_file", R"({"path":"a.txt"})", Kind::PermissionDenied,
       "Permission denied: Permission denied for tool 'read_file'", [](RecordingChecker& c) { c.allow = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checker_ = std::make_shared<RecordingChecker>();
    executor_.permission_checker = checker_;
    if (c.setup) c.setup(*checker_);
    const std::size_t before = runs().size();
    const auto result = run(c.tool, c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(runs().size(), before);  // the tool never ran
  }
}

// A read is bound to a file that exists, so a missing one fails while binding. Writes differ: the
// first table binds new.txt before there is such a file.
TEST_F(Executor, AReadTargetMustExist) {
  executor_.permission_checker = checker_;
  executor_.prepare_reads = true;
  const auto result = run("read_file", R"({"path":"missing.txt"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(checker_->asked().empty());  // binding fails before anyone is asked
}

// The working folder's own tools: a call they refuse as given is refused
// before any target is bound or anyone is asked, and nothing outside is
// touched.
TEST_F(Executor, CallsTheScopedToolsRefuseAsGivenAreRefusedBeforeAnyoneIsAsked) {
  // The working folder sits one level below dir_, so "../outside.txt" and "{dir}/outside.txt" name
  // the same file just outside it.
  const fs::path work = dir_.make_dir("work");
  dir_.write_file("outside.txt", "secret\n");
  auto tools = brenvik_tools_fs::scoped::ProjectFileTool::tools(work, true, true);
  ASSERT_TRUE(tools);
  auto scoped = std::make_shared<brenvik_tools::registry::ToolRegistry>();
  for (const auto& tool : *tools) scoped->register_tool(tool);
  // Takes the place of the fixture's registry, so the same tool names now lead to the scoped tools
  // instead of the logging wrappers.
  executor_.registry = scoped;
  executor_.prepare_writes = true;
  executor_.prepare_reads = true;
  const std::string outside = "Permission denied: Path is outside the conversation's working folder";
  const struct {
    std::string tool;
    std::string args;
    std::string message;
  } cases[] = {
      {"read_file", R"({"path":"../outside.txt"})", outside},
      {"read_file", R"({"path":"{dir}/outside.txt"})", outside},
      {"list_files", R"({"path":"/"})", outside},
      {"search_files", R"({"pattern":"secret","path":".."})", outside},
      {"write_file", R"({"path":"../new.txt","content":"x"})", outside},
      {"edit_file", R"({"path":"../outside.txt","oldString":"secret","newString":"x"})", outside},
      {"find_files", R"({"pattern":"../*.txt"})", "Validation error: File patterns must stay inside the working folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    checker_ = std::make_shared<RecordingChecker>();
    executor_.permission_checker = checker_;
    RecordingAdmission admission;
    const std::vector<Message> history{Message::user("go")};
    // Built by hand because run would pass dir_ as the working folder, and from there outside.txt
    // would be inside.
    ToolCall call{c.tool, work, "s1", token_, "call-1", history, &admission};
    const auto result = executor_.execute_with_call_id_admitted(loop_test::json(with_dir(c.args, dir_.path())), call);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(checker_->asked().empty());
    // No admission was requested either, so the refusal came before the effect gate as well as
    // before the checker.
    EXPECT_EQ(admission.calls, 0);
  }
  // Seen from the working folder, "../new.txt" is this path; its absence shows that the refused
  // write left nothing behind.
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  EXPECT_EQ(testing_support::read_file(dir_ / "outside.txt"), "secret\n");
}

TEST_F(Executor, APreparedChangeIsRequiredForBoundWrites) {
  // Registers edit_file a second time, now with a wrapper that prepares nothing; the call below
  // finds this later one.
  registry_->register_tool(std::make_shared<Renamed>("edit_file", std::make_shared<brenvik_tools_fs::edit::EditTool>(),
                                                     log_, Renamed::Prepares::kNothing));
  executor_.permission_checker = checker_;
  executor_.prepare_writes = true;
  const auto result = run("edit_file", R"({"path":"a.txt","oldString":"beta","newString":"x"})");
  ASSERT_FALSE(result.has_value());
  // With prepare_writes on, a tool that offers no prepared change is refused and does not fall
  // back to plain execute. The switch therefore decides whether an edit can happen without a
  // review.
  EXPECT_EQ(result.error().message(), "Permission denied: File changes require a supported prepared review");
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(testing_support::read_file(dir_ / "a.txt"), "alpha\nbeta\n");
}

TEST_F(Executor, ATargetChangedWhileTheUserIsAskedIsRefused) {
  executor_.permission_checker = checker_;
  executor_.prepare_reads = true;
  dir_.write_file("secret.txt", "not for the model\n");
  // While "asking", a.txt becomes a link to another file.
  checker_->while_asking = [&] {
    fs::remove(dir_ / "a.txt");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "a.txt");
  };
  const auto result = run("read_file", R"({"path":"a.txt"})");
  ASSERT_FALSE(result.has_value());
  // The approval was for the earlier target, so it does not carry over to the new one and the user
  // has to be asked again.
  EXPECT_EQ(result.error().message(),
            "Permission denied: File target changed during permission review; request approval again");
  EXPECT_TRUE(runs().empty());
}

TEST_F(Executor, ABoundWriteTargetChangedWhileAskedIsRefusedAndNothingIsWritten) {
  executor_.permission_checker = checker_;
  executor_.prepare_writes = true;
  dir_.make_dir("real");
  dir_.make_dir("elsewhere");
  // The output file does not exist yet, so the swap hits its parent folder instead: real becomes a
  // link to elsewhere.
  checker_->while_asking = [&] {
    // fs::remove deletes a folder only when it is empty. That holds here because nothing is
    // written into real before the answer.
    fs::remove(dir_ / "real");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "real");
  };
  const auto result = run("write_file", R"({"path":"real/out.txt","content":"x"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::PermissionDenied);
  // Looks where the write would have landed had it followed the new link.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "out.txt"));
  EXPECT_TRUE(runs().empty());
}

TEST_F(Executor, CancellationIsSeenAtThreePoints) {
  executor_.permission_checker = checker_;
  executor_.prepare_writes = true;
  RecordingAdmission admission;
  // The rows cancel at later and later moments, and in none of them may the tool start. The
  // admission count tells how far the call got: 0 when it stops at preparation or permission, 1
  // when the gate has already let it through.
  const struct {
    std::string_view name;
    std::string tool;
    std::string args;
    // Points to the checker hook that should cancel, so one loop can serve both moments; null
    // leaves the hooks alone and the admission cancels instead.
    std::function<void()> RecordingChecker::*hook;
    bool cancel_on_admit;
    int admissions;
  } cases[] = {
      {"during the wait for preparation", "write_file", R"({"path":"c1.txt","content":"x"})",
       &RecordingChecker::while_preparing, false, 0},
      {"after permission was granted", "read_file", R"({"path":"a.txt"})", &RecordingChecker::while_asking, false, 0},
      {"after the effect admission", "read_file", R"({"path":"a.txt"})", nullptr, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cancelled token stays cancelled, so each row needs a new one. The hooks capture this, not
    // the token, and so cancel whichever token the current row uses.
    token_ = platform::async::CancellationToken();
    checker_ = std::make_shared<RecordingChecker>();
    executor_.permission_checker = checker_;
    // Clears the call count and drops the previous row's hook, which would otherwise still cancel.
    admission = RecordingAdmission();
    if (c.hook != nullptr) (*checker_).*c.hook = [this] { token_.cancel(); };
    if (c.cancel_on_admit) admission.on_admit = [this] { token_.cancel(); };
    const std::size_t before = runs().size();
    const auto result = run(c.tool, c.args, std::nullopt, &admission);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Cancelled");
    EXPECT_EQ(admission.calls, c.admissions);
    EXPECT_EQ(runs().size(), before);
  }
  // The first row was stopped while its change was being prepared, so the file must not have
  // reached the disk.
  EXPECT_FALSE(fs::exists(dir_ / "c1.txt"));
}

TEST_F(Executor, ACheckEndedByStopIsCancelledNotDenied) {
  // The host stops waiting for the user when the turn stops and says no.
  class StoppedChecker final : public context::PermissionChecker {
   public:
    bool check_permission(std::string_view, const context::PermissionCheckRequest&, context::PermissionTimeout,
                          const platform::async::CancellationToken& token) override {
      // Blocks until the token is cancelled and then answers false, the same value as a real
      // refusal. The executor has to consult the token to tell a stopped turn from a user's no.
      return !token.cancelled().has_value();  // waits until stopped
    }
    bool is_sandbox_running() const override { return false; }
  };
  executor_.permission_checker = std::make_shared<StoppedChecker>();
  // Cancelling needs a second thread because run blocks inside the checker. The outcome must be
  // the same if the cancel comes before the question is asked.
  std::thread stopper([this] { token_.cancel(); });
  const auto result = run("read_file", R"({"path":"{dir}/a.txt"})");
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // std::thread ends the program.
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  EXPECT_TRUE(runs().empty());
}

TEST_F(Executor, TheEffectAdmissionCanRefuse) {
  executor_.permission_checker = checker_;
  RecordingAdmission admission;
  // The checker allows the call, so this gate alone stops it. Its error must reach the caller as
  // an execution failure and not be turned into a denied permission.
  admission.refuse = ToolError::execution_failed(progress_unavailable());
  const auto result = run("read_file", R"({"path":"{dir}/a.txt"})", std::nullopt, &admission);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Execution failed: Resumable provider recovery persistence is unavailable");
  EXPECT_TRUE(runs().empty());

  // The same setup with a willing gate succeeds, which shows that the refusal came from the gate.
  admission.refuse.reset();
  const auto admitted = run("read_file", R"({"path":"{dir}/a.txt"})", std::nullopt, &admission);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  // Counts the refused request along with the admitted one.
  EXPECT_EQ(admission.calls, 2);
}

TEST_F(Executor, WithoutMessagesTheCheckGetsNoContext) {
  executor_.permission_checker = checker_;
  // Given in seconds but recorded in milliseconds: 300 s arrives as 300'000 ms.
  executor_.timeout = std::chrono::seconds(300);
  ASSERT_TRUE(run("read_file", R"({"path":"{dir}/a.txt"})").has_value());
  const auto asked = checker_->asked();
  ASSERT_EQ(asked.size(), 1u);
  // With no history to show, the plain operation is used, and it is asked just once.
  EXPECT_EQ(asked[0].operation, "check");
  EXPECT_EQ(asked[0].timeout, std::chrono::milliseconds(300'000));
  // Comparing serialized text pins the field names and their order too. The path appears twice:
  // once lifted out for the question and once inside the full arguments under details.
  EXPECT_EQ(json::to_text(json::write_value(asked[0].request)),
            with_dir(R"({"id":"call-1","tool":"read_file","action":"execute","path":"{dir}/a.txt",)"
                     R"("description":"Execute tool: read_file","details":{"path":"{dir}/a.txt"}})",
                     dir_.path()));
}

TEST(PermissionRequest, PathKeysAndShortNames) {
  // The keys are tried in the order filePath, path, file, and the first one present decides, even
  // if it holds no text. So a filePath of 7 next to a path of "p" gives no path at all. Arguments
  // that are not an object also give none, yet are still passed on whole as details.
  const struct {
    std::string_view name;
    std::string args;
    std::optional<std::string> path;
  } cases[] = {
      {"filePath first", R"({"path":"p","filePath":"f","file":"x"})", "f"},
      {"then path", R"({"file":"x","path":"p"})", "p"},
      {"then file", R"({"file":"x"})", "x"},
      {"a present non-string key stops the search", R"({"filePath":7,"path":"p"})", std::nullopt},
      {"none present", R"({"other":"p"})", std::nullopt},
      {"arguments not an object", R"(["p"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = loop_test::json(c.args);
    const auto request = permission_request("read", args, "c7", "read");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.id, "c7");
    EXPECT_EQ(request.tool, "read");
    EXPECT_EQ(request.action, "execute");
    EXPECT_EQ(request.description, "Execute tool: read");
    EXPECT_EQ(request.details, args);
  }
  EXPECT_EQ(short_name("srv__read"), "read");
  // The last separator counts, so the result is "c" and not "b__c".
  EXPECT_EQ(short_name("a__b__c"), "c");
  EXPECT_EQ(short_name("read"), "read");
  // A trailing separator gives an empty name instead of the full one, which is why a call to
  // "read_file__" is an unknown tool.
  EXPECT_EQ(short_name("read__"), "");
}

TEST_F(Executor, APrefixedNameRunsTheRegisteredToolAndAsksByItsShortName) {
  executor_.permission_checker = checker_;
  const auto result = run("srv__read", with_dir(R"({"filePath":"{dir}/a.txt"})", dir_.path()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The unwrapped read tool leaves no run record, so the file's own text in the answer is the
  // proof that it ran.
  EXPECT_NE(result->output.find("alpha"), std::string::npos);
  ASSERT_EQ(checker_->asked().size(), 1u);
  EXPECT_EQ(checker_->asked()[0].request.description, "Execute tool: read");
  EXPECT_EQ(checker_->asked()[0].request.tool, "read");
}

TEST_F(Executor, LogsExactlyTheSevenEvents) {
  // One successful call yields five of the events; the denied call and the failed call below add
  // one each, which makes seven.
  executor_.permission_checker = checker_;
  const std::string dir = fs::canonical(dir_.path()).string();
  {
    platform::log::Capture capture;
    ASSERT_TRUE(run("srv__read_file", R"({"path":"{dir}/a.txt"})").has_value());
    std::vector<std::string> seen;
    for (const auto& r : capture.records()) {
      // The capture may also hold records from other parts of the program. Dropping them lets the
      // list be compared exactly.
      if (r.target != "brenvik_agent_loop::standard::tools") continue;
      std::string line = std::string(platform::log::level_name(r.level)) + " " + r.message;
      // Flattening a record into one line makes its level, message, field values and field order
      // all part of the comparison.
      for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
      seen.push_back(line);
    }
    // Measured by a direct read so the number follows the tool's own output format. The records
    // are already collected at this point, so that extra read cannot add to them.
    const std::string output_len = std::to_string(run_output_len());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        std::string(platform::log::level_name(platform::log::Level::kDebug)) +
                            " Executing tool tool=read_file original_name=srv__read_file",
                        std::string(platform::log::level_name(platform::log::Level::kInfo)) +
                            " Checking permission for tool execution tool=read_file path=" + dir + "/a.txt sandbox_running=false "
                            "timeout=none",
                        std::string(platform::log::level_name(platform::log::Level::kDebug)) +
                            " Permission granted for tool execution tool=read_file",
                        std::string(platform::log::level_name(platform::log::Level::kInfo)) +
                            " Tool execution starting tool=read_file",
                        std::string(platform::log::level_name(platform::log::Level::kInfo)) +
                            " Tool execution succeeded tool=read_file output_len=" + output_len,
                    }));
  }
  checker_->allow = false;
  platform::log::Capture capture;
  ASSERT_FALSE(run("read_file", R"({"path":"{dir}/a.txt"})").has_value());
  bool denied = false;
  for (const auto& r : capture.records()) {
    // Other events of the same call are passed over. The flag is needed because a loop that finds
    // no match would otherwise pass without checking a thing.
    if (r.message != "Permission denied for tool execution") continue;
    denied = true;
    EXPECT_EQ(r.level, platform::log::Level::kWarn);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"tool", "read_file"}));
    EXPECT_EQ(r.fields[1], (std::pair<std::string, std::string>{"path", dir + "/a.txt"}));
  }
  EXPECT_TRUE(denied);

  checker_->allow = true;
  platform::log::Capture failure;
  // This call gets past permission and reaches the tool, which reports the missing file itself.
  // When reads are prepared, the same mistake ends during binding and no run is attempted.
  ASSERT_FALSE(run("read_file", R"({"path":"{dir}/nope.txt"})").has_value());
  bool failed = false;
  for (const auto& r : failure.records()) {
    if (r.message != "Tool execution failed") continue;
    failed = true;
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].first, "tool");
    EXPECT_EQ(r.fields[1].first, "error");
    // Only the start of the error text is fixed; a mismatch prints the whole of it.
    EXPECT_TRUE(r.fields[1].second.starts_with("File not found")) << r.fields[1].second;
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace brenvik_agent_loop::standard::tools
