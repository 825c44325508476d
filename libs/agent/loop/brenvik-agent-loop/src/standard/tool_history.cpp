/*
 * Recognises tool calls that repeat earlier ones, builds lifecycle updates for tool calls, and
 * judges whether a model step ended in a usable state. Repeat detection rests on
 * semantic_tool_key(), which reduces a call to a string so that differences in layout do not
 * matter. DoomLoopDetector compares those keys in two stores: the outputs of earlier successes,
 * and a bounded history of recent calls. The caller checks a call before running it and reports
 * the outcome through record_executed() afterwards. The remaining functions keep no state.
 */
#include "brenvik_agent_loop/standard/tool_history.hpp"

#include <algorithm>
#include <unordered_set>

#include <brenvik_protocol/json_value.hpp>
#include <brenvik_tools/registry.hpp>
#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

namespace brenvik_agent_loop::standard::tool_history {

namespace {

using brenvik_message::stream::FinishReason;
using brenvik_protocol::update::ToolLifecyclePhase;

constexpr std::string_view kExecuteTypescript = "execute_typescript";
constexpr std::size_t kMaxIdOrNameBytes = 256;

// A declaration followed by the declared name alone reduces to its
// initialiser: "const r = await f(); r" is "await f()".
std::optional<std::string_view> declared_initialiser(const std::vector<std::string>& statements) {
  // For {"const r = await f()", "r"} the part before the first '=' trims to "const r", the keyword
  // is taken off, and "r" equals the second statement, so "await f()" is returned. With a type
  // annotation, as in "const r: T", the names differ and the statements stay as they are.
  if (statements.size() != 2) return std::nullopt;
  const std::string_view first = statements[0];
  const auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view declaration = platform::text::trim(first.substr(0, eq));
  for (const std::string_view keyword : {"let ", "var ", "const "}) {
    if (!declaration.starts_with(keyword)) continue;
    if (platform::text::trim(declaration.substr(keyword.size())) != statements[1]) return std::nullopt;
    return platform::text::trim(first.substr(eq + 1));
  }
  return std::nullopt;
}

std::string code_form(const platform::json::Value& arguments) {
  const platform::json::Value* code = arguments.find("code");
  // A missing or non-string "code" is read as empty text, so such calls share one key.
  const std::string_view text = code != nullptr && code->is_string() ? std::string_view(code->string()) : "";
  const auto statements = normalize_execute_typescript_code(text);
  if (const auto initialiser = declared_initialiser(statements)) return collapse_whitespace(*initialiser);
  std::string joined;
  // Joining with a space makes a line break and a semicolon between statements equivalent in the
  // key.
  for (const auto& statement : statements) {
    if (!joined.empty()) joined += ' ';
    joined += statement;
  }
  return collapse_whitespace(joined);
}

// Both limits are counted in bytes. An empty list passes, so callers must decide for themselves
// whether calls are required. The set holds views into the calls, which outlive it.
bool ids_and_names_valid(std::span<const brenvik_message::stream::StreamChunk::ToolCall> calls) {
  std::unordered_set<std::string_view> ids;
  for (const auto& call : calls) {
    if (call.id.size() > kMaxIdOrNameBytes || platform::text::is_blank(call.id)) return false;
    if (call.name.empty() || call.name.size() > kMaxIdOrNameBytes) return false;
    if (!ids.insert(call.id).second) return false;
  }
  return true;
}

// Calls present, definitions offered, and every call names a registered tool
// that was offered.
bool calls_offered(std::span<const brenvik_message::inference::ToolDefinition> offered,
                   const brenvik_tools::registry::ToolRegistry& registry,
                   std::span<const brenvik_message::stream::StreamChunk::ToolCall> calls) {
  if (calls.empty() || offered.empty()) return false;
  return std::all_of(calls.begin(), calls.end(), [&](const auto& call) {
    if (registry.get(call.name) == nullptr) return false;
    return std::any_of(offered.begin(), offered.end(), [&](const auto& def) { return def.name == call.name; });
  });
}

}  // namespace

void DoomLoopDetector::reset() {
  history_.clear();
  successes_.clear();
}

// Known successes are looked up first, and such a call is answered without entering history_.
// Other calls are recorded before the comparison, so the last entry is the current call. Only the
// two newest entries are compared: A, B, A is not a repeat, while A, B, B can be one.
RepeatCheck DoomLoopDetector::record_and_check(std::string_view tool_name, const platform::json::Value& arguments) {
  std::string key = semantic_tool_key(tool_name, arguments);
  if (const auto found = successes_.find(key); found != successes_.end()) {
    return RepeatCheck{RepeatCheck::CachedSuccess{found->second}};
  }
  history_.push_back(ToolCallRecord{std::string(tool_name), std::move(key)});
  if (history_.size() > kMaxHistory) {
    // Drops the oldest entries and keeps the newest kTrimmedHistory, the call just added among
    // them.
    history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kTrimmedHistory));
  }
  if (history_.size() >= kRepeatThreshold && history_[history_.size() - 1] == history_[history_.size() - 2]) {
    return RepeatCheck{RepeatCheck::Repeated{}};
  }
  return RepeatCheck{RepeatCheck::Proceed{}};
}

void DoomLoopDetector::record_success(std::string_view tool_name, const platform::json::Value& arguments,
                                      std::string output) {
  // A later success with the same key replaces the stored output.
  successes_.insert_or_assign(semantic_tool_key(tool_name, arguments), std::move(output));
}

