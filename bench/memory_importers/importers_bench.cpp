// Importer speed beside plain baselines doing the same work, best of several
// rounds each, ours and the baseline alternating:
//   load_all of a 100 MB Claude.ai export against inflating its entry with
//   libarchive and parsing it with the JSON layer,
//   load of a 100 MB Claude Code log against parsing its lines into Values,
//   Codex discovery of 50 of 2,000 sessions against reading those 50 files'
//   first 400 lines with memchr (figures in milliseconds).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bench_support/compare.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <memory_importers/claude_ai.hpp>
#include <memory_importers/claude_code.hpp>
#include <memory_importers/codex.hpp>
#include <platform/json/parse.hpp>

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

using bench_support::compare;
using bench_support::Pair;

// Figures in seconds, or in milliseconds (`scale` 1e3) for a target whose
// rounds are too short for three decimals of a second.
void write_file(const fs::path& path, const std::string& content) {
  // fopen does not create folders, and callers pass nested paths such as 2025/04/02 that don't
  // exist yet.
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// The number makes each text different. The wording has no quotes, backslashes or line breaks,
// because the generators paste it into JSON without escaping; keep it that way when editing.
std::string message_text(std::size_t i) {
  return "Message " + std::to_string(i) + " talks about gardens, bicycles and bread; it has enough words to look like "
         "a real answer, with a second sentence that goes on for a while.";
}

// About `bytes` of conversations with parent links and one abandoned edit each.
std::string claude_export(std::size_t bytes) {
  std::string out = "[";
  std::size_t c = 0;
  // The size is checked only between conversations, so the result runs over by up to one
  // conversation but the array is never cut in the middle.
  while (out.size() < bytes) {
    if (c > 0) out += ",";
    out += R"({"uuid":"conv-)" + std::to_string(c) + R"(","name":"Conversation )" + std::to_string(c) +
           R"(","created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-02T00:00:00Z","chat_messages":[)";
    for (std::size_t m = 0; m < 40; ++m) {
      if (m > 0) out += ",";
      // Each later message names the one before it: message 5 has parent m4. Ids restart at m0 in
      // each conversation.
      const std::string parent = m == 0 ? "00000000-0000-4000-8000-000000000000" : "m" + std::to_string(m - 1);
      // Minutes run from 10 to 49 for the 40 messages, so they stay two digits and valid; more
      // than 50 messages would break the timestamps. The text appears twice, as a plain field and
      // as a content block.
      out += R"({"uuid":"m)" + std::to_string(m) + R"(","parent_message_uuid":")" + parent + R"(","sender":")" +
             (m % 2 == 0 ? "human" : "assistant") + R"(","created_at":"2025-01-01T00:)" + std::to_string(10 + m) +
             R"(:00Z","text":")" + message_text(m) + R"(","content":[{"type":"text","text":")" + message_text(m) +
             R"("}],"attachments":[],"files":[]})";
    }
    out += "]}";
    ++c;
  }
  return out + "]";
}

// Writes a zip with a single entry. libarchive needs the entry described before its header is
// written, and the header before the data.
void write_zip(const fs::path& path, const std::string& name, const std::string& content) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  // Closing writes the zip's central directory, which the seekable reader in inflate_and_parse
  // uses to find entries.
  archive_write_close(a);
  archive_write_free(a);
}

// The baseline for load_all: it inflates each entry fully into memory, parses it and counts the
// items of a top-level array. An entry that fails to parse or isn't an array adds nothing.
std::size_t inflate_and_parse(const fs::path& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) std::abort();
  std::size_t conversations = 0;
  archive_entry* entry = nullptr;
  // Any status other than ARCHIVE_OK ends the loop, the normal end of the archive included. The
  // entry belongs to the reader, so it is not freed here.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string data;
    char buffer[64 * 1024];
    // Signed, because libarchive reports errors as negative values; those end the loop below just
    // as zero does at the end of the entry.
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
    auto v = json::parse(data);
    if (v && v->is_array()) conversations += v->array().size();
  }
  archive_read_free(a);
  return conversations;
}

std::string claude_code_log(std::size_t bytes) {
  std::string out;
  std::size_t i = 0;
  while (out.size() < bytes) {
    // Even lines are user messages and odd ones assistant messages, each a complete JSON object
    // ending in a line break.
    if (i % 2 == 0) {
      out += R"({"type":"user","sessionId":"s","uuid":"u)" + std::to_string(i) +
             R"(","timestamp":"2025-01-01T00:00:00Z","cwd":"/home/ana","message":{"role":"user","content":")" +
             message_text(i) + "\"}}\n";
    } else {
      out += R"({"type":"assistant","uuid":"a)" + std::to_string(i) + R"(","timestamp":"2025-01-01T00:00:01Z",)"
             R"("message":{"id":"msg_)" + std::to_string(i / 4) + R"(","content":[{"type":"thinking","thinking":"hm"},)"
             R"({"type":"text","text":")" + message_text(i) + "\"}]}}\n";
    }
    ++i;
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

std::size_t parse_lines(const fs::path& path) {
  const std::string text = read_all(path);
  std::size_t count = 0;
  // The views point into text, so it must outlive the loop; no line is copied before parsing.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may have no line break. Adding 1 to npos would wrap to 0, nothing would be
    // removed and the loop would never end, so that case drops the whole rest.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Each Value is destroyed before the next line is parsed, so the parsed log is never held in
    // memory as a whole.
    if (auto v = json::parse(line)) ++count;
  }
  return count;
}

