/*
 * Decides whether a shell command is allowed, denied or needs asking. A config holds either one
 * decision for everything or a rule list, which rules() strips of repeated patterns before storing
 * it. check() matches the command against the rules, lets the most specific one decide, and turns
 * an Allow into Ask when the command text holds a mark that can chain, redirect or substitute.
 */
#include "brenvik_util/bash_permission.hpp"

#include <algorithm>

#include "brenvik_util/wildcard.hpp"

namespace brenvik_util::bash_permission {

std::string_view name(BashPermission permission) {
  switch (permission) {
    case BashPermission::Allow: return "Allow";
    case BashPermission::Deny: return "Deny";
    case BashPermission::Ask: return "Ask";
  }
  return "Ask";
}

BashPermissionConfig BashPermissionConfig::single(BashPermission permission) {
  return BashPermissionConfig(permission);
}

// A repeated pattern keeps its first position but takes its last permission. Position matters
// because check() settles equal scores by order.
BashPermissionConfig BashPermissionConfig::rules(std::vector<Entry> entries) {
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  for (Entry& e : entries) {
    auto same = std::find_if(unique.begin(), unique.end(), [&](const Entry& u) { return u.pattern == e.pattern; });
    if (same != unique.end()) {
      same->permission = e.permission;
    } else {
      unique.push_back(std::move(e));
    }
  }
  return BashPermissionConfig(std::move(unique));
}

BashPermissionConfig BashPermissionConfig::defaults() { return rules(default_bash_permissions()); }

std::vector<BashPermissionConfig::Entry> default_bash_permissions() {
  constexpr std::string_view kAllow[] = {
      "cat *", "cut *", "diff *", "du *", "file *", "head *", "less *", "ls *", "ls", "more *", "pwd", "pwd *",
      "stat *", "tail *", "wc *", "whereis *", "which *", "find *", "grep *", "rg *", "tree *", "tree", "sort *",
      "uniq *", "git status", "git status *", "git log *", "git log", "git diff *", "git diff", "git show *",
      "git branch", "git branch -v", "git branch -a", "git remote *", "git rev-parse *", "bazel build *",
      "bazel test *", "bazel query *", "bazel cquery *", "bazel aquery *", "bazel info *", "bazel version",
      "just build*", "just test*", "just *-build", "just *-test", "just check", "just ci", "just ci-fast",
      "just fmt-check", "just lint", "just lint-strict",
  };
  // The closing "*" matches every command yet scores 0, so it decides only when no higher-scoring
  // pattern matches.
  constexpr std::string_view kAsk[] = {
      "find * -delete*", "find * -exec*", "find * -ok*", "sort --output=*", "sort -o *", "tree -o *", "rm *",
      "rmdir *", "mv *", "cp *", "chmod *", "chown *", "*",
  };
  std::vector<BashPermissionConfig::Entry> entries;
  entries.reserve(std::size(kAllow) + std::size(kAsk));
  for (std::string_view p : kAllow) entries.push_back({std::string(p), BashPermission::Allow});
  for (std::string_view p : kAsk) entries.push_back({std::string(p), BashPermission::Ask});
  return entries;
}

// Searches for the marks without parsing quotes, so a quoted ";" counts too. A lone "$" does not:
// "$HOME" passes while "$(x)" is caught.
bool composes_commands(std::string_view command) {
  return command.find_first_of(";&|<>`\n") != std::string_view::npos ||
         command.find("$(") != std::string_view::npos;
}

BashPermission BashPermissionConfig::check(std::string_view command) const {
  if (const BashPermission* one = single_decision()) return *one;
  const Entry* best = nullptr;
  std::uint32_t best_score = 0;
  // The first entry of the highest score wins: a stable sort's first element.
  for (const Entry& e : *entries()) {
    if (!wildcard::matches(e.pattern, command)) continue;
    const std::uint32_t score = wildcard::specificity(e.pattern);
    // The null test lets a rule scoring 0 become the first candidate. For "find . -delete", "find
    // *" scores 540 and "find * -delete*" 1330, so the latter decides.
    if (best == nullptr || score > best_score) {
      best = &e;
      best_score = score;
    }
  }
  if (best == nullptr) return BashPermission::Ask;
  // Only Allow is lowered; Deny and Ask stand as they are.
  if (best->permission == BashPermission::Allow && composes_commands(command)) return BashPermission::Ask;
  return best->permission;
}

}  // namespace brenvik_util::bash_permission
