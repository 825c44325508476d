// The turn of `StandardLoop`: the prompt becomes a user message, then each
// iteration refreshes the tool catalog, assembles the system prompt and the
// offered tools, makes one model call, reads its reply stream and runs the
// reply's tool calls one after another through the executor, until a reply
// asks for no tools.
//
// Every wait (the call, each stream item, a connectivity delay) blocks the
// turn's own thread. The call and the stream share one request token, a
// child of the turn's token, so Stop ends either wait; guidance cancels that
// token while it may interrupt. A tool runs as a task of a group under the
// turn's token, and the turn waits for it to return, so no tool effect lands
// after the turn ended.

#include <brenvik_protocol/identity.hpp>
#include <brenvik_provider/language_model.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_tools/skill_resource.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/task_context.hpp>
#include <platform/async/task_group.hpp>
#include <platform/crypto/random.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>

#include "brenvik_agent_loop/image_input_adapter.hpp"
#include "brenvik_agent_loop/recovery/decide.hpp"
#include "brenvik_agent_loop/standard.hpp"
#include "brenvik_agent_loop/standard/image_projection.hpp"
#include "brenvik_agent_loop/standard/observational_memory.hpp"
#include "brenvik_agent_loop/standard/runtime_recovery.hpp"
#include "brenvik_agent_loop/standard/skill_context.hpp"
#include "brenvik_agent_loop/standard/tool_images.hpp"
#include "brenvik_agent_loop/standard/tools.hpp"
#include "brenvik_agent_loop/standard/transcript_detail.hpp"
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
using brenvik_provider::error::ProviderError;
using platform::async::CancellationToken;

const platform::log::Logger kLog{"brenvik_agent_loop::standard"};
// Counted in bytes, not characters. The notice in cap_output spells the number out, so both must
// change together.
constexpr std::size_t kMaxToolOutputBytes = 50'000;
// Bounds the forced compactions after a context overflow over the whole turn; the routine
// compaction in iterate is not counted.
constexpr std::uint32_t kMaxCompactions = 3;
// Limits the names listed in the assembly record; its tool_count still gives the full number.
constexpr std::size_t kAssemblyToolNames = 8;
// Limits how many servers are asked for their state; mcp_count still covers every discovery
// source.
constexpr std::size_t kAssemblyServers = 10;
// Shared by all status reads of one assembly record, not granted to each.
constexpr auto kStatusDeadline = std::chrono::seconds(2);

constexpr std::string_view kUncertainDelivery =
    "Tool execution ended without certain delivery; inspect its effects before continuing";
constexpr std::string_view kFinalAfterBatch =
    "A tool has already completed successfully. Do not call more tools. Provide the final answer for the user now "
    "using the existing tool results.";
constexpr std::string_view kFinalAfterObserved =
    "A tool has already returned a successful result. Do not call any more tools. Provide the final answer for the "
    "user now.";
constexpr std::string_view kFinalDefault =
    "A tool has already completed successfully. Do not call more tools. Produce the final user-facing answer using "
    "the existing tool results in the conversation and stop.";
// Must keep its "{}" placeholder: blocked_text looks it up without a check, and
// std::string::replace throws when given npos as the position.
constexpr std::string_view kBlockedText =
    "Tool execution blocked: repeated equivalent '{}' calls were detected. Stop retrying minor variations and "
    "provide a final answer or try a meaningfully different approach.";

// Malformed JSON is not an error here. It becomes null, and a call with broken arguments still
// goes on to the tool and into the history with null as its input.
json::Value parse_or_null(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

// Cuts `text` at the last character boundary at or before the limit and notes
// the full byte length; shorter texts pass whole.
std::string cap_output(std::string text) {
  if (text.size() <= kMaxToolOutputBytes) return text;
  const std::size_t total = text.size();
  // The byte at the cut is the first one dropped, and it exists because the text is longer than
  // the limit. If it is a UTF-8 continuation byte, the cut moves back to the character's first
  // byte. For a three-byte character at offsets 49,999 to 50,001 the cut goes from 50,000 to
  // 49,999 and the whole character is left out.
  std::size_t cut = kMaxToolOutputBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // Uses the length taken before the resize. The notice comes on top of the limit, so the result
  // can be slightly longer than 50,000 bytes.
  text += "\n\n... [Output truncated: " + std::to_string(total) + " chars total, showing first 50000]";
  return text;
}

std::string blocked_text(std::string_view name) {
  std::string out(kBlockedText);
  out.replace(out.find("{}"), 2, name);
  return out;
}

// Matches a shell call whose input looks like {"request": {"action": "interact"}}; any other shape
// is false. In run_calls such calls skip the repeat check when open tool use is on.
bool is_shell_interact(std::string_view name, const json::Value& input) {
  if (name != "shell") return false;
  const json::Value* request = input.find("request");
  if (request == nullptr) return false;
  const json::Value* action = request->find("action");
  return action != nullptr && action->is_string() && action->string() == "interact";
}

// The names go out in the transcript detail and the step summary, so their spelling is part of
// those records. With no default label, a compiler that checks switches can point at a missing
// enumerator.
std::string_view finish_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::EndTurn: return "EndTurn";
    case FinishReason::Stop: return "Stop";
    case FinishReason::MaxTokens: return "MaxTokens";
    case FinishReason::ToolUse: return "ToolUse";
    case FinishReason::ContentFilter: return "ContentFilter";
    case FinishReason::Other: return "Other";
  }
  return "Other";
}

// The fallback equals the effort that request_options picks when none is configured.
std::string_view effort_name(brenvik_message::inference::ReasoningEffort effort) {
  using brenvik_message::inference::ReasoningEffort;
  switch (effort) {
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
  }
  return "medium";
}

