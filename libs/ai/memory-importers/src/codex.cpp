#include "memory_importers/codex.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include <platform/json/buffered.hpp>
#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

#include "files.hpp"
#include "memory_importers/util.hpp"

namespace memory_importers::codex {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTitleLines = 400;

constexpr std::array<std::string_view, 8> kInjectedPrefixes = {
    "# AGENTS.md", "<environment_context>", "<user_instructions>", "<permissions",
    "<skills",     "<turn_aborted>",        "<user_shell_command>", "<external_",
};

bool is_message_role(std::string_view role) { return role == "user" || role == "assistant"; }

// Whether the searcher's word occurs in `text`. Boyer-Moore-Horspool skips
// ahead by up to the word's length, where a search for its first byte would
// stop at every common letter.
using Searcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;
bool contains(std::string_view text, const Searcher& word) {
  return word(text.begin(), text.end()).first != text.end();
}

// Whether `pattern`, which holds no space, occurs in `line` once the line's
// spaces are removed (matched in place, skipping them).
bool contains_without_spaces(std::string_view line, std::string_view pattern) {
  for (std::size_t start = 0; start < line.size(); ++start) {
    if (line[start] != pattern.front()) continue;
    std::size_t i = start, k = 0;
    while (k < pattern.size() && i < line.size()) {
      if (line[i] == ' ') {
        ++i;
      } else if (line[i] == pattern[k]) {
        ++i;
        ++k;
      } else {
        break;
      }
    }
    if (k == pattern.size()) return true;
  }
  return false;
}

// Takes the next line of a head block off `rest`, without its trailing "\r"
// and "\n".
std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
  rest.remove_prefix(line.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Calls fn(name, type) for each entry of `folder` but "." and "..", with the
// type its listing gives (DT_UNKNOWN where it gives none). A folder that
// cannot be opened lists nothing, and a failure while listing ends the list.
template <class Fn>
void for_each_entry(const fs::path& folder, Fn&& fn) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fn(name, entry->d_type);
  }
}

// A file time as the importers keep it (util::mtime's reading of a stat).
util::Time modified_time(const struct timespec& at) {
  return util::Time::from_unix(at.tv_sec, static_cast<std::uint32_t>(at.tv_nsec)).value_or(util::Time());
}

