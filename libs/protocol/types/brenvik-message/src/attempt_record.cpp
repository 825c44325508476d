/*
 * Answers questions about attempt records: whether a phase is live, whether any listed tool is on,
 * whether two attempts are equal, and whether a captured attempt's scope is well formed. The
 * longest path is validate_scope, which puts the identifiers through identity, then checks the
 * fingerprint and heads, then the authority, and returns the first failure as a ScopeError.
 * Nothing is changed or kept between calls.
 */
#include "brenvik_message/attempt_record.hpp"

#include <set>

#include "platform/text/utf8.hpp"

namespace brenvik_message::attempt_record {

// Relies on the declaration order of Phase: whatever is declared up to AwaitingApproval counts as
// live, so a new or moved enumerator can change the answer.
bool is_live(Phase phase) { return phase <= Phase::AwaitingApproval; }

// The three file switches count only when `file_tools` is true. With `reads` alone on,
// enabled(true) is true and enabled(false) is false.
bool ToolPreferences::enabled(bool file_tools) const {
  if (file_tools && (reads || edits || commands)) return true;
  if (web_search || code_search) return true;
  if (!mcp.empty() || !sourcebooks.empty()) return true;
  return media;
}

namespace {

// The non-empty components of a path split at "/", and whether it is absolute.
struct FolderComponents {
  bool absolute = false;
  // Views into the text that was split, so that string must outlive this value.
  std::vector<std::string_view> names;
};

// Empty names are dropped, so "/a//b/" gives absolute with "a" and "b". The names "." and ".." are
// kept as they are, not resolved.
FolderComponents components(const std::string& text) {
  FolderComponents result;
  result.absolute = !text.empty() && text.front() == '/';
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) result.names.push_back(name);
    // The last name has no slash after it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return result;
}

}  // namespace

// Compares text only and does not touch the file system: "/a/b/" equals "/a//b", but "a/b" differs
// from "/a/b".
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const FolderComponents left = components(a.native());
  const FolderComponents right = components(b.native());
  return left.absolute == right.absolute && left.names == right.names;
}

// Written out by hand because folders compare through same_folder; the path type's own equality
// tells "/a" from "/a/".
bool operator==(const Attempt& a, const Attempt& b) {
  const bool folders_equal = a.folder.has_value() == b.folder.has_value() &&
                             (!a.folder || same_folder(*a.folder, *b.folder));
  return a.id == b.id && a.model == b.model && a.phase == b.phase && a.binding == b.binding &&
         a.usage == b.usage && a.error == b.error && a.tools == b.tools && folders_equal;
}

bool identity(std::string_view text) {
  // The limit is 256 bytes, not characters.
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t at = 0; at < text.size();) {
    const platform::text::Decoded c = platform::text::decode_at(text, at);
    if (!c.valid || platform::text::is_control(c.code_point) || platform::text::is_whitespace(c.code_point)) {
      return false;
    }
    at += c.length;
  }
  return true;
}

std::string ScopeError::message() const {
  switch (kind) {
    case Kind::Identities:
      return "Captured attempt has invalid identities";
    case Kind::InputRevision:
      return "Captured attempt has invalid input revision references";
    case Kind::Authority:
      return "Captured attempt has incomplete or conflicting authority";
  }
  return "";
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the form only: "blake3:" and 64 lowercase hex digits, 71 characters in all. Uppercase
// digits are refused.
bool valid_fingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "blake3:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text.has_value() && !platform::text::is_blank(*text);
}

}  // namespace

tl::expected<void, ScopeError> CapturedAttempt::validate_scope() const {
  const auto fail = [](ScopeError::Kind kind) { return tl::unexpected(ScopeError{kind}); };

  const std::string_view identities[] = {attempt.id,           scope.memory_id,       scope.conversation_id,
                                         scope.request_id,     scope.user_message_id, scope.assistant_message_id,
                                         scope.input.input_id, scope.input.turn_id};
  for (std::string_view text : identities) {
    if (!identity(text)) return fail(ScopeError::Kind::Identities);
  }
  // A question and its answer may not share one identifier.
  if (scope.user_message_id == scope.assistant_message_id) return fail(ScopeError::Kind::Identities);

  if (!valid_fingerprint(scope.input_fingerprint)) return fail(ScopeError::Kind::InputRevision);
  if (scope.heads.empty() || scope.heads.size() > 128) return fail(ScopeError::Kind::InputRevision);
  for (const std::string& head : scope.heads) {
    if (!identity(head)) return fail(ScopeError::Kind::InputRevision);
  }
  // The set drops repeats: three heads of which two are equal leave two entries, and the sizes
  // differ.
  const std::set<std::string_view> distinct(scope.heads.begin(), scope.heads.end());
  if (distinct.size() != scope.heads.size()) return fail(ScopeError::Kind::InputRevision);

  const auto& authority = scope.authority;
  // The attempt's model must match the authority's exactly, so testing one of them for blankness
  // covers both.
  const bool authority_complete =
      !platform::text::is_blank(attempt.model) && attempt.model == authority.model &&
      !platform::text::is_blank(attempt.binding.provider) && !platform::text::is_blank(attempt.binding.account_ref) &&
      !platform::text::is_blank(authority.provider) && present_and_not_blank(authority.route) &&
      present_and_not_blank(authority.credential_source) && present_and_not_blank(authority.credential_identity);
  if (!authority_complete) return fail(ScopeError::Kind::Authority);
  return {};
}

}  // namespace brenvik_message::attempt_record