// Rounds down, so 1.9996 s is 1999. Negative spans must be caught first, as the unsigned cast
// would turn them into huge numbers.
std::uint64_t whole_ms(platform::async::Duration duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

double epoch_ms(platform::async::SystemTime time) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// Empty parts are not skipped: "a", "" and "b" come out with two blank separators in a row. A
// caller that wants no gap has to leave the empty part out, as system_prompt does for memory and
// skill text.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// A tool call that the loop itself has to run. The arguments stay the raw JSON text from the model
// and are parsed at each place that needs them.
struct StepCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What one reply stream produced.
struct Step {
  // Holds the text since the last externally run tool. Each ToolObserved chunk moves it into the
  // ordered parts, so in a mixed reply this is just the tail.
  std::string text;
  // Calls that were started, with the argument text gathered so far. Entries stay here after the
  // call completes; finish_step skips those that are already in the calls.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pending;  // id → (name, arguments)
  std::vector<std::string> pending_order;                                          // arrival order of starts
  std::vector<StepCall> calls;
  // Tools the provider ran by itself. They are recorded, and their results stored, but they do not
  // go through the executor.
  std::vector<std::pair<std::string, std::string>> observed;  // (id, name), arrival order
  progress::ObservedResults observed_results;
  // Order in which results first came in; finish_step uses it to add them to the history in that
  // order.
  std::vector<std::string> observed_result_order;
  // Text and tool-use parts in reply order, up to and including the last externally run tool.
  std::vector<ContentPart> ordered;
  FinishReason finish = FinishReason::EndTurn;
  // Tells a real EndTurn from the default value above when the stream ends without a finish
  // report.
  bool finish_seen = false;
  bool guidance = false;  // guidance interrupted the stream
  bool retried = false;   // the stream failed and the iteration is made again
  transcript_detail::StepUsage usage;  // summed over the step's finish reports
  // Adds up text, reasoning and tool input, and serves as the failure point when a broken stream
  // is handed to recovery.
  std::uint64_t received_bytes = 0;

  bool has_call(std::string_view id) const {
    for (const auto& call : calls) {
      if (call.id == id) return true;
    }
    return false;
  }
  // Reasoning and usage are not looked at. A stream that sent nothing but reasoning before it
  // failed still counts as empty, and may be compacted or waited for and then made again.
  bool received_nothing() const {
    return text.empty() && pending.empty() && calls.empty() && ordered.empty() && observed.empty() &&
           observed_results.empty();
  }
  void add_received(std::size_t bytes) {
    // Stops at the largest value instead of wrapping: the comparison is made by subtraction, which
    // cannot overflow itself.
    received_bytes = bytes > UINT64_MAX - received_bytes ? UINT64_MAX : received_bytes + bytes;
  }
};

// What the turn knows of the request in flight.
struct Request {
  // Ties the assembly record, the completed or failed record and the step summary of one request
  // together.
  std::string step_id;
  platform::async::SteadyTime started{};
  double started_ms = 0;
  // Set by the first text chunk; reasoning and tool chunks leave it empty, and summarise then
  // falls back to the full duration.
  std::optional<platform::async::SteadyTime> first_token_at;
  std::optional<std::string> served_by;
  // Stays null when the context has no update listener, and is moved out by the step summary.
  json::Value snapshot;
};

// Ends a turn, or (nullopt) goes on with the next iteration head.
using Result = tl::expected<std::string, LoopError>;
using Exit = std::optional<Result>;

// The outer optional says that the turn ends, the inner expected says how. An error must therefore
// be wrapped as a Result first, as an empty Exit means carry on.
Exit fail(LoopError error) { return Result(tl::unexpected(std::move(error))); }

// Holds the state of one prompt from start to end and is built anew for each, because counters and
// flags such as the forced final answer are not reset between runs. The loop and context are held
// by reference and must outlive it. Helpers report through Exit: an empty one continues, a filled
// one ends the turn with that result.
class Turn {
 public:
  Turn(const StandardLoop& loop, context::LoopContext& context) : loop_(loop), ctx_(context) {}

  Result run(std::string prompt);

 private:
  // Relies on the null check at the start of run, which comes before the first use.
  std::vector<Message>& history() { return *ctx_.messages; }
  // May be null when no progress store is configured; the recovery calls are handed the raw
  // pointer as it is.
  brenvik_agent_loop::progress::ConversationProgress* sink() const { return loop_.options().progress.get(); }
  tl::expected<void, LoopError> begin_recovery(Message user);
  // Marks the request finished under recovery (after Stop).
  Exit complete_recovery() {
    // Does nothing without recovery, so the paths for Stop can call it regardless. A failed save
    // replaces the result the turn would have had.
    if (recovery_) {
      if (auto done = recovery_->complete(sink(), history()); !done) return fail(done.error());
    }
    return std::nullopt;
  }
  template <class F>
  decltype(auto) admitted(F&& fn) {
    // Without a gate the call runs directly. Both branches return what the callable returns, so
    // their deduced types have to match.
    if (!gate_) return std::forward<F>(fn)();
    return ostrel_request_phases::admission::scope(gate_, std::forward<F>(fn));
  }
  const platform::async::Clock& clock() const {
    // All times of a request must come from here, since start, first token and end are subtracted
    // from one another.
    return ctx_.runtime ? ctx_.runtime->clock() : platform::async::Clock::real();
  }
  // Besides demanding a properly finished reply, this option switches on the transcript details
  // and the check for skill readers.
  bool require_completion() const { return loop_.options().require_completion; }

  Exit iterate();
  Exit cancel_exit();
  Exit refresh_catalog();
  std::string system_prompt();
  brenvik_message::inference::GenerateOptions request_options(std::string system);
  std::vector<Message> request_messages();
  json::Value request_snapshot(std::span<const Message> messages,
                               const brenvik_message::inference::GenerateOptions& options) const;
  void publish_assembly(const brenvik_message::inference::GenerateOptions& options);
  Exit read_stream(brenvik_provider::stream::ChunkStream& stream, const CancellationToken& request, Step& step);
  Exit handle_chunk(StreamChunk chunk, Step& step);
  Exit call_failed(ProviderError error);
  Exit stream_failed(ProviderError error, Step& step);
  tl::expected<bool, LoopError> recover_context_overflow();
  tl::expected<bool, LoopError> wait_for_connectivity(const ProviderError& error, bool allowed);
  Exit retry() {
    // Undoes the increment made at the iteration head, so a request that is made again does not
    // use up the limit. With a limit of 3, a retry in iteration 3 goes back to 2 and the next head
    // counts 3 again. It must be called after the head has counted.
    --iteration_;
    return std::nullopt;
  }
  Exit finish_step(Step& step);
  void summarise(const Step& step);
  Exit run_calls(const Step& step);
  brenvik_tools_core::tool::ToolResult run_tool(const tools::ToolExecutor& executor, const StepCall& call,
                                                json::Value input, std::span<const Message> tool_view,
                                                tools::ToolEffectAdmission* admission);
  Exit end_turn();
  // Interruption makes the same request again from the history, and is limited to providers that
  // are not stateful. For the others, guidance waits for a later iteration head.
  bool guidance_interrupts() const {
    const auto& steering = loop_.options().steering;
    return steering && steering->accepts_during_reply() && !ctx_.provider->is_stateful();
  }
  // Guidance interrupted the call or the stream: the step's text stays, the
  // rest of the step is dropped, and the interrupted iteration is made again.
  Exit guidance_exit(const CancellationToken& request, const std::string& text) {
    // Ends the watch before cancelling the token it watches over, then tells the abandoned call to
    // stop. The text is empty when the call had not yet given a stream, and then no message is
    // added.
    watch_.reset();
    request.cancel();
    if (!text.empty()) history().push_back(Message::assistant(text));
    return retry();
  }
  void publish_failed(const ProviderError& error) {
    // Reads the id and start time of the current request, so it has to run before the next
    // iteration replaces them.
    if (require_completion()) transcript_detail::failed(ctx_, request_.step_id, request_.started, error, clock());
  }
  // The registry the turn's tools come from: its own copy.
  const brenvik_tools::registry::ToolRegistry& registry() const { return *registry_; }

  const StandardLoop& loop_;
  context::LoopContext& ctx_;
  // Shared with the executor in run_calls. refresh_catalog swaps the pointer instead of changing
  // the registry in place.
  std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_;
  // Counts the requests that were not taken back by retry; compared with the configured maximum at
  // each head.
  std::uint32_t iteration_ = 0;
  // Grows with each successful forced compaction and is not reset within the turn.
  std::uint32_t compactions_ = 0;
  // The connectivity waits' decision word: bit 0 set while a sequence of
  // waits runs, the count of its waits in the high half.
  std::uint64_t connectivity_ = 0;
  // Text of the last finished step, empty if that step held just tool calls. It is the turn's
  // answer at a normal end and when Stop is seen at an iteration head.
  std::string response_text_;
  // Once set it stays set for the turn: later requests offer no tools, and the system prompt ends
  // with an instruction to answer.
  bool force_final_answer_ = false;
  std::optional<std::string> final_answer_instruction_;
  // Identifier of the prompt that opened the turn. After a resumed request it is the saved input's
  // identifier, so new messages join the old turn.
  std::string turn_id_;
  skill_context::Cache skills_;
  // Filled by each iteration and emptied by system_prompt, so the text of one iteration cannot
  // leak into the next.
  std::string skill_context_text_;
  Request request_;
  // While it is held, new guidance cancels the request token. It has to be released once the reply
  // calls tools and on each way out of the call.
  steering::SteeringQueue::Watch watch_;
  // Empty when no recovery authority is configured or the provider is stateful; each use tests for
  // that.
  std::optional<runtime_recovery::State> recovery_;
  // Set by a save of the whole history that goes straight back to the next
  // iteration head; cleared by that head.
  bool history_saved_ = false;
  // The request's admission gate under recovery; installed around the call
  // and every read of its stream.
  std::shared_ptr<ostrel_request_phases::admission::Admission> gate_;
  // A copy of the current request's token, kept because handle_chunk must be able to cancel the
  // request but is not handed the token.
  std::optional<CancellationToken> request_token_;
};

// The order of the parts matters: refresh notices, the prompt itself, memory, skill text, and the
// instruction for a final answer last. It empties the skill text as it goes, so it may be called
// just once per iteration.
std::string Turn::system_prompt() {
  std::vector<std::string> parts(registry().refresh_notices().begin(), registry().refresh_notices().end());
  // A configured source takes the place of the fixed prompt altogether. If it yields no text, the
  // fixed prompt is not used as a fallback.
  if (ctx_.system_prompt_source) {
    if (auto text = ctx_.system_prompt_source->system_prompt(ctx_.cancel)) parts.push_back(std::move(*text));
  } else if (ctx_.system_prompt) {
    parts.push_back(*ctx_.system_prompt);
  }
  const auto& memory = loop_.options().memory;
  // The same three conditions guard the observation step in end_turn, so memory is shown and
  // updated in the same sessions.
  if (ctx_.observational_memory_enabled && ctx_.memory_state != nullptr && ctx_.token_state_machine != nullptr) {
    auto block = memory ? memory->prompt_block(ctx_) : standard::memory::prompt_block(ctx_);
    if (block && !block->text.empty()) {
      kLog.debug("OM: Injecting " + std::to_string(block->observations) + " observations (" +
                 std::to_string(block->tokens) + " tokens) into system prompt");
      parts.push_back(std::move(block->text));
    }
  }
  // Takes the text and leaves the member empty in one step.
  if (!skill_context_text_.empty()) parts.push_back(std::exchange(skill_context_text_, {}));
  if (force_final_answer_) parts.emplace_back(final_answer_instruction_.value_or(std::string(kFinalDefault)));
  return join_parts(parts);
}

// Checks the context, prepares the registry and recovery, stores the prompt, then repeats iterate
// until it gives a result. The prompt is saved before the first model call, so a crash during that
// call does not lose it.
Result Turn::run(std::string prompt) {
  kLog.debug("Starting prompt execution", {{"loop_name", "standard"}, {"session_id", ctx_.session_id}});
  // These two checks come first because everything below dereferences the history and the provider
  // without asking again.
  if (ctx_.messages == nullptr) return tl::unexpected(LoopError::internal("the turn has no history"));
  if (!ctx_.provider) return tl::unexpected(LoopError::internal("the turn has no model"));
  // Works on a copy, so a refresh of the catalog leaves the context's own registry as it was.
  // Without one the turn runs with an empty registry and offers no tools of its own.
  registry_ = ctx_.tool_registry ? std::make_shared<brenvik_tools::registry::ToolRegistry>(*ctx_.tool_registry)
                                 : std::make_shared<brenvik_tools::registry::ToolRegistry>();
  // The detector belongs to the loop and outlives the turn; without the reset, calls from an
  // earlier prompt would count as repetitions.
  loop_.with_detector([](tool_history::DoomLoopDetector& detector) { detector.reset(); });

  Message user = image_input_adapter::message(std::move(prompt), ctx_.images)
                     .with_skill_bindings(loop_.options().skill_bindings);
  // On an error from the checks inside, the prompt has not been added, so the history is as the
  // caller passed it.
  if (auto begun = begin_recovery(std::move(user)); !begun) return tl::unexpected(std::move(begun.error()));
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return tl::unexpected(saved.error());
  // Lets the first iteration head skip a second save of the same history.
  history_saved_ = true;

  for (;;) {
    if (auto exit = iterate()) return std::move(*exit);
  }
}

// Adds the prompt to the history and sets up runtime recovery: resumes a
// saved interrupted request (only when asked to) or starts a fresh state.
tl::expected<void, LoopError> Turn::begin_recovery(Message user) {
  const auto& options = loop_.options();
  // A stateful provider is left out, so its turns run without checkpoints or an admission gate.
  const bool recoverable = options.recovery_authority.has_value() && !ctx_.provider->is_stateful();
  if (recoverable && options.progress) {
    auto loaded = options.progress->load_recovery();
    if (!loaded) return tl::unexpected(LoopError::persistence(loaded.error()));
    if (const auto& saved = *loaded) {
      // The saved request is checked against the present history before anything is changed.
      if (auto valid = saved->validate(history()); !valid) return tl::unexpected(LoopError::persistence(valid.error()));
      // A leftover request blocks new prompts until the caller decides what to do with it; it is
      // neither resumed nor discarded silently.
      if (!options.explicit_recovery) {
        return tl::unexpected(
            LoopError::internal("An interrupted request requires explicit recovery or cancellation"));
      }
      auto restored = runtime_recovery::State::restored(*saved, *options.recovery_authority,
                                                        loop_.generation_provider_options(),
                                                        options.append_prompt_on_recovery,
                                                        ctx_.provider->supports_credential_admission());
      if (!restored) return tl::unexpected(std::move(restored.error()));
      // Must be set before the prompt is tagged below, so that the message carries the resumed
      // turn's identifier.
      turn_id_ = saved->input_id;
      // Without this option the given prompt is not added, and the turn continues from the history
      // alone.
      if (options.append_prompt_on_recovery) {
        history().push_back(std::move(user).with_provenance(brenvik_protocol::identity::Identifier::message(), turn_id_));
      }
      recovery_ = std::move(*restored);
      // Stores the restored state together with the history, so a prompt appended just above is
      // covered as well.
      return recovery_->persist(sink(), history());
    }
  }
  turn_id_ = brenvik_protocol::identity::Identifier::message();
  // The message that opens a turn uses one identifier both for itself and for the turn, unlike the
  // resumed case above, which makes a new one for the message.
  history().push_back(std::move(user).with_provenance(turn_id_, turn_id_));
  if (recoverable) {
    recovery_ = runtime_recovery::State::create(*options.recovery_authority, turn_id_,
                                                loop_.generation_provider_options());
  }
  return {};
}

// Used when Stop is seen between requests, at the head or during a catalog refresh. It returns a
// success with the last step's text, which is empty if no step has finished; Stop during the call
// itself gives a Cancelled error instead.
Exit Turn::cancel_exit() {
  if (auto failed = complete_recovery()) return failed;
  // The last step's text is already in the history as its assistant message.
  kLog.info("Prompt cancelled, partial response preserved",
            {{"partial_text_len", std::to_string(response_text_.size())}, {"session_id", ctx_.session_id}});
  return Result(response_text_);
}

Exit Turn::refresh_catalog() {
  // A registry without sources needs no refresh and thus no task runtime; the missing runtime is
  // an error just when there is something to refresh.
  if (registry().sources().empty()) return std::nullopt;
  if (!ctx_.runtime) return fail(LoopError::internal("Unable to refresh tool catalog: no task runtime"));
  // A refreshed copy replaces the turn's registry only when it succeeded.
  auto refreshed = std::make_shared<brenvik_tools::registry::ToolRegistry>(registry());
  auto done = refreshed->refresh(*ctx_.runtime, ctx_.cancel);
  // Comes before the error check, so that a refresh broken off by Stop is not reported as a
  // catalog failure.
  if (ctx_.cancel.is_cancelled()) return cancel_exit();
  if (!done) return fail(LoopError::internal("Unable to refresh tool catalog: " + done.error().message()));
  registry_ = std::move(refreshed);
  return std::nullopt;
}

brenvik_message::inference::GenerateOptions Turn::request_options(std::string system) {
  brenvik_message::inference::GenerateOptions options;
  if (!system.empty()) options.system = std::move(system);
  // With a forced final answer the tool list stays empty, so the model is not offered any tool
  // even if it ignores the instruction.
  if (!force_final_answer_) options.tools = ctx_.tools;
  options.request_options = loop_.generation_provider_options();
  options.temperature = ctx_.model_settings.temperature;
  options.max_tokens = ctx_.model_settings.max_tokens;
  // An unset effort is sent as Medium, so the request names one in either case.
  options.reasoning_effort =
      loop_.options().reasoning_effort.value_or(brenvik_message::inference::ReasoningEffort::Medium);
  return options;
}

// Builds the messages as the provider will see them. Image projection and the compactor's
// transform act on a copy, so the stored history keeps its original content.
std::vector<Message> Turn::request_messages() {
  std::vector<Message> messages =
      loop_.options().project_images
          ? image_projection::project(history(), ctx_.provider->model_info().capabilities.input.image,
                                      loop_.options().vision_tool_fallback)
          : history();
  if (const auto& compactor = loop_.options().context_compactor) return compactor->transform(std::move(messages));
  return messages;
}

// Turns the final request into JSON that shares nothing with the messages and options, which
// iterate moves into the call soon after. Unset values are written as null, so the fields are the
// same for each request.
json::Value Turn::request_snapshot(std::span<const Message> messages,
                                   const brenvik_message::inference::GenerateOptions& options) const {
  json::Object out;
  json::Array listed;
  listed.reserve(messages.size());
  for (const auto& message : messages) listed.push_back(json::write_value(message));
  out.insert_or_assign("messages", json::Value(std::move(listed)));
  out.insert_or_assign("system", options.system ? json::Value(*options.system) : json::Value());
  json::Array tools;
  for (const auto& tool : options.tools) {
    json::Object entry;
    entry.insert_or_assign("name", tool.name);
    entry.insert_or_assign("description", tool.description);
    entry.insert_or_assign("parameters", tool.parameters);
    tools.push_back(json::Value(std::move(entry)));
  }
  out.insert_or_assign("tools", json::Value(std::move(tools)));
  out.insert_or_assign("temperature",
                       options.temperature ? json::Value(static_cast<double>(*options.temperature)) : json::Value());
  out.insert_or_assign("max_tokens", options.max_tokens ? json::Value(static_cast<std::uint64_t>(*options.max_tokens))
                                                        : json::Value());
  out.insert_or_assign("force_answer_without_tools", force_final_answer_);
  return json::Value(std::move(out));
}

// The "Session assembly" detail: what the request was made of. The servers'
// discovery states are read together, each as a task, under one short
// deadline; a state not read by then is null, so a slow server never holds
// up the request.
void Turn::publish_assembly(const brenvik_message::inference::GenerateOptions& options) {
  json::Object record;
  record.insert_or_assign("provider", std::string(ctx_.provider->provider_id()));
  record.insert_or_assign("model", ctx_.provider->model_info().id);
  // A string in the provider options wins over the general setting, because the record should name
  // the effort that was asked for most specifically. If neither is present the entry is null.
  json::Value effort;
  if (options.request_options) {
    if (const json::Value* named = options.request_options->find("reasoning_effort");
        named != nullptr && named->is_string()) {
      effort = *named;
    }
  }
  if (effort.is_null() && options.reasoning_effort) effort = std::string(effort_name(*options.reasoning_effort));
  record.insert_or_assign("effort", std::move(effort));
  record.insert_or_assign("system_prompt_bytes", options.system ? json::Value(static_cast<std::uint64_t>(
                                                                      options.system->size()))
                                                                : json::Value());
  record.insert_or_assign("tool_count", static_cast<std::uint64_t>(options.tools.size()));
  json::Array names;
  for (std::size_t i = 0; i < options.tools.size() && i < kAssemblyToolNames; ++i) {
    names.push_back(json::Value(options.tools[i].name));
  }
  record.insert_or_assign("tool_names", json::Value(std::move(names)));
  // Null means there is no skill tool or it does not list its skills; a tool with an empty list
  // gives 0.
  json::Value skills;
  if (auto tool = registry().get("skill")) {
    if (auto listed = tool->discovery_skills()) skills = static_cast<std::uint64_t>(listed->size());
  }
  record.insert_or_assign("skill_count", std::move(skills));

  // The server list below keeps pointers to these entries, so this container must stay alive and
  // unchanged until the states are read.
  const auto discovery = registry().discovery_sources();
  record.insert_or_assign("mcp_count", static_cast<std::uint64_t>(discovery.size()));
  std::vector<std::pair<std::string, const brenvik_tools::registry::live::ToolDiscovery*>> servers;
  for (const auto& entry : discovery) {
    // Counts the servers kept so far. Sources without a server name are passed over and do not use
    // up one of the ten places.
    if (servers.size() == kAssemblyServers) break;
    if (auto server = entry.server()) servers.emplace_back(std::move(*server), &entry);
  }
  using Status = std::optional<brenvik_tools::registry::live::ToolSourceStatus>;
  // Runs parallel to the servers by index. Entries start as null and stay so when a read does not
  // finish in time.
  std::vector<json::Value> states(servers.size());
  auto state_text = [](const Status& status) {
    return status ? json::Value(std::string(status->code)) : json::Value();
  };
  if (ctx_.runtime) {
    std::vector<platform::async::JoinHandle<Status>> reads;
    for (const auto& [server, entry] : servers) {
      // The task gets its own copy of the source, because a read that is given up may still be
      // running after this function has returned and its locals are gone.
      reads.push_back(ctx_.runtime->spawn("discovery status", ctx_.cancel,
                                          [source = *entry](const CancellationToken& token) {
                                            return source.status(token);
                                          }));
    }
    // Computed once, after all reads have started. Ten slow servers therefore hold the request up
    // for about two seconds together, not two seconds each.
    const auto deadline = platform::async::Deadline::after(clock(), kStatusDeadline);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      // Joined in order under the common deadline; once it has passed, later reads are still asked
      // and count if they are already done.
      if (auto read = reads[i].join(ctx_.cancel, deadline)) {
        states[i] = state_text(*read);
      } else {
        reads[i].abort();  // left to end on its own
      }
    }
  } else {
    // With no runtime the states are read one after another on this thread. The deadline does not
    // apply here, just the turn's cancellation.
    for (std::size_t i = 0; i < servers.size(); ++i) states[i] = state_text(servers[i].second->status(ctx_.cancel));
  }
  json::Array listed;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    json::Object entry;
    entry.insert_or_assign("server", servers[i].first);
    entry.insert_or_assign("state", std::move(states[i]));
    listed.push_back(json::Value(std::move(entry)));
  }
  record.insert_or_assign("mcp_servers", json::Value(std::move(listed)));
  transcript_detail::publish(ctx_, request_.step_id, "Session assembly", json::Value(std::move(record)));
}

