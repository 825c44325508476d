// Memory answer attempts with native tools, end to end through the approved
// factory and the host: each call's records in order, reviews answered on
// the memory's approval control, a denial, stops during a review and during
// a running command, and the 300 s limits on a manual clock.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <brenvik_util/file_time.hpp>
#include <platform/log/log.hpp>

#include "harness.hpp"
#include "ostrel_vovi_native_memory_tools/memory_factory.hpp"
#include "ostrel_vovi_native_memory_tools/memory_host.hpp"

namespace memory_tools_test {
namespace {

using ostrel_vovi_native_memory_tools::factory::approved_native_factory;
using ostrel_vovi_native_memory_tools::factory::native_factory;
using ostrel_vovi_native_memory_tools::host::NativeMemoryHost;
using Records = std::vector<std::string>;

// The records of one call that is reviewed, allowed and completes, in order. The quoted word is
// what is known of the call's effect: nothing has run while it is pending, the outcome is open
// once it runs, and it is settled at completion.
const Records kReviewedCall = {"tool pending \"proven_unexecuted\"", "approval", "approval allowed",
                               "tool running \"uncertain\"", "tool completed \"confirmed\""};

// A permission checker that allows every call with a context.
class AllowAll final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  // Looks at none of its arguments and answers at once, so no review is posted and a call's
  // records go straight from pending to running, with no approval lines between.
  bool check_permission(std::string_view, const brenvik_agent_loop::context::PermissionCheckRequest&,
                        brenvik_agent_loop::context::PermissionTimeout,
                        const platform::async::CancellationToken&) override {
    return true;
  }
  bool is_sandbox_running() const override { return false; }
};

// Copies the parts saved for an attempt and sorts them by their order number, so that parts[i] in
// the tests is the call numbered i. The attempt must already exist in the world's memory.
std::vector<sr::ToolPart> saved_parts(const World& world, const std::string& attempt_id) {
  std::vector<sr::ToolPart> parts;
  const auto view = world.memory().attempt(attempt_id);
  // The tools are keyed by id, and the order of ids need not be the order of the calls, hence the
  // sort that follows.
  for (const auto& [id, record] : view->state.tools) parts.push_back(record.part);
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return parts;
}

// The only test here that goes through the host rather than a bare factory. It covers two calls in
// separate records, a read and an edit, and both are expected to log an approval.
TEST(MemoryAttempt, ReadsThenAReviewedEditThenAnswers) {
  Harness h;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any tool can open it.
  std::ofstream(h.work / "notes.txt") << "alpha\nbeta\n";
  h.provider->call("c1", "read_file", R"({"path":"notes.txt"})");
  h.provider->call("c2", "edit_file", R"({"path":"notes.txt","oldString":"beta","newString":"gamma"})");
  h.provider->answer("Changed beta to gamma.");
  auto host = NativeMemoryHost::create(h.config);
  // The host's control for this memory is the one the review is posted to.
  h.control = host->approvals(h.world.memory().id());
  auto turn = h.tool_turn();
  auto running = h.run(turn, NativeMemoryHost::factory(host, h.world.memory()));
  // The edit cannot go on until its review is answered, and this thread is about to block in
  // get(), so a second thread answers. It uses EXPECT because an ASSERT would return from the
  // lambda only, not from the test.
  std::thread approver([&] { EXPECT_TRUE(h.answer_next("edit_file", true)); });
  auto answered = running.get();
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  approver.join();

  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  EXPECT_EQ(file_text(h.work / "notes.txt"), "alpha\ngamma\n");
  EXPECT_NE(h.provider->result_of("c1").find("alpha"), std::string::npos) << h.provider->result_of("c1");
  // Two full runs of the five records, ten in all: the read's last record comes before the edit's
  // first, so the calls do not interleave.
  Records expected = kReviewedCall;
  expected.insert(expected.end(), kReviewedCall.begin(), kReviewedCall.end());
  EXPECT_EQ(record_sequence(h.world), expected);
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  // An ASSERT, since the lines below index both parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].order, 0u);
  EXPECT_EQ(parts[1].order, 1u);
  EXPECT_EQ(parts[0].tool, "read_file");
  EXPECT_EQ(parts[0].session_id, turn.captured.scope.conversation_id);
  EXPECT_EQ(parts[0].message_id, turn.captured.scope.assistant_message_id);
  // The two calls belong to one attempt and must carry the same source identity, whatever its
  // value.
  EXPECT_EQ(parts[0].metadata->find("source_identity")->string(), parts[1].metadata->find("source_identity")->string());
  // std::get throws if the edit was saved in another state, which fails the test too.
  const auto& edited = std::get<sr::ToolState::Completed>(parts[1].state.kind);
  EXPECT_EQ(json::to_text(edited.metadata), R"({"output_truncated":false})");
}

TEST(MemoryAttempt, ADenialEndsTheToolLoop) {
  Harness h;
  std::ofstream(h.work / "notes.txt") << "beta\n";
  h.provider->call("c1", "edit_file", R"({"path":"notes.txt","oldString":"beta","newString":"gamma"})");
  // Scripted so that a loop which wrongly went on after the denial would have an answer to give,
  // and would then fail the checks for an error and a Failed phase.
  h.provider->answer("unreached");
  auto turn = h.tool_turn();
  auto running = h.run(turn, approved_native_factory(h.control, h.world.memory(), h.config,
                                                     std::make_shared<brenvik_util::file_time::FileTimeState>()));
  ASSERT_TRUE(h.answer_next("edit_file", false));
  auto answered = running.get();
  // A denial comes back as an error with the attempt Failed. A stop, in the tests below, comes
  // back as a value whose phase is Stopped.
  EXPECT_FALSE(answered.has_value());
  EXPECT_EQ(h.world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Failed);
  EXPECT_EQ(file_text(h.work / "notes.txt"), "beta\n");
  // There is no running record, so the effect stays proven unexecuted through to the error, in
  // line with the file still reading beta.
  EXPECT_EQ(record_sequence(h.world),
            (Records{"tool pending \"proven_unexecuted\"", "approval", "approval denied",
                     "tool error \"proven_unexecuted\""}));
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<sr::ToolState::Error>(parts[0].state.kind).error, "Tool permission denied");
}

