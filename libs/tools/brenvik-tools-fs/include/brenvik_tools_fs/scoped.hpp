#pragma once
// The project file tools of a conversation: read_file, list_files,
// find_files, search_files, write_file and edit_file, each wrapping one
// built-in file tool together with the working folder's canonical path.
// Every call re-checks that the folder still has that canonical path ("Working
// folder has changed" once it was moved or replaced by a link; a folder
// re-created at the same path passes), resolves the requested `path` inside
// it (existing parts canonicalised, so a link out of the folder is refused),
// and hands the wrapped tool the absolute path, which the reading tools open
// without following any link (one swapped in after the check is refused).
// `check_arguments` makes the same checks, for the executor to refuse such a
// call before anyone is asked about it.
// The four reading tools ask for no permission.
//
// Blocking; call from the tool's own thread (`tools` on the blocking pool).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools_fs::scoped {

class ProjectFileTool final : public brenvik_tools_core::Tool {
 public:
  // The scoped tools for the folder `working_folder`: the four reading tools
  // when `read`, then write_file and edit_file when `write`. `Io` when the
  // folder cannot be canonicalised, `Validation` "Choose an existing working
  // folder" when it is not a folder.
  static tl::expected<std::vector<std::shared_ptr<brenvik_tools_core::Tool>>, brenvik_tools_core::ToolError> tools(
      const std::filesystem::path& working_folder, bool read, bool write);

  ProjectFileTool(std::filesystem::path root, std::shared_ptr<const brenvik_tools_core::Tool> inner,
                  std::string name, bool read_only);

  // The call's arguments as the wrapped tool receives them, or the refusal.
  tl::expected<platform::json::Value, brenvik_tools_core::ToolError> arguments(platform::json::Value args) const;

  // The wrapped tool, as the working folder's calls reach it.
  const brenvik_tools_core::Tool& wrapped() const { return *inner_; }

  std::string id() const override { return name_; }
  std::string description() const override { return inner_->description(); }
  platform::json::Value parameters_schema() const override { return *schema_; }
  platform::json::SharedValue shared_parameters_schema() const override { return schema_; }
  bool requires_permission() const override { return !read_only_; }
  // The refusal of `arguments`, if any.
  tl::expected<void, brenvik_tools_core::ToolError> check_arguments(const platform::json::Value& args) const override;
  brenvik_tools_core::tool::PrepareResult prepare_permission(
      platform::json::Value args, const std::filesystem::path& root,
      const platform::async::CancellationToken& token) const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<const brenvik_tools_core::Tool> inner_;
  std::string name_;
  bool read_only_;
  // The wrapped tool's schema with "filePath" renamed "path", made once:
  // the wrapped tools' schemas are fixed. Constant after construction.
  platform::json::SharedValue schema_;
};

}  // namespace brenvik_tools_fs::scoped