// Makes one round: the head brings the history and catalog up to date, then the request is built,
// sent and read, and finish_step decides what follows. An empty Exit means another round, be it a
// retry, new guidance or finished tools.
Exit Turn::iterate() {
  // Head: Stop, guidance, save, count, refresh.
  // A head reached straight from a save of the same history stores nothing
  // new unless guidance arrives: that save is skipped.
  bool unchanged = std::exchange(history_saved_, false);
  if (ctx_.cancel.is_cancelled()) return cancel_exit();
  if (const auto& steering = loop_.options().steering) {
    // Taken before guidance is applied, because recovery is reset when the history has actually
    // grown, whatever count is reported.
    const std::size_t before = history().size();
    auto applied = steering->apply_with(history(), ctx_.updates);
    if (!applied) return fail(LoopError::internal(applied.error()));
    if (*applied > 0) unchanged = false;
    // The conversation moved on: the interrupted response is no longer resumed.
    if (recovery_ && history().size() > before) recovery_->reset_for_guidance();
  }
  // Saves guidance and anything a retry left in the history before the next request depends on it.
  if (!unchanged) {
    if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return fail(saved.error());
  }
  ++iteration_;
  const auto& limit = loop_.options().max_iterations;
  // Counting comes before the test, so a limit of 3 allows three requests and the fourth head
  // fails. The history has already been saved by then.
  if (limit && iteration_ > *limit) return fail(LoopError(LoopError::MaxIterations{*limit}));
  if (auto exit = refresh_catalog()) return exit;

  // Read after the refresh, so the tools offered, the prompt's notices and the later completeness
  // check all use the same catalog.
  ctx_.tools = registry().definitions();
  kLog.debug("Starting loop iteration", {{"iteration", std::to_string(iteration_)}});
  // Has to precede system_prompt, which consumes the text stored here.
  auto skills = skills_.prepare(loop_, ctx_);
  if (!skills) return fail(std::move(skills.error()));
  skill_context_text_ = std::move(*skills);

  auto options = request_options(system_prompt());
  std::vector<Message> messages = request_messages();
  if (const auto& compactor = loop_.options().context_compactor) {
    // The compactor sees the exact messages and options first, then decides on the history. The
    // false argument marks this as the routine attempt; recover_context_overflow passes true.
    compactor->observe(messages, options);
    auto compacted = compactor->compact(history(), *ctx_.provider, ctx_.cancel, false, turn_id_);
    if (!compacted) return fail(LoopError::internal(compacted.error()));
    // A compaction changed the history, so the request built from the old one must be replaced and
    // shown to the compactor again.
    if (*compacted) {
      messages = request_messages();
      compactor->observe(messages, options);
    }
  }

  kLog.debug("Calling provider", {{"iteration", std::to_string(iteration_)},
                                  {"message_count", std::to_string(history().size())},
                                  {"tool_count", std::to_string(ctx_.tools.size())}});
  // Clears the server name, first-token time and snapshot of the previous request, which would
  // otherwise show up in this one's records.
  request_ = Request{};
  request_.step_id = platform::crypto::uuid_v4();
  // Durations are measured on the steady clock, which does not jump; the system time beside it is
  // just for display in the summary.
  request_.started = clock().now();
  request_.started_ms = epoch_ms(clock().system_now());
  // Drops the previous request's gate. Without recovery it stays empty, and admitted runs its
  // callable directly.
  gate_.reset();
  if (recovery_) {
    // Recovery may change both messages and options, so it comes before the snapshot and the
    // assembly record. The reservation follows, and if it cannot be stored the provider is not
    // called.
    recovery_->project(messages);
    recovery_->options(options);
    if (auto reserved = recovery_->reserve(sink(), history()); !reserved) return fail(reserved.error());
    // The text the failed attempt streamed is no longer shown as partial.
    if (recovery_->clear_partial()) ctx_.send_update(update::RecoveryStatusChanged{});
  }
  // The snapshot travels only in the step's summary update, which is dropped
  // when nobody listens: then it is not made (it copies the whole request).
  if (ctx_.updates) request_.snapshot = request_snapshot(messages, options);
  // Sent before the call, so that it is there even for a request that fails.
  if (require_completion()) publish_assembly(options);
  if (recovery_) gate_ = recovery_->admission(loop_.options().progress, history());

  // A child token lets guidance drop this request without ending the turn, while Stop on the
  // turn's token reaches it as well.
  const CancellationToken request = ctx_.cancel.child();
  request_token_ = request;
  // New guidance cancels the request token while it is watched.
  if (guidance_interrupts()) watch_ = loop_.options().steering->watch(request);
  // Messages and options are moved away here, which is why everything that describes the request
  // was made above.
  auto generated =
      admitted([&] { return ctx_.provider->generate(std::move(messages), std::move(options), request); });
  // Must be tested before the request token. Stop cancels both, and would be mistaken for guidance
  // if the order were reversed.
  if (ctx_.cancel.is_cancelled()) {
    watch_.reset();
    publish_failed(ProviderError(ProviderError::Cancelled{}));
    request.cancel();
    if (auto failed = complete_recovery()) return failed;
    // No reply has begun, so there is no partial text to return and the turn ends with an error.
    return fail(LoopError(LoopError::Cancelled{}));
  }
  if (!generated) {
    // The turn itself was not stopped, so guidance cancelled the request. It is made again with no
    // text to keep.
    if (request.is_cancelled()) return guidance_exit(request, {});
    // Released before the failure is handled, as that may wait or start over with a new token.
    watch_.reset();
    publish_failed(generated.error());
    return call_failed(std::move(generated.error()));
  }

  Step step;
  auto exit = read_stream(**generated, request, step);
  watch_.reset();
  // The order of these tests matters. An empty exit has three meanings, told apart by the flags in
  // the step: a retry already arranged, guidance, or a normal end. If the retry were overlooked,
  // finish_step would treat the failed step as a reply.
  if (exit) return exit;
  if (step.retried) return std::nullopt;
  if (step.guidance) return guidance_exit(request, step.text);
  return finish_step(step);
}

