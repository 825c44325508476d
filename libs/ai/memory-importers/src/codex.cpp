#include "memory_importers/codex.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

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

std::string without_spaces(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// The lines of a head block without their trailing "\r" and "\n", as views.
std::vector<std::string_view> block_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl == std::string_view::npos ? block.size() : nl + 1);
    block.remove_prefix(line.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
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
  if (line.find("user") == std::string_view::npos && line.find("agent_message") == std::string_view::npos) {
    return false;
  }
  const std::string compact = without_spaces(line);
  return compact.find("\"role\":\"user\"") != std::string::npos ||
         compact.find("\"type\":\"agent_message\"") != std::string::npos;
}

// The title from the first 400 lines: a sub-agent's task name, or the
// preview of the first user text that Codex did not inject.
std::optional<std::string> scan_title(const std::vector<std::string_view>& lines) {
  bool first = true;
  for (std::string_view line : lines) {
    const bool at_start = first;
    first = false;
    if (!names_user_or_agent_message(line)) continue;
    auto options = files::outside_options();
    options.skip_byte_order_mark = at_start;
    auto value = json::parse(line, options);
    if (!value) return std::nullopt;
    const json::Value* payload = value->find("payload");
    if (payload == nullptr || !payload->is_object()) continue;
    const json::Value* content = payload->find("content");
    const json::Array* parts = content != nullptr ? content->if_array() : nullptr;
    if (util::str_or_empty(*payload, "type") == "agent_message") {
      if (parts == nullptr) continue;
      for (const json::Value& part : *parts) {
        if (!part.is_object()) continue;
        const std::string text = util::clean_text(util::str_or_empty(part, "text"));
        for (std::string_view l : util::py_splitlines(text)) {
          if (l.starts_with("Task name:")) {
            return "sub-agent: " + std::string(platform::text::trim(l.substr(10)));
          }
        }
      }
      continue;
    }
    if (parts == nullptr) continue;
    for (const json::Value& part : *parts) {
      if (!part.is_object()) continue;
      const std::string text = util::clean_text(util::str_or_empty(part, "text"));
      if (!text.empty() && !injected(text)) return util::preview(text, 80);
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
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The listing's type, looked up again only for a link (which is
    // followed, as for a path).
    std::error_code dec;
    if (it->is_directory(dec) && !dec) out.push_back(it->path());
  }
  // Entries of one folder: their texts order them as their paths do.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return b.native() < a.native(); });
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
  struct stat root {};
  if (::stat(sessions_dir_.c_str(), &root) != 0) return out;
  for (const fs::path& first : subdirs(sessions_dir_)) {
    for (const fs::path& second : subdirs(first)) {
      for (const fs::path& third : subdirs(second)) {
        std::vector<fs::path> sessions;
        std::error_code ec;
        fs::directory_iterator it(third, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) break;
          const std::string name = it->path().filename().native();
          if (!platform::text::is_valid_utf8(name)) continue;
          if (name.starts_with("rollout-") && name.ends_with(".jsonl")) sessions.push_back(it->path());
        }
        std::sort(sessions.begin(), sessions.end(),
                  [](const fs::path& a, const fs::path& b) { return b.native() < a.native(); });
        for (const fs::path& session : sessions) {
          // One read of the head serves the size, the time, the first record
          // and the title scan; a head that fails (or is not UTF-8) gives no
          // title lines, the size and time come from a look-up of the path
          // and the first record is read on its own.
          auto head = files::read_head_with_times(session, kTitleLines, util::kMaxHeadLine);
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
          std::vector<std::string_view> lines;
          if (head && platform::text::is_valid_utf8(head->text)) lines = block_lines(head->text);
          std::optional<json::Value> record = lines.empty() ? first_record(session) : parse_first(lines.front());
          json::Value meta = json::Object{};
          if (record) {
            const json::Value* payload = record->find("payload");
            if (util::str_or_empty(*record, "type") == "session_meta" && payload != nullptr && payload->is_object()) {
              meta = *payload;
            }
          }
          std::optional<std::string> detail;
          if (const json::Value* cwd = meta.find("cwd"); cwd != nullptr && cwd->is_string()) detail = cwd->string();
          out.push_back(SourceInfo{"codex", files::display(session),
                                   scan_title(lines).value_or(util::path_stem(session)), std::move(detail),
                                   size, modified_time(modified).truncated_to_micros(),
                                   util::truthy(meta.find("parent_thread_id"))});
          if (out.size() >= limit) return out;
        }
      }
    }
  }
  return out;
}

}  // namespace memory_importers::codex
