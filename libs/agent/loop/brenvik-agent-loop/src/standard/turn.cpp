// The turn of `StandardLoop`: the prompt becomes a user message, then each
// iteration assembles the system prompt and the offered tools, makes one
// model call, reads its reply stream and runs the reply's tool calls one
// after another through the executor, until a reply asks for no tools.
//
// Every wait (the call, each stream item, each tool) blocks the turn's own
// thread. The call and the stream share one request token, a child of the
// turn's token, so Stop ends either wait; a tool gets the turn's token and the
// turn waits for it to return, so no tool effect lands after the turn ended.

#include <brenvik_protocol/identity.hpp>
#include <brenvik_provider/language_model.hpp>
#include <brenvik_tools/registry.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

#include "brenvik_agent_loop/image_input_adapter.hpp"
#include "brenvik_agent_loop/standard.hpp"
#include "brenvik_agent_loop/standard/tool_images.hpp"
#include "brenvik_agent_loop/standard/tools.hpp"
#include "brenvik_agent_loop/steering.hpp"

namespace brenvik_agent_loop::standard {

namespace {

namespace update = context::update;
namespace json = platform::json;
using brenvik_message::conversation::ContentPart;
using brenvik_message::conversation::Message;
using brenvik_message::stream::FinishReason;
using brenvik_message::stream::StreamChunk;
using brenvik_protocol::update::ToolLifecyclePhase;
using brenvik_protocol::update::ToolTerminalStatus;

const platform::log::Logger kLog{"brenvik_agent_loop::standard"};
constexpr std::size_t kMaxToolOutputBytes = 50'000;

constexpr std::string_view kFinalAfterBatch =
    "A tool has already completed successfully. Do not call more tools. Provide the final answer for the user now "
    "using the existing tool results.";
constexpr std::string_view kFinalAfterObserved =
    "A tool has already returned a successful result. Do not call any more tools. Provide the final answer for the "
    "user now.";
constexpr std::string_view kFinalDefault =
    "A tool has already completed successfully. Do not call more tools. Produce the final user-facing answer using "
    "the existing tool results in the conversation and stop.";
constexpr std::string_view kBlockedText =
    "Tool execution blocked: repeated equivalent '{}' calls were detected. Stop retrying minor variations and "
    "provide a final answer or try a meaningfully different approach.";

json::Value parse_or_null(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

// Cuts `text` at the last character boundary at or before the limit and notes
// the full byte length; shorter texts pass whole.
std::string cap_output(std::string text) {
  if (text.size() <= kMaxToolOutputBytes) return text;
  const std::size_t total = text.size();
  std::size_t cut = kMaxToolOutputBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n\n... [Output truncated: " + std::to_string(total) + " chars total, showing first 50000]";
  return text;
}

std::string blocked_text(std::string_view name) {
  std::string out(kBlockedText);
  out.replace(out.find("{}"), 2, name);
  return out;
}

bool is_shell_interact(std::string_view name, const json::Value& input) {
  if (name != "shell") return false;
  const json::Value* request = input.find("request");
  if (request == nullptr) return false;
  const json::Value* action = request->find("action");
  return action != nullptr && action->is_string() && action->string() == "interact";
}

struct StepCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What one reply stream produced.
struct Step {
  std::string text;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pending;  // id → (name, arguments)
  std::vector<std::string> pending_order;                                          // arrival order of starts
  std::vector<StepCall> calls;
  std::vector<std::pair<std::string, std::string>> observed;  // (id, name), arrival order
  progress::ObservedResults observed_results;
  std::vector<std::string> observed_result_order;
  std::vector<ContentPart> ordered;
  FinishReason finish = FinishReason::EndTurn;
  bool finish_seen = false;
  bool guidance = false;  // guidance interrupted the stream
  std::uint32_t input_tokens = 0;   // summed over the step's finish reports
  std::uint32_t output_tokens = 0;

  bool has_call(std::string_view id) const {
    for (const auto& call : calls) {
      if (call.id == id) return true;
    }
    return false;
  }
};

class Turn {
 public:
  Turn(const StandardLoop& loop, context::LoopContext& context) : loop_(loop), ctx_(context) {}

  tl::expected<std::string, LoopError> run(std::string prompt);

 private:
  using Result = tl::expected<std::string, LoopError>;
  // Set when the iteration ended the turn.
  using Exit = std::optional<Result>;

  std::vector<Message>& history() { return *ctx_.messages; }
  std::string system_prompt();
  Exit iterate();
  Exit read_stream(brenvik_provider::stream::ChunkStream& stream, const platform::async::CancellationToken& request,
                   Step& step);
  Exit handle_chunk(StreamChunk chunk, Step& step);
  Exit run_calls(const Step& step);
  Exit finish_step(Step& step);
  bool guidance_interrupts() const {
    const auto& steering = loop_.options().steering;
    return steering && steering->accepts_during_reply() && !ctx_.provider->is_stateful();
  }
  // Guidance interrupted the call or the stream: the step's text stays, the
  // rest of the step is dropped, and the interrupted iteration is made again.
  Exit guidance_exit(const platform::async::CancellationToken& request, const std::string& text) {
    watch_.reset();
    request.cancel();
    if (!text.empty()) history().push_back(Message::assistant(text));
    --iteration_;
    return std::nullopt;
  }

  const StandardLoop& loop_;
  context::LoopContext& ctx_;
  std::uint32_t iteration_ = 0;
  std::string response_text_;
  bool force_final_answer_ = false;
  std::optional<std::string> final_answer_instruction_;
  std::string turn_id_;
  steering::SteeringQueue::Watch watch_;
};

std::string Turn::system_prompt() {
  std::vector<std::string> parts;
  if (ctx_.system_prompt_source) {
    if (auto text = ctx_.system_prompt_source->system_prompt(ctx_.cancel)) parts.push_back(std::move(*text));
  } else if (ctx_.system_prompt) {
    parts.push_back(*ctx_.system_prompt);
  }
  if (force_final_answer_) parts.emplace_back(final_answer_instruction_.value_or(std::string(kFinalDefault)));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

Turn::Result Turn::run(std::string prompt) {
  kLog.debug("Starting prompt execution", {{"loop_name", "standard"}, {"session_id", ctx_.session_id}});
  loop_.with_detector([](tool_history::DoomLoopDetector& detector) { detector.reset(); });
  if (ctx_.messages == nullptr) return tl::unexpected(LoopError::internal("the turn has no history"));
  if (!ctx_.provider) return tl::unexpected(LoopError::internal("the turn has no model"));

  Message user = image_input_adapter::message(std::move(prompt), ctx_.images)
                     .with_skill_bindings(loop_.options().skill_bindings);
  turn_id_ = brenvik_protocol::identity::Identifier::message();
  history().push_back(std::move(user).with_provenance(turn_id_, turn_id_));
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return tl::unexpected(saved.error());

  for (;;) {
    if (auto exit = iterate()) return std::move(*exit);
  }
}

Turn::Exit Turn::iterate() {
  // Head: Stop, save, count.
  if (ctx_.cancel.is_cancelled()) {
    // The last step's text is already in the history as its assistant message.
    kLog.info("Prompt cancelled, partial response preserved",
                        {{"partial_text_len", std::to_string(response_text_.size())}});
    return Result(response_text_);
  }
  if (const auto& steering = loop_.options().steering) {
    if (auto applied = steering->apply_with(history(), ctx_.updates); !applied) {
      return Result(tl::unexpected(LoopError::internal(applied.error())));
    }
  }
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return Result(tl::unexpected(saved.error()));
  ++iteration_;
  const auto& limit = loop_.options().max_iterations;
  if (limit && iteration_ > *limit) return Result(tl::unexpected(LoopError(LoopError::MaxIterations{*limit})));

  if (ctx_.tool_registry) ctx_.tools = ctx_.tool_registry->definitions();
  kLog.debug("Starting loop iteration", {{"iteration", std::to_string(iteration_)}});

  brenvik_message::inference::GenerateOptions options;
  if (std::string system = system_prompt(); !system.empty()) options.system = std::move(system);
  if (!force_final_answer_) options.tools = ctx_.tools;
  options.request_options = loop_.generation_provider_options();
  options.temperature = ctx_.model_settings.temperature;
  options.max_tokens = ctx_.model_settings.max_tokens;
  options.reasoning_effort =
      loop_.options().reasoning_effort.value_or(brenvik_message::inference::ReasoningEffort::Medium);

  kLog.debug("Calling provider",
                       {{"iteration", std::to_string(iteration_)},
                        {"message_count", std::to_string(history().size())},
                        {"tool_count", std::to_string(ctx_.tools.size())}});
  const platform::async::CancellationToken request = ctx_.cancel.child();
  // New guidance cancels the request token while it is watched.
  if (guidance_interrupts()) watch_ = loop_.options().steering->watch(request);
  auto generated = ctx_.provider->generate(history(), std::move(options), request);
  if (ctx_.cancel.is_cancelled()) {
    watch_.reset();
    request.cancel();
    return Result(tl::unexpected(LoopError(LoopError::Cancelled{})));
  }
  if (!generated) {
    if (request.is_cancelled()) return guidance_exit(request, {});
    watch_.reset();
    return Result(tl::unexpected(LoopError::from_provider_error(std::move(generated.error()))));
  }

  Step step;
  auto exit = read_stream(**generated, request, step);
  watch_.reset();
  if (exit) return exit;
  if (step.guidance) return guidance_exit(request, step.text);
  return finish_step(step);
}

Turn::Exit Turn::read_stream(brenvik_provider::stream::ChunkStream& stream,
                             const platform::async::CancellationToken& request, Step& step) {
  for (;;) {
    auto next = stream.next(request);
    if (ctx_.cancel.is_cancelled()) {
      // Stop while the reply streams keeps what arrived.
      request.cancel();
      history() = progress::observed_snapshot(history(), step.ordered, step.text, step.observed_results);
      kLog.info("Stream cancelled, partial response preserved",
                          {{"partial_text_len", std::to_string(step.text.size())}});
      return Result(step.text);
    }
    const bool failed = !next || (next->has_value() && !**next);
    if (failed && request.is_cancelled()) {
      step.guidance = true;  // only guidance cancels the request token
      return std::nullopt;
    }
    if (!next) return Result(tl::unexpected(LoopError::internal("reply stream wait failed")));
    if (!next->has_value()) return std::nullopt;  // the end of the stream
    auto item = std::move(**next);
    if (!item) return Result(tl::unexpected(LoopError::from_provider_error(std::move(item.error()))));
    if (std::visit([](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          return std::is_same_v<K, StreamChunk::ToolCallStart> || std::is_same_v<K, StreamChunk::ToolCall> ||
                 std::is_same_v<K, StreamChunk::ToolObserved>;
        },
        item->kind)) {
      watch_.reset();  // guidance no longer interrupts a step that calls tools
    }
    if (auto exit = handle_chunk(std::move(*item), step)) return exit;
  }
}

Turn::Exit Turn::handle_chunk(StreamChunk chunk, Step& step) {
  auto lifecycle = [&](std::string id, ToolLifecyclePhase phase, std::string name, std::optional<std::string> input,
                       std::optional<std::string> output = std::nullopt,
                       std::optional<ToolTerminalStatus> status = std::nullopt) {
    ctx_.send_update(update::ToolLifecycle{tool_history::tool_lifecycle_update(
        std::move(id), phase, std::move(name), std::move(input), std::move(output), status, std::nullopt)});
  };
  return std::visit(
      [&](auto& kind) -> Exit {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, StreamChunk::ResolvedProvider>) {
          ctx_.send_update(update::ServedBy{kind.name});
        } else if constexpr (std::is_same_v<K, StreamChunk::TextDelta>) {
          step.text += kind.text;
          if (loop_.options().persist_streamed_text) {
            context::LoopUpdate delta = update::TextDelta{kind.text};
            auto saved = loop_.persist_observed_progress(step.ordered, step.text, step.observed_results, history(),
                                                         &delta);
            if (!saved) return Result(tl::unexpected(saved.error()));
          }
          ctx_.send_update(update::TextDelta{std::move(kind.text)});
        } else if constexpr (std::is_same_v<K, StreamChunk::ReasoningDelta>) {
          ctx_.send_update(update::ReasoningDelta{std::move(kind.text)});
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolCallStart>) {
          if (!step.pending.contains(kind.id)) step.pending_order.push_back(kind.id);
          step.pending.insert_or_assign(kind.id, std::pair{kind.name, std::string()});
          lifecycle(kind.id, ToolLifecyclePhase::IdentityKnown, kind.name, std::nullopt);
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolInputDelta>) {
          if (auto found = step.pending.find(kind.id); found != step.pending.end()) {
            found->second.second += kind.text;
            lifecycle(kind.id, ToolLifecyclePhase::ReceivingInput, found->second.first, found->second.second);
          }
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolCall>) {
          if (!step.has_call(kind.id)) step.calls.push_back({kind.id, kind.name, kind.input});
          lifecycle(kind.id, ToolLifecyclePhase::ReadyToExecute, kind.name, kind.input);
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolObserved>) {
          if (!step.text.empty()) {
            step.ordered.push_back(ContentPart{ContentPart::Text{std::move(step.text)}});
            step.text.clear();
          }
          step.ordered.push_back(ContentPart{ContentPart::ToolUse{kind.id, kind.name, parse_or_null(kind.input)}});
          step.observed.emplace_back(kind.id, kind.name);
          lifecycle(kind.id, ToolLifecyclePhase::Executing, kind.name, kind.input);
          context::LoopUpdate started = update::ToolCallStarted{kind.id, kind.name, kind.input};
          auto saved =
              loop_.persist_observed_progress(step.ordered, step.text, step.observed_results, history(), &started);
          if (!saved) return Result(tl::unexpected(saved.error()));
          ctx_.send_update(std::move(started));
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolResultObserved>) {
          std::string name = "unknown";
          for (const auto& [id, observed_name] : step.observed) {
            if (id == kind.id) name = observed_name;
          }
          if (!step.observed_results.contains(kind.id)) step.observed_result_order.push_back(kind.id);
          step.observed_results.insert_or_assign(kind.id, progress::ObservedResult{kind.success, kind.result});
          context::LoopUpdate finished = update::ToolResult{kind.id, name, kind.result, std::nullopt, kind.success};
          auto saved =
              loop_.persist_observed_progress(step.ordered, step.text, step.observed_results, history(), &finished);
          if (!saved) return Result(tl::unexpected(saved.error()));
          lifecycle(kind.id, ToolLifecyclePhase::StreamingOutput, name, std::nullopt, kind.result);
          if (kind.success) {
            lifecycle(kind.id, ToolLifecyclePhase::Completed, name, std::nullopt, kind.result,
                      ToolTerminalStatus::Success);
          } else {
            lifecycle(kind.id, ToolLifecyclePhase::Failed, name, std::nullopt, kind.result, ToolTerminalStatus::Error);
          }
          ctx_.send_update(std::move(finished));
        } else if constexpr (std::is_same_v<K, StreamChunk::FinishStep>) {
          step.finish = kind.reason;
          step.finish_seen = true;
          step.input_tokens += kind.usage.input;
          step.output_tokens += kind.usage.output;
          const auto& info = ctx_.provider->model_info();
          update::TokenUsage usage;
          usage.step_input_tokens = step.input_tokens;
          usage.step_output_tokens = step.output_tokens;
          usage.step_cost = info.cost.input * step.input_tokens / 1'000'000.0 +
                            info.cost.output * step.output_tokens / 1'000'000.0;
          usage.context_window = info.limit.context;
          ctx_.send_update(std::move(usage));
        } else if constexpr (std::is_same_v<K, StreamChunk::Error>) {
          std::string text = "Stream error: " + kind.message;
          kLog.warn("Stream error", {{"error", kind.message}});
          ctx_.send_update(update::ErrorNotice{text});
          if (!step.text.empty()) history().push_back(Message::assistant(step.text));
          return Result(tl::unexpected(LoopError::internal(text)));
        }
        return std::nullopt;
      },
      chunk.kind);
}

Turn::Exit Turn::finish_step(Step& step) {
  const auto& steering = loop_.options().steering;
  if (step.observed.empty() && steering && steering->accepts_during_reply() && steering->has_pending()) {
    // Guidance queued when the reply ended: the step's text stays, its calls
    // are dropped, and the next iteration applies the guidance.
    if (!step.text.empty()) history().push_back(Message::assistant(step.text));
    return std::nullopt;
  }
  // Started calls whose completion never came run too, in arrival order; a
  // call without an id cannot be answered and is dropped.
  for (const auto& id : step.pending_order) {
    if (id.empty() || step.has_call(id)) continue;
    const auto& [name, arguments] = step.pending.at(id);
    step.calls.push_back({id, name, arguments});
  }
  step.pending.clear();
  step.pending_order.clear();

  if (loop_.options().require_completion) {
    std::vector<StreamChunk::ToolCall> calls;
    for (const auto& call : step.calls) calls.push_back({call.id, call.name, call.arguments});
    brenvik_tools::registry::ToolRegistry empty;
    const auto& registry = ctx_.tool_registry ? *ctx_.tool_registry : empty;
    if (!tool_history::completed_step(ctx_.tools, registry, step.finish_seen, step.finish, calls)) {
      return Result(tl::unexpected(LoopError::internal("response did not complete successfully")));
    }
  }

  response_text_ = step.text;
  if (!step.text.empty() || !step.calls.empty() || !step.observed.empty()) {
    Message message;
    message.role = brenvik_message::conversation::Role::Assistant;
    if (!step.observed.empty()) {
      message.content = step.ordered;
      if (!step.text.empty()) message.content.push_back(ContentPart{ContentPart::Text{step.text}});
      // Requested calls of a mixed step need their tool-use parts too, or their
      // results would answer nothing.
      for (const auto& call : step.calls) {
        message.content.push_back(ContentPart{ContentPart::ToolUse{call.id, call.name, parse_or_null(call.arguments)}});
      }
    } else {
      if (!step.text.empty()) message.content.push_back(ContentPart{ContentPart::Text{step.text}});
      for (const auto& call : step.calls) {
        message.content.push_back(ContentPart{ContentPart::ToolUse{call.id, call.name, parse_or_null(call.arguments)}});
      }
    }
    history().push_back(std::move(message));
  }
  for (const auto& id : step.observed_result_order) {
    const auto& result = step.observed_results.at(id);
    history().push_back(Message::tool_result(id, result.output));
  }
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return Result(tl::unexpected(saved.error()));

  if (!step.calls.empty()) return run_calls(step);
  if (steering && !steering->finish_if_empty()) return std::nullopt;

  bool observed_success = false;
  for (const auto& [id, result] : step.observed_results) observed_success = observed_success || result.success;
  if (observed_success && !force_final_answer_ && !loop_.options().open_tool_use) {
    force_final_answer_ = true;
    final_answer_instruction_ = std::string(kFinalAfterObserved);
    return std::nullopt;
  }

  kLog.debug("Prompt execution complete",
                       {{"loop_name", "standard"},
                        {"iterations", std::to_string(iteration_)},
                        {"response_len", std::to_string(response_text_.size())}});
  ctx_.send_update(update::FinalResponse{response_text_});
  return Result(response_text_);
}

Turn::Exit Turn::run_calls(const Step& step) {
  const auto& options = loop_.options();
  tools::ToolExecutor executor;
  executor.registry = ctx_.tool_registry ? ctx_.tool_registry : std::make_shared<brenvik_tools::registry::ToolRegistry>();
  executor.permission_checker = ctx_.permission_checker;
  executor.timeout = ctx_.provider->tool_timeout();
  executor.prepare_writes = options.executor_options.prepare_writes;
  executor.prepare_reads = options.executor_options.prepare_reads;
  executor.handles = ctx_.executor;
  const std::vector<Message> tool_view = history();

  std::vector<Message> pending_images;
  bool succeeded = false;
  auto lifecycle = [&](const StepCall& call, ToolLifecyclePhase phase, const std::string& output,
                       std::optional<json::Value> metadata, std::optional<ToolTerminalStatus> status) {
    ctx_.send_update(update::ToolLifecycle{tool_history::tool_lifecycle_update(
        call.id, phase, call.name, call.arguments, output, status, std::move(metadata))});
  };

  for (const auto& call : step.calls) {
    json::Value input = parse_or_null(call.arguments);
    tool_history::RepeatCheck verdict{tool_history::RepeatCheck::Proceed{}};
    if (!(options.open_tool_use && is_shell_interact(call.name, input))) {
      verdict = loop_.with_detector(
          [&](tool_history::DoomLoopDetector& detector) { return detector.record_and_check(call.name, input); });
    }
    if (const auto* cached = std::get_if<tool_history::RepeatCheck::CachedSuccess>(&verdict.kind)) {
      kLog.info("Skipping semantically duplicate tool call and reusing cached result",
                          {{"tool", call.name}, {"call_id", call.id}});
      ctx_.send_update(update::StatusText{"Skipping repeated '" + call.name +
                                          "' call because an equivalent call already succeeded"});
      auto shown = loop_.short_circuit_tool_progress(ctx_, call.id, call.name, call.arguments, cached->output, true,
                                                     history(), pending_images);
      if (!shown) return Result(tl::unexpected(shown.error()));
      succeeded = true;
      continue;
    }
    if (std::holds_alternative<tool_history::RepeatCheck::Repeated>(verdict.kind)) {
      kLog.warn("Doom loop detected: 2 consecutive identical calls", {{"tool", call.name}});
      ctx_.send_update(update::StatusText{"Repeated '" + call.name + "' call blocked after 2 equivalent attempts"});
      auto shown = loop_.short_circuit_tool_progress(ctx_, call.id, call.name, call.arguments, blocked_text(call.name),
                                                     false, history(), pending_images);
      if (!shown) return Result(tl::unexpected(shown.error()));
      continue;
    }

    if (auto started = loop_.start_tool_progress(ctx_, call.id, call.name, call.arguments, history(), pending_images);
        !started) {
      return Result(tl::unexpected(started.error()));
    }
    tools::ToolCall request{call.name, ctx_.working_directory, ctx_.session_id, ctx_.cancel, call.id,
                            std::span<const Message>(tool_view), nullptr};
    auto result = executor.execute_with_call_id_admitted(input, request);

    std::string text;
    std::optional<json::Value> metadata;
    bool success = false;
    if (!result) {
      if (result.error().kind() == brenvik_tools_core::ToolError::Kind::ContextLimit) {
        ctx_.send_update(update::Notice{"[context] " + result.error().message()});
      }
      text = cap_output("Error: " + result.error().message());
    } else {
      if (auto image = tool_images::message(call.id, result->metadata, turn_id_)) {
        pending_images.push_back(std::move(*image));
      }
      text = cap_output(std::move(result->output));
      if (!result->metadata.is_null()) metadata = result->metadata;
      success = true;
      succeeded = true;
    }
    const auto tool = executor.registry->get(tools::short_name(call.name));
    const bool requires_permission = !tool || tool->requires_permission();
    loop_.with_detector([&](tool_history::DoomLoopDetector& detector) {
      detector.record_executed(call.name, input, requires_permission,
                               success && !options.open_tool_use ? std::optional<std::string>(text) : std::nullopt);
    });
    kLog.info("Tool completed",
                        {{"tool", call.name}, {"call_id", call.id}, {"success", success ? "true" : "false"},
                         {"output_len", std::to_string(text.size())}});
    context::LoopUpdate finished = update::ToolResult{call.id, call.name, text, metadata, success};
    if (auto saved = loop_.persist_tool_progress(history(), pending_images, finished); !saved) {
      return Result(tl::unexpected(saved.error()));
    }
    lifecycle(call, ToolLifecyclePhase::StreamingOutput, text, metadata, std::nullopt);
    if (success) {
      lifecycle(call, ToolLifecyclePhase::Completed, text, metadata, ToolTerminalStatus::Success);
    } else {
      lifecycle(call, ToolLifecyclePhase::Failed, text, metadata, ToolTerminalStatus::Error);
    }
    ctx_.send_update(std::move(finished));
  }

  if (succeeded && !options.open_tool_use) {
    force_final_answer_ = true;
    final_answer_instruction_ = std::string(kFinalAfterBatch);
  }
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return Result(tl::unexpected(saved.error()));
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, LoopError> StandardLoop::run_prompt(std::string prompt, context::LoopContext& context) {
  return Turn(*this, context).run(std::move(prompt));
}

}  // namespace brenvik_agent_loop::standard