// True means the history got shorter and the request is worth making again. False covers three
// cases: no compactor, the limit already reached, or nothing that could be compacted.
tl::expected<bool, LoopError> Turn::recover_context_overflow() {
  const auto& compactor = loop_.options().context_compactor;
  if (compactions_ >= kMaxCompactions || !compactor) return false;
  auto compacted = compactor->compact(history(), *ctx_.provider, ctx_.cancel, true, turn_id_);
  if (!compacted) return tl::unexpected(LoopError::internal(compacted.error()));
  // Attempts that changed nothing are not counted, but they do not lead to a retry either.
  if (*compacted) ++compactions_;
  return *compacted;
}

// Returns false when waiting does not apply, so the caller goes on with its other choices, and
// true when the request should be made again. It applies to requests that were not sent, since
// repeating one the provider may have received could do the work twice.
tl::expected<bool, LoopError> Turn::wait_for_connectivity(const ProviderError& error, bool allowed) {
  if (!loop_.options().connectivity_waits || !allowed || ctx_.provider->is_stateful() ||
      error.kind() != ProviderError::Kind::kRequestNotSent) {
    return false;
  }
  if (ctx_.cancel.is_cancelled()) return tl::unexpected(LoopError(LoopError::Cancelled{}));
  // The wait may be long, so the history is stored before it begins.
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return tl::unexpected(saved.error());
  // 1 s, 2 s, then 5 s for as long as the network stays away.
  recovery::Facts facts;
  facts.reason = recovery::Reason::ConnectivityLost;
  // The word from the last decision carries the number of waits so far. Storing the new one is
  // what moves the delay from 1 s to 2 s and then to 5 s.
  facts.previous = connectivity_;
  const recovery::Decision decision = recovery::decide(facts);
  connectivity_ = decision.word;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(decision.delay).count();
  ctx_.send_update(update::StatusText{"Waiting for connectivity; retrying in " + std::to_string(seconds) + "s"});
  // A token of its own lets guidance cut the wait short without cancelling the turn.
  const CancellationToken wait = ctx_.cancel.child();
  steering::SteeringQueue::Watch guidance;
  if (const auto& steering = loop_.options().steering; steering && steering->accepts_during_reply()) {
    guidance = steering->watch(wait);
  }
  (void)platform::async::sleep_until(platform::async::Deadline::after(clock(), decision.delay), wait);
  // The sleep's own result is not needed: if the turn was not stopped, time ran out or guidance
  // came, and both lead to a new request. The next head then applies the guidance.
  if (ctx_.cancel.is_cancelled()) return tl::unexpected(LoopError(LoopError::Cancelled{}));
  return true;
}

