/*
 * Turns a recorded tool call into a collapsible card: a summary line with icon, label and status,
 * and a body with the detail. The body depends on the call's state: output when completed, the
 * error when failed, otherwise the input as indented JSON. Only the error passes through
 * `path_free`, which shortens absolute paths; output and input are shown as recorded.
 */
#include "ostrel_vovi/memory_tool_cards.hpp"

#include <platform/json/write.hpp>

#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::memory_tool_cards {

namespace {

namespace record = brenvik_message::session_record;

// The presence of the key decides; its value is not looked at. Missing or non-object metadata
// counts as no.
bool made_by_subagent(const record::OptionalJson& metadata) {
  return metadata && metadata->is_object() && metadata->object().contains("parent_call");
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool quote(char c) { return c == '\'' || c == '"' || c == '`'; }
// A slash after any other character starts no path, so "src/main.cpp" and "and/or" stay whole.
bool opens_path(char c) { return blank(c) || quote(c) || c == '(' || c == '[' || c == '<' || c == '=' || c == ','; }
bool closes_path(char c) { return blank(c) || quote(c) || c == ')' || c == ']' || c == '>' || c == ',' || c == ';'; }

// The last name of an absolute path ("/" stays itself).
std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t cut = path.rfind('/');
  return path.size() == 1 ? path : path.substr(cut + 1);
}

}  // namespace

std::string label(std::string_view tool, const record::OptionalJson& metadata) {
  if (tool == "subagent") return "Subagent";
  if (made_by_subagent(metadata)) return "Subagent \xC2\xB7 " + std::string(tool);
  return std::string(tool);
}

std::string_view status_text(const record::ToolState& state) {
  if (std::holds_alternative<record::ToolState::Completed>(state.kind)) return "Completed";
  if (std::holds_alternative<record::ToolState::Error>(state.kind)) return "Failed or denied";
  // Any state other than the two above reads as still running.
  return "Working";
}

std::string detail_text(const record::ToolState& state, const std::optional<std::filesystem::path>& folder) {
  if (const auto* done = std::get_if<record::ToolState::Completed>(&state.kind)) return done->output;
  if (const auto* failed = std::get_if<record::ToolState::Error>(&state.kind)) return path_free(failed->error, folder);
  return platform::json::to_text(state.input(), {.layout = platform::json::Layout::kIndented});
}

// Copies the text, cutting paths inside `folder` to the part below it and other absolute paths to
// their last name. With folder "/srv/proj", "open /srv/proj/src/a.txt: denied" becomes "open
// src/a.txt: denied", and "/etc/hosts: denied" becomes "hosts: denied".
std::string path_free(std::string_view text, const std::optional<std::filesystem::path>& folder) {
  // The folder as the paths in a text would start, without a closing "/".
  std::string_view root;
  if (folder && folder->is_absolute()) root = folder->native();
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // As a prefix, "/" would match every absolute path and keep all but its first slash, so it
  // counts as no folder.
  if (root == "/") root = {};
  // Whether a path ends at `at`: the text's end, a closing character, or a
  // "." or ":" that ends a sentence.
  const auto ends_at = [&](std::size_t at) {
    while (at < text.size() && (text[at] == '.' || text[at] == ':')) ++at;
    return at == text.size() || closes_path(text[at]);
  };

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '/' || (i > 0 && !opens_path(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    // The folder's own text is matched whole, blanks and all: a path inside
    // goes on as the rest after it, the folder itself is its last name.
    if (!root.empty() && text.substr(i).starts_with(root)) {
      const std::size_t after = i + root.size();
      const bool slash = after < text.size() && text[after] == '/';
      if (slash && !ends_at(after + 1)) {
        // Skips the folder and its slash; the loop then copies the rest from there.
        i = after + 1;
        continue;
      }
      // The folder itself, with or without a closing slash. "/srv/project" and "/srv/proj.bak"
      // merely share its first letters and fall through to the general case.
      if (slash || ends_at(after)) {
        out += last_name(root);
        i = slash ? after + 1 : after;
        continue;
      }
    }
    // `text[i]` is a slash, which closes no path, and the trimming stops at `i + 1`, so `end` is
    // past `i` and the loop always advances.
    std::size_t end = i;
    while (end < text.size() && !closes_path(text[end])) ++end;
    while (end > i + 1 && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
    out += last_name(text.substr(i, end - i));
    i = end;
  }
  return out;
}

platform::reactive::VNode tool_card(const record::ToolPart& part, const std::optional<std::filesystem::path>& folder) {
  using platform::reactive::el;
  // A subagent call keeps its own icon and the plain class, even when its metadata names a parent
  // call.
  const bool subagent = part.tool == "subagent";
  return el("details")
      .attr("class", !subagent && made_by_subagent(part.metadata) ? "tool-result tool-subagent" : "tool-result")
      .child(el("summary")
                 .child(icons::icon(subagent ? "sparkle" : "tools"))
                 .child(el("span").text(label(part.tool, part.metadata)))
                 .child(el("span").attr("class", "tool-status").text(status_text(part.state))))
      .child(el("pre").text(detail_text(part.state, folder)));
}

}  // namespace ostrel_vovi::memory_tool_cards