TEST(MemoryAttempt, AStopDuringTheReviewCancelsItAndSettlesLate) {
  Harness h;
  std::ofstream(h.work / "notes.txt") << "beta\n";
  h.provider->call("c1", "edit_file", R"({"path":"notes.txt","oldString":"beta","newString":"gamma"})");
  auto turn = h.tool_turn();
  auto running = h.run(turn, approved_native_factory(h.control, h.world.memory(), h.config,
                                                     std::make_shared<brenvik_util::file_time::FileTimeState>()));
  // The stop must find the review already posted. Sent earlier, it could end the attempt before
  // any approval record exists, and the sequence below would differ.
  ASSERT_TRUE(testing_support::wait_until([&] { return h.control->current().has_value(); }));
  ASSERT_TRUE(h.world.memory().stop_attempt(turn.captured.attempt.id));
  auto answered = running.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Stopped);
  EXPECT_EQ(file_text(h.work / "notes.txt"), "beta\n");
  // The review is closed as cancelled before the call gets its error, and since the tool never
  // started the call still counts as proven unexecuted.
  EXPECT_EQ(record_sequence(h.world), (Records{"tool pending \"proven_unexecuted\"", "approval", "approval cancelled",
                                               "tool error \"proven_unexecuted\""}));
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<sr::ToolState::Error>(parts[0].state.kind).error, "Tool cancelled");
}

TEST(MemoryAttempt, AStopDuringAnApprovedCommandEndsItUncertain) {
  Harness h;
  const auto pid_file = h.work / "pid";
  // The shell writes its own pid and then execs sleep, which keeps that pid, so the number in the
  // file is that of the process the stop has to end. The 60 s is far longer than the test should
  // need.
  h.provider->call("c1", "bash", R"({"command":"echo $$ > pid; exec sleep 60","description":"wait"})");
  auto turn = h.tool_turn();
  auto running = h.run(turn, approved_native_factory(h.control, h.world.memory(), h.config,
                                                     std::make_shared<brenvik_util::file_time::FileTimeState>()));
  ASSERT_TRUE(h.answer_next("bash", true));
  // The redirection creates the file before echo writes to it, so the wait is for content, not for
  // existence. It also proves the command is running when the stop arrives.
  ASSERT_TRUE(testing_support::wait_until([&] { return !file_text(pid_file).empty(); }));
  const pid_t child = std::stoi(file_text(pid_file));
  ASSERT_TRUE(h.world.memory().stop_attempt(turn.captured.attempt.id));
  auto answered = running.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Stopped);
  const auto records = record_sequence(h.world);
  // back() on an empty vector is undefined, so this has to hold first.
  ASSERT_FALSE(records.empty());
  // The command had started and already written the pid file, so a stop cannot claim that nothing
  // happened: the call ends uncertain, where a stop during the review leaves it proven unexecuted.
  EXPECT_EQ(records.back(), "tool error \"uncertain\"");
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<sr::ToolState::Error>(parts[0].state.kind).error, "Tool cancelled");
  // The command's process is gone, not left behind.
  EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(child, 0) != 0; }));
}