std::string codex_session(std::size_t i) {
  std::string out = R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"s)" +
                    std::to_string(i) + R"(","cwd":"/home/ana/project"}})" "\n";
  // In a raw literal the \n after AGENTS.md stays a JSON escape. A real line break there would
  // split the record in two.
  out += R"({"timestamp":"2025-01-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md\nBe careful with the build."}]}})" "\n";
  out += R"({"timestamp":"2025-01-01T00:00:02Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>home</environment_context>"}]}})" "\n";
  for (std::size_t k = 0; k < 120; ++k) {
    out += R"({"timestamp":"2025-01-01T00:00:03Z","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":")" +
           message_text(k) + "\"}]}}\n";
    if (k == 10) {
      out += R"({"timestamp":"2025-01-01T00:00:04Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Fix the failing test in session )" +
             std::to_string(i) + "\"}]}}\n";
    }
  }
  return out;
}

// Reads a file in 8 KB blocks until enough line breaks are seen or the file ends. It parses
// nothing, so it is close to the least work that finding the head of a session can take.
std::size_t head_memchr(const fs::path& path, std::size_t lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buffer[8 * 1024];
  std::size_t seen = 0, bytes = 0;
  ssize_t n;
  // The line count is tested first, so no further block is read once the limit is reached.
  while (seen < lines && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    const char* p = buffer;
    const char* end = buffer + n;
    // After a line break that ends the block, p equals end and memchr searches zero bytes, which
    // returns null and leaves the loop.
    while (seen < lines && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++seen;
      ++p;
    }
    bytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Returning the sum keeps both counters in use.
  return seen + bytes;
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/ov-importers-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  volatile std::size_t sink = 0;

  {
    // 100u << 20 is 104,857,600 bytes. The enclosing block frees this text before the next target
    // builds its own data.
    const std::string text = claude_export(100u << 20);
    const fs::path zip = dir / "export.zip";
    write_zip(zip, "conversations.json", text);
    const auto p = compare(
        5,
        [&] {
          const memory_importers::claude_ai::ClaudeAiImporter importer({});  // no cache across rounds
          auto all = importer.load_all(zip);
          if (!all) std::abort();
          sink = sink + all->transcripts.size();
        },
        [&] { sink = sink + inflate_and_parse(zip); });
    bench_support::target("import_claude_ai", p, 1.5, "s", 1);
  }
  {
    const fs::path log = dir / "projects/p/session.jsonl";
    write_file(log, claude_code_log(100u << 20));
    // Created once outside the timing, unlike the importer above, so its construction is not part
    // of a round.
    const memory_importers::claude_code::ClaudeCodeImporter importer(dir / "projects");
    const auto p = compare(
        3,
        [&] {
          auto loaded = importer.load(log);
          if (!loaded) std::abort();
          sink = sink + loaded->transcript.messages.size();
        },
        [&] { sink = sink + parse_lines(log); });
    bench_support::target("import_claude_code", p, 1.5, "s", 1);
  }
  {
    const fs::path sessions = dir / "sessions";
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < 2000; ++i) {
      char rel[96];
      // Five month folders of 20 days with 20 files each. Session 1234 becomes
      // 2025/04/02/rollout-2025-1234.jsonl. Paths sort in the order of i.
      std::snprintf(rel, sizeof rel, "2025/%02zu/%02zu/rollout-2025-%04zu.jsonl", 1 + i / 400, 1 + (i / 20) % 20, i);
      paths.push_back(sessions / rel);
      write_file(paths.back(), codex_session(i));
    }
    // Sorted in descending order, so the first 50 are sessions 1999 down to 1950, and the baseline
    // reads these.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return b < a; });
    const std::vector<fs::path> listed(paths.begin(), paths.begin() + 50);
    const memory_importers::codex::CodexImporter importer(sessions);
    // Compares only the first result, as a sign that both sides work on the same files. A
    // difference is printed and the run goes on.
    if (importer.discover(50).front().path != listed.front().string()) std::printf("discovery order differs\n");
    // A round takes about a millisecond: many of them for a steady best.
    const auto p = compare(
        50, [&] { sink = sink + importer.discover(50).size(); },
        [&] {
          // The sessions have 124 lines, fewer than the 400 allowed, so each file is read to its
          // end.
          for (const auto& path : listed) sink = sink + head_memchr(path, 400);
        });
    bench_support::target("discover_codex", p, 3.0, "ms", 1e3);
  }
  fs::remove_all(dir);
  return 0;
}
