/*
 * Replaces a piece of text in a file and reports the change as a line diff with counts. A call
 * parses its arguments, resolves the path, checks for outside changes, takes a snapshot, reads the
 * text, picks a replacement, builds the diff and then writes, so a failure before the last step
 * returns with the file unwritten. With a sandbox the bytes go through its file calls; otherwise
 * they go through the host file system. The file time state links successive calls: it is checked
 * before the read and updated after the write.
 */
#include "brenvik_tools_fs/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <brenvik_sandbox/sandbox.hpp>
#include <brenvik_snapshot/store.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "brenvik_tools_fs/prepared_mutation.hpp"
#include "common.hpp"
#include "replace.hpp"

namespace brenvik_tools_fs::edit {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;
using brenvik_storage::verified_write_adapter::InstallStep;

// The record is built on the first call and shared afterwards. Its key names are what callers
// send, so they must agree with parameters_schema().
const json::Record<EditArgs>& describe(json::Tag<EditArgs>) {
  static const json::Record<EditArgs> r{"EditArgs", {
      json::field("filePath", &EditArgs::file_path),
      json::field("oldString", &EditArgs::old_string),
      json::field("newString", &EditArgs::new_string),
      json::field("replaceAll", &EditArgs::replace_all, json::defaulted),
      json::field("exactOnly", &EditArgs::exact_only, json::defaulted),
  }};
  return r;
}

namespace {

const platform::log::Logger kLog{"brenvik_tools_fs::edit"};

tl::unexpected<ToolError> failed(std::string text) { return tl::unexpected(ToolError::execution_failed(text)); }

std::string os_text(int error) { return ToolError::io(error).text(); }

// The quoted debug form of a text for the log.
std::string debug_form(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      // A backslash is doubled so that the two characters \n in the text can be told from a real
      // line feed in the log.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A yes or no answer without a cause: a failed sandbox query, or a stat that fails for lack of
// permission, counts as absent just like a missing file. A directory counts as present, and
// read_host refuses it later.
bool exists(const fs::path& path, const ToolContext& ctx) {
  if (ctx.sandbox) {
    auto found = ctx.sandbox->file_exists(ctx.to_sandbox_path(path));
    return found && *found;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An absolute path is tried only as given. A relative one is tried under `root` and then under
// `directory`, so a name present in both resolves to the one under `root`. With root /w and
// directory /w/sub, "a.txt" means /w/a.txt if that exists, else /w/sub/a.txt.
tl::expected<fs::path, ToolError> resolve_path(const std::string& file_path, const ToolContext& ctx) {
  const fs::path given(file_path);
  if (given.is_absolute()) {
    if (exists(given, ctx)) return given;
    return failed("File not found: " + file_path);
  }
  const fs::path first = ctx.root / given;
  const fs::path second = ctx.directory / given;
  if (exists(first, ctx)) return first;
  if (exists(second, ctx)) return second;
  return failed("File not found: " + file_path + " (tried " + first.string() + " and " + second.string() + ")");
}

// `from` must not be empty: it would be found at the same place again and the loop would not end.
// The callers rule that out before they get here.
std::string replace_all(std::string_view content, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = content.find(from); at != std::string_view::npos; at = content.find(from, start)) {
    out.append(content.substr(start, at - start)).append(to);
    // The search resumes behind the match in the old content, so inserted text is not searched
    // again and matches do not overlap. Replacing "aa" by "b" in "aaa" gives "ba", in step with
    // count_occurrences.
    start = at + from.size();
  }
  out.append(content.substr(start));
  return out;
}

std::string replace_first(std::string_view content, std::string_view from, std::string_view to) {
  const std::size_t at = content.find(from);
  // Without a match the content comes back unchanged and no error is raised; callers count the
  // matches first.
  if (at == std::string_view::npos) return std::string(content);
  std::string out(content.substr(0, at));
  out.append(to).append(content.substr(at + from.size()));
  return out;
}

// The whole host file as strict UTF-8, at most the edit limit.
tl::expected<std::string, ToolError> read_host(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. What was opened is examined afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failed("Failed to read file: " + os_text(errno));
  std::string bytes;
  // The steps run in a lambda so that each early return still reaches the single close below.
  auto result = [&]() -> tl::expected<void, ToolError> {
    struct stat st {};
    // The open descriptor is examined, not the path, so the type and size belong to the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return failed("Failed to read file: " + os_text(errno));
    if (S_ISDIR(st.st_mode)) return failed("Failed to read file: " + os_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return failed("Failed to read file: not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxEditBytes) {
      return failed("Failed to read file: file too large (" + std::to_string(st.st_size) +
                    " bytes; at most 67108864 bytes can be edited)");
    }
    // The flag was needed for the open alone. It is cleared once the file is known to be regular,
    // so that the reads below block normally.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed("Failed to read file: " + os_text(errno));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal interrupted the read before any data came, so the same read is tried again.
        if (errno == EINTR) continue;
        return failed("Failed to read file: " + os_text(errno));
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is enforced again on the bytes really read. At
      // most one buffer beyond the limit is held before the read gives up.
      if (bytes.size() > kMaxEditBytes) {
        return failed("Failed to read file: file too large (at most 67108864 bytes can be edited)");
      }
    }
    return {};
  }();
  ::close(fd);
  if (!result) return tl::unexpected(result.error());
  if (!platform::text::is_valid_utf8(bytes)) return failed("Failed to read file: stream did not contain valid UTF-8");
  return bytes;
}

// Gives a bare file name without a directory. The process id is mixed with the time so that
// processes editing the same file are unlikely to pick the same name. For a.txt, process id 5 and
// time 3 give 5 ^ 3 = 6, hence ".a.txt.6.tmp".
std::string temporary_name(const fs::path& target) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0
                         ? std::uint64_t{0}
                         : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const std::uint64_t number = static_cast<std::uint64_t>(::getpid()) ^ nanos;
  // A 64-bit number takes at most 16 hex digits, plus the terminating zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(number));
  return "." + common::utf8_lossy(target.filename().native()) + "." + hex + ".tmp";
}

// A final line feed adds no line: "a" and "a\n" both count 1, and empty text counts 0.
std::size_t line_count(std::string_view text) { return common::lines(text).size(); }

}  // namespace

tl::expected<EditArgs, std::string> read_args(const json::Value& args) {
  auto read = json::read_value<EditArgs>(args);
  if (!read) return tl::unexpected(read.error().message());
  return *read;
}

std::string EditTool::description() const {
  return "Performs exact string replacements in files.\n\nUsage:\n- The edit will FAIL if `oldString` is not found in "
         "the file.\n- The edit will FAIL if `oldString` is found multiple times (unless replaceAll is true).\n- Use "
         "`replaceAll` for replacing all occurrences.\n- Preserve exact indentation from the original file.";
}

// exactOnly is accepted by the argument record but is not listed here, so a caller that knows just
// this schema will not learn of it.
json::Value EditTool::parameters_schema() const {
  return common::object(
      {{"type", "object"},
       {"required", json::Array{json::Value("filePath"), json::Value("oldString"), json::Value("newString")}},
       {"properties",
        common::object({{"filePath", common::property("string", "The absolute path to the file to modify")},
                        {"oldString", common::property("string", "The text to replace")},
                        {"newString", common::property("string", "The text to replace it with")},
                        {"replaceAll", common::property("boolean", "Replace all occurrences (default false)")}})}});
}

// Three names for the file are in play. `path` is the resolved name, used for sandbox calls and
// the snapshot; `host` is the key for the file time state; `write_target` is the host location
// that is read and replaced. Mixing them up would check one file and write another.
ToolResult EditTool::execute(json::Value raw, const ToolContext& ctx) const {
  auto parsed = read_args(raw);
  if (!parsed) return tl::unexpected(ToolError::validation("Invalid arguments: " + parsed.error()));
  const EditArgs& args = *parsed;
  auto resolved = resolve_path(args.file_path, ctx);
  if (!resolved) return tl::unexpected(resolved.error());
  const fs::path path = *resolved;
  const std::string shown = path.string();
  const std::string host = ctx.sandbox ? ctx.to_host_path(path).string() : shown;

  // This must come before the read: content changed by others since the session last saw it would
  // otherwise be edited unnoticed.
  if (ctx.file_time_state && exists(path, ctx)) {
    auto checked = ctx.file_time_state->assert_not_modified(ctx.session_id, host);
    if (!checked) return failed(checked.error().message());
  }

  // A failed snapshot is logged and the edit goes on. The snapshot is requested before the text is
  // searched, so an edit that later finds no match has asked for one too.
  if (ctx.snapshot_store) {
    auto taken = ctx.snapshot_store->take(ctx.session_id, ctx.message_id, "Before edit: " + shown, {path});
    if (!taken) kLog.debug("Failed to take snapshot before edit: " + taken.error().message());
  }

  std::string content;
  fs::path write_target = path;
  if (ctx.sandbox) {
    auto bytes = ctx.sandbox->get_file(ctx.to_sandbox_path(path));
    if (!bytes) return failed("Failed to read file: " + bytes.error().message());
    content = common::utf8_lossy(*bytes);
  } else {
    // The file's real location, so that a link is written through.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      write_target = real;
      std::free(real);
    }
    auto bytes = read_host(write_target);
    if (!bytes) return tl::unexpected(bytes.error());
    content = std::move(*bytes);
  }

