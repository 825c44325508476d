#include "platform/walk/ignore_walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/walk/no_links.hpp"
#include "platform/walk/pattern.hpp"
#include "folder_entries.hpp"

namespace platform::walk {

namespace fs = std::filesystem;

namespace {

// Ignore files larger than this are not read (no real one comes close).
constexpr std::size_t kIgnoreFileLimit = std::size_t{16} << 20;

enum class Verdict { None, Ignore, Keep };

// The lines of one ignore file, in file order.
struct RuleSet {
  std::vector<Pattern> patterns;

  bool empty() const { return patterns.empty(); }

  // The last matching line decides.
  Verdict match(std::string_view path, bool is_folder) const {
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
      if (it->matches(path, is_folder)) return it->negated() ? Verdict::Keep : Verdict::Ignore;
    }
    return Verdict::None;
  }
};

std::optional<std::string> read_small_file(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kIgnoreFileLimit) {
    ::close(fd);
    return std::nullopt;
  }
  // Read straight into the text, in one read for a file of the size it had
  // when opened: a read that reaches that size ends it, without a last read
  // only to learn the end (a size of 0, as /proc reports, reads until a read
  // gives nothing).
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string out;
  std::size_t have = 0;
  while (true) {
    // Room for the rest of the file and one byte more (`have` < `size` here).
    const std::size_t room = size > 0 ? size - have + 1 : 8192;
    out.resize(have + room);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if ((size > 0 && have >= size) || have > kIgnoreFileLimit) break;
  }
  ::close(fd);
  out.resize(have);
  return out;
}

RuleSet parse_rules(std::string_view text) {
  RuleSet out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that does not compile is skipped, as git does.
    if (auto pattern = Pattern::compile(line, Syntax::IgnoreLine); pattern && pattern->has_value()) {
      out.patterns.push_back(std::move(**pattern));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

RuleSet read_rules(int at, const char* name) {
  if (auto text = read_small_file(at, name)) return parse_rules(*text);
  return {};
}

bool exists_at(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The rules of the file at `path` (links followed), opened only when a
// lookup finds it.
RuleSet read_existing_rules(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return read_rules(AT_FDCWD, path);
}

// The rules a folder contributes.
struct FolderRules {
  RuleSet ignore;     // .ignore
  RuleSet gitignore;  // .gitignore
  RuleSet exclude;    // .git/info/exclude
  bool has_git = false;
};

// Which of the names that give a folder rules its listing holds: a name the
// listing lacks is not probed (one system call saved for each).
struct RuleNames {
  bool ignore = false;
  bool gitignore = false;
  bool git = false;
};

RuleNames rule_names(const std::vector<std::pair<std::string, EntryType>>& entries) {
  RuleNames out;
  for (const auto& [name, type] : entries) {
    if (name.size() < 4 || name.front() != '.') continue;
    if (name == ".ignore") out.ignore = true;
    else if (name == ".gitignore") out.gitignore = true;
    else if (name == ".git") out.git = true;
  }
  return out;
}

// `in_repository`: whether the folder's parents (walked or not) include one
// holding .git. Outside every repository .gitignore never counts, so it is
// read only when the folder itself or one above it holds .git. `names` is
// what the folder's listing holds.
FolderRules load_rules(int descriptor, bool in_repository, RuleNames names) {
  FolderRules out;
  if (names.ignore) out.ignore = read_rules(descriptor, ".ignore");
  out.has_git = names.git;
  if (names.gitignore && (out.has_git || in_repository)) out.gitignore = read_rules(descriptor, ".gitignore");
  if (out.has_git) out.exclude = read_rules(descriptor, ".git/info/exclude");
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The value of an `excludesfile = …` line of a git config text (any section,
// the key in any case, optional quotes), the last one winning.
std::optional<std::string> excludes_file_setting(std::string_view text) {
  std::optional<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, equals));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "excludesfile") continue;
    std::string value = trim(std::string_view(line).substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = trim(value.substr(1, value.size() - 2));
    if (value.empty() || value.find_first_of(" \t") != std::string::npos) continue;
    out = std::move(value);
  }
  return out;
}

std::optional<std::string> read_path(const fs::path& path) {
  return read_small_file(AT_FDCWD, path.c_str());
}

}  // namespace

IgnoreOptions IgnoreOptions::from_environment() {
  IgnoreOptions out;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') out.home = home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') out.xdg_config_home = xdg;
  return out;
}

