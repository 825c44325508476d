// The text rules of conversation titles.
#include <platform/text/utf8.hpp>

#include "vovi_memory_runtime/commands.hpp"

namespace vovi_memory_runtime::commands {
namespace {

namespace text = platform::text;

// Whether the character at the front (or back) is one the title cleaner strips.
bool title_mark(char c) { return c == '"' || c == '#' || c == '\'' || c == '*' || c == '.' || c == '`'; }

}  // namespace

// Surrounding whitespace is ignored and the digits must be ASCII. "  Chat 12 " trims to "Chat 12"
// and is a placeholder, "Chat 1a" fails at the letter, and a bare "Chat" lacks the prefix's space,
// so it counts as a real title.
bool is_placeholder_title(std::string_view title) {
  const std::string_view trimmed = text::trim(title);
  if (trimmed.empty() || trimmed == "New conversation") return true;
  constexpr std::string_view kChat = "Chat ";
  if (!trimmed.starts_with(kChat) || trimmed.size() == kChat.size()) return false;
  for (const char c : trimmed.substr(kChat.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string record_text(const brenvik_message::session_record::MessageWithParts& record) {
  std::string joined;
  bool first = true;
  for (const auto& part : record.parts) {
    const auto* text_part = std::get_if<brenvik_message::session_record::TextPart>(&part.kind);
    if (!text_part) continue;
    // The flag, not an empty `joined`, decides on the separator, so an empty first text part is
    // still followed by a space.
    if (!first) joined += ' ';
    joined += text_part->text;
    first = false;
  }
  return joined;
}

// Runs of whitespace shrink to one space and leading ones vanish, so the limit of 42 characters
// counts visible text. Bytes that do not decode are copied unchanged.
std::string fallback_title(std::string_view source) {
  std::string words;
  for (std::size_t at = 0; at < source.size();) {
    const auto decoded = text::decode_at(source, at);
    const bool space = decoded.valid && text::is_whitespace(decoded.code_point);
    if (space) {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words.append(source.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  const std::string_view head = text::first_chars(words, 42);
  if (head.size() == words.size()) return words;
  std::string_view kept = head;
  // Cuts at the last space so that no word is split; a first word longer than 42 characters has no
  // space to cut at and is kept up to the limit.
  if (const auto space = head.rfind(' '); space != std::string_view::npos) kept = head.substr(0, space);
  return std::string(kept) + "\u2026";
}

std::string clean_title(std::string_view answer) {
  std::string_view line = text::trim(answer);
  if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
    line = line.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = text::trim(line);
  while (!line.empty() && title_mark(line.front())) line.remove_prefix(1);
  while (!line.empty() && title_mark(line.back())) line.remove_suffix(1);
  // The length cut can leave a space at the end, as can stripping the marks, hence the last trim.
  return std::string(text::trim(text::first_chars(line, 60)));
}

}  // namespace vovi_memory_runtime::commands