  // Checked after the read, so an unreadable file is reported first even when both strings are
  // equal.
  if (args.old_string == args.new_string) {
    return tl::unexpected(ToolError::validation("oldString and newString must be different"));
  }

  const std::size_t count = count_occurrences(content, args.old_string);
  const auto several = [](std::size_t n) {
    return "oldString found " + std::to_string(n) +
           " times. Use replaceAll to replace all occurrences, or provide more context to make the match unique.";
  };
  std::string updated;
  bool swapped = false;
  // exactOnly takes precedence over replaceAll and shuts out both the fuzzy match and the swap.
  if (args.exact_only) {
    auto replaced = exact_replacement(content, args.old_string, args.new_string);
    if (!replaced) return tl::unexpected(replaced.error());
    updated = std::move(*replaced);
  } else if (count == 1) {
    updated = replace_first(content, args.old_string, args.new_string);
  } else if (count > 1) {
    // An empty oldString counts once per character plus one, so in "ab" it counts 3. It is refused
    // here even with replaceAll, as replace_all cannot take an empty search text.
    if (!args.replace_all || args.old_string.empty()) return failed(several(count));
    updated = replace_all(content, args.old_string, args.new_string);
  } else if (args.old_string.empty()) {
    // The empty text occurs in every file; reached only for an empty one.
    updated = args.new_string;
  } else if (auto fuzzy = try_fuzzy_match(content, args.old_string)) {
    kLog.debug("Using fuzzy match: original=" + debug_form(args.old_string) + ", fuzzy=" + debug_form(*fuzzy));
    // A match assembled from lines may not occur verbatim (CRLF files), and
    // one that occurs several times would change places the model did not mean.
    const std::size_t fuzzy_count = count_occurrences(content, *fuzzy);
    if (fuzzy_count == 0) return failed("oldString not found in file content");
    if (fuzzy_count > 1 && !args.replace_all) return failed(several(fuzzy_count));
    updated = replace_all(content, *fuzzy, args.new_string);
  } else {
    // The requested result may already be in the file, which is read as a wish to undo an edit.
    // With content "x = 2", old "x = 1" and new "x = 2", the file becomes "x = 1". An empty
    // newString is kept out, since it would count at every position.
    const std::size_t found = args.new_string.empty() ? 0 : count_occurrences(content, args.new_string);
    if (found == 1) {
      kLog.debug("TrySwap: oldString not found but newString found, swapping");
      updated = replace_first(content, args.new_string, args.old_string);
      swapped = true;
    } else if (found > 1 && args.replace_all) {
      kLog.debug("TrySwap with replaceAll: oldString not found but newString found, swapping");
      updated = replace_all(content, args.new_string, args.old_string);
      swapped = true;
    } else {
      // This also covers a newString found several times without replaceAll, where it is unclear
      // which place to undo.
      return failed("oldString not found in file content");
    }
  }

