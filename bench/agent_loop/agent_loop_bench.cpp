// The agent loop's per-call costs beside baselines doing the same work in the
// same run:
//   executor_read_1kib        10 000 calls of the real read tool on a 1 KiB
//                             file through the executor (with a permission
//                             checker that answers at once) against the tool's
//                             own `execute` with the same arguments
//   observed_snapshot_1000    the observed-call snapshot of a 1 000-message
//                             history against a plain copy of the list
//   turn_12_reads_500         a 12-iteration turn (11 steps of one real
//                             read_file each, then the answer) on a
//                             500-message history against the scripted model
//                             server, against the same exchanges sent straight
//                             through the provider and the tool
//   turn_10000_deltas         a reply of 10 000 text deltas through the turn
//                             against the provider's stream read alone, per chunk
//   turn_12_reads_recovery    the 12-iteration turn of turn_12_reads_500 under
//                             runtime recovery (checkpoints kept in memory)
//                             against the same turn without a recovery authority
// Each time is the best of several runs. Ends with the target lines.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <brenvik_agent_loop/standard.hpp>
#include <brenvik_agent_loop/recovery/checkpoint.hpp>
#include <brenvik_agent_loop/standard/progress.hpp>
#include <brenvik_provider/openai_compatible.hpp>
#include <brenvik_provider/registry.hpp>
#include <brenvik_tools_fs/scoped.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <brenvik_agent_loop/standard/tools.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_fs/read.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/log/log.hpp>

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using Clock = std::chrono::steady_clock;

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best time of each of two jobs over `runs` rounds, the two taking turns
// within a round so that a busy machine slows both alike.
template <class A, class B>
std::pair<double, double> best_of_turns(int runs, A&& ours, B&& baseline) {
  double best_ours = 1e300;
  double best_baseline = 1e300;
  for (int i = 0; i < runs; ++i) {
    best_ours = std::min(best_ours, time_ms(ours));
    best_baseline = std::min(best_baseline, time_ms(baseline));
  }
  return {best_ours, best_baseline};
}

void target(const char* name, double ours, double baseline, double goal, const char* unit) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.3f%s baseline=%.3f%s ratio=%.3f goal <=%.2f %s\n", name, ours, unit, baseline, unit,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

class AllowAll final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  bool check_permission(std::string_view, const brenvik_protocol::approval::PermissionCheckRequest&,
                        brenvik_agent_loop::context::PermissionTimeout,
                        const platform::async::CancellationToken&) override {
    return true;
  }
  bool is_sandbox_running() const override { return false; }
};

// Keeps the last recovery checkpoint in memory.
class MemoryCheckpoints final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  tl::expected<void, std::string> persist(std::span<const Message>,
                                          const brenvik_agent_loop::context::LoopUpdate*) override {
    return {};
  }
  tl::expected<std::shared_ptr<const brenvik_agent_loop::recovery::checkpoint::Checkpoint>, std::string>
  load_recovery() override {
    return saved_;
  }
  tl::expected<void, std::string> persist_recovery(
      std::span<const Message>, const brenvik_agent_loop::recovery::checkpoint::Checkpoint* checkpoint) override {
    saved_ = checkpoint ? std::make_shared<const brenvik_agent_loop::recovery::checkpoint::Checkpoint>(*checkpoint)
                        : nullptr;
    return {};
  }

 private:
  std::shared_ptr<const brenvik_agent_loop::recovery::checkpoint::Checkpoint> saved_;
};