// Calls the tool refuses as the model wrote them (arguments it does not
// take, a file that is not there, a path outside the working folder): nothing
// ran and nobody denied anything, so the model reads why and answers, and the
// attempt completes; nothing outside is read or written, no review is asked.
TEST(MemoryAttempt, CallsTheToolRefusesAreToldToTheModelAndTheAnswerCompletes) {
  Harness h;
  // A sibling of the working folder, so "../outside.txt" names a file that does exist. The refusal
  // is then about where the path leads, not about a missing file.
  const auto outside = h.work.parent_path() / "outside.txt";
  std::ofstream(outside) << "secret\n";
  const std::string elsewhere = "Permission denied: Path is outside the conversation's working folder";
  // Two kinds of refusal: bad arguments or a missing target inside the folder give a validation
  // error, while a path that leads out gives the permission text, whether relative or absolute.
  // The absolute path is passed through the JSON writer so that its characters are escaped
  // properly.
  const struct {
    std::string tool;
    std::string args;
    std::string error;  // as saved; the model reads "The tool did not run: " and it
  } cases[] = {
      {"read_file", R"({"offset":"first"})", "Validation error: path is required"},
      {"read_file", R"({"path":"missing.txt"})", "Validation error: Read target must be an existing regular file"},
      {"read_file", R"({"path":"../outside.txt"})", elsewhere},
      {"read_file", "{\"path\":" + json::to_text(json::Value(outside.string())) + "}", elsewhere},
      {"list_files", R"({"path":".."})", elsewhere},
      {"search_files", R"({"pattern":"secret","path":".."})", elsewhere},
      {"write_file", R"({"path":"../new.txt","content":"x"})", elsewhere},
      {"edit_file", R"({"path":"../outside.txt","oldString":"secret","newString":"x"})", elsewhere},
  };
  // The eight cases become calls c0 to c7, queued ahead of the one closing answer. The loop has to
  // get past every refusal to reach that answer.
  for (std::size_t i = 0; i < std::size(cases); ++i) h.provider->call("c" + std::to_string(i), cases[i].tool, cases[i].args);
  h.provider->answer("Those could not be read.");
  auto turn = h.tool_turn();
  auto running = h.run(turn, approved_native_factory(h.control, h.world.memory(), h.config,
                                                     std::make_shared<brenvik_util::file_time::FileTimeState>()));
  // Nothing in this test answers reviews, so a call that asked for one would not complete here.
  auto answered = running.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_EQ(parts.size(), std::size(cases));
  Records expected;
  // Parts are sorted by order and the calls were queued in case order, so parts[i], call c<i> and
  // cases[i] are the same call.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].args);
    EXPECT_EQ(h.provider->result_of("c" + std::to_string(i)), "The tool did not run: " + cases[i].error);
    EXPECT_EQ(std::get<sr::ToolState::Error>(parts[i].state.kind).error, cases[i].error);
    // Two records a case, sixteen in all, straight from pending to error with neither an approval
    // nor a running record.
    expected.insert(expected.end(), {"tool pending \"proven_unexecuted\"", "tool error \"proven_unexecuted\""});
  }
  EXPECT_EQ(record_sequence(h.world), expected);
  EXPECT_EQ(file_text(outside), "secret\n");
  EXPECT_FALSE(std::filesystem::exists(h.work.parent_path() / "new.txt"));
}

