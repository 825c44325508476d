// Answering one message of a native conversation, Stop, and the working folder.

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <brenvik_agent_loop/standard.hpp>
#include <brenvik_conversation/message_convert.hpp>
#include <brenvik_provider/language_model.hpp>
#include <brenvik_protocol/identity.hpp>
#include <brenvik_tools/registry.hpp>
#include <ostrel_vovi_native_resources/folder_adapter.hpp>
#include <ostrel_vovi_native_resources/resources.hpp>
#include <platform/async/mpsc.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "approvals.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/progress.hpp"

namespace ostrel_vovi::native_session {

namespace async = platform::async;
namespace loop_update = brenvik_agent_loop::context::update;
using brenvik_agent_loop::LoopContext;
using brenvik_agent_loop::context::LoopUpdate;
using brenvik_agent_loop::standard::StandardLoop;
using brenvik_message::attempt_record::Phase;
using ostrel_vovi_native_resources::resources::NativeToolResources;

namespace {

const platform::log::Logger kRunLog{"ostrel_vovi::native_session"};

constexpr std::string_view kSystemPrompt =
    "You are Ostrel Vovi. Format responses using Markdown. Use only the tools exposed for this message. Read an "
    "existing file before changing it. File operations stay within the conversation's working folder. Edits, shell "
    "commands and external tools require approval: never claim they ran until a successful tool result, and respect "
    "denied or stopped operations. ";
constexpr std::string_view kNoFolderSentence =
    "No local working folder is selected. Local file and command tools are unavailable.";
// 1024 * 1024, compared with message.size(), so it limits bytes: a text with multi-byte characters
// reaches it with fewer characters.
constexpr std::size_t kLargestMessage = 1'048'576;
constexpr std::uint32_t kIterations = 12;
constexpr std::uint32_t kMaxOutputTokens = 8192;
constexpr float kTemperature = 0.6F;
constexpr brenvik_agent_loop::context::LoopLimits kLoopLimits{100, 100000, 10, 5};

tl::unexpected<std::string> run_failed(std::string text) { return tl::unexpected(std::move(text)); }

// A native path may hold bytes that are not valid UTF-8; the prompt and the message records need
// text.
std::string lossy(const std::filesystem::path& path) {
  std::string out;
  platform::text::append_lossy_utf8(out, path.native());
  return out;
}

// Compares by subtracting, so the test itself cannot overflow. 10 plus 5 gives 15; with count at
// the maximum minus 1 and step 3, count exceeds the maximum minus 3 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t count, std::uint64_t step) {
  return count > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                   : count + step;
}

// On the calling thread, which would only wait for a pool job doing it.
tl::expected<void, std::string> write_metadata(const NativeSession& session, const Metadata& metadata) {
  auto written = session.storage().write_blocking({"vovi_session", metadata.session}, metadata);
  if (!written) return run_failed(error(written.error()));
  return {};
}

// One loop update applied to the session: usage is saved with the attempt,
// status texts become the notice, the rest is not the session's business.
tl::expected<void, std::string> apply_update(NativeSession& session, const LoopUpdate& update) {
  if (const auto* usage = std::get_if<loop_update::TokenUsage>(&update)) {
    // A copy is changed, saved and only then published, so the view never shows usage that failed
    // to save.
    std::optional<Attempt> attempt = session.view().attempt;
    if (!attempt) return run_failed("Attempt disappeared");
    // A total in the update replaces the stored count; without one the step is added. From 100, a
    // step of 20 gives 120, while a total of 150 gives 150.
    attempt->usage.input = usage->input_tokens ? *usage->input_tokens
                                               : saturating_add(attempt->usage.input, usage->step_input_tokens);
    attempt->usage.output = usage->output_tokens ? *usage->output_tokens
                                                 : saturating_add(attempt->usage.output, usage->step_output_tokens);
    if (auto saved = session.save_attempt(*attempt); !saved) return saved;
    session.change_view([&](View& v) { v.attempt = *attempt; });
    return {};
  }
  const std::string* text = nullptr;
  // An update holds one alternative, so at most one of these three matches. If none does, text
  // stays null and the update is ignored.
  if (const auto* notice = std::get_if<loop_update::Notice>(&update)) text = &notice->text;
  if (const auto* status = std::get_if<loop_update::StatusText>(&update)) text = &status->text;
  if (const auto* failure = std::get_if<loop_update::ErrorNotice>(&update)) text = &failure->text;
  if (text != nullptr) session.change_view([&](View& v) { v.notice = *text; });
  return {};
}

// Runs the loop on this thread while a second one applies its updates in the
// order they were sent. When an update fails, the sink is closed and the
// loop's token cancelled: the loop ends, and the failure is the result.
std::optional<std::string> execute(const std::shared_ptr<NativeSession>& session, const Attempt& attempt,
                                   const async::CancellationToken& token, std::string message,
                                   std::shared_ptr<const brenvik_provider::LanguageModel> provider) {
  const View shown = session->view();
  std::vector<brenvik_message::conversation::Message> history;
  for (const auto& record : *shown.messages) {
    // One stored record may turn into several provider messages, which keep their order in the
    // history.
    auto converted = brenvik_conversation::message_convert::session_to_provider(record.message, record.parts);
    for (auto& m : converted) history.push_back(std::move(m));
  }

  auto tools = NativeToolResources::open(*session->tool_config(), attempt, token);
  if (!tools) return std::move(tools.error());

  // Without a folder the loop still needs a directory, so it gets the session's chat context while
  // the prompt says that no folder is selected.
  const std::filesystem::path directory = attempt.folder ? *attempt.folder : session->chat_context();
  std::string prompt(kSystemPrompt);
  if (attempt.folder) {
    prompt += "Working folder: " + lossy(*attempt.folder) + ". Tool paths may be relative to this folder.";
  } else {
    prompt += kNoFolderSentence;
  }

  auto [sender, receiver] = async::mpsc::unbounded_channel<LoopUpdate>();
  // Shared between the loop, which saves through it, and apply_one below, which closes it when an
  // update fails.
  auto sink = std::make_shared<Progress>(
      attempt.id,
      // The records name the working folder as "cwd"; a native conversation
      // has no project root, so "root" stays empty.
      brenvik_conversation::message_convert::ConversionContext::create(shown.session, attempt.model,
                                                                       attempt.binding.provider, lossy(directory), ""),
      session);

  brenvik_agent_loop::standard::LoopOptions options = StandardLoop::with_max_iterations(kIterations).options();
  options.require_completion = true;
  options.open_tool_use = true;
  options.persist_streamed_text = false;
  options.executor_options.prepare_writes = true;
  options.executor_options.prepare_reads = false;
  StandardLoop loop = StandardLoop::with_max_iterations(kIterations).with_options(std::move(options)).with_progress(sink);

  // A child of the run's token: Stop reaches the loop through it, but cancelling it after a failed
  // update leaves the run's token alone, so run() records Failed and not Stopped.
  const async::CancellationToken loop_token = token.child();
  LoopContext context;
  context.tools = tools->registry()->definitions();
  context.session_id = shown.session;
  context.working_directory = directory;
  // Passed by pointer: the final persist() below reads this same vector, so it must outlive the
  // loop's run.
  context.messages = &history;
  context.provider = std::move(provider);
  context.tool_registry = tools->registry();
  context.cancel = loop_token;
  context.model_settings = {kMaxOutputTokens, kTemperature};
  context.limits = kLoopLimits;
  context.updates = std::move(sender);
  context.permission_checker = std::make_shared<approvals::SessionChecker>(session);
  context.system_prompt = std::move(prompt);
  context.executor.file_time_state = session->file_times();
  context.runtime = session->runtime();

  // Written by the applier and read on this thread only after the join, so it has no lock.
  std::optional<std::string> failed_update;
  // Separate from the run's token, so Stop alone does not end the applying of updates; only the
  // end of the loop does.
  const async::CancellationToken loop_ended;
  auto apply_one = [&](const LoopUpdate& update) {
    // After the first failure the remaining updates are still received but dropped, so the first
    // error is the one reported.
    if (failed_update) return;
    if (auto applied = apply_update(*session, update); !applied) {
      failed_update = std::move(applied.error());
      // Closed before the cancel, so a save the loop starts while winding down is refused by
      // Progress.
      sink->close();
      loop_token.cancel();
    }
  };
  async::RuntimeHandle runtime = session->runtime();
  // Captures locals by reference, so it must be joined before this function returns.
  auto applier = runtime.spawn("native loop updates", [&] {
    for (;;) {
      auto next = receiver.recv(loop_ended);
      if (!next) break;
      apply_one(*next);
    }
    // What the loop sent before it ended, without waiting for more.
    for (;;) {
      auto next = receiver.try_recv();
      if (!next) break;
      apply_one(*next);
    }
  });

  auto ended = loop.run_prompt(std::move(message), context);
  context.updates.reset();
  // Only after run_prompt has returned, so what the loop sent is already queued and the applier's
  // second pass picks it up.
  loop_ended.cancel();
  if (auto joined = applier.join(async::CancellationToken::none()); !joined) {
    kRunLog.warn("The loop's updates were not all applied", {{"session", shown.session}});
  }

  std::optional<std::string> result;
  // A failed update outranks the loop's own error, which may be just the cancellation it caused.
  // The last save is skipped, since the sink is closed by then.
  if (failed_update) {
    result = std::move(failed_update);
  } else {
    // A cancelled loop is no failure when the run's token was cancelled, so a stopped attempt
    // carries no error. A cancellation without that is reported like other errors.
    if (!ended && !(ended.error().kind() == brenvik_agent_loop::error::LoopError::Kind::kCancelled &&
                    token.is_cancelled())) {
      result = error(ended.error());
    }
    // Saves the history even when the loop ended with an error. If this save fails too, its error
    // replaces the loop's.
    if (auto saved = sink->persist(history, nullptr); !saved) result = std::move(saved.error());
  }

  if (auto closed = std::move(*tools).close(); !closed) {
    kRunLog.debug("MCP sources did not all close", {{"session", shown.session}});
  }
  return result;
}

}  // namespace