// A conversation of `count` messages of a few hundred bytes each.
std::vector<Message> history(std::size_t count) {
  std::vector<Message> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "Message " + std::to_string(i) + ": ";
    while (text.size() < 300) text += "some words of an ordinary conversation ";
    out.push_back(i % 2 == 0 ? Message::user(std::move(text)) : Message::assistant(std::move(text)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // The executor logs every call; the application writes those lines to its
  // log file at the configured level. Here nothing is written anywhere.
  platform::log::Config quiet;
  quiet.to_stderr = false;
  if (!platform::log::init(quiet)) return 1;

  char pattern[] = "/tmp/ov-agent-loop-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);

  // 1. Read calls through the executor.
  {
    std::string line = "A line of text in a small file that the model reads again and again.\n";
    std::string content;
    while (content.size() + line.size() <= 1024) content += line;
    content.resize(1024, 'x');
    const fs::path file = folder / "one_kib.txt";
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);

    auto tool = std::make_shared<brenvik_tools_fs::read::ReadTool>();
    auto registry = std::make_shared<brenvik_tools::registry::ToolRegistry>();
    registry->register_tool(tool);
    brenvik_agent_loop::standard::tools::ToolExecutor executor;
    executor.registry = registry;
    executor.permission_checker = std::make_shared<AllowAll>();
    executor.handles.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
    const std::vector<Message> conversation = history(4);

    json::Object args_object;
    args_object.insert_or_assign("filePath", file.string());
    const json::Value args(std::move(args_object));
    platform::async::CancellationToken token;
    const brenvik_agent_loop::standard::tools::ToolCall call{
        "read", folder, "session", token, "call-1", std::span<const Message>(conversation), nullptr};
    auto ctx = brenvik_tools_core::ToolContext::minimal("session", "msg-1", "standard", folder, token);
    ctx.file_time_state = executor.handles.file_time_state;

    const int calls = quick ? 1'000 : 10'000;
    const int runs = quick ? 3 : 9;
    const auto [ours, baseline] = best_of_turns(
        runs,
        [&] {
          for (int i = 0; i < calls; ++i) {
            if (!executor.execute_with_call_id_admitted(args, call)) std::abort();
          }
        },
        [&] {
          for (int i = 0; i < calls; ++i) {
            if (!tool->execute(args, ctx)) std::abort();
          }
        });
    target("executor_read_1kib", ours, baseline, 1.25, "ms");
  }

  // 2. The observed snapshot of a long history.
  {
    const std::vector<Message> messages = history(1000);
    const std::vector<ContentPart> parts{
        ContentPart{ContentPart::ToolUse{"o1", "web_search", json::Value(json::Object{})}}};
    const brenvik_agent_loop::standard::progress::ObservedResults results{{"o1", {true, "found it"}}};
    // Short runs, many of them: each copy here pays for its pages again (the
    // heap is given back between copies), and page faults on a shared virtual
    // machine vary from one moment to the next, so the two sides take turns
    // often. The same 1 400 copies each as seven runs of 200.
    const int copies = quick ? 10 : 40;
    const int runs = quick ? 6 : 35;
    std::size_t sink = 0;
    const auto [ours, baseline] = best_of_turns(
        runs,
        [&] {
          for (int i = 0; i < copies; ++i) {
            sink +=
                brenvik_agent_loop::standard::progress::observed_snapshot(messages, parts, "step text", results).size();
          }
        },
        [&] {
          for (int i = 0; i < copies; ++i) {
            std::vector<Message> copy = messages;
            sink += copy.size();
          }
        });
    if (sink == 0) return 1;
    target("observed_snapshot_1000", ours / copies, baseline / copies, 1.2, "ms");
  }

  // 3 and 4: whole turns against the scripted model server.
  namespace answers = testing_support::model_server::answers;
  auto server = testing_support::model_server::ModelServer::start();
  if (!server) return 1;
  auto provider = brenvik_provider::openai_compatible::OpenAICompatibleProvider::custom(
      server->base_url(), std::string("sk-bench"), brenvik_provider::registry::get_model_info("gpt-4o", "custom"));
  if (!provider) return 1;
  auto scoped = brenvik_tools_fs::scoped::ProjectFileTool::tools(folder, true, false);
  if (!scoped) return 1;
  auto registry = std::make_shared<brenvik_tools::registry::ToolRegistry>();
  for (auto& tool : *scoped) registry->register_tool(tool);
  auto make_context = [&](std::vector<Message>& messages) {
    brenvik_agent_loop::context::LoopContext context;
    context.session_id = "bench";
    context.messages = &messages;
    context.provider = *provider;
    context.tool_registry = registry;
    context.working_directory = folder;
    context.executor.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
    return context;
  };
  auto drain = [](brenvik_provider::stream::ChunkStream& stream) {
    std::size_t items = 0;
    while (auto next = stream.next(platform::async::CancellationToken::none())) {
      if (!next->has_value()) break;
      ++items;
    }
    return items;
  };
  {
    constexpr int kSteps = 11;
    for (int i = 0; i < kSteps; ++i) {
      FILE* f = std::fopen((folder / ("f" + std::to_string(i) + ".txt")).c_str(), "wb");
      std::fputs("a short file the model reads\n", f);
      std::fclose(f);
    }
    auto enqueue = [&] {
      for (int i = 0; i < kSteps; ++i) {
        server->enqueue_chat(answers::stream({answers::tool_call(0, "c" + std::to_string(i), "read_file",
                                                                 R"({"path":"f)" + std::to_string(i) + R"(.txt"})"),
                                              answers::finish("tool_calls"), answers::usage(1, 1)}));
      }
      server->enqueue_chat(answers::text_reply("done"));
    };
    const std::vector<Message> base = history(500);
    const int runs = quick ? 2 : 5;
    // The same turn with or without runtime recovery.
    auto turn = [&](bool recovering) {
      enqueue();
      std::vector<Message> messages = base;
      auto context = make_context(messages);
      brenvik_agent_loop::standard::LoopOptions options;
      options.max_iterations = 12;
      options.open_tool_use = true;
      if (recovering) {
        options.progress = std::make_shared<MemoryCheckpoints>();
        options.recovery_authority = brenvik_protocol::execution::Authority{
            "custom", "gpt-4o", std::string("native"), std::string("configured"), std::string("bench")};
      }
      auto loop = brenvik_agent_loop::standard::StandardLoop::with_max_iterations(12).with_options(options);
      if (!loop.run_prompt("read them", context)) std::abort();
    };
    {
      const auto [ours, baseline] = best_of_turns(runs, [&] { turn(true); }, [&] { turn(false); });
      target("turn_12_reads_recovery", ours, baseline, 1.25, "ms");
    }
    const auto [ours, baseline] = best_of_turns(
        runs,
        [&] {
          enqueue();
          std::vector<Message> messages = base;
          auto context = make_context(messages);
          brenvik_agent_loop::standard::LoopOptions options;
          options.max_iterations = 12;
          options.open_tool_use = true;
          auto loop = brenvik_agent_loop::standard::StandardLoop::with_max_iterations(12).with_options(options);
          if (!loop.run_prompt("read them", context)) std::abort();
        },
        [&] {
          enqueue();
          std::vector<Message> messages = base;
          messages.push_back(Message::user("read them"));
          const auto definitions = registry->definitions();
          auto tool = registry->get("read_file");
          auto ctx = brenvik_tools_core::ToolContext::minimal("bench", "m", "standard", folder, {});
          ctx.file_time_state = std::make_shared<brenvik_util::file_time::FileTimeState>();
          for (int i = 0; i <= kSteps; ++i) {
            brenvik_message::inference::GenerateOptions options;
            options.tools = definitions;
            auto stream = (*provider)->generate(messages, options);
            if (!stream) std::abort();
            drain(**stream);
            if (i == kSteps) break;
            const std::string id = "c" + std::to_string(i);
            json::Object args;
            args.insert_or_assign("path", "f" + std::to_string(i) + ".txt");
            Message call;
            call.role = brenvik_message::conversation::Role::Assistant;
            call.content.push_back(ContentPart{ContentPart::ToolUse{id, "read_file", json::Value(args)}});
            messages.push_back(std::move(call));
            auto out = tool->execute(json::Value(std::move(args)), ctx);
            if (!out) std::abort();
            messages.push_back(Message::tool_result(id, out->output));
          }
        });
    target("turn_12_reads_500", ours, baseline, 1.3, "ms");
  }
  {
    const int deltas = 10'000;
    auto reply = [&] {
      std::vector<std::string> pieces;
      pieces.reserve(deltas + 2);
      for (int i = 0; i < deltas; ++i) pieces.push_back(answers::text("w "));
      pieces.push_back(answers::finish("stop"));
      return answers::stream(std::move(pieces));
    }();
    const int runs = quick ? 2 : 5;
    const auto [ours, baseline] = best_of_turns(
        runs,
        [&] {
          server->enqueue_chat(reply);
          std::vector<Message> messages;
          auto context = make_context(messages);
          auto loop = brenvik_agent_loop::standard::StandardLoop::with_max_iterations(12);
          if (!loop.run_prompt("talk", context)) std::abort();
        },
        [&] {
          server->enqueue_chat(reply);
          auto stream = (*provider)->generate({Message::user("talk")}, {});
          if (!stream) std::abort();
          drain(**stream);
        });
    target("turn_10000_deltas", ours * 1000 / deltas, baseline * 1000 / deltas, 1.5, "us");
  }

  fs::remove_all(folder);
  return 0;
}