std::optional<json::Value> parse_first(std::string_view line) {
  auto value = json::parse(line, files::outside_options());
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Whether the line, with its spaces removed, holds the member text of a user
// role or an agent message. Most lines hold neither word at all.
bool names_user_or_agent_message(std::string_view line) {
  static constexpr std::string_view kUser = "user";
  static constexpr std::string_view kAgentMessage = "agent_message";
  static const Searcher user(kUser.begin(), kUser.end());
  static const Searcher agent_message(kAgentMessage.begin(), kAgentMessage.end());
  if (!contains(line, user) && !contains(line, agent_message)) return false;
  return contains_without_spaces(line, "\"role\":\"user\"") ||
         contains_without_spaces(line, "\"type\":\"agent_message\"");
}

// Member look-ups on a buffered record, answered as a parsed Value answers
// them: nothing on a non-object, and of a repeated key the last value.
std::optional<json::Node> member(json::Node object, std::string_view key) {
  if (object.kind() != json::Kind::kObject) return std::nullopt;
  std::optional<json::Node> found;
  for (const auto& [name, value] : object.members()) {
    if (name.string() == key) found = value;
  }
  return found;
}

// The member's text, empty when it is absent or no string.
std::string_view str_or_empty(json::Node object, std::string_view key) {
  const auto value = member(object, key);
  return value && value->kind() == json::Kind::kString ? value->string() : std::string_view();
}

// The title from the first 400 lines: a sub-agent's task name, or the
// preview of the first user text that Codex did not inject. The lines are
// read into buffered nodes (views of the line), not into Values: only a few
// members of each are looked at.
std::optional<std::string> scan_title(std::string_view head) {
  for (std::string_view rest = head; !rest.empty();) {
    const bool at_start = rest.data() == head.data();
    const std::string_view line = take_line(rest);
    if (!names_user_or_agent_message(line)) continue;
    auto options = files::outside_options();
    options.skip_byte_order_mark = at_start;
    const auto record = json::Buffered::parse(line, options);
    if (!record) return std::nullopt;
    const auto payload = member(record->root(), "payload");
    if (!payload || payload->kind() != json::Kind::kObject) continue;
    const auto content = member(*payload, "content");
    if (!content || content->kind() != json::Kind::kArray) continue;
    const bool agent_message = str_or_empty(*payload, "type") == "agent_message";
    for (const json::Node part : content->elements()) {
      if (part.kind() != json::Kind::kObject) continue;
      const std::string text = util::clean_text(str_or_empty(part, "text"));
      if (!agent_message) {
        if (!text.empty() && !injected(text)) return util::preview(text, 80);
        continue;
      }
      for (std::string_view l : util::py_splitlines(text)) {
        if (l.starts_with("Task name:")) return "sub-agent: " + std::string(platform::text::trim(l.substr(10)));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool injected(std::string_view text) {
  return std::any_of(kInjectedPrefixes.begin(), kInjectedPrefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

std::optional<json::Value> first_record(const fs::path& path) {
  auto lines = util::head_lines(path, 1);
  if (!lines || lines->empty()) return std::nullopt;
  return parse_first(lines->front());
}

std::vector<fs::path> subdirs(const fs::path& folder) {
  std::vector<std::string> names;
  for_each_entry(folder, [&](std::string_view name, unsigned char type) {
    // The listing's type, looked up again only for a link (which is
    // followed, as for a path) or where the listing gives none.
    bool directory = type == DT_DIR;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st {};
      directory = ::stat((folder / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (directory) names.emplace_back(name);
  });
  // Entries of one folder: their names order them as their paths do.
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(folder / name);
  return out;
}

Loaded transcript_of(std::string_view text, const fs::path& path) {
  Loaded out;
  Transcript& t = out.transcript;
  files::for_each_line(text, [&](std::size_t number, std::string_view line) {
    if (platform::text::is_blank(line)) return;
    auto options = files::outside_options();
    options.skip_byte_order_mark = number == 1;
    auto record = json::parse(line, options);
    if (!record || !record->is_object()) {
      out.notes.push_back(files::note(path, files::line_place(number),
                                      record ? std::string("not a JSON object") : record.error().message()));
      return;
    }
    const json::Value* payload = record->find("payload");
    if (payload == nullptr || !payload->is_object()) return;
    if (util::str_or_empty(*record, "type") != "response_item") return;
    if (util::str_or_empty(*payload, "type") != "message") return;
    const std::string_view role = util::str_or_empty(*payload, "role");
    if (!is_message_role(role)) return;
    const json::Value* content = payload->find("content");
    std::string joined;
    bool any = false;
    if (content != nullptr && content->is_array()) {
      for (const json::Value& part : content->array()) {
        if (!part.is_object()) continue;
        const std::string_view type = util::str_or_empty(part, "type");
        if (type != "input_text" && type != "output_text") continue;
        std::string cleaned = util::clean_text(util::str_or_empty(part, "text"));
        if (cleaned.empty() || injected(cleaned)) continue;
        if (any) joined += "\n\n";
        any = true;
        joined += cleaned;
      }
    }
    if (!any) return;
    t.messages.push_back(ImportedMessage{role == "user" ? ImportedRole::kUser : ImportedRole::kAssistant,
                                         std::move(joined), util::parse_stamp(record->find("timestamp"))});
  });
  const auto user = std::find_if(t.messages.begin(), t.messages.end(),
                                 [](const ImportedMessage& m) { return m.role == ImportedRole::kUser; });
  const std::string stem = util::path_stem(path);
  t.title = util::preview(user != t.messages.end() ? std::string_view(user->content) : std::string_view(stem), 80);
  t.source = "codex";
  t.path = files::display(path);
  if (t.messages.empty()) out.notes.push_back(files::note(path, "", files::kNoMessages));
  return out;
}

bool CodexImporter::can_load(const fs::path& path) const {
  if (!files::has_extension(path, "jsonl")) return false;
  auto record = first_record(path);
  return record && util::str_or_empty(*record, "type") == "session_meta";
}

tl::expected<Loaded, ImportError> CodexImporter::load(const fs::path& path) const {
  auto text = files::read_text(path, limits_.max_bytes);
  if (!text) return tl::unexpected(ImportError::io(path, std::move(text.error())));
  return transcript_of(*text, path);
}

std::vector<SourceInfo> CodexImporter::discover(std::uint64_t limit) const {
  std::vector<SourceInfo> out;
  files::HeadReader heads;
  struct stat root {};
  if (::stat(sessions_dir_.c_str(), &root) != 0) return out;
  for (const fs::path& first : subdirs(sessions_dir_)) {
    for (const fs::path& second : subdirs(first)) {
      for (const fs::path& third : subdirs(second)) {
        std::vector<std::string> names;
        for_each_entry(third, [&](std::string_view name, unsigned char) {
          if (!platform::text::is_valid_utf8(name)) return;
          if (name.starts_with("rollout-") && name.ends_with(".jsonl")) names.emplace_back(name);
        });
        std::sort(names.begin(), names.end(), std::greater<>());
        for (const std::string& name : names) {
          const fs::path session = third / name;
          // One read of the head serves the size, the time, the first record
          // and the title scan; a head that fails (or is not UTF-8) gives no
          // title lines, the size and time come from a look-up of the path
          // and the first record is read on its own.
          auto head = heads.read(session, kTitleLines, util::kMaxHeadLine);
          std::uint64_t size = 0;
          struct timespec modified {};
          if (head) {
            size = head->size;
            modified = head->mtime;
          } else {
            struct stat st {};
            if (::stat(session.c_str(), &st) != 0) continue;
            size = static_cast<std::uint64_t>(st.st_size);
            modified = st.st_mtim;
          }
          std::string_view lines;
          if (head && platform::text::is_valid_utf8(head->text)) lines = head->text;
          // The first record: the head's first line, or the file's own
          // first line when the head gave none (no line parses as nothing).
          std::string reread;
          std::string_view first_line;
          if (!lines.empty()) {
            std::string_view rest = lines;
            first_line = take_line(rest);
          } else if (auto own = util::head_lines(session, 1); own && !own->empty()) {
            reread = std::move(own->front());
            first_line = reread;
          }
          std::optional<json::Buffered> record;
          if (auto parsed = json::Buffered::parse(first_line, files::outside_options())) record = std::move(*parsed);
          // The session's metadata, read in place in the record.
          std::optional<json::Node> meta;
          if (record && str_or_empty(record->root(), "type") == "session_meta") {
            meta = member(record->root(), "payload");
            if (meta && meta->kind() != json::Kind::kObject) meta.reset();
          }
          std::optional<std::string> detail;
          const auto cwd = meta ? member(*meta, "cwd") : std::nullopt;
          if (cwd && cwd->kind() == json::Kind::kString) detail = std::string(cwd->string());
          const auto parent = meta ? member(*meta, "parent_thread_id") : std::nullopt;
          bool subagent = false;
          if (parent) {
            const json::Value value = parent->to_value();
            subagent = util::truthy(&value);
          }
          std::optional<std::string> title = scan_title(lines);
          out.push_back(SourceInfo{"codex", files::display(session),
                                   title ? std::move(*title) : util::path_stem(session), std::move(detail), size,
                                   modified_time(modified).truncated_to_micros(), subagent});
          if (out.size() >= limit) return out;
        }
      }
    }
  }
  return out;
}

}  // namespace memory_importers::codex