TEST(MemoryAttemptClock, AToolStillRunningAt300SecondsTimesOutAndTheLoopGoesOn) {
  platform::async::ManualClock clock;
  // The clock is declared before the harness that keeps a pointer to it, so it is destroyed after
  // it.
  Harness h(&clock);
  const auto pid_file = h.work / "pid";
  h.provider->call("c1", "bash", R"({"command":"echo $$ > pid; exec sleep 60","description":"wait"})");
  h.provider->answer("It did not finish.");
  auto turn = h.tool_turn();
  auto running = h.run(turn, approved_native_factory(h.control, h.world.memory(), h.config,
                                                     std::make_shared<brenvik_util::file_time::FileTimeState>()));
  ASSERT_TRUE(h.answer_next("bash", true));
  ASSERT_TRUE(testing_support::wait_until([&] { return !file_text(pid_file).empty(); }));
  // Advancing before the deadline timer waits on the clock could lose the timeout: a wait begun
  // afterwards would count its 300 s from the new time. One second past the limit is then enough.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds{301});
  auto answered = running.get();
  // The model read the failure and answered; the ledger then refuses to
  // complete an answer over a call whose effect is uncertain.
  EXPECT_EQ(h.provider->result_of("c1"), "The tool did not complete: Tool timed out");
  EXPECT_EQ(record_sequence(h.world).back(), "tool error \"uncertain\"");
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended process that has not
  // been reaped still exists, so this passes only once it has been reaped as well.
  EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(std::stoi(file_text(pid_file)), 0) != 0; }));
  EXPECT_FALSE(answered.has_value());
  EXPECT_EQ(h.world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Failed);
}

TEST(MemoryAttemptClock, AnUnansweredReviewTimesOutAndEndsTheLoop) {
  platform::async::ManualClock clock;
  Harness h(&clock);
  std::ofstream(h.work / "notes.txt") << "beta\n";
  h.provider->call("c1", "edit_file", R"({"path":"notes.txt","oldString":"beta","newString":"gamma"})");
  auto turn = h.tool_turn();
  auto running = h.run(turn, approved_native_factory(h.control, h.world.memory(), h.config,
                                                     std::make_shared<brenvik_util::file_time::FileTimeState>()));
  // The time may only move once the review is up, or the approval record would be missing from the
  // sequence below.
  ASSERT_TRUE(testing_support::wait_until([&] { return h.control->current().has_value(); }));
  // The toolbox's deadline timer (the call's and the review's deadlines) and
  // the control each wait on the clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(std::chrono::seconds{301});
  auto answered = running.get();
  // Unlike a running tool that times out, a review nobody answers is not handed to the model to go
  // on from: the run returns an error, and no answer is scripted for it.
  EXPECT_FALSE(answered.has_value());
  EXPECT_EQ(h.world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Failed);
  // The review's own timeout is recorded first, then the call's error, still proven unexecuted
  // because the edit never began.
  EXPECT_EQ(record_sequence(h.world), (Records{"tool pending \"proven_unexecuted\"", "approval", "approval timed_out",
                                               "tool error \"proven_unexecuted\""}));
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  EXPECT_EQ(std::get<sr::ToolState::Error>(parts[0].state.kind).error, "Tool timed out");
}

TEST(MemoryAttempt, ASubagentRunsItsOwnCallsNumberedAfterItsPart) {
  Harness h;
  std::ofstream(h.work / "notes.txt") << "alpha\n";
  // One script serves both models in turn: c1 and c2 are the main model's, the next three steps
  // are the subagent's, and the last answer is the main model's again.
  h.provider->call("c1", "read_file", R"({"path":"notes.txt"})");
  h.provider->call("c2", "subagent", R"({"task":"Read notes.txt and say its first word."})");
  // The subagent's rounds: two reads, then its reply of 7,000 bytes.
  h.provider->call("k1", "read_file", R"({"path":"notes.txt"})");
  h.provider->call("k2", "list_files", R"({})");
  h.provider->answer(std::string(7000, 'w'));
  h.provider->answer("The first word is alpha.");
  auto turn = h.tool_turn();
  // Set on the captured turn before the run starts, since the run works from that turn.
  turn.captured.attempt.tools.subagents = true;
  // The memory approvals refuse a subagent's calls (its conversation holds no
  // human turn), so this run allows every call.
  auto running = h.run(turn, native_factory(h.world.memory(), h.config, std::make_shared<AllowAll>(),
                                            std::make_shared<brenvik_util::file_time::FileTimeState>()));
  auto answered = running.get();
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].tool, "read_file");
  EXPECT_EQ(parts[1].tool, "subagent");
  EXPECT_EQ(parts[2].tool, "read_file");
  EXPECT_EQ(parts[3].tool, "list_files");
  // The subagent's calls take the numbers after its own part.
  EXPECT_EQ(parts[1].order, 1u);
  EXPECT_EQ(parts[2].order, 2u);
  EXPECT_EQ(parts[3].order, 3u);
  // The link back to the call that started the subagent. The main model's own calls have no such
  // key, as checked for parts[0] below.
  EXPECT_EQ(parts[2].metadata->find("parent_call")->string(), "c2");
  EXPECT_EQ(parts[2].metadata->find("source_identity")->string(),
            parts[0].metadata->find("source_identity")->string());
  EXPECT_EQ(parts[0].metadata->find("parent_call"), nullptr);
  // The subagent's call is saved under a prefixed id, not the bare k1 that the script gave it.
  EXPECT_EQ(parts[2].call_id, "s1_k1");
  const auto& delegated = std::get<sr::ToolState::Completed>(parts[1].state.kind);
  EXPECT_EQ(delegated.title, "Subagent");
  // The two calls counted are k1 and k2.
  EXPECT_EQ(json::to_text(delegated.metadata), R"({"output_truncated":true,"tool_calls":2})");
  // Of the 7,000 bytes the first 6,144 are kept and 856 dropped, then the notice is added on top
  // of that limit. The main model reads exactly the text that was saved.
  EXPECT_EQ(delegated.output, std::string(6144, 'w') + "\n[The subagent's result was shortened.]");
  EXPECT_EQ(h.provider->result_of("c2"), delegated.output);
}