// Answers one message on the calling thread: checks the request, stores the attempt as Queued and
// then Running, runs the loop, and stores the final phase. The permit is held throughout, so a
// second message or a menu action is refused meanwhile.
tl::expected<void, std::string> NativeSession::run(const std::shared_ptr<NativeSession>& session, std::string message,
                                                   std::shared_ptr<const brenvik_provider::LanguageModel> provider) {
  NativeSession& self = *session;
  auto permit = self.try_begin_work();
  if (!permit) return run_failed("Conversation is already working");

  if (const View shown = self.view(); shown.deleted || shown.archived) {
    return run_failed("Restore an archived conversation before sending; deleted conversations cannot be reopened");
  }

  Binding binding;
  ToolPreferences tools;
  std::optional<std::filesystem::path> folder;
  {
    // Copied in a short scope, because the same lock is taken again below to name the new attempt.
    auto metadata = self.metadata_.lock(async::CancellationToken::none());
    if (!metadata) return run_failed("Conversation is already working");
    binding = (*metadata)->binding;
    tools = (*metadata)->tools;
    folder = (*metadata)->folder;
  }

  const auto& model = provider->model_info();
  if (tools.enabled(folder.has_value()) && !model.capabilities.tool_call) {
    return run_failed("This model has no admitted tool support. Choose another model or turn tools off.");
  }
  if (provider->provider_id() != binding.provider || model.id.empty()) {
    return run_failed("Provider does not match this conversation");
  }
  if (platform::text::is_blank(message) || message.size() > kLargestMessage) {
    return run_failed("Enter a message of at most 1 MiB");
  }

  Attempt attempt;
  attempt.id = brenvik_protocol::identity::Identifier::message();
  attempt.model = model.id;
  attempt.phase = Phase::Queued;
  attempt.binding = binding;
  attempt.tools = tools;
  attempt.folder = folder;

  if (auto saved = self.save_attempt(attempt); !saved) return saved;
  {
    auto metadata = self.metadata_.lock(async::CancellationToken::none());
    if (!metadata) return run_failed("Conversation is already working");
    // The metadata naming the queued attempt and the attempt's Running record
    // are written together: the attempt's file exists before either, and
    // nothing goes on until both are durable (the record on the pool, the
    // metadata on this thread meanwhile). A crash between them leaves
    // the metadata naming a queued or running attempt (interrupted when the
    // conversation reopens) or an attempt no metadata names (never read).
    // A failed metadata write puts the previous attempt back, so nothing
    // later stores or acts on an attempt that never started.
    std::optional<std::string> previous = std::exchange((*metadata)->attempt, attempt.id);
    // A second copy carries the Running phase to storage; attempt itself stays Queued until both
    // writes have succeeded.
    Attempt running = attempt;
    running.phase = Phase::Running;
    auto running_saved = self.start_saving_attempt(running);
    auto written = write_metadata(self, **metadata);
    // Waited for before either result is judged, so no return from this block leaves the record's
    // write still going.
    auto saved = std::move(running_saved).get();
    if (!written) {
      (*metadata)->attempt = std::move(previous);
      return written;
    }
    if (!saved) return run_failed(error(saved.error()));
  }
  attempt.phase = Phase::Running;

  // Fresh for each run. Copies share their state, so stop() cancels this one through the copy kept
  // in running_, where review() also finds it.
  const async::CancellationToken token;
  {
    auto running = self.running_.lock(async::CancellationToken::none());
    if (running) **running = std::make_pair(attempt.id, token);
  }
  // Must come before execute(): Progress saves only while the view shows this attempt's id in the
  // Running phase.
  self.change_view([&](View& v) {
    v.attempt = attempt;
    v.has_attempt = true;
    v.notice.reset();
  });

  std::optional<std::string> failure = execute(session, attempt, token, std::move(message), std::move(provider));

  // Cancels the token as well as emptying the slot, so anything still waiting on it is released.
  auto clear_running = [&] {
    token.cancel();
    auto running = self.running_.lock(async::CancellationToken::none());
    if (running) (*running)->reset();
  };
  // Read from the view and not from the local attempt, because apply_update() recorded the token
  // usage there.
  std::optional<Attempt> final_attempt = self.view().attempt;
  if (!final_attempt) {
    clear_running();
    return run_failed("Attempt disappeared");
  }
  // Decided before clear_running(), which cancels the token: after it, every attempt would read as
  // Stopped. Stop wins over a failure, so an attempt stopped while a save failed is Stopped and
  // still keeps the error text.
  final_attempt->phase = token.is_cancelled() ? Phase::Stopped : failure ? Phase::Failed : Phase::Completed;
  final_attempt->error = failure;
  clear_running();

  auto saved = self.save_attempt(*final_attempt);
  if (!saved) {
    final_attempt->phase = Phase::Failed;
    final_attempt->error = saved.error();
  }
  self.change_view([&](View& v) {
    v.attempt = *final_attempt;
    if (!saved) v.notice = "Could not save completion: " + saved.error();
  });
  // A failed final save is returned ahead of the loop's own failure.
  if (!saved) return tl::unexpected(saved.error());
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

void NativeSession::stop(const std::string& attempt_id) {
  auto running = running_.lock(async::CancellationToken::none());
  if (!running) return;
  // The id must match, so a late Stop for an earlier attempt does not cancel the one running now.
  // run() empties the slot itself.
  if (**running && (**running)->first == attempt_id) (**running)->second.cancel();
}

tl::expected<void, std::string> NativeSession::set_folder(std::optional<std::string> text) {
  auto permit = try_begin_work();
  if (!permit) return run_failed("Wait for the current response to finish");
  auto metadata = metadata_.lock(async::CancellationToken::none());
  if (!metadata) return run_failed("Wait for the current response to finish");
  // An attempt fixes the folder even if it left no messages, and so do messages without a recorded
  // attempt.
  if ((*metadata)->attempt || !view().messages->empty()) {
    return run_failed("The working folder is fixed after the first message");
  }
  std::optional<std::filesystem::path> folder;
  // Missing or blank text is no error: folder stays empty, and storing that clears an earlier
  // choice.
  if (text && !platform::text::is_blank(*text)) {
    auto selected = ostrel_vovi_native_resources::resources::folder_adapter::selected_folder(
        std::filesystem::path(std::string(platform::text::trim(*text))), runtime_);
    if (!selected) return run_failed(std::move(selected.error()));
    folder = std::move(*selected);
  }
  // The old folder is kept so a failed write can put it back; otherwise the next metadata write
  // would store a choice that was reported as failed.
  std::optional<std::filesystem::path> previous = std::exchange((*metadata)->folder, folder);
  if (auto written = write_metadata(*this, **metadata); !written) {
    (*metadata)->folder = std::move(previous);
    return written;
  }
  change_view([&](View& v) { v.folder = folder; });
  return {};
}

}  // namespace ostrel_vovi::native_session
