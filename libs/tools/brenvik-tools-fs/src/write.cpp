/*
 * Writes a whole file, either through the context's sandbox or directly on the host. Both routes
 * run in the same order: an existing file is checked against the session's recorded read and put
 * into a snapshot, then the content is written, the file is recorded as read, and the result is
 * described in metadata. The host route first resolves the path and refuses one outside the
 * project root. The content's buffer is moved into the metadata at the end when it can serve as
 * its own preview, so nothing may use the content after that.
 */
#include "brenvik_tools_fs/write.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <brenvik_sandbox/sandbox.hpp>
#include <brenvik_snapshot/store.hpp>
#include <brenvik_tools/write_authorization.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/log/log.hpp>

#include "brenvik_tools_fs/prepared_mutation.hpp"
#include "common.hpp"
#include "replace.hpp"

namespace brenvik_tools_fs::write {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;

namespace {

const platform::log::Logger kLog{"brenvik_tools_fs::write"};

// Resolves links in a path, or returns it unchanged when realpath fails, for instance because it
// does not exist.
fs::path canonical_or_given(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  fs::path out(resolved);
  // realpath allocated this buffer; it is freed after the path has copied the text.
  std::free(resolved);
  return out;
}

// Refuses to overwrite a file that the tracker does not accept as unchanged for this session. A
// context without a tracker skips the check.
tl::expected<void, ToolError> guard(const ToolContext& ctx, const std::string& path) {
  if (!ctx.file_time_state) return {};
  auto checked = ctx.file_time_state->assert_not_modified(ctx.session_id, path);
  if (!checked) return tl::unexpected(ToolError::execution_failed(checked.error().message()));
  return {};
}

// A snapshot is a convenience for undoing: if taking it fails, the failure is logged and the write
// goes ahead.
void snapshot(const ToolContext& ctx, const std::string& path) {
  if (!ctx.snapshot_store) return;
  auto taken = ctx.snapshot_store->take(ctx.session_id, ctx.message_id, "Before write: " + path, {path});
  if (!taken) kLog.debug("Failed to take snapshot before write: " + taken.error().message());
}

// Whether `preview(content)` is `content` itself: at most ten lines, no line
// feed at the end and no "\r" before one.
bool preview_is_content(std::string_view content) {
  // preview ends without the last line's feed, so "a\n" gives "a" and is not its own preview.
  if (!content.empty() && content.back() == '\n') return false;
  std::size_t feeds = 0;
  for (std::size_t at = content.find('\n'); at != std::string_view::npos; at = content.find('\n', at + 1)) {
    // Nine line feeds separate ten lines, so the tenth feed means an eleventh line that preview
    // would cut. A "\r" before a feed would be dropped by preview, so such content differs too.
    if (++feeds > 9 || (at > 0 && content[at - 1] == '\r')) return false;
  }
  return true;
}

// The "preview" metadata value. A short content is its own preview, and the
// arguments' value is moved in: copying it would make a second buffer of the
// content's size, which for a large single-line file is the whole write again.
json::Value take_preview(json::Value& content) {
  // Leaves the caller's value moved from. Pointers into it must not be read afterwards, so the
  // size is taken and the file written before this call.
  if (preview_is_content(content.string())) return std::move(content);
  return json::Value(preview(content.string()));
}

}  // namespace

// Returns the lines joined by "\n", without carriage returns before the feeds. "a\r\nb\n" gives
// "a\nb": the second round ends with start at the content's size, so no empty third line is added.
std::string preview(std::string_view content) {
  // The first ten lines as `common::lines` splits them, found without
  // splitting the rest of the content.
  std::string out;
  std::size_t start = 0;
  for (int i = 0; i < 10 && start < content.size(); ++i) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // A "\r" is part of a line ending only when a feed follows; one at the very end of the content
    // stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The separator goes before each line but the first. "a\n\n" therefore gives "a\n", because
    // its second line is empty.
    if (i > 0) out += '\n';
    out += line;
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::string WriteTool::description() const {
  return "Writes a file to the local filesystem.\n\nUsage:\n- This tool will overwrite the existing file if there is one "
         "at the provided path.\n- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless "
         "explicitly required.";
}

json::Value WriteTool::parameters_schema() const {
  return common::object(
      {{"type", "object"},
       {"required", json::Array{json::Value("filePath"), json::Value("content")}},
       {"properties",
        common::object({{"filePath", common::property("string", "The absolute path to the file to write")},
                        {"content", common::property("string", "The content to write to the file")}})}});
}

ToolResult WriteTool::execute(json::Value args, const ToolContext& ctx) const {
  const std::string* file_path = common::string_arg(args, "filePath");
  if (file_path == nullptr) return tl::unexpected(ToolError::validation("filePath is required"));
  // A pointer to the mutable value, not a copy, so that take_preview can later move the text out
  // of the arguments.
  json::Value* content_value = args.find("content");
  if (content_value == nullptr || !content_value->is_string()) {
    return tl::unexpected(ToolError::validation("content is required"));
  }
  const std::string* content = &content_value->string();
  // Counted now, since the content may be empty by the time the metadata and message are built.
  const auto bytes = static_cast<std::uint64_t>(content->size());

  if (ctx.sandbox) {
    // Two names for one file: the sandbox calls take the inner path, while the guard, the snapshot
    // and the read record take the path as given.
    const fs::path inside = ctx.to_sandbox_path(*file_path);
    kLog.debug("Writing file through sandbox",
               {{"host_path", *file_path}, {"sandbox_path", inside.string()}, {"bytes", bytes}});
    auto exists = ctx.sandbox->file_exists(inside);
    if (!exists) return tl::unexpected(ToolError::execution_failed("Sandbox error: " + exists.error().message()));
    // A new file has no earlier state to protect, so the guard and the snapshot apply only to an
    // existing one.
    if (*exists) {
      if (auto ok = guard(ctx, *file_path); !ok) return tl::unexpected(ok.error());
      snapshot(ctx, *file_path);
    }
    if (inside.has_parent_path()) {
      if (auto made = ctx.sandbox->make_dirs(inside.parent_path()); !made) {
        return tl::unexpected(ToolError::execution_failed("Sandbox mkdir error: " + made.error().message()));
      }
    }
    if (auto put = ctx.sandbox->put_file(inside, *content); !put) {
      return tl::unexpected(ToolError::execution_failed("Sandbox write error: " + put.error().message()));
    }
    // The session knows the content it has just written; without this record its next write could
    // be refused as a change it had not read.
    if (ctx.file_time_state) ctx.file_time_state->record_read(ctx.session_id, *file_path);
    json::Object metadata;
    metadata.insert_or_assign("bytes", bytes);
    metadata.insert_or_assign("path", *file_path);
    metadata.insert_or_assign("sandbox_path", inside.string());
    metadata.insert_or_assign("sandboxed", true);
    metadata.insert_or_assign("preview", take_preview(*content_value));
    return ToolOutput{"Wrote " + *file_path, "Successfully wrote " + std::to_string(bytes) + " bytes",
                      json::Value(std::move(metadata))};
  }

  // The target below is resolved, so the root must be too; otherwise a project opened through a
  // link would seem not to contain its own files.
  const fs::path root = canonical_or_given(ctx.directory);
  auto target = brenvik_tools::write_authorization::resolve_write_path(*file_path);
  if (!target) return tl::unexpected(target.error());
  if (!brenvik_tools::write_authorization::is_within(*target, root)) {
    kLog.warn("Attempted to write file outside project root", {{"path", *file_path}, {"root", ctx.directory.string()}});
    return tl::unexpected(ToolError::permission_denied(
        "Cannot write to '" + *file_path +
        "' - path is outside the project root. All file operations must be within: " + ctx.directory.string()));
  }
  const std::string shown = target->string();
  struct stat st {};
  // lstat looks at the directory entry itself and succeeds for a dangling link as well, so
  // whatever holds the name counts as existing.
  if (::lstat(target->c_str(), &st) == 0) {
    if (auto ok = guard(ctx, shown); !ok) return tl::unexpected(ok.error());
    snapshot(ctx, shown);
  }
  // Must come after the guard and the snapshot, which both need the old content still in place.
  if (auto replaced = replace::replace_file(*target, *content, true, std::nullopt); !replaced) {
    return tl::unexpected(replace::io_error(replaced.error().error));
  }
  // Recorded under the resolved path, the same key the guard used above; another spelling would
  // not be found by the next check.
  if (ctx.file_time_state) ctx.file_time_state->record_read(ctx.session_id, shown);
  // Built member by member: an initializer list would copy the preview.
  json::Object metadata;
  metadata.insert_or_assign("bytes", bytes);
  metadata.insert_or_assign("path", shown);
  // Last use of the content: this may move it out of the arguments.
  metadata.insert_or_assign("preview", take_preview(*content_value));
  return ToolOutput{"Wrote " + shown, "Successfully wrote " + std::to_string(bytes) + " bytes",
                    json::Value(std::move(metadata))};
}

// Builds the permission request from the arguments without writing anything here; the cancellation
// token is not used.
brenvik_tools_core::tool::PrepareResult WriteTool::prepare_permission(platform::json::Value args,
                                                              const std::filesystem::path& root,
                                                              const platform::async::CancellationToken&) const {
  return prepared_mutation::build("write", std::move(args), root);
}

}  // namespace brenvik_tools_fs::write