  std::string diff = line_diff(shown, content, updated);

  if (ctx.sandbox) {
    if (auto put = ctx.sandbox->put_file(ctx.to_sandbox_path(path), updated); !put) {
      return failed("Failed to write file: " + put.error().message());
    }
  } else if (auto replaced = replace::replace_file(write_target, updated, false, temporary_name(write_target));
             !replaced) {
    const std::string text = replace::io_error(replaced.error().error).text();
    // The rename has its own message; a failure in any other step is reported as one of the temp
    // file.
    if (replaced.error().step == InstallStep::Rename) return failed("Failed to rename file: " + text);
    return failed("Failed to write temp file: " + text);
  }
  // Recorded after the write and under the same key as the check above, so that the session's next
  // edit does not mistake this write for an outside change.
  if (ctx.file_time_state) ctx.file_time_state->record_read(ctx.session_id, host);

  std::size_t old_count = line_count(args.old_string);
  std::size_t new_count = line_count(args.new_string);
  // After a swap newString was removed and oldString put in, so the line counts trade places too.
  if (swapped) std::swap(old_count, new_count);
  const auto additions = static_cast<std::uint64_t>(new_count > old_count ? new_count - old_count : 0);
  const auto deletions = static_cast<std::uint64_t>(old_count > new_count ? old_count - new_count : 0);
  const auto replaced_count =
      static_cast<std::uint64_t>(args.replace_all && count > 1 && !args.exact_only ? count : 1);
  std::string title = "Edited " + shown;
  if (swapped) title += " (swapped - undoing previous edit)";
  return ToolOutput{std::move(title), std::move(diff),
                    common::object({{"file", shown},
                                    {"additions", additions},
                                    {"deletions", deletions},
                                    {"replaced", replaced_count},
                                    {"swapped", swapped}})};
}

// The permission request is built from the raw arguments under the tool name "edit". The
// cancellation token is not used here.
brenvik_tools_core::tool::PrepareResult EditTool::prepare_permission(platform::json::Value args,
                                                              const std::filesystem::path& root,
                                                              const platform::async::CancellationToken&) const {
  return prepared_mutation::build("edit", std::move(args), root);
}

}  // namespace brenvik_tools_fs::edit
