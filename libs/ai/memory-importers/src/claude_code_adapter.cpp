/*
 * Reads Claude Code session logs, in which each line is a JSON record, and turns them into
 * transcripts. A full load goes through transcript_of, which filters the records and merges
 * neighbouring ones into messages. Discovery avoids full loads: it takes the working directory and
 * a preview from the head of a log and the title from its tail. Both ways share record_text and
 * is_skipped_text, so they agree on what counts as user text.
 */
#include "memory_importers/claude_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

#include "files.hpp"
#include "memory_importers/util.hpp"

namespace memory_importers::claude_code {
namespace {

constexpr std::size_t kRecognitionLines = 50;
constexpr std::size_t kHeadLines = 200;
constexpr std::uint64_t kTailBytes = 256'000;

// Gives nothing both for a line that does not parse and for one that is not an object. A byte
// order mark can stand only at the start of a file, so it is accepted on the first line alone.
std::optional<json::Value> object_line(std::string_view line, bool first) {
  auto options = files::outside_options();
  options.skip_byte_order_mark = first;
  auto value = json::parse(line, options);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

bool is_message_type(std::string_view type) { return type == "user" || type == "assistant"; }

// The last non-empty "aiTitle" in the last 256,000 bytes of the log.
std::optional<std::string> tail_title(const std::filesystem::path& path) {
  auto file = files::open_regular(path);
  if (!file) return std::nullopt;
  // A log of 1,000,000 bytes is read from offset 744,000; one within the limit is read from the
  // start.
  const std::uint64_t start = file->size > kTailBytes ? file->size - kTailBytes : 0;
  if (::lseek(file->fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kTailBytes) break;  // the file grew while we read
  }
  // The tail may begin in the middle of a character or a line. Lossy decoding copes with the
  // first, and a line cut short fails to parse and is skipped below.
  std::string text;
  platform::text::append_lossy_utf8(text, bytes);
  std::optional<std::string> title;
  for (std::string_view line : util::py_splitlines(text)) {
    // A cheap text search that spares parsing the many lines that cannot hold a title.
    if (line.find("\"ai-title\"") == std::string_view::npos) continue;
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    const std::string_view t = util::str_or_empty(*value, "aiTitle");
    if (!t.empty()) title = std::string(t);
  }
  return title;
}

// Collects the first working directory and the first real user text from the head of a log, and
// stops once it has both. Either may be missing from the result.
HeadInfo head_info(const std::filesystem::path& path) {
  HeadInfo info;
  auto lines = util::head_lines(path, kHeadLines);
  if (!lines) return info;
  bool first = true;
  for (const std::string& line : *lines) {
    if (info.cwd && info.preview) break;
    auto record = object_line(line, first);
    first = false;
    // A bad line ends the search, but what was found before it is kept.
    if (!record) break;
    if (!info.cwd) {
      const std::string_view cwd = util::str_or_empty(*record, "cwd");
      if (!cwd.empty()) info.cwd = std::string(cwd);
    }
    if (!info.preview && util::str_or_empty(*record, "type") == "user" && !util::truthy(record->find("isMeta"))) {
      const std::string text = record_text(*record);
      if (!text.empty() && !is_skipped_text(text)) info.preview = util::preview(text, 80);
    }
  }
  return info;
}

}  // namespace

// Gives the text of a record, whose content is either a plain string or a list of parts. Parts of
// other types are ignored, so a record made only of those gives an empty string and is dropped by
// the callers.
std::string record_text(const json::Value& record) {
  const json::Value* message = record.find("message");
  const json::Value* content = message != nullptr && message->is_object() ? message->find("content") : nullptr;
  if (content == nullptr) return {};
  if (content->is_string()) return util::clean_text(content->string());
  if (!content->is_array()) return {};
  std::string text;
  bool first = true;
  for (const json::Value& part : content->array()) {
    if (!part.is_object() || util::str_or_empty(part, "type") != "text") continue;
    if (!first) text.push_back('\n');
    first = false;
    text += util::str_or_empty(part, "text");
  }
  return util::clean_text(std::move(text));
}

// Recognises user records that hold command output or notices rather than something typed as a
// message. The test looks at the start of the text only, so it relies on the text having been
// cleaned first.
bool is_skipped_text(std::string_view text) {
  return text.starts_with("<command-") || text.starts_with("<local-command") || text.starts_with("Caveat:") ||
         text.starts_with("[Request interrupted");
}

// Builds the whole transcript in one pass. A line that is not a JSON object gets a note with its
// place and the pass goes on, so one damaged record does not cost the rest of the log.
Loaded transcript_of(std::string_view text, const std::filesystem::path& path) {
  Loaded out;
  Transcript& t = out.transcript;
  std::optional<std::string> title;
  std::optional<json::Value> last_assistant_id;
  files::for_each_line(text, [&](std::size_t number, std::string_view line) {
    if (platform::text::is_blank(line)) return;
    auto options = files::outside_options();
    options.skip_byte_order_mark = number == 1;
    auto parsed = json::parse(line, options);
    if (!parsed || !parsed->is_object()) {
      out.notes.push_back(files::note(path, files::line_place(number),
                                      parsed ? std::string("not a JSON object") : parsed.error().message()));
      return;
    }
    const json::Value& record = *parsed;
    const std::string_view type = util::str_or_empty(record, "type");
    if (type == "ai-title") {
      const std::string_view ai = util::str_or_empty(record, "aiTitle");
      // A later title replaces an earlier one, in agreement with tail_title.
      if (!ai.empty()) title = std::string(ai);
      return;
    }
    if (!is_message_type(type)) return;
    // Records dropped here or below leave no gap: the messages on either side count as neighbours
    // and can still be merged.
    if (util::truthy(record.find("isSidechain")) || util::truthy(record.find("isMeta"))) return;
    std::string body = record_text(record);
    if (body.empty() || is_skipped_text(body)) return;
    if (type == "assistant") {
      const json::Value* message = record.find("message");
      const json::Value* id = message != nullptr ? message->find("id") : nullptr;
      std::optional<json::Value> identity;
      if (util::truthy(id)) identity = *id;
      // One reply can be spread over several records with the same message id. "A" and "B" under
      // id m1 become one message "A", newline, "B", while m2 starts a new message. Without an id
      // nothing is joined, and a user message in between also prevents it.
      if (!t.messages.empty() && t.messages.back().role == ImportedRole::kAssistant && identity &&
          last_assistant_id && *identity == *last_assistant_id) {
        t.messages.back().content += "\n";
        t.messages.back().content += body;
        return;
      }
      // Assigned even when empty, so a record without an id clears the previous one and a later
      // record cannot join across it.
      last_assistant_id = std::move(identity);
      t.messages.push_back(
          ImportedMessage{ImportedRole::kAssistant, std::move(body), util::parse_stamp(record.find("timestamp"))});
      return;
    }
    // Consecutive user records become one message, separated by a blank line. The message keeps
    // the time of the first record.
    if (!t.messages.empty() && t.messages.back().role == ImportedRole::kUser) {
      t.messages.back().content += "\n\n";
      t.messages.back().content += body;
      return;
    }
    t.messages.push_back(
        ImportedMessage{ImportedRole::kUser, std::move(body), util::parse_stamp(record.find("timestamp"))});
  });
  if (title) {
    t.title = std::move(*title);
  } else {
    const auto user = std::find_if(t.messages.begin(), t.messages.end(),
                                   [](const ImportedMessage& m) { return m.role == ImportedRole::kUser; });
    // Without a title record, the first user message supplies the title, and a log without user
    // messages is titled by its file name.
    t.title = util::preview(user != t.messages.end() ? std::string_view(user->content)
                                                     : std::string_view(util::path_stem(path)),
                            80);
  }
  t.source = "claude_code";
  t.path = files::display(path);
  if (t.messages.empty()) out.notes.push_back(files::note(path, "", files::kNoMessages));
  return out;
}

// Recognises a log by its extension and the first record within the opening lines that carries a
// session id, or a uuid on a user or assistant record.
bool ClaudeCodeImporter::can_load(const std::filesystem::path& path) const {
  if (!files::has_extension(path, "jsonl")) return false;
  auto lines = util::head_lines(path, kRecognitionLines);
  if (!lines) return false;
  bool first = true;
  for (const std::string& line : *lines) {
    auto record = object_line(line, first);
    first = false;
    // Stricter than loading: a line that is not an object before any such record rules the file
    // out.
    if (!record) return false;
    if (record->object().contains("sessionId")) return true;
    if (is_message_type(util::str_or_empty(*record, "type")) && record->object().contains("uuid")) return true;
  }
  return false;
}

tl::expected<Loaded, ImportError> ClaudeCodeImporter::load(const std::filesystem::path& path) const {
  auto text = files::read_text(path, limits_.max_bytes);
  if (!text) return tl::unexpected(ImportError::io(path, std::move(text.error())));
  return transcript_of(*text, path);
}

// Looks exactly one level down, for logs directly inside each project directory. Directories that
// cannot be read are skipped, and a missing root gives an empty list.
std::vector<SourceInfo> ClaudeCodeImporter::discover(std::uint64_t limit) const {
  namespace fs = std::filesystem;
  std::vector<SourceInfo> out;
  std::error_code ec;
  if (!fs::exists(projects_dir_, ec) || ec) return out;
  fs::directory_iterator projects(projects_dir_, ec);
  if (ec) return out;
  struct Log {
    fs::path path;
    util::Time time;
  };
  std::vector<Log> logs;
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!fs::is_directory(projects->path(), dec) || dec) continue;
    fs::directory_iterator it(projects->path(), dec);
    if (dec) continue;
    for (; it != fs::directory_iterator(); it.increment(dec)) {
      if (dec) break;
      if (files::has_extension(it->path(), "jsonl")) logs.push_back(Log{it->path(), util::mtime(it->path())});
    }
  }
  std::stable_sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) { return a.time > b.time; });
  // The cut comes before any log is opened, so the cost of reading heads and tails is bounded by
  // the limit. Logs that vanish afterwards are skipped and not replaced, so fewer entries may come
  // back.
  if (logs.size() > limit) logs.resize(static_cast<std::size_t>(limit));
  for (const Log& log : logs) {
    struct stat st {};
    if (::stat(log.path.c_str(), &st) != 0) continue;
    const HeadInfo head = head_info(log.path);
    std::string title;
    // The title is sought in order of quality: the recorded title, the preview of the first user
    // text, then the project directory with the first 8 characters of the file name, as in
    // demo/3f2a91bc.
    if (auto t = tail_title(log.path)) {
      title = std::move(*t);
    } else if (head.preview) {
      title = *head.preview;
    } else {
      const std::string project = files::file_name(log.path.parent_path()).value_or(std::string());
      title = project + "/" + std::string(platform::text::first_chars(util::path_stem(log.path), 8));
    }
    out.push_back(SourceInfo{"claude_code", files::display(log.path), std::move(title), head.cwd,
                             static_cast<std::uint64_t>(st.st_size), util::mtime(log.path).truncated_to_micros(),
                             false});
  }
  return out;
}

}  // namespace memory_importers::claude_code
