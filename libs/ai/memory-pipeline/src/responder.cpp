/*
 * Answers a user message from memory, with or without a tool loop. One read of the state builds
 * the system context, the optional short-term memory and the chat history; the model is called
 * after that read has ended. The strategy, the tools allowed, short-term memory and external tools
 * decide whether the request goes through the navigator's loop or straight to the provider. Both
 * paths end in the same Reply, which carries the context, the raw response and whether the answer
 * is complete.
 */
#include "memory_pipeline/responder.hpp"

#include <limits>

#include <memory_domain/state.hpp>
#include <platform/log/span.hpp>
#include <platform/text/utf8.hpp>

namespace memory_pipeline::responder {

namespace log = platform::log;
using memory_domain::config::MemoryConfig;
using memory_domain::config::RetrievalStrategy;
using memory_domain::state::MemoryState;
using memory_llm::LlmError;
using memory_retrieval::navigation::WikiNavigator;

namespace {

// A span that is switched off comes back empty. Callers still record on it and run work through
// in_scope, so they need no check of their own.
log::Span open_span(log::Level level, std::string_view name, std::initializer_list<std::string_view> declared,
                    log::Fields values = {}) {
  if (!log::enabled(level, kTarget)) return log::Span();
  return log::Span::open(level, kTarget, name, declared, values);
}

// The wiki tools the navigator may offer; none for no restriction.
std::optional<std::vector<std::string>> allowed_tools(const MemoryConfig& config, bool upfront_search) {
  // An empty list and no list mean different things: the empty one forbids the wiki tools, while
  // nullopt leaves them unrestricted. Progressive retrieval without entities is the one case that
  // returns nullopt.
  const bool entities = config.wiki.entities;
  if (config.retrieval.strategy == RetrievalStrategy::kProgressive) {
    if (!entities) return std::nullopt;
    return std::vector<std::string>{"list_folder", "read_page", "search", "follow_link", "related", "recent"};
  }
  if (!upfront_search) return std::vector<std::string>{};
  if (entities) return std::vector<std::string>{"search", "read_page", "related"};
  return std::vector<std::string>{"search", "read_page"};
}

// What the reply reads under the state's read lock.
struct Prepared {
  context::ResponderContext context;
  // Filled when the built context has a current turn; its presence alone is enough to send the
  // reply through the tool loop.
  std::optional<memory_retrieval::short_term::ShortTermMemory> short_term;
  bool upfront_search = false;
  std::vector<memory_llm::ChatMessage> history;
};

}  // namespace

std::string last_user_text(const MemoryState& state, std::optional<std::string_view> conversation_id) {
  // Searches from the newest message back. Without a conversation id, only messages that carry
  // none match, so text from a named conversation isn't picked up. No match gives an empty string.
  for (auto m = state.messages.rbegin(); m != state.messages.rend(); ++m) {
    if (m->role != memory_domain::models::Speaker::kUser) continue;
    const bool same = conversation_id ? (m->conversation_id && *m->conversation_id == *conversation_id)
                                      : !m->conversation_id.has_value();
    if (same) return m->content;
  }
  return {};
}

tl::expected<Reply, LlmError> Responder::reply_with_tools_checked(const memory_domain::shared::SharedState& state,
                                                                  const MemoryConfig& config,
                                                                  const ReplyInput& input,
                                                                  const platform::async::CancellationToken& token,
                                                                  platform::async::Deadline deadline) const {
  const log::Span span = open_span(log::Level::kInfo, "responder.reply",
                                   {"strategy", "context_chars", "pages", "rounds", "streamed"},
                                   {{"streamed", input.observer != nullptr}});
  const log::Span::Entered entered = span.enter();

  // Refusal and the observer's checkpoint come first, so a stopped reply neither reads the state
  // nor calls the provider.
  if (std::optional<std::string> refused = config.require_inference())
    return tl::unexpected(LlmError::rejected(std::move(*refused)));
  if (input.observer)
    if (auto c = input.observer->checkpoint(); !c) return tl::unexpected(std::move(c.error()));

  std::optional<std::string_view> conversation;
  if (input.conversation_id) conversation = *input.conversation_id;
  Prepared prepared = open_span(log::Level::kDebug, "responder.context", {}).in_scope([&] {
    // The query, context, short-term memory and history come from one read, so they describe the
    // same state even if a writer is waiting.
    return state.read([&](const MemoryState& s) {
      Prepared p;
      const std::string query = input.user_text ? *input.user_text : last_user_text(s, conversation);
      p.context = builder_.build(s, query, config, conversation);
      if (p.context.current_turn) p.short_term = context::short_term_memory(s, config, conversation);
      // An empty wiki switches the upfront search off, which in turn makes allowed_tools return
      // the empty list.
      p.upfront_search = config.retrieval.strategy == RetrievalStrategy::kUpfront &&
                         config.retrieval.upfront_search && s.wiki.pages.size() > 0;
      std::optional<std::string_view> user_text;
      if (input.user_text) user_text = *input.user_text;
      p.history = responder_messages::history(s, p.context.recent, user_text, provenance_);
      return p;
    });
  });
  context::ResponderContext& ctx = prepared.context;
  span.record("strategy", ctx.strategy);
  // The log field is signed, so a count beyond its range is capped instead of turning negative.
  span.record("context_chars", static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   ctx.total_chars(), std::numeric_limits<std::int64_t>::max())));
  span.record("pages", static_cast<std::int64_t>(ctx.retrieval.pages.size()));

  memory_llm::LlmRequest request = memory_llm::LlmRequest::make("responder", ctx.system, std::move(prepared.history),
                                                                config.responder.model, config.responder.effort);
  const bool progressive = config.retrieval.strategy == RetrievalStrategy::kProgressive;
  std::optional<std::vector<std::string>> allowed = allowed_tools(config, prepared.upfront_search);
  const bool use_loop = progressive || (allowed && !allowed->empty()) || prepared.short_term || input.external;

  memory_llm::LlmResponse response;
  bool finished = true;
  if (use_loop) {
    // Seeds the navigator with the slugs the context already brought in: the pinned pages in
    // progressive mode, then the retrieved ones.
    std::vector<std::string> loaded;
    if (progressive) loaded = ctx.pinned;
    for (const auto& hit : ctx.retrieval.pages) loaded.push_back(hit.slug);
    const std::uint64_t tokens = config.retrieval.max_loaded_tokens;
    // Counts four characters per token, so 8000 tokens give 32000. Above a quarter of the maximum
    // the product would wrap round to a small limit, so it is held at the maximum.
    const std::uint64_t chars =
        tokens > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : tokens * 4;
    WikiNavigator navigator(state, config.retrieval.max_steps, chars, std::move(loaded), std::move(allowed),
                            std::move(prepared.short_term));
    memory_retrieval::tool_loop::LoopResult run =
        input.external ? memory_retrieval::tool_loop::run_tool_loop_with_external_checked(
                             *provider_, navigator, *input.external, std::move(request), input.on_step,
                             input.observer, token, deadline)
                       : memory_retrieval::tool_loop::run_tool_loop_checked(*provider_, navigator, std::move(request),
                                                                            input.on_step, input.observer, token,
                                                                            deadline);
    if (!run) return tl::unexpected(std::move(run.error()));
    // These results must reach ctx before it is moved into the reply. The direct call below has no
    // loop and leaves the fields as the builder made them.
    ctx.trail = std::move(run->trail);
    ctx.loaded_chars = run->loaded_chars;
    ctx.rounds = run->rounds;
    ctx.stopped = run->stop_reason;
    finished = run->finished;
    response = std::move(run->response);
  } else {
    memory_llm::LlmResult called = input.observer
                                       ? provider_->complete_streaming_checked(request, *input.observer, token, deadline)
                                       : provider_->complete(request, token, deadline);
    if (!called) return tl::unexpected(std::move(called.error()));
    response = std::move(*called);
  }
  span.record("rounds", static_cast<std::int64_t>(ctx.rounds));
  // A response that still asks for tools is not a final answer, even when the call itself
  // succeeded.
  finished = finished && response.tool_calls.empty();

  Reply reply;
  // The trimmed copy is made before the response is moved; reply.response keeps the untrimmed
  // text.
  reply.text = std::string(platform::text::trim(response.text));
  reply.context = std::move(ctx);
  reply.response = std::move(response);
  reply.finished = finished;
  return reply;
}

}  // namespace memory_pipeline::responder
