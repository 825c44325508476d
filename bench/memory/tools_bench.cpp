// The memory tools' overhead on a memory on disk, each beside its baseline,
// best of several rounds, the two alternating:
// - dispatch_overhead: one "read_file" call through dispatch (the records of
//   the call, its review passed by an allowing checker, the executor) beside
//   the same three tool-record writes and one executor call made directly;
// - issued_check: `issued` over a 2,000-message history beside the message
//   projection alone.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <brenvik_agent_loop/standard/tools.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_fs/scoped.hpp>
#include <brenvik_util/file_time.hpp>
#include <bench_support/compare.hpp>
#include <memory_llm/message_projection.hpp>
#include <ostrel_vovi_memory_tools/memory_tools.hpp>

#include "harness.hpp"

namespace {

namespace json = platform::json;
namespace sr = brenvik_message::session_record;
using brenvik_protocol::execution::ToolEvidence;
using ostrel_vovi_memory_tools::MemoryTools;

constexpr int kRounds = 40;

// Exits with status 1 and does not return, so a caller can dereference a result on the line after
// its check.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_tools_bench: %s\n", why.c_str());
  std::exit(1);
}

// Grants each request at once without looking at the timeout or the cancellation token, so the
// permission step in dispatch adds next to no work of its own to the timing.
class Allowing final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  bool check_permission(std::string_view, const brenvik_agent_loop::context::PermissionCheckRequest&,
                        brenvik_agent_loop::context::PermissionTimeout,
                        const platform::async::CancellationToken&) override {
    return true;
  }
  bool is_sandbox_running() const override { return false; }
};

// Builds history - 1 plain messages, alternating user and assistant, then one assistant message
// that carries `call`. For 2 that is one user message and the call. For 2000 the plain ones run
// from 0 to 1998, so a user message stands right before the call.
std::vector<memory_llm::ChatMessage> issued_messages(const memory_llm::ToolCall& call, std::size_t history) {
  std::vector<memory_llm::ChatMessage> messages;
  // Written as i + 1 < history because history - 1 would wrap around for an unsigned 0; with 0 the
  // result is just the message with the call.
  for (std::size_t i = 0; i + 1 < history; ++i) {
    memory_llm::ChatMessage m;
    m.role = i % 2 == 0 ? memory_llm::Role::User : memory_llm::Role::Assistant;
    m.content = "message " + std::to_string(i) + " with a few words of text in it";
    messages.push_back(std::move(m));
  }
  memory_llm::ChatMessage assistant;
  assistant.role = memory_llm::Role::Assistant;
  assistant.tool_calls.push_back(call);
  messages.push_back(std::move(assistant));
  return messages;
}

}  // namespace

int main() {
  memory_tools_test::Harness h;
  // The temporary stream closes at the end of this statement, so the text is on disk before a tool
  // reads it.
  std::ofstream(h.work / "notes.txt") << "alpha\nbeta\ngamma\n";
  auto turn = h.tool_turn();
  auto view = h.world.running(turn);
  auto observed = h.world.memory().observe_attempt(view.id());
  if (!observed) die(observed.error().message());
  auto observer = std::move(*observed);

  auto files = brenvik_tools_fs::scoped::ProjectFileTool::tools(h.work, true, false);
  if (!files) die(files.error().message());
  auto registry = std::make_shared<brenvik_tools::registry::ToolRegistry>();
  for (auto& tool : *files) registry->register_tool(tool);
  auto checker = std::make_shared<Allowing>();
  auto file_times = std::make_shared<brenvik_util::file_time::FileTimeState>();

  // Both sides draw call ids from this one counter, under the prefixes "o" and "b", so no id comes
  // up twice on the shared attempt.
  int n = 0;
  const auto arguments = json::parse(R"({"path":"notes.txt"})").value();
  auto through_dispatch = [&] {
    // The tools are created anew in each round, so their creation counts towards the dispatch
    // side.
    auto tools = MemoryTools::create(h.world.memory(), observer, registry, checker, file_times, {}, h.work,
                                     h.world.runtime());
    if (!tools) die(tools.error().message());
    const memory_llm::ToolCall call{"o" + std::to_string(++n), "read_file", arguments};
    auto done = (*tools)->dispatch(call, issued_messages(call, 2));
    // A tool that ran but reported failure also ends the run; otherwise a quick error could pass
    // for a fast call.
    if (!done || !done->step.ok) die(done ? done->text : done.error().message());
  };
  brenvik_agent_loop::standard::tools::ToolExecutor executor;
  // Registry and file times are the same objects the dispatch side uses, so both sides run the
  // same tools over the same state.
  executor.registry = registry;
  executor.handles.file_time_state = file_times;
  const auto& scope = turn.captured.scope;
  // Takes one call through its three records by hand: pending as ProvenUnexecuted, running as
  // Uncertain, completed as Confirmed. The order matters, since each record states what is known
  // about the effect at that moment.
  auto direct = [&] {
    const std::string id = "b" + std::to_string(++n);
    sr::ToolPart part = sr::ToolPart::create(scope.conversation_id, scope.assistant_message_id, id, "read_file",
                                             arguments, json::to_text(arguments));
    if (!observer.record_tool({part, ToolEvidence::ProvenUnexecuted})) die("pending record");
    sr::ToolPart running = part;
    running.state = sr::ToolState::Running{arguments, std::nullopt, std::nullopt, sr::ToolTime::started()};
    // Written before the executor starts: from here on the call may have had its effect, which
    // Uncertain says.
    if (!observer.record_tool({running, ToolEvidence::Uncertain})) die("running record");
    brenvik_agent_loop::standard::tools::ToolCall run;
    run.tool_name = "read_file";
    run.root = h.work;
    run.session_id = scope.conversation_id;
    run.call_id = id;
    auto output = executor.execute_with_effect_admission(arguments, run);
    if (!output) die(output.error().message());
    // The time comes out of the running state before that state is replaced below, so the
    // completed record keeps the original start. The end is the start of a freshly made ToolTime.
    sr::ToolTime time = std::get<sr::ToolState::Running>(running.state.kind).time;
    time.end = sr::ToolTime::started().start;
    running.state = sr::ToolState::Completed{arguments, output->output, output->title,
                                             json::Value(json::Object{}), time, std::nullopt};
    if (!observer.record_tool({running, ToolEvidence::Confirmed})) die("final record");
  };
  bench_support::target("dispatch_overhead", bench_support::compare(kRounds, through_dispatch, direct), 1.3, "ms",
                        1e3);

  auto tools = MemoryTools::create(h.world.memory(), observer, registry, checker, file_times, {}, h.work,
                                   h.world.runtime());
  if (!tools) die(tools.error().message());
  const memory_llm::ToolCall call{"i1", "read_file", arguments};
  // Built once outside the timing and only read by both lambdas, so neither pays for making 2,000
  // messages.
  const auto history = issued_messages(call, 2000);
  auto check = [&] {
    auto found = (*tools)->issued(call, history);
    if (!found) die(found.error().message());
  };
  auto projection = [&] {
    auto projected = memory_llm::message_projection::project_all(history);
    if (!projected) die(projected.error().message());
  };
  bench_support::target("issued_check", bench_support::compare(kRounds, check, projection), 1.2, "ms", 1e3);
  return 0;
}