void DoomLoopDetector::forget_successes() { successes_.clear(); }

// A call that needed permission clears the stored outputs of all tools, so the next identical call
// runs again instead of being answered with output from before it. A call without output stores
// nothing.
void DoomLoopDetector::record_executed(std::string_view tool_name, const platform::json::Value& arguments,
                                       bool requires_permission, std::optional<std::string> output) {
  if (requires_permission) {
    forget_successes();
    return;
  }
  if (output) record_success(tool_name, arguments, std::move(*output));
}

// The tool name is part of the key, so equal arguments to different tools stay apart. For
// execute_typescript only the "code" argument counts: "const r = await f(); r" and "await f()"
// both give "execute_typescript:code:await f()".
std::string semantic_tool_key(std::string_view tool_name, const platform::json::Value& arguments) {
  std::string key(tool_name);
  key += ':';
  if (tool_name == kExecuteTypescript && arguments.is_object()) {
    key += "code:";
    key += code_form(arguments);
    return key;
  }
  brenvik_protocol::json_value::append_canonical_json(key, arguments);
  return key;
}

// Turns "  a \n b " into "a b". A space is written only once a further character follows, which is
// why trailing whitespace vanishes.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  bool pending_space = false;
  while (at < text.size()) {
    const auto decoded = platform::text::decode_at(text, at);
    if (decoded.valid && platform::text::is_whitespace(decoded.code_point)) {
      // While the output is still empty no space is owed, which drops leading whitespace.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // Bytes that do not decode are copied through unchanged, so they still tell two keys apart.
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

// Splits code at line ends and semicolons, dropping blank pieces and lines that begin with "//".
// The lines "a(); b()", "// note" and "c;" give "a()", "b()" and "c".
std::vector<std::string> normalize_execute_typescript_code(std::string_view code) {
  std::vector<std::string> statements;
  std::size_t start = 0;
  // start may equal the size, as after a final newline; the line is then empty and the loop ends
  // at the missing newline.
  while (start <= code.size()) {
    const auto end = code.find('\n', start);
    std::string_view line = code.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::text::trim(line);
    if (!line.empty() && !line.starts_with("//")) {
      std::size_t piece_start = 0;
      while (piece_start <= line.size()) {
        const auto semi = line.find(';', piece_start);
        const std::string_view piece = platform::text::trim(
            line.substr(piece_start, semi == std::string_view::npos ? std::string_view::npos : semi - piece_start));
        if (!piece.empty()) statements.emplace_back(piece);
        if (semi == std::string_view::npos) break;
        piece_start = semi + 1;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return statements;
}

context::update::ToolLifecycleUpdate tool_lifecycle_update(
    std::string call_id, ToolLifecyclePhase phase, std::string tool_name, std::optional<std::string> input,
    std::optional<std::string> output, std::optional<brenvik_protocol::update::ToolTerminalStatus> terminal_status,
    std::optional<platform::json::Value> metadata) {
  context::update::ToolLifecycleUpdate out;
  out.call_id = std::move(call_id);
  auto& s = out.snapshot;
  s.phase = phase;
  s.tool_name = std::move(tool_name);
  if (input) {
    // The input is parsed only to find a description. Input that does not parse leaves that field
    // unset and is still reported in full.
    if (auto parsed = platform::json::parse(*input)) {
      if (const platform::json::Value* description = parsed->find("description");
          description != nullptr && description->is_string()) {
        const std::string_view trimmed = platform::text::trim(description->string());
        if (!trimmed.empty()) s.description = std::string(trimmed);
      }
    }
  }
  // The sizes and the completeness flag must be taken before input and output are moved into the
  // snapshot.
  s.input_bytes_received = input ? input->size() : 0;
  s.output_bytes_received = output ? output->size() : 0;
  // The comparison relies on the declared order of the phases: ReadyToExecute and those after it
  // count as having the whole input.
  s.input_complete = input.has_value() && phase >= ToolLifecyclePhase::ReadyToExecute;
  s.input = std::move(input);
  s.output = std::move(output);
  s.terminal_status = terminal_status;
  if (metadata) s.metadata = std::move(*metadata);
  out.sequence = 0;
  return out;
}

// True only if a finish was seen, the ids and names are well formed, and the calls fit the finish
// reason. A plain stop may come without calls, whereas ToolUse with an empty list is not complete.
bool completed_step(std::span<const brenvik_message::inference::ToolDefinition> offered,
                    const brenvik_tools::registry::ToolRegistry& registry, bool finish_seen, FinishReason reason,
                    std::span<const brenvik_message::stream::StreamChunk::ToolCall> tool_calls) {
  if (!finish_seen) return false;
  if (!ids_and_names_valid(tool_calls)) return false;
  switch (reason) {
    case FinishReason::EndTurn:
    case FinishReason::Stop:
      // Several servers report "stop" for a step that calls tools; such a
      // step is judged as a tool step.
      return tool_calls.empty() || calls_offered(offered, registry, tool_calls);
    case FinishReason::ToolUse:
      return calls_offered(offered, registry, tool_calls);
    // A step that was cut off or filtered is not complete, even if its calls look well formed.
    case FinishReason::MaxTokens:
    case FinishReason::ContentFilter:
    case FinishReason::Other:
      return false;
  }
  // Reached only by a value that matches none of the enumerators above.
  return false;
}

}  // namespace brenvik_agent_loop::standard::tool_history