// A subagent round that stalls until its run is cancelled.
void stall_subagent(Harness& h, testing_support::Event started) {
  // Queues three steps: the main model's call, the subagent's one round, and the main model's
  // reply. The event is passed by value and the caller waits on its own copy, so copies must share
  // one state.
  h.provider->call("c1", "subagent", R"({"task":"Wait for the slow service."})");
  h.provider->push([started](const auto&, auto&, const platform::async::CancellationToken& token) mutable
                   -> memory_llm::LlmResult {
    started.set();
    (void)token.cancelled();
    // This error only ends the round. The callers expect the call to be saved as timed out or
    // cancelled, not with this text.
    return tl::unexpected(memory_llm::LlmError::unavailable("stopped"));
  });
  h.provider->answer("The subagent did not finish.");
}

TEST(MemoryAttemptClock, ASubagentStillWorkingAt900SecondsTimesOut) {
  platform::async::ManualClock clock;
  Harness h(&clock);
  testing_support::Event started;
  stall_subagent(h, started);
  auto turn = h.tool_turn();
  turn.captured.attempt.tools.subagents = true;
  auto running = h.run(turn, native_factory(h.world.memory(), h.config, std::make_shared<AllowAll>(),
                                            std::make_shared<brenvik_util::file_time::FileTimeState>()));
  // Makes sure the subagent is inside its round before the clock moves, so it is a working
  // subagent that runs out of time.
  ASSERT_TRUE(started.wait());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Past the subagent's 900 s limit, three times the 300 s of the other tools.
  clock.advance(std::chrono::seconds{901});
  auto answered = running.get();
  EXPECT_EQ(h.provider->result_of("c1"), "The subagent did not complete: Subagent timed out");
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<sr::ToolState::Error>(parts[0].state.kind).error, "Subagent timed out");
  EXPECT_EQ(record_sequence(h.world).back(), "tool error \"uncertain\"");
  // As with any call whose effect is uncertain, the answer cannot complete.
  EXPECT_FALSE(answered.has_value());
}

TEST(MemoryAttempt, AStopDuringASubagentEndsTheLoop) {
  Harness h;
  testing_support::Event started;
  stall_subagent(h, started);
  auto turn = h.tool_turn();
  turn.captured.attempt.tools.subagents = true;
  auto running = h.run(turn, native_factory(h.world.memory(), h.config, std::make_shared<AllowAll>(),
                                            std::make_shared<brenvik_util::file_time::FileTimeState>()));
  // Without this wait the stop could arrive before the call is running, and the records would not
  // end uncertain.
  ASSERT_TRUE(started.wait());
  ASSERT_TRUE(h.world.memory().stop_attempt(turn.captured.attempt.id));
  auto answered = running.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Stopped);
  const auto parts = saved_parts(h.world, turn.captured.attempt.id);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<sr::ToolState::Error>(parts[0].state.kind).error, "Subagent cancelled");
  EXPECT_EQ(record_sequence(h.world),
            (Records{"tool pending \"proven_unexecuted\"", "tool running \"uncertain\"", "tool error \"uncertain\""}));
}