std::optional<fs::path> global_excludes_file(const fs::path& home, const std::optional<fs::path>& xdg_config_home) {
  std::optional<fs::path> config_dir;
  if (xdg_config_home) {
    config_dir = *xdg_config_home / "git";
  } else if (!home.empty()) {
    config_dir = home / ".config" / "git";
  }
  std::optional<std::string> setting;
  if (!home.empty()) {
    if (auto text = read_path(home / ".gitconfig")) setting = excludes_file_setting(*text);
  }
  if (!setting && config_dir) {
    if (auto text = read_path(*config_dir / "config")) setting = excludes_file_setting(*text);
  }
  if (setting) {
    if (setting->starts_with("~/")) {
      if (home.empty()) return std::nullopt;
      return home / setting->substr(2);
    }
    return fs::path(*setting);
  }
  if (config_dir) return *config_dir / "ignore";
  return std::nullopt;
}

namespace {

// Whether `path` is absolute with no empty, "." or ".." part (a last "/"
// aside): already what lexical normalisation would give.
bool is_normal_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t at = 1; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// A folder in the chain of the current entry: a walked one (open, with its
// remaining entries) or a parent of the root (rules only).
struct Level {
  int descriptor = -1;
  std::string relative;  // walked: of the folder itself, empty for the root
  std::size_t depth = 0;
  std::vector<std::pair<std::string, EntryType>> entries;
  std::size_t next = 0;
  FolderRules rules;
  // For a parent of the root: the root's path relative to it, with a "/".
  std::string parent_prefix;
};

}  // namespace

struct IgnoreWalker::State {
  fs::path root;
  IgnoreOptions options;
  std::vector<Level> stack;      // walked folders, root first
  std::vector<Level> parents;    // the root's parents, nearest first
  // The global excludes, read when a rule inside a repository is first
  // looked for (outside one they never apply).
  mutable std::optional<RuleSet> global;
  bool any_git = false;          // some parent of the root holds .git
  std::optional<WalkError> pending;
  bool started = false;
  bool finished = false;
  bool entered = false;  // the last entry given was a folder now on top
  int holder = -1;       // the folder holding the last entry given

  ~State() {
    for (auto& level : stack) ::close(level.descriptor);
  }

  // The rules of the root's parents. A parent's .gitignore and exclude file
  // count only up to the nearest parent that holds .git (the repository's
  // folder), so they are read only there; .ignore counts everywhere.
  void load_parents() {
    // Walked up as text: the normal form has single separators and no "."
    // or ".." parts, so each parent ends at the previous "/".
    const std::string absolute =
        is_normal_absolute(root.native()) ? root.native() : fs::absolute(root).lexically_normal().native();
    std::string_view path = absolute;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t cut = path.rfind('/');
    if (cut == std::string_view::npos) return;
    // Reached by path (a parent need not be open for its few names), which
    // costs two system calls per parent outside a repository. Parent i is
    // path[0, cuts[i]) (empty for "/"), nearest first.
    std::vector<std::size_t> cuts;
    for (; cut != std::string_view::npos; cut = cut == 0 ? std::string_view::npos : path.rfind('/', cut - 1)) {
      cuts.push_back(cut);
    }
    // One buffer for every name looked up: folder + "/" + name.
    std::string probe;
    probe.reserve(path.size() + sizeof "/.git/info/exclude");
    auto in_parent = [&](std::size_t i, std::string_view name) {
      probe.assign(path.substr(0, cuts[i]));
      probe += '/';
      probe += name;
      return probe.c_str();
    };
    parents.resize(cuts.size());
    // Only the nearest parent holding .git counts, so none above it is probed.
    // Parents [0, in_repository) are the nearest repository's, nearest first.
    std::size_t in_repository = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      Level& level = parents[i];
      level.parent_prefix.assign(path.substr(cuts[i] + 1));
      level.parent_prefix += '/';
      if (!any_git && exists_at(AT_FDCWD, in_parent(i, ".git"))) {
        level.rules.has_git = true;
        any_git = true;
        in_repository = i + 1;
      }
    }
    // A parent's ignore files are looked up before they are opened: a
    // failed lookup costs less than a failed open, and parents rarely hold one.
    for (std::size_t i = 0; i < parents.size(); ++i) {
      FolderRules& rules = parents[i].rules;
      rules.ignore = read_existing_rules(in_parent(i, ".ignore"));
      if (i < in_repository) {
        rules.gitignore = read_existing_rules(in_parent(i, ".gitignore"));
        if (rules.has_git) rules.exclude = read_existing_rules(in_parent(i, ".git/info/exclude"));
      }
    }
  }

  const RuleSet& global_rules() const {
    if (!global) {
      global.emplace();
      if (auto file = global_excludes_file(options.home, options.xdg_config_home)) {
        if (auto text = read_path(*file)) *global = parse_rules(*text);
      }
    }
    return *global;
  }

  std::optional<WalkError> enter(int descriptor, std::string relative, std::size_t depth) {
    auto entries = detail::folder_entries(descriptor, options.sorted);
    if (!entries) {
      ::close(descriptor);
      return WalkError{relative.empty() ? root : root / relative, entries.error()};
    }
    Level level;
    level.descriptor = descriptor;
    level.relative = std::move(relative);
    level.depth = depth;
    level.entries = std::move(*entries);
    bool in_repository = any_git;
    for (const Level& above : stack) in_repository = in_repository || above.rules.has_git;
    level.rules = load_rules(descriptor, in_repository, rule_names(level.entries));
    stack.push_back(std::move(level));
    return std::nullopt;
  }

  // Whether the entry `relative` (of the folder on top of the stack) is left out.
  bool ignored(const std::string& relative, std::string_view name, bool is_folder) const {
    bool git = any_git;
    if (!git) {
      for (const Level& level : stack) git = git || level.rules.has_git;
    }
    Verdict ignore = Verdict::None, gitignore = Verdict::None, exclude = Verdict::None;
    bool saw_git = false;
    auto consult = [&](const Level& level, std::string_view path) {
      if (ignore == Verdict::None && !level.rules.ignore.empty()) ignore = level.rules.ignore.match(path, is_folder);
      if (git && !saw_git) {
        if (gitignore == Verdict::None && !level.rules.gitignore.empty()) {
          gitignore = level.rules.gitignore.match(path, is_folder);
        }
        if (exclude == Verdict::None && !level.rules.exclude.empty()) {
          exclude = level.rules.exclude.match(path, is_folder);
        }
      }
      saw_git = saw_git || level.rules.has_git;
    };
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const std::size_t strip = it->relative.empty() ? 0 : it->relative.size() + 1;
      consult(*it, std::string_view(relative).substr(strip));
    }
    for (const Level& level : parents) {
      if (level.rules.ignore.empty() && (saw_git || (level.rules.gitignore.empty() && level.rules.exclude.empty()))) {
        saw_git = saw_git || level.rules.has_git;
        continue;
      }
      consult(level, level.parent_prefix + relative);
    }
    Verdict verdict = ignore != Verdict::None ? ignore : gitignore != Verdict::None ? gitignore : exclude;
    if (verdict == Verdict::None && git) {
      if (const RuleSet& rules = global_rules(); !rules.empty()) verdict = rules.match(relative, is_folder);
    }
    if (verdict == Verdict::Ignore) return true;
    if (verdict == Verdict::Keep) return false;
    return !options.hidden && !name.empty() && name.front() == '.';
  }
};