// The call failed before any reply: compact after an overflow, wait for the
// network, or give up with the provider's error.
Exit Turn::call_failed(ProviderError error) {
  // Overflow is handled first because neither waiting nor repeating the same request would make it
  // shorter.
  if (ProviderError::is_context_overflow(error)) {
    auto recovered = recover_context_overflow();
    if (!recovered) return fail(std::move(recovered.error()));
    if (*recovered) return retry();
  }
  if (recovery_) {
    // The empty attempt tells recovery that no reply had begun. If recovery declines, the
    // connectivity wait below still gets its chance, unlike in stream_failed.
    auto again = recovery_->failed(loop_.options().progress, ctx_, loop_.options().steering.get(), error,
                                   runtime_recovery::Attempt{}, clock());
    if (!again) return fail(std::move(again.error()));
    if (*again) return retry();
  }
  auto waited = wait_for_connectivity(error, true);
  if (!waited) return fail(std::move(waited.error()));
  if (*waited) return retry();
  return fail(LoopError::from_provider_error(std::move(error)));
}

// The stream failed: the same ladder, but only a step that received nothing
// may compact or wait; otherwise the partial text stays and the turn ends.
Exit Turn::stream_failed(ProviderError error, Step& step) {
  publish_failed(error);
  // Worked out before the history and step are touched; it decides below whether compacting or
  // waiting is allowed.
  const bool nothing = step.received_nothing();
  if (nothing && ProviderError::is_context_overflow(error)) {
    auto recovered = recover_context_overflow();
    if (!recovered) return fail(std::move(recovered.error()));
    if (*recovered) {
      // Needed beside the return value, which is an empty Exit just as for a normal end of the
      // stream. iterate checks this flag to go straight to the next head.
      step.retried = true;
      return retry();
    }
  }
  if (recovery_) {
    // The partial reply is put in the history before recovery decides, so what it is given already
    // includes the tools the provider ran.
    if (!nothing) history() = progress::observed_snapshot(history(), step.ordered, step.text, step.observed_results);
    runtime_recovery::Attempt attempt;
    for (const auto& part : step.ordered) {
      // Joins the text from before, between and after observed tools: an ordered "a", a tool and a
      // remaining "b" give "ab".
      if (const auto* text = std::get_if<ContentPart::Text>(&part.kind)) attempt.text += text->text;
    }
    attempt.text += step.text;
    attempt.failure_point = step.received_bytes;
    attempt.nothing_received = nothing;
    // An observed tool has already run outside the loop, so its effects are in doubt. Requested
    // calls are Unstarted, because the loop runs them after the stream has ended.
    attempt.tool_phase = !step.observed.empty()                          ? recovery::ToolPhase::Uncertain
                         : !step.pending.empty() || !step.calls.empty() ? recovery::ToolPhase::Unstarted
                                                                          : recovery::ToolPhase::NoTool;
    auto again = recovery_->failed(loop_.options().progress, ctx_, loop_.options().steering.get(), error, attempt,
                                   clock());
    if (!again) return fail(std::move(again.error()));
    if (*again) {
      step.retried = true;
      return retry();
    }
    // The partial reply is already in the history through the snapshot.
    ctx_.send_update(update::ErrorNotice{"Provider error: " + error.message()});
    return fail(LoopError::from_provider_error(std::move(error)));
  }
  // Waiting is allowed just for an empty step, as a new request would otherwise repeat text the
  // user has already seen.
  auto waited = wait_for_connectivity(error, nothing);
  if (!waited) return fail(std::move(waited.error()));
  if (*waited) {
    step.retried = true;
    return retry();
  }
  kLog.warn("Stream error", {{"error", error.message()}, {"session_id", ctx_.session_id}});
  ctx_.send_update(update::ErrorNotice{"Provider error: " + error.message()});
  // Keeps the visible part of the answer in the history although the turn ends with an error.
  if (!step.text.empty()) history().push_back(Message::assistant(step.text));
  return fail(LoopError::from_provider_error(std::move(error)));
}

