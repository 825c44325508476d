/*
 * Confines the read, list, glob, grep, write and edit tools to one working folder. The factory
 * resolves the folder once and wraps the tools it may offer under new names, with a schema that
 * says "path" where the inner one says "filePath". Permission preparation and execution both send
 * the raw arguments through the same mapping, which resolves the path, checks it against the
 * folder and only then hands rewritten arguments to the inner tool. A failed mapping ends the call
 * before the inner tool sees it.
 */
#include "brenvik_tools_fs/scoped.hpp"

#include <brenvik_tools/write_authorization.hpp>

#include "brenvik_tools_fs/edit.hpp"
#include "brenvik_tools_fs/glob.hpp"
#include "brenvik_tools_fs/grep.hpp"
#include "brenvik_tools_fs/list.hpp"
#include "brenvik_tools_fs/read.hpp"
#include "brenvik_tools_fs/write.hpp"
#include "common.hpp"

namespace brenvik_tools_fs::scoped {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::Tool;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::tool::PrepareResult;
using brenvik_tools_core::tool::ToolResult;

namespace {

// Resolves links and ".." pieces. fs::canonical needs the path to exist, so a deleted folder comes
// back as an io error.
tl::expected<fs::path, ToolError> canonical_folder(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return tl::unexpected(ToolError::io(error.value()));
  return out;
}

// Whether the glob pattern could reach outside the folder: absolute, or a
// piece between "/" and "\" separators that is exactly "..".
bool pattern_escapes(std::string_view pattern) {
  if (fs::path(std::string(pattern)).is_absolute()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = pattern.find_first_of("/\\", start);
    // Whole pieces are compared: "src/../x" is caught at its second piece, while "a..b" passes.
    if (pattern.substr(start, end == std::string_view::npos ? pattern.npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The wrapped schema as the model sees it: "filePath" is called "path".
json::Value path_schema(json::Value schema) {
  json::Object* members = schema.if_object();
  if (members == nullptr) return schema;
  if (json::Value* properties = members->find("properties"); properties != nullptr && properties->if_object()) {
    json::Object& props = *properties->if_object();
    if (const json::Value* file_path = props.find("filePath")) {
      // Copied before the removal, because file_path points into props and swap_remove would leave
      // it dangling.
      json::Value sub = *file_path;
      props.swap_remove("filePath");
      props.insert_or_assign("path", std::move(sub));
    }
  }
  if (json::Value* required = members->find("required"); required != nullptr && required->if_array()) {
    for (json::Value& item : *required->if_array()) {
      // The required list has to follow the rename, or the schema would demand a property it no
      // longer describes.
      if (const std::string* text = item.if_string(); text != nullptr && *text == "filePath") item = json::Value("path");
    }
  }
  return schema;
}

}  // namespace

// Builds the tool set for one folder. With both flags false the list is empty, though a bad folder
// is still an error.
tl::expected<std::vector<std::shared_ptr<Tool>>, ToolError> ProjectFileTool::tools(const fs::path& working_folder,
                                                                                  bool read, bool write) {
  auto root = canonical_folder(working_folder);
  if (!root) return tl::unexpected(root.error());
  std::error_code error;
  // On a lookup error is_directory returns false, so that case gets the same refusal as a plain
  // file.
  if (!fs::is_directory(*root, error)) return tl::unexpected(ToolError::validation("Choose an existing working folder"));
  std::vector<std::shared_ptr<Tool>> out;
  if (read) {
    out.push_back(std::make_shared<ProjectFileTool>(*root, std::make_shared<read::ReadTool>(Links::kRefused), "read_file", true));
    out.push_back(std::make_shared<ProjectFileTool>(*root, std::make_shared<list::ListTool>(), "list_files", true));
    out.push_back(std::make_shared<ProjectFileTool>(*root, std::make_shared<glob::GlobTool>(), "find_files", true));
    out.push_back(std::make_shared<ProjectFileTool>(*root, std::make_shared<grep::GrepTool>(Links::kRefused), "search_files", true));
  }
  if (write) {
    out.push_back(std::make_shared<ProjectFileTool>(*root, std::make_shared<write::WriteTool>(), "write_file", false));
    out.push_back(std::make_shared<ProjectFileTool>(*root, std::make_shared<edit::EditTool>(), "edit_file", false));
  }
  return out;
}

// The schema is read through the member inner_, since the parameter has been moved from; inner_
// must therefore be declared before schema_.
ProjectFileTool::ProjectFileTool(fs::path root, std::shared_ptr<const Tool> inner, std::string name, bool read_only)
    : root_(std::move(root)),
      inner_(std::move(inner)),
      name_(std::move(name)),
      read_only_(read_only),
      schema_(path_schema(inner_->parameters_schema())) {}

// Turns the model's arguments into the inner tool's, or refuses them. The value is taken by copy
// or move, so callers that keep their arguments see no change.
tl::expected<json::Value, ToolError> ProjectFileTool::arguments(json::Value args) const {
  // root_ was canonical when stored, so resolving it again gives the same path unless a part of it
  // has since become a link elsewhere.
  auto now = canonical_folder(root_);
  if (!now) return tl::unexpected(now.error());
  if (*now != root_) return tl::unexpected(ToolError::permission_denied("Working folder has changed"));

  // Without a path the folder itself is meant, which lets a listing or search run with no path
  // given.
  fs::path requested = ".";
  if (const std::string* path = common::string_arg(args, "path")) requested = *path;
  const fs::path candidate = requested.is_absolute() ? requested : root_ / requested;
  auto resolved = brenvik_tools::write_authorization::resolve_write_path(candidate);
  if (!resolved) return tl::unexpected(resolved.error());
  // The test is made on the resolved path, so ".." pieces and links have been followed before the
  // comparison.
  if (!brenvik_tools::write_authorization::is_within(*resolved, root_)) {
    return tl::unexpected(ToolError::permission_denied("Path is outside the conversation's working folder"));
  }

  const std::string inner_id = inner_->id();
  // A glob has a second way out besides its path: the pattern, which the path check above does not
  // cover.
  if (inner_id == "glob") {
    const std::string* pattern = common::string_arg(args, "pattern");
    if (pattern != nullptr && pattern_escapes(*pattern)) {
      return tl::unexpected(ToolError::validation("File patterns must stay inside the working folder"));
    }
  }
  // Arguments that are no object become an empty one, so the inner tool still receives a path and
  // reports its other missing fields itself.
  if (!args.is_object()) args = json::Value(json::Object{});
  json::Object& members = *args.if_object();
  const json::Value path_value(common::utf8_lossy(resolved->string()));
  // The checked path replaces the model's spelling, so the inner tool does not interpret the
  // relative form again.
  members.insert_or_assign("path", path_value);
  if (inner_id == "read" || inner_id == "write" || inner_id == "edit") members.insert_or_assign("filePath", path_value);
  // Overwrites whatever the model sent: an edit made through this wrapper must match exactly once,
  // even with replaceAll.
  if (inner_id == "edit") members.insert_or_assign("exactOnly", json::Value(true));
  return args;
}

// A dry run of the mapping: the rewritten arguments are dropped and only the refusal counts.
tl::expected<void, ToolError> ProjectFileTool::check_arguments(const json::Value& args) const {
  auto mapped = arguments(args);
  if (!mapped) return tl::unexpected(std::move(mapped.error()));
  return {};
}

PrepareResult ProjectFileTool::prepare_permission(json::Value args, const fs::path& root,
                                                  const platform::async::CancellationToken& token) const {
  auto mapped = arguments(std::move(args));
  if (!mapped) return tl::unexpected(mapped.error());
  return inner_->prepare_permission(std::move(*mapped), root, token);
}

// Maps again instead of relying on the permission step, because the folder or a link may have
// changed in between.
ToolResult ProjectFileTool::execute(json::Value args, const ToolContext& ctx) const {
  auto mapped = arguments(std::move(args));
  if (!mapped) return tl::unexpected(mapped.error());
  return inner_->execute(std::move(*mapped), ctx);
}

}  // namespace brenvik_tools_fs::scoped