IgnoreWalker::IgnoreWalker(fs::path root, IgnoreOptions options) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->options = std::move(options);
}
IgnoreWalker::~IgnoreWalker() = default;
IgnoreWalker::IgnoreWalker(IgnoreWalker&&) noexcept = default;
IgnoreWalker& IgnoreWalker::operator=(IgnoreWalker&&) noexcept = default;

std::optional<tl::expected<Entry, WalkError>> IgnoreWalker::next() {
  using Result = tl::expected<Entry, WalkError>;
  State& s = *state_;
  if (s.finished) return std::nullopt;
  if (!s.started) {
    s.started = true;
    const int descriptor = s.options.root_through_links
                               ? ::open(s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : open_without_links(s.root, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) {
      const int error = errno;
      s.finished = true;
      struct stat st {};
      if (error == ENOTDIR && ::stat(s.root.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        return Result(Entry{std::string(), s.root, EntryType::File, 0});
      }
      return Result(tl::unexpect, WalkError{s.root, error});
    }
    s.load_parents();
    if (auto error = s.enter(descriptor, {}, 0)) return Result(tl::unexpect, *error);
  }
  s.entered = false;
  if (s.pending) {
    WalkError error = std::move(*s.pending);
    s.pending.reset();
    return Result(tl::unexpect, std::move(error));
  }
  while (!s.stack.empty()) {
    Level& level = s.stack.back();
    if (level.next == level.entries.size()) {
      ::close(level.descriptor);
      s.stack.pop_back();
      continue;
    }
    const auto& [name, type] = level.entries[level.next++];
    std::string relative = level.relative.empty() ? name : level.relative + "/" + name;
    if (s.ignored(relative, name, type == EntryType::Folder)) continue;
    Entry entry{std::move(relative), {}, type, level.depth + 1};
    entry.path = s.root / entry.relative;
    s.holder = level.descriptor;
    if (type == EntryType::Folder) {
      const int child = ::openat(level.descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        s.pending = WalkError{entry.path, errno};
      } else {
        s.pending = s.enter(child, entry.relative, entry.depth);
        s.entered = !s.pending;
      }
    }
    return Result(std::move(entry));
  }
  s.finished = true;
  return std::nullopt;
}

int IgnoreWalker::folder_descriptor() const { return state_->holder; }

void IgnoreWalker::skip_folder() {
  State& s = *state_;
  if (!s.entered) return;
  s.entered = false;
  ::close(s.stack.back().descriptor);
  s.stack.pop_back();
}

}  // namespace platform::walk