// Reads until the stream ends, fails or is broken off, and collects everything in the step. An
// empty result does not by itself mean success: the step's guidance and retried flags have to be
// checked.
Exit Turn::read_stream(brenvik_provider::stream::ChunkStream& stream, const CancellationToken& request, Step& step) {
  for (;;) {
    auto next = admitted([&] { return stream.next(request); });
    // Tested after each read and before its outcome is looked at, since Stop also cancels the
    // request token and makes the read fail.
    if (ctx_.cancel.is_cancelled()) {
      // Stop while the reply streams keeps what arrived.
      publish_failed(ProviderError(ProviderError::Cancelled{}));
      request.cancel();
      // The value has three layers: the wait succeeded, the stream has not ended, and the item is
      // a chunk instead of an error.
      const bool arrived = next && next->has_value() && next->value().has_value();
      if (arrived && !recovery_) {
        // The item that came with the Stop is dropped; the text so far stays.
        if (!step.text.empty()) history().push_back(Message::assistant(step.text));
      } else {
        // Under recovery the checkpoint saved next must hold what the
        // provider already ran, so the step is kept as it was observed.
        history() = progress::observed_snapshot(history(), step.ordered, step.text, step.observed_results);
      }
      kLog.info("Stream cancelled, partial response preserved",
                {{"partial_text_len", std::to_string(step.text.size())}, {"session_id", ctx_.session_id}});
      if (auto failed = complete_recovery()) return failed;
      // Stop during a reply is a success that returns the partial text, unlike Stop before the
      // stream began.
      return Result(step.text);
    }
    const bool failed = !next || (next->has_value() && !**next);
    // A chunk that arrived in spite of the cancellation is still processed, as the test asks for a
    // failed read too.
    if (failed && request.is_cancelled()) {
      step.guidance = true;  // only guidance cancels the request token
      return std::nullopt;
    }
    // The wait broke though neither Stop nor guidance cancelled it, so there is no provider error
    // to classify.
    if (!next) return fail(LoopError::internal("reply stream wait failed"));
    if (!next->has_value()) return std::nullopt;  // the end of the stream
    auto item = std::move(**next);
    if (!item) return stream_failed(std::move(item.error()), step);
    if (std::visit(
            [](const auto& kind) {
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

// Applies one chunk to the step and reports it to the listeners. Where a chunk is both stored and
// announced, storing comes first, so a failed save ends the turn before listeners hear of
// something that was not kept. Chunk types without a branch below are ignored.
Exit Turn::handle_chunk(StreamChunk chunk, Step& step) {
  auto lifecycle = [&](std::string id, ToolLifecyclePhase phase, std::string name, std::optional<std::string> input,
                       std::optional<std::string> output = std::nullopt,
                       std::optional<ToolTerminalStatus> status = std::nullopt) {
    ctx_.send_update(update::ToolLifecycle{tool_history::tool_lifecycle_update(
        std::move(id), phase, std::move(name), std::move(input), std::move(output), status, std::nullopt)});
  };
  // A reply that delivers anything but its server's name ends a sequence of
  // connectivity waits: the next outage starts again at 1 s.
  if (!std::holds_alternative<StreamChunk::ResolvedProvider>(chunk.kind)) {
    connectivity_ = recovery::restart(connectivity_);
  }
  // While uncertain effects are reconciled the model may only answer.
  if (recovery_ && recovery_->checkpoint().action == static_cast<std::uint8_t>(recovery::Action::ReconcilingTool) &&
      (std::holds_alternative<StreamChunk::ToolCallStart>(chunk.kind) ||
       std::holds_alternative<StreamChunk::ToolCall>(chunk.kind) ||
       std::holds_alternative<StreamChunk::ToolObserved>(chunk.kind))) {
    // The refusal is recorded with the history first; then the request is cancelled, so the
    // provider does not go on with a reply that will not be read.
    LoopError refused = recovery_->reject_reconciliation_action(sink(), history());
    if (request_token_) request_token_->cancel();
    return fail(std::move(refused));
  }
  return std::visit(
      [&](auto& kind) -> Exit {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, StreamChunk::ResolvedProvider>) {
          request_.served_by = kind.name;
          ctx_.send_update(update::ServedBy{kind.name});
        } else if constexpr (std::is_same_v<K, StreamChunk::TextDelta>) {
          if (!request_.first_token_at) request_.first_token_at = clock().now();
          step.add_received(kind.text.size());
          step.text += kind.text;
          // Optional because it stores the partial step again for each text chunk. The history
          // passed along does not yet contain this step.
          if (loop_.options().persist_streamed_text) {
            context::LoopUpdate delta = update::TextDelta{kind.text};
            auto saved = loop_.persist_observed_progress(step.ordered, step.text, step.observed_results, history(),
                                                         &delta);
            if (!saved) return fail(saved.error());
          }
          ctx_.send_update(update::TextDelta{std::move(kind.text)});
        } else if constexpr (std::is_same_v<K, StreamChunk::ReasoningDelta>) {
          // The bytes count towards the failure point, but the reasoning itself is not kept, so it
          // does not appear in the history.
          step.add_received(kind.text.size());
          ctx_.send_update(update::ReasoningDelta{std::move(kind.text)});
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolCallStart>) {
          kLog.debug("Tool call started", {{"id", kind.id}, {"name", kind.name}});
          // A second start with the same id keeps its first place in the order, while the line
          // below clears its name and arguments for a new start.
          if (!step.pending.contains(kind.id)) step.pending_order.push_back(kind.id);
          step.pending.insert_or_assign(kind.id, std::pair{kind.name, std::string()});
          lifecycle(kind.id, ToolLifecyclePhase::IdentityKnown, kind.name, std::nullopt);
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolInputDelta>) {
          step.add_received(kind.text.size());
          // Input for an id that was not started is counted in the bytes and otherwise ignored.
          if (auto found = step.pending.find(kind.id); found != step.pending.end()) {
            found->second.second += kind.text;
            // Sends all the argument text so far, not just the new piece.
            lifecycle(kind.id, ToolLifecyclePhase::ReceivingInput, found->second.first, found->second.second);
          }
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolCall>) {
          kLog.debug("Tool call complete", {{"id", kind.id}, {"name", kind.name}});
          auto pending = step.pending.find(kind.id);
          // Counts the input just when it did not come in pieces before. With 40 bytes of deltas
          // followed by the complete call, the total is 40, not 80.
          if (pending == step.pending.end() || pending->second.second.empty()) step.add_received(kind.input.size());
          // The first complete call with an id wins and a repeated one is not run twice, though
          // its lifecycle update is still sent.
          if (step.has_call(kind.id)) {
            kLog.debug("Skipping duplicate tool call", {{"id", kind.id}});
          } else {
            step.calls.push_back({kind.id, kind.name, kind.input});
          }
          lifecycle(kind.id, ToolLifecyclePhase::ReadyToExecute, kind.name, kind.input);
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolObserved>) {
          kLog.debug("Tool observed (external execution)", {{"id", kind.id}, {"name", kind.name}});
          step.add_received(kind.input.size());
          // Text before the tool has to go into the ordered list first, or the history would show
          // it after the tool use.
          if (!step.text.empty()) {
            step.ordered.push_back(ContentPart{ContentPart::Text{std::move(step.text)}});
            // A moved-from string has an unspecified value, so it is cleared explicitly before
            // more text is appended.
            step.text.clear();
          }
          step.ordered.push_back(ContentPart{ContentPart::ToolUse{kind.id, kind.name, parse_or_null(kind.input)}});
          step.observed.emplace_back(kind.id, kind.name);
          lifecycle(kind.id, ToolLifecyclePhase::Executing, kind.name, kind.input);
          context::LoopUpdate started = update::ToolCallStarted{kind.id, kind.name, kind.input};
          // The tool is already running on the provider's side, so the call is stored before its
          // result arrives.
          auto saved =
              loop_.persist_observed_progress(step.ordered, step.text, step.observed_results, history(), &started);
          if (!saved) return fail(saved.error());
          ctx_.send_update(std::move(started));
        } else if constexpr (std::is_same_v<K, StreamChunk::ToolResultObserved>) {
          // Used when a result comes for an id that was not announced. If an id was announced more
          // than once, the loop runs on and takes the latest name.
          std::string name = "unknown";
          for (const auto& [id, observed_name] : step.observed) {
            if (id == kind.id) name = observed_name;
          }
          kLog.debug("Tool result observed",
                     {{"id", kind.id}, {"name", name}, {"success", kind.success ? "true" : "false"}});
          // A repeated result replaces the stored one but keeps its first position, so the history
          // gets one result for each id.
          if (!step.observed_results.contains(kind.id)) step.observed_result_order.push_back(kind.id);
          step.observed_results.insert_or_assign(kind.id, progress::ObservedResult{kind.success, kind.result});
          context::LoopUpdate finished = update::ToolResult{kind.id, name, kind.result, std::nullopt, kind.success};
          auto saved =
              loop_.persist_observed_progress(step.ordered, step.text, step.observed_results, history(), &finished);
          if (!saved) return fail(saved.error());
          lifecycle(kind.id, ToolLifecyclePhase::StreamingOutput, name, std::nullopt, kind.result);
          if (kind.success) {
            lifecycle(kind.id, ToolLifecyclePhase::Completed, name, std::nullopt, kind.result,
                      ToolTerminalStatus::Success);
          } else {
            lifecycle(kind.id, ToolLifecyclePhase::Failed, name, std::nullopt, kind.result, ToolTerminalStatus::Error);
          }
          ctx_.send_update(std::move(finished));
        } else if constexpr (std::is_same_v<K, StreamChunk::FinishStep>) {
          const auto& item = kind.usage;
          kLog.debug("Received FinishStep with usage", {{"step_input", std::to_string(item.input)},
                                                        {"step_output", std::to_string(item.output)},
                                                        {"has_accumulated", kind.totals ? "true" : "false"}});
          if (const auto& observer = loop_.options().usage_observer) observer->observe(item);
          auto& usage = step.usage;
          // Added up, since a stream may report more than one finish; the finish reason below is
          // that of the last report.
          usage.input += item.input;
          usage.output += item.output;
          usage.cache_read += item.cache_read;
          usage.cache_write += item.cache_write;
          usage.reasoning += item.reasoning;
          const bool item_reported = item.input_reported || item.output_reported;
          usage.input_reported = usage.input_reported.value_or(usage.reported) || item.input_reported;
          usage.output_reported = usage.output_reported.value_or(usage.reported) || item.output_reported;
          // Must come after the two lines above, which use the old value as the default for an
          // unset flag. Take a first report with input alone: input becomes true and output false.
          // Had this line run first, output would also have become true, though it was not
          // reported.
          usage.reported = usage.reported || item_reported;
          step.finish = kind.reason;
          step.finish_seen = true;
          const auto& info = ctx_.provider->model_info();
          update::TokenUsage report;
          report.step_input_tokens = usage.input;
          report.step_output_tokens = usage.output;
          // Prices are per million tokens: 2,000 in at 3.0 and 500 out at 15.0 give 0.006 + 0.0075
          // = 0.0135. Cache and reasoning counts are not priced separately.
          report.step_cost = info.cost.input * usage.input / 1'000'000.0 + info.cost.output * usage.output / 1'000'000.0;
          report.context_window = info.limit.context;
          // The provider's running totals pass through as they came.
          if (const auto& totals = kind.totals) {
            report.input_tokens = totals->input;
            report.output_tokens = totals->output;
            report.cost = totals->cost;
            report.cache_read_tokens = totals->cache_read;
            report.cache_write_tokens = totals->cache_write;
            report.reasoning_tokens = totals->reasoning;
          }
          // Avoids building all these strings when debug output is off.
          if (kLog.enabled(platform::log::Level::kDebug)) {
            kLog.debug("Sending TokenUsage update",
                       {{"step_input", std::to_string(usage.input)},
                        {"step_output", std::to_string(usage.output)},
                        {"step_cost", std::to_string(report.step_cost)},
                        {"accumulated_input", kind.totals ? std::to_string(kind.totals->input) : std::string()},
                        {"accumulated_output", kind.totals ? std::to_string(kind.totals->output) : std::string()}});
          }
          ctx_.send_update(std::move(report));
        } else if constexpr (std::is_same_v<K, StreamChunk::Error>) {
          // An overflow can arrive as an error text inside the stream. Turning it into an API
          // error sends it through stream_failed, whose overflow check comes before the other
          // choices.
          if (brenvik_provider::error::is_overflow_text(kind.message)) {
            return stream_failed(ProviderError(ProviderError::ApiError{413, kind.message}), step);
          }
          // Other error chunks end the turn at once, with no retry or wait. The transcript files
          // them as "stream_interrupted".
          publish_failed(ProviderError(ProviderError::StreamCut{""}));
          std::string text = "Stream error: " + kind.message;
          kLog.warn("Stream error", {{"error", kind.message}, {"session_id", ctx_.session_id}});
          ctx_.send_update(update::ErrorNotice{text});
          if (!step.text.empty()) history().push_back(Message::assistant(step.text));
          // The error carries the same text as the notice, so the caller and the listeners read
          // the same message.
          return fail(LoopError::internal(text));
        }
        return std::nullopt;
      },
      chunk.kind);
}

// The step's metrics and records: the completed transcript detail and the
// `StepSummary` update.
void Turn::summarise(const Step& step) {
  const auto& info = ctx_.provider->model_info();
  const double cost =
      info.cost.input * step.usage.input / 1'000'000.0 + info.cost.output * step.usage.output / 1'000'000.0;
  const auto now = clock().now();
  const std::uint64_t elapsed = whole_ms(now - request_.started);
  // A step without any text has no first token, so the whole duration stands in for it.
  const std::uint64_t first_token =
      request_.first_token_at ? whole_ms(*request_.first_token_at - request_.started) : elapsed;

  json::Object response;
  response.insert_or_assign("text", step.text);
  json::Array calls;
  for (const auto& call : step.calls) {
    json::Object entry;
    entry.insert_or_assign("id", call.id);
    entry.insert_or_assign("name", call.name);
    auto parsed = json::parse(call.arguments);
    // Unlike parse_or_null, this keeps malformed arguments as plain text, so the record shows what
    // the model actually sent.
    entry.insert_or_assign("arguments", parsed ? std::move(*parsed) : json::Value(call.arguments));
    calls.push_back(json::Value(std::move(entry)));
  }
  response.insert_or_assign("tool_calls", json::Value(std::move(calls)));
  response.insert_or_assign("finish_reason", std::string(finish_name(step.finish)));
  json::Object usage;
  usage.insert_or_assign("input_tokens", static_cast<std::uint64_t>(step.usage.input));
  usage.insert_or_assign("output_tokens", static_cast<std::uint64_t>(step.usage.output));
  usage.insert_or_assign("cache_read_tokens", static_cast<std::uint64_t>(step.usage.cache_read));
  response.insert_or_assign("usage", json::Value(std::move(usage)));

  if (require_completion()) {
    std::optional<std::string_view> served;
    // The view points into the current request, which stays in place until the next iteration.
    if (request_.served_by) served = *request_.served_by;
    transcript_detail::completed(ctx_, request_.step_id, elapsed, finish_name(step.finish), step.usage, served);
  }
  update::StepSummary summary;
  summary.request_id = request_.step_id;
  summary.model = info.id;
  summary.finish_reason = std::string(finish_name(step.finish));
  // Moves the snapshot out instead of copying it, so one request can fill just one summary.
  summary.request = std::move(request_.snapshot);
  summary.response = json::Value(std::move(response));
  summary.start_time_ms = request_.started_ms;
  summary.input_tokens = step.usage.input;
  summary.output_tokens = step.usage.output;
  summary.cache_read_tokens = step.usage.cache_read;
  summary.step_cost = cost;
  summary.time_to_first_token_ms = first_token;
  summary.duration_ms = elapsed;
  ctx_.send_update(std::move(summary));
  kLog.debug("Step completed", {{"iteration", std::to_string(iteration_)},
                                {"text_len", std::to_string(step.text.size())},
                                {"tool_calls", std::to_string(step.calls.size())},
                                {"finish_reason", std::string(finish_name(step.finish))}});
}

// Takes a stream that ended normally and turns it into history. It completes the list of calls,
// checks the reply, stores message and results, and then runs the calls, asks for another round or
// ends the turn. The save before run_calls matters: the stored history names each call before any
// of them takes effect.
Exit Turn::finish_step(Step& step) {
  const auto& steering = loop_.options().steering;
  // Left out when the provider ran tools itself, since those effects have happened and must stay
  // in the history. This round still counts as an iteration, and no step summary is sent for it.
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
    // The lookup cannot fail, because each id in the order was also inserted in the map.
    const auto& [name, arguments] = step.pending.at(id);
    step.calls.push_back({id, name, arguments});
  }
  step.pending.clear();
  step.pending_order.clear();

  if (require_completion()) {
    std::vector<StreamChunk::ToolCall> calls;
    for (const auto& call : step.calls) calls.push_back({call.id, call.name, call.arguments});
    // Comes before the summary and the history, so a rejected reply leaves no message behind and
    // gets a failed record, not a completed one.
    if (!tool_history::completed_step(ctx_.tools, registry(), step.finish_seen, step.finish, calls)) {
      publish_failed(ProviderError(ProviderError::StreamCut{"response did not complete successfully"}));
      return fail(LoopError::internal("response did not complete successfully"));
    }
  }

  summarise(step);
  // Overwritten by each step, so the answer is the text of the last reply and not all of them
  // joined.
  response_text_ = step.text;
  // A reply with no text and no calls adds no empty message.
  if (!step.text.empty() || !step.calls.empty() || !step.observed.empty()) {
    Message message;
    message.role = brenvik_message::conversation::Role::Assistant;
    if (!step.observed.empty()) {
      // Text "a", an observed tool X, text "b" and a requested call Y give the parts a, X, b, Y.
      // The text after the last observed tool is not yet in the ordered list and is added
      // separately.
      message.content = step.ordered;
      if (!step.text.empty()) message.content.push_back(ContentPart{ContentPart::Text{step.text}});
    } else if (!step.text.empty()) {
      message.content.push_back(ContentPart{ContentPart::Text{step.text}});
    }
    // Requested calls get their tool-use parts after the ordered content too,
    // or the results of a mixed step would answer nothing.
    for (const auto& call : step.calls) {
      message.content.push_back(ContentPart{ContentPart::ToolUse{call.id, call.name, parse_or_null(call.arguments)}});
    }
    kLog.debug("Adding assistant message to history",
               {{"text_len", std::to_string(step.text.size())},
                {"tool_calls", std::to_string(step.calls.size())},
                {"observed_tools", std::to_string(step.observed.size())},
                {"ordered_content_len", std::to_string(step.observed.empty() ? 0 : step.ordered.size())}});
    history().push_back(std::move(message));
  }
  // The results follow the assistant message that holds their tool-use parts, in the order they
  // came in.
  for (const auto& id : step.observed_result_order) {
    const auto& result = step.observed_results.at(id);
    kLog.debug("Adding observed tool result to history", {{"tool_id", id},
                                                          {"success", result.success ? "true" : "false"},
                                                          {"output_len", std::to_string(result.output.size())}});
    history().push_back(Message::tool_result(id, result.output));
  }
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return fail(saved.error());
  if (recovery_) {
    // The last argument tells recovery whether tool calls of this step are still to be run.
    auto recovered = recovery_->succeeded(sink(), history(), !step.calls.empty());
    if (!recovered) return fail(std::move(recovered.error()));
    if (*recovered) {
      ctx_.send_update(update::RecoveryStatus{std::make_shared<const recovery::status::Status>(**recovered)});
    }
  }

  // The checks below for a finished turn concern just a step without calls; after a batch the next
  // iteration lets the model see the results.
  if (!step.calls.empty()) return run_calls(step);
  // False means guidance is still waiting, so the loop goes round again and its head applies it
  // before the turn can end.
  if (steering && !steering->finish_if_empty()) return std::nullopt;

  bool observed_success = false;
  for (const auto& [id, result] : step.observed_results) observed_success = observed_success || result.success;
  // After a tool that the provider ran with success, one more round asks for the answer without
  // tools. The test of the flag keeps this from repeating for ever.
  if (observed_success && !force_final_answer_ && !loop_.options().open_tool_use) {
    force_final_answer_ = true;
    final_answer_instruction_ = std::string(kFinalAfterObserved);
    return std::nullopt;
  }
  return end_turn();
}

Exit Turn::end_turn() {
  kLog.debug("Prompt execution complete", {{"loop_name", "standard"},
                                           {"iterations", std::to_string(iteration_)},
                                           {"response_len", std::to_string(response_text_.size())},
                                           {"session_id", ctx_.session_id}});
  const auto& memory = loop_.options().memory;
  // Observation runs before the final response is announced. A failure in it is just logged,
  // because the answer is complete and should not be lost over it.
  if (ctx_.observational_memory_enabled && ctx_.memory_state != nullptr && ctx_.token_state_machine != nullptr) {
    std::optional<std::string> failure;
    if (memory) {
      if (auto done = memory->observe_and_reflect(ctx_); !done) failure = std::move(done.error());
    } else if (auto done = loop_.maybe_observe_and_reflect(ctx_); !done) {
      failure = done.error().message();
    }
    if (failure) kLog.warn("OM: Error during observation/reflection: " + *failure);
  }
  ctx_.send_update(update::FinalResponse{response_text_});
  return Result(response_text_);
}

// One call through the executor, as a task of its own group when the turn
// has a runtime. The task's token is a child of the turn's, so Stop reaches
// the tool; the turn waits for it to return either way.
brenvik_tools_core::tool::ToolResult Turn::run_tool(const tools::ToolExecutor& executor, const StepCall& call,
                                                    json::Value input, std::span<const Message> tool_view,
                                                    tools::ToolEffectAdmission* admission) {
  // Moves the input into the call, so it can be run just once; the two paths below exclude each
  // other.
  auto execute = [&](const CancellationToken& token) {
    tools::ToolCall request{call.name, ctx_.working_directory, ctx_.session_id, token, call.id, tool_view, admission};
    return executor.execute_with_call_id_admitted(std::move(input), request);
  };
  // Without a runtime the tool runs on the turn's own thread and gets the turn's token directly.
  if (!ctx_.runtime) return execute(ctx_.cancel);
  std::optional<brenvik_tools_core::tool::ToolResult> result;
  {
    // The task writes to locals of this method through references. The join below takes a token
    // that is not the turn's, so Stop cannot end the wait while the task still uses them.
    platform::async::TaskGroup<std::string> group(*ctx_.runtime, ctx_.cancel);
    group.spawn("tool " + call.name, platform::async::TaskContext::current().bind(
                                         [&](const CancellationToken& token) { result.emplace(execute(token)); }));
    (void)group.join(CancellationToken::none());
  }
  // The task ended without storing a result. It becomes an ordinary tool error, which the model
  // gets to read.
  if (!result) {
    return tl::unexpected(brenvik_tools_core::ToolError::execution_failed("the tool stopped without a result"));
  }
  return std::move(*result);
}

// Runs the step's calls strictly in order. Each one passes the repeat check, is recorded as
// started, runs, and has its result stored before listeners are told. Errors of the tools
// themselves become text for the model; a failed save or an uncertain effect ends the turn and
// leaves the remaining calls unrun.
Exit Turn::run_calls(const Step& step) {
  const auto& options = loop_.options();
  tools::ToolExecutor executor;
  // Shares ownership, so the executor works with exactly the registry whose tools were offered in
  // this round.
  executor.registry = registry_;
  executor.permission_checker = ctx_.permission_checker;
  executor.timeout = ctx_.provider->tool_timeout();
  executor.prepare_writes = options.executor_options.prepare_writes;
  executor.prepare_reads = options.executor_options.prepare_reads;
  executor.handles = ctx_.executor;
  // What the tools' permission checks see: the compactor's view, or else the
  // conversation as it stands before this step's calls. The calls below only
  // append to the conversation, so its first `viewed` messages are that view
  // (taken afresh before each call, since appending may move them).
  std::optional<std::vector<Message>> compacted_view;
  const std::size_t viewed = history().size();
  if (const auto& compactor = options.context_compactor) {
    auto view = compactor->tool_view(history(), ctx_.cancel);
    if (ctx_.cancel.is_cancelled()) return fail(LoopError(LoopError::Cancelled{}));
    // If the compactor cannot give a view, the checks get an empty one; the full history is not
    // used in its place.
    compacted_view.emplace(view ? std::move(*view) : std::vector<Message>{});
  }
  auto tool_view = [&]() -> std::span<const Message> {
    if (compacted_view) return *compacted_view;
    return std::span<const Message>(history()).first(viewed);
  };

  // Gathers image messages over the whole batch; each progress call below receives the list
  // together with the history.
  std::vector<Message> pending_images;
  // One success, cached ones included, is enough to ask for the final answer after the batch.
  bool succeeded = false;
  auto lifecycle = [&](const StepCall& call, ToolLifecyclePhase phase, const std::string& output,
                       std::optional<json::Value> metadata, std::optional<ToolTerminalStatus> status) {
    ctx_.send_update(update::ToolLifecycle{tool_history::tool_lifecycle_update(
        call.id, phase, call.name, call.arguments, output, status, std::move(metadata))});
  };

  for (const auto& call : step.calls) {
    json::Value input = parse_or_null(call.arguments);
    tool_history::RepeatCheck verdict{tool_history::RepeatCheck::Proceed{}};
    // With open tool use, identical shell interactions skip the detector and run each time; the
    // verdict stays at Proceed.
    if (!(options.open_tool_use && is_shell_interact(call.name, input))) {
      verdict = loop_.with_detector(
          [&](tool_history::DoomLoopDetector& detector) { return detector.record_and_check(call.name, input); });
    }
    if (const auto* cached = std::get_if<tool_history::RepeatCheck::CachedSuccess>(&verdict.kind)) {
      kLog.info("Skipping semantically duplicate tool call and reusing cached result",
                {{"tool", call.name}, {"call_id", call.id}});
      ctx_.send_update(update::StatusText{"Skipping repeated '" + call.name +
                                          "' call because an equivalent call already succeeded"});
      // Answers the call with the earlier output without running the tool, so the model still gets
      // a result for this id.
      auto shown = loop_.short_circuit_tool_progress(ctx_, call.id, call.name, call.arguments, cached->output, true,
                                                     history(), pending_images);
      if (!shown) return fail(shown.error());
      if (recovery_) {
        // No tool ran for this call, so there is no uncertain effect to note.
        if (auto noted = recovery_->tool_returned(sink(), history(), false); !noted) return fail(noted.error());
      }
      succeeded = true;
      continue;
    }
    if (std::holds_alternative<tool_history::RepeatCheck::Repeated>(verdict.kind)) {
      kLog.warn("Doom loop detected: 2 consecutive identical calls", {{"tool", call.name}});
      ctx_.send_update(update::StatusText{"Repeated '" + call.name + "' call blocked after 2 equivalent attempts"});
      // The model gets the blocking text as a failed result. The batch goes on with the next call
      // and the success flag stays as it was.
      auto shown = loop_.short_circuit_tool_progress(ctx_, call.id, call.name, call.arguments, blocked_text(call.name),
                                                     false, history(), pending_images);
      if (!shown) return fail(shown.error());
      if (recovery_) {
        if (auto noted = recovery_->tool_returned(sink(), history(), false); !noted) return fail(noted.error());
      }
      continue;
    }

    // Stored before the tool runs, so an interruption leaves a trace of which call was under way.
    if (auto started = loop_.start_tool_progress(ctx_, call.id, call.name, call.arguments, history(), pending_images);
        !started) {
      return fail(started.error());
    }
    // Under recovery the tool's effect is admitted only after a checkpoint
    // marks its outcome uncertain.
    std::shared_ptr<runtime_recovery::tools::EffectGate> effect_gate;
    // Stays null without recovery, and the tool then runs without an effect gate.
    if (recovery_) effect_gate = recovery_->tool_effect_gate(loop_.options().progress, history());
    auto result = run_tool(executor, call, input, tool_view(), effect_gate.get());
    bool uncertain = false;
    if (effect_gate) {
      // If the gate reported a failure, the checkpoint state cannot be relied on, so the turn ends
      // whatever the tool returned.
      if (auto refused = effect_gate->failure()) return fail(LoopError::persistence(*refused));
      // A tool that started its effect and then timed out or was stopped may
      // or may not have done it.
      uncertain = effect_gate->effect_admitted() && !result &&
                  (result.error().kind() == brenvik_tools_core::ToolError::Kind::Timeout ||
                   result.error().kind() == brenvik_tools_core::ToolError::Kind::Cancelled);
    }

    // A read of the verified skill reader (checked with step records on)
    // passes its notices on and is never cut: a skill is read whole.
    bool skill_read = false;
    if (require_completion()) {
      auto reader = registry().get(call.name);
      // A skill reader may be missing from the turn's refreshed copy, so the context's own
      // registry is asked as well.
      if (!reader && ctx_.tool_registry) reader = ctx_.tool_registry->get(call.name);
      skill_read = reader && brenvik_tools::skill_resource::verified(*reader);
    }

    std::string text;
    std::optional<json::Value> metadata;
    bool success = false;
    if (!result) {
      if (result.error().kind() == brenvik_tools_core::ToolError::Kind::ContextLimit) {
        ctx_.send_update(update::Notice{"[context] " + result.error().text()});
      }
      // Error texts are capped like normal output, since a message can carry a long log.
      text = cap_output("Error: " + result.error().message());
    } else {
      if (skill_read) {
        if (const json::Value* notices = result->metadata.find("context_notices");
            notices != nullptr && notices->is_array()) {
          for (const auto& notice : notices->array()) {
            if (notice.is_string()) ctx_.send_update(update::Notice{notice.string()});
          }
        }
      }
      if (auto image = tool_images::message(call.id, result->metadata, turn_id_)) {
        pending_images.push_back(std::move(*image));
      }
      text = skill_read ? std::move(result->output) : cap_output(std::move(result->output));
      // Null metadata is left out, so the updates can tell that there is none.
      if (!result->metadata.is_null()) metadata = result->metadata;
      success = true;
      succeeded = true;
    }
    // The tool as the executor found it: by the name called, then by its short name.
    auto tool = executor.registry->get(call.name);
    // Uses the same two steps as the comment above names, so the permission flag belongs to the
    // tool that ran.
    if (!tool) tool = executor.registry->get(tools::short_name(call.name));
    // A tool that cannot be found counts as needing permission, the stricter assumption.
    const bool requires_permission = !tool || tool->requires_permission();
    loop_.with_detector([&](tool_history::DoomLoopDetector& detector) {
      // The output is handed over just for a success without open tool use; otherwise the detector
      // learns of the call but gets no text for it.
      detector.record_executed(call.name, input, requires_permission,
                               success && !options.open_tool_use ? std::optional<std::string>(text) : std::nullopt);
    });
    kLog.info("Tool completed", {{"tool", call.name},
                                 {"call_id", call.id},
                                 {"success", success ? "true" : "false"},
                                 {"output_len", std::to_string(text.size())},
                                 {"session_id", ctx_.session_id}});
    // Holds copies of text and metadata, because the lifecycle updates further down still use the
    // originals.
    context::LoopUpdate finished = update::ToolResult{call.id, call.name, text, metadata, success};
    if (auto saved = loop_.persist_tool_progress(history(), pending_images, finished); !saved) {
      return fail(saved.error());
    }
    if (recovery_) {
      if (auto noted = recovery_->tool_returned(sink(), history(), uncertain); !noted) return fail(noted.error());
    }
    // The result is already stored at this point. A repeat could do the work twice, so the turn
    // ends here: after Stop the recovery is completed and the error is Cancelled, otherwise the
    // message asks for the effects to be inspected.
    if (uncertain) {
      if (ctx_.cancel.is_cancelled()) {
        if (auto failed = complete_recovery()) return failed;
        return fail(LoopError(LoopError::Cancelled{}));
      }
      return fail(LoopError::internal(kUncertainDelivery));
    }
    lifecycle(call, ToolLifecyclePhase::StreamingOutput, text, metadata, std::nullopt);
    if (success) {
      lifecycle(call, ToolLifecyclePhase::Completed, text, metadata, ToolTerminalStatus::Success);
    } else {
      lifecycle(call, ToolLifecyclePhase::Failed, text, metadata, ToolTerminalStatus::Error);
    }
    ctx_.send_update(std::move(finished));
  }

  // From the next round on, no tools are offered. A batch in which each call failed or was blocked
  // leaves them available, so the model can try another way.
  if (succeeded && !options.open_tool_use) {
    force_final_answer_ = true;
    final_answer_instruction_ = std::string(kFinalAfterBatch);
  }
  if (auto saved = loop_.persist_progress(history(), nullptr); !saved) return fail(saved.error());
  // Set just after the save, so the next head can skip storing the same history again.
  history_saved_ = true;
  return std::nullopt;
}

}  // namespace

// Each prompt gets its own Turn, so no turn state carries over; what outlasts it lies in the loop,
// such as the repeat detector, and in the context.
tl::expected<std::string, LoopError> StandardLoop::run_prompt(std::string prompt, context::LoopContext& context) {
  const platform::log::Span span = platform::log::Span::open(platform::log::Level::kInfo, kLog.target(), "run_prompt",
                                                             {"session_id"}, {{"session_id", context.session_id}});
  // Keeps the span entered until the method returns, so the turn's log lines on this thread fall
  // within it.
  const platform::log::Span::Entered entered = span.enter();
  return Turn(*this, context).run(std::move(prompt));
}

}  // namespace brenvik_agent_loop::standard
