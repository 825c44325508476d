#pragma once
// Shell permission rules: which command lines may run at once, must be
// refused, or need the user's approval. The most specific wildcard pattern
// (brenvik_util/wildcard.hpp) that matches the whole command line decides.
//
// The default table grants nothing by itself. The shell tool asks the user
// before every command no matter what `check` answers; Allow and Ask only
// choose the log line. Allow must never be used to skip that approval: the
// allowed programs have options with side effects that the patterns cannot
// see. `find . -fprint F` and `-fls F` write files, `sort -r -o F` and
// `tree -L 2 -o F` write files (the Ask rules catch those options only in the
// first position), `git diff/log/show --output=F` write files,
// `git remote add|set-url` changes the repository's configuration,
// `rg --pre CMD` runs an arbitrary program on every file, `bazel build` and
// `just build` run code the repository defines, and `cat *` reads any file on
// the disk, past the read tool's sensitive-file checks and the working folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvik_util::bash_permission {

enum class BashPermission : std::uint8_t { Allow, Deny, Ask };

// "Allow", "Deny", "Ask"
std::string_view name(BashPermission permission);

class BashPermissionConfig {
 public:
  struct Entry {
    std::string pattern;
    BashPermission permission;
  };

  // One decision for every command.
  static BashPermissionConfig single(BashPermission permission);
  // Pattern rules. A pattern given twice keeps its first place and takes the
  // later decision. Entries of equal specificity rank in the order given.
  static BashPermissionConfig rules(std::vector<Entry> entries);
  // The default rule table (66 entries), built anew on every call.
  static BashPermissionConfig defaults();

  // The decision for one command line, taken as it stands (not trimmed, not
  // split). No matching rule: Ask. An Allow from a rule becomes Ask when the
  // line chains or redirects commands (; & | < > ` $( or a line break).
  BashPermission check(std::string_view command) const;

  // The single decision, or nullptr for a rule table.
  const BashPermission* single_decision() const { return std::get_if<BashPermission>(&config_); }
  // The rule table, or nullptr for a single decision.
  const std::vector<Entry>* entries() const { return std::get_if<std::vector<Entry>>(&config_); }

 private:
  explicit BashPermissionConfig(std::variant<BashPermission, std::vector<Entry>> config)
      : config_(std::move(config)) {}
  std::variant<BashPermission, std::vector<Entry>> config_;
};

// The default rules: 53 Allow, 13 Ask, no Deny.
std::vector<BashPermissionConfig::Entry> default_bash_permissions();

// Whether the line holds a shell control operator or redirection.
bool composes_commands(std::string_view command);

}  // namespace brenvik_util::bash_permission
