// Completing an answer attempt: the answer's session record, the completion
// node, the consolidation and summary requests and the answer's note.
#include <algorithm>
#include <limits>
#include <tuple>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_pipeline/responder.hpp>
#include <memory_pipeline/summariser.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>

#include "memory/attempt_support.hpp"
#include "memory/inner.hpp"
#include "memory_service/memory/attempts.hpp"

namespace memory_service::memory {

namespace {

namespace payload = memory_domain::dag::payload;
namespace sr = brenvik_message::session_record;
namespace json = platform::json;

const platform::log::Logger kCompletionLog{"memory_service::memory::attempt_completion"};

// Tool parts by `order` (parts without one last), ties by id bytes.
std::vector<sr::MessagePart> tool_parts(const attempts::AttemptView& view) {
  // Sorts pointers into the view's records and copies the parts only once their order is known.
  std::vector<const sr::ToolPart*> tools;
  for (const auto& [id, record] : view.state.tools) tools.push_back(&record.part);
  const auto key = [](const sr::ToolPart* part) {
    return std::make_tuple(!part->order.has_value(), part->order.value_or(0), std::string_view(part->id));
  };
  std::stable_sort(tools.begin(), tools.end(), [&](const auto* a, const auto* b) { return key(a) < key(b); });
  std::vector<sr::MessagePart> parts;
  // One extra place for the answer text that the caller appends.
  parts.reserve(tools.size() + 1);
  for (const sr::ToolPart* part : tools) parts.emplace_back(*part);
  return parts;
}

}  // namespace

// Builds the whole answer record in memory, commits it as the attempt's completion, and only then
// requests follow-up work and saves the note. The result returned at the end is that of the
// completion write.
Memory::AttemptResult Memory::finish_attempt_reply(const attempts::AttemptView& view,
                                                   const memory_pipeline::responder::Reply& reply,
                                                   std::string finish) const {
  const auto& scope = view.state.captured.scope;
  const memory_llm::Usage& usage = reply.response.usage;
  // The session record holds 32-bit token counts. Checking before anything is built or written
  // keeps the casts below exact: 4294967296 would otherwise be stored as 0.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  if (usage.input_tokens > kLargest || usage.output_tokens > kLargest || usage.reasoning_tokens > kLargest)
    return error::fail(ServiceError::bad_request("Canonical token count overflow"));

  const auto& folder = view.state.captured.attempt.folder;
  // An attempt without a folder gets an empty path, used for both path arguments.
  const std::string path = folder ? folder->string() : std::string();
  sr::AssistantMessage answer = sr::AssistantMessage::create(scope.conversation_id, scope.user_message_id, "default",
                                                             scope.authority.provider, scope.authority.model, path, path);
  // The id fixed when the attempt was captured.
  answer.id = scope.assistant_message_id;
  answer.tokens.input = static_cast<std::uint32_t>(usage.input_tokens);
  answer.tokens.output = static_cast<std::uint32_t>(usage.output_tokens);
  answer.tokens.reasoning = static_cast<std::uint32_t>(usage.reasoning_tokens);
  answer.complete(finish);

  sr::TextPart text = sr::TextPart::create(scope.conversation_id, answer.id, reply.response.text);
  json::Object metadata;
  metadata.insert_or_assign("cost_known", false);
  // Null when the attempt has no execution context; that case is reported only after the
  // completion is written.
  metadata.insert_or_assign("execution", view.state.execution ? json::write_value(*view.state.execution) : json::Value());
  metadata.insert_or_assign("recall", reply.context.summary());
  text.metadata = json::Value(std::move(metadata));

  // Tool parts come first and the answer text last.
  std::vector<sr::MessagePart> parts = tool_parts(view);
  parts.emplace_back(std::move(text));
  sr::MessageWithParts record{sr::Message(std::move(answer)), std::move(parts)};

  // Carries the revision the view was read at, so the view must be the attempt's current one.
  payload::AttemptCompleted completed{view.id(), view.state.revision, std::move(record),
                                      {usage.input_tokens, usage.output_tokens}};
  auto done = write_attempt(view.id(), std::move(completed));
  // A failed write ends here, before any processing is requested for an answer that was not
  // recorded.
  if (!done) return done;

  schedule_pipeline(false);
  // The completion is already written and the pipeline requested at this point; this error undoes
  // neither.
  if (!view.state.execution) return error::fail(ServiceError::internal("Missing execution context"));
  if (view.state.execution->config.short_term.enabled) schedule_turn_summaries(scope.conversation_id);

  payload::MessageNote note;
  note.message_id = scope.assistant_message_id;
  // A reply that reports 0 rounds is still charged as 1.
  note.charge = payload::NoteCharge{"responder", usage.input_tokens, usage.output_tokens,
                                    std::max<std::uint64_t>(reply.context.rounds, 1)};
  const std::uint64_t chars = reply.context.total_chars();
  // A quarter of the context's characters, rounded up: 8 characters give 2, 9 give 3.
  note.context_tokens = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  std::vector<std::string> lookups;
  for (const auto& step : reply.context.trail) lookups.push_back(memory_pipeline::summariser::describe_step(step.tool, step.args));
  note.lookups = std::move(lookups);

  // The note is a separate commit after the completion. Its failure is logged and not returned,
  // because the answer itself is already saved.
  auto noted = attempt_support::handed_off("Could not save completed attempt notes", [&]() -> Result<void> {
    // Moves the note out, so this callable can do its work only once.
    if (auto committed = commit(payload::MessageNotes{{std::move(note)}}); !committed)
      return error::fail(std::move(committed.error()));
    return {};
  });
  // Two levels: the outer one tells whether there is a commit result to look at, the inner one
  // whether that commit failed.
  if (noted && !*noted)
    kCompletionLog.error("Could not save completed attempt notes", {{"memory", id()}, {"error", noted->error().message()}});
  return done;
}

}  // namespace memory_service::memory
