/*
 * Offers a conversation's SourceBooks to the agent as tools: a lookup defined here, plus one tool
 * for each that sb_chat lists. Tools made by the same tools_for call share one context and its
 * mutex, so a passage numbered in one call keeps its number in later ones. A call runs as a
 * blocking job under that mutex and returns its text along with the citations gathered so far.
 */
#include "zizo_diruzuzoro_vadivad/tools.hpp"

#include <platform/json/codec.hpp>
#include <platform/text/utf8.hpp>
#include <sb_chat/tools.hpp>

namespace zizo_diruzuzoro_vadivad::tools {

namespace json = platform::json;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;
using json::Object;
using json::Value;

namespace {

// Names are quoted and joined with commas, so the model can tell from the description which books
// a lookup covers.
std::string lookup_description(const std::vector<sb_chat::context::Shelf>& shelves) {
  std::string names;
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    if (i) names += ", ";
    names += "\u201c" + shelves[i].name + "\u201d";
  }
  return "Look up a question in the user's SourceBooks switched on for this conversation (" + names +
         "). Call this first for anything they may cover. Returns the wiki map, the best-matching wiki pages and "
         "numbered source passages. Cite statements with those numbers, e.g. [3], use only numbers you were given, "
         "and say plainly when the SourceBooks don't cover something. Then use the other sourcebook_ tools to open "
         "pages, search, or read exact passages.";
}

Value lookup_schema() {
  Object question;
  question.insert_or_assign("type", Value("string"));
  question.insert_or_assign("description", Value("The user's question, in full."));
  Object props;
  props.insert_or_assign("question", Value(std::move(question)));
  return sb_chat::tools::object(std::move(props), {"question"});
}

// The question when it is a non-blank string.
std::optional<std::string> question_of(const Value& args) {
  const Value* question = args.find("question");
  if (question == nullptr || !question->is_string()) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(question->string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Passage numbers start at 1. The walk covers the whole shared context, not just what the current
// call added; a passage that has no citation or cannot be written as JSON is skipped.
Value citations(const sb_chat::context::Passages& passages) {
  json::Array out;
  for (std::size_t n = 1; n <= passages.count(); ++n) {
    auto cited = passages.citation(n);
    if (!cited) continue;
    if (auto value = json::try_write_value(*cited)) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

SourcebookTool::SourcebookTool(std::string id, std::string description, std::optional<std::string> tool,
                               Value parameters, std::shared_ptr<SharedContext> context,
                               platform::async::RuntimeHandle runtime)
    : id_(std::move(id)),
      description_(std::move(description)),
      tool_(std::move(tool)),
      parameters_(std::move(parameters)),
      context_(std::move(context)),
      runtime_(std::move(runtime)) {}

ToolResult SourcebookTool::execute(Value args, const brenvik_tools_core::ToolContext& ctx) const {
  std::optional<std::string> question;
  // An empty tool_ marks the lookup. Its question is checked before a job starts, so a bad
  // argument leaves the shared context untouched.
  if (!tool_) {
    question = question_of(args);
    if (!question) return tl::unexpected(ToolError::validation(kNoQuestion));
  }
  platform::async::RuntimeHandle runtime = runtime_;
  // The job owns its arguments and a share of the context because it may still be running after an
  // aborted call has returned.
  auto job = runtime.spawn_blocking(
      std::string("sourcebook.tool"), [context = context_, tool = tool_, question = std::move(question), args = std::move(args)]() {
        // Held for the whole run, so the text and the citation list describe the same state and
        // jobs of sibling tools take turns.
        std::lock_guard guard(context->mutex);
        auto& cx = context->context;
        ToolOutput out;
        if (tool) {
          auto ran = sb_chat::tools::run_tool(*tool, args, cx);
          out.title = std::move(ran.label);
          out.output = std::move(ran.text);
        } else {
          out.title = "Looked in the SourceBooks";
          out.output = std::string(platform::text::trim(cx.opening(*question)));
        }
        Object metadata;
        metadata.insert_or_assign("citations", citations(cx.passages));
        out.metadata = Value(std::move(metadata));
        return out;
      });
  // An abort ends the wait, not the job, which can still finish and number passages in the
  // context.
  auto outcome = job.get(ctx.abort);
  if (!outcome) return tl::unexpected(ToolError::execution_failed(kInterrupted));
  return std::move(*outcome);
}

std::vector<std::shared_ptr<brenvik_tools_core::Tool>> tools_for(std::vector<sb_chat::context::Shelf> shelves,
                                                                 platform::async::RuntimeHandle runtime) {
  std::vector<std::shared_ptr<brenvik_tools_core::Tool>> out;
  if (shelves.empty()) return out;
  // Has to be built before the shelves are moved into the context below.
  std::string description = lookup_description(shelves);
  auto context = std::make_shared<SharedContext>();
  context->context = sb_chat::context::Context(std::move(shelves));
  out.push_back(std::make_shared<SourcebookTool>(std::string(kLookupId), std::move(description), std::nullopt,
                                                 lookup_schema(), context, runtime));
  // The id gets a prefix while run_tool still receives the bare name: "open_page" is offered as
  // "sourcebook_open_page".
  for (auto& spec : sb_chat::tools::tools()) {
    out.push_back(std::make_shared<SourcebookTool>("sourcebook_" + spec.name, "SourceBooks: " + spec.description,
                                                   spec.name, std::move(spec.parameters), context, runtime));
  }
  return out;
}

}  // namespace zizo_diruzuzoro_vadivad::tools