// The processes this test process started from `program` that still run.
std::vector<pid_t> children_of(std::string_view program) {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = file_text(entry.path() / "stat");
    // In a stat line the name stands in parentheses and may itself hold spaces or parentheses, so
    // the last one is the safe place to split. From "412 (a) b) S 97" the text after it gives
    // state S and parent 97.
    const auto close = stat.rfind(')');
    // Entries of /proc that are not processes, and processes that ended meanwhile, yield no such
    // text and are skipped.
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    std::string ppid;
    fields >> state >> ppid;
    // Keeps direct children only. A zombie has ended and merely waits to be reaped, so it does not
    // count as running.
    if (ppid != me || state == "Z") continue;
    // With start position 0, rfind tests for a prefix only: the command line has to begin with the
    // program.
    if (file_text(entry.path() / "cmdline").rfind(program, 0) != 0) continue;
    // The folder's name is the pid. The "self" entry would not convert, but it shows this process,
    // whose parent is another, so it was skipped above.
    out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return out;
}

// A subagent whose model ignores its cancelled token outlives its 30 s
// grace: the attempt goes on without it, and the tools it may still use (here
// an MCP server's process) stay open until it ends, then close.
TEST(MemoryAttemptClock, ASubagentLeftToEndKeepsTheToolsOpenUntilItEnds) {
  // Declared first and so destroyed last: the capture covers the whole life of the harness.
  const platform::log::Capture log(platform::log::Level::kWarn);
  platform::async::ManualClock clock;
  Harness h(&clock);
  auto server = h.config->add("Script", MCP_SCRIPT_SERVER, {"legacy:2025-11-25"});
  ASSERT_TRUE(server) << server.error();
  testing_support::Event started;
  testing_support::Event cancelled;
  testing_support::Event release;
  // A failed assertion still lets the run end before the test's world goes.
  struct SetOnExit {
    // Holds a copy that shares its state with release. Locals go in reverse order, so release is
    // set before the harness is destroyed, and a round blocked on it can return.
    testing_support::Event event;
    ~SetOnExit() { event.set(); }
  } const let_go{release};
  h.provider->call("c1", "subagent", R"({"task":"Wait for the slow service."})");
  h.provider->push([=](const auto&, auto&, const platform::async::CancellationToken& token) mutable
                   -> memory_llm::LlmResult {
    started.set();
    (void)token.cancelled();
    // Tells the test that the cancellation has arrived. The round then blocks on release, which
    // stands for a model that takes no notice of it.
    cancelled.set();
    (void)release.wait();
    return tl::unexpected(memory_llm::LlmError::unavailable("stopped late"));
  });
  h.provider->answer("The subagent did not finish.");
  auto turn = h.tool_turn();
  turn.captured.attempt.tools.subagents = true;
  turn.captured.attempt.tools.mcp = {server->id};
  auto running = h.run(turn, native_factory(h.world.memory(), h.config, std::make_shared<AllowAll>(),
                                            std::make_shared<brenvik_util::file_time::FileTimeState>()));
  ASSERT_TRUE(started.wait());
  // The server's process is already up when the subagent's first round begins. Its pid is kept to
  // compare with later.
  const auto opened = children_of(MCP_SCRIPT_SERVER);
  ASSERT_EQ(opened.size(), 1u);

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds{901});
  // The run's token is cancelled once the race has left its wait: the only
  // wait on the clock is then the 30 s grace.
  ASSERT_TRUE(cancelled.wait());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One second past the 30 s grace, counted from the cancellation, so the clock stands at 932 s in
  // all.
  clock.advance(std::chrono::seconds{31});
  // The round is still blocked here. A bounded wait makes a run that waits for it fail the test,
  // where get() alone would hang.
  ASSERT_EQ(running.wait_for(testing_support::kGenerousDeadline), std::future_status::ready);
  auto answered = running.get();
  EXPECT_EQ(h.provider->result_of("c1"), "The subagent did not complete: Subagent timed out");
  // The attempt ends as any whose call is uncertain (it cannot complete); its
  // tools' closing is not refused for the run that still holds them, and they
  // stay open for it.
  EXPECT_FALSE(answered.has_value());
  if (!answered)
    EXPECT_EQ(answered.error().message().find("shutdown"), std::string::npos) << answered.error().message();
  // Compares pids, so it proves the very same process is still there, not one that was closed and
  // started again.
  EXPECT_EQ(children_of(MCP_SCRIPT_SERVER), opened);

  // Lets the round return at last. The attempt is long over, so it is the end of the subagent's
  // run that has to close the server.
  release.set();
  EXPECT_TRUE(testing_support::wait_until([&] { return children_of(MCP_SCRIPT_SERVER).empty(); }));
  // Closed as the attempt would have closed them, not only dropped.
  EXPECT_FALSE(log.contains("did not all close"));
}

}  // namespace
}  // namespace memory_tools_test
