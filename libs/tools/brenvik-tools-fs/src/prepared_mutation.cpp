/*
 * Splits a file write or edit into a step that works out the change and a step that carries it
 * out, so that the change can be reviewed in between. build checks the arguments, reads the
 * present file, computes the complete new text and wraps both in a Plan, without changing the
 * target's content. The Plan offers a short preview and the full difference, and its execute
 * checks the file again before it commits exactly that text. The arguments are not read a second
 * time.
 */
#include "brenvik_tools_fs/prepared_mutation.hpp"

#include <brenvik_snapshot/store.hpp>
#include <brenvik_storage/prepared_file.hpp>
#include <brenvik_tools/write_authorization.hpp>
#include <brenvik_util/display.hpp>
#include <brenvik_util/file_time.hpp>
#include <brenvik_util/string.hpp>
#include <platform/text/utf8.hpp>

#include "brenvik_tools_fs/edit.hpp"
#include "brenvik_tools_fs/write.hpp"
#include "common.hpp"

namespace brenvik_tools_fs::prepared_mutation {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_storage::prepared_file::PreparedFile;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::prepared::FileMutationReview;
using brenvik_tools_core::prepared::FileReviewOp;
using brenvik_tools_core::prepared::FileReviewSource;
using brenvik_tools_core::prepared::PreparedToolCall;
using brenvik_tools_core::tool::PrepareResult;

namespace {

class Plan final : public PreparedToolCall {
 public:
  Plan(PreparedFile prepared, std::string new_content, bool exact_edit)
      : prepared_(std::move(prepared)),
        new_content_(std::move(new_content)),
        document_(prepared_.existing() ? std::string_view(prepared_.existing()->content) : std::string_view(),
                  new_content_),
        exact_edit_(exact_edit) {
    review_.path = prepared_.target();
    review_.preimage_present = prepared_.existing().has_value();
    review_.parents_to_create = prepared_.missing_parents();
    review_.additions = document_.additions();
    review_.deletions = document_.deletions();
    // complete is false when the preview was cut short, which tells a reviewer to look at
    // full_review instead.
    std::tie(review_.preview, review_.complete) = evidence(document_);
  }

  const FileMutationReview& review() const override { return review_; }
  const FileReviewSource& full_review() const override { return document_; }

  // Callable only on an rvalue, because the commit consumes prepared_; a plan runs once. The order
  // matters: everything that can refuse the change comes before the snapshot, and the snapshot
  // before the write.
  tl::expected<ToolOutput, ToolError> execute(const ToolContext& ctx) && override {
    if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    // Time may have passed since the plan was made, so the file is checked again before anything
    // below relies on the stored preimage.
    if (auto valid = prepared_.revalidate(); !valid) {
      return tl::unexpected(ToolError::execution_failed(valid.error().message()));
    }
    const std::string path = review_.path.string();
    // Equal content returns early, so no snapshot is taken, nothing is written and the file time
    // state stays as it was.
    if (review_.preimage_present && prepared_.existing()->content == new_content_) {
      return ToolOutput{"No changes to " + path, "File already contains the requested content", nullptr};
    }
    // A file that did not exist has no earlier read to compare with and no content to save.
    if (review_.preimage_present) {
      if (ctx.file_time_state) {
        auto checked = ctx.file_time_state->assert_not_modified(ctx.session_id, path);
        if (!checked) return tl::unexpected(ToolError::execution_failed(checked.error().message()));
      }
      // The result is dropped on purpose: a snapshot that fails does not stop the write.
      if (ctx.snapshot_store) {
        (void)ctx.snapshot_store->take(ctx.session_id, ctx.message_id, "Before prepared file mutation", {review_.path});
      }
    }
    const std::string preview = write::preview(new_content_);
    if (auto done = std::move(prepared_).commit_checked(new_content_, ctx.abort); !done) {
      // A commit that fails after a cancel is reported as cancelled, so the caller does not take
      // it for a disk error.
      if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
      return tl::unexpected(ToolError::execution_failed(done.error().message()));
    }
    // Reached only after a successful commit; a failed one has returned above and left the
    // recorded time alone.
    if (ctx.file_time_state) ctx.file_time_state->record_read(ctx.session_id, path);
    if (exact_edit_) {
      return ToolOutput{"Edited " + path, review_.preview,
                        common::object({{"file", path},
                                        {"additions", review_.additions},
                                        {"deletions", review_.deletions},
                                        {"replaced", std::uint64_t{1}},
                                        {"swapped", false}})};
    }
    return ToolOutput{"Wrote " + path, "Successfully wrote " + std::to_string(new_content_.size()) + " bytes",
                      common::object({{"bytes", static_cast<std::uint64_t>(new_content_.size())},
                                      {"path", path},
                                      {"preview", preview}})};
  }

 private:
  PreparedFile prepared_;
  std::string new_content_;
  file_review::Document document_;
  FileMutationReview review_;
  bool exact_edit_;
};

}  // namespace

// Reports a missing argument under its own name. Empty text is not refused here, so a rule against
// it belongs to the caller.
tl::expected<std::string, ToolError> text(const json::Value& args, std::string_view key) {
  if (const std::string* value = common::string_arg(args, key)) return *value;
  return tl::unexpected(ToolError::validation(std::string(key) + " is required"));
}

// Writes the difference as labelled rows until kPreviewBudget bytes are used. The flag is true
// only if every row went in whole; a row that cannot be read or does not fit ends the text and
// gives false.
std::pair<std::string, bool> evidence(const file_review::Document& document) {
  std::string out;
  const std::size_t rows = document.row_count();
  for (std::size_t i = 0; i < rows; ++i) {
    const auto row = document.row(i);
    if (!row) return {std::move(out), false};
    std::string line = "review[";
    switch (row->op) {
      case FileReviewOp::Context:
        // Text from the file is converted before its length is measured, so the budget holds for
        // what is shown and not for the raw bytes.
        line += "context]: " + brenvik_util::display::terminal_safe(row->text);
        break;
      case FileReviewOp::Addition:
        line += "addition]: " + brenvik_util::display::terminal_safe(row->text);
        break;
      case FileReviewOp::Deletion:
        line += "deletion]: " + brenvik_util::display::terminal_safe(row->text);
        break;
      case FileReviewOp::Elision:
        line += "elision]: " + std::to_string(row->count) + " unchanged lines omitted";
        break;
      case FileReviewOp::Notice:
        line += "notice]: " + brenvik_util::display::terminal_safe(row->text);
        break;
    }
    line += '\n';
    // Guards the unsigned subtraction, which would otherwise wrap to a huge budget if out were
    // ever longer than the limit.
    const std::size_t budget = kPreviewBudget > out.size() ? kPreviewBudget - out.size() : 0;
    if (line.size() > budget) {
      // With 100 bytes left and a row of 120, at most 100 are kept, fewer if the cut would fall
      // inside a character.
      out += brenvik_util::string::truncate_to_char_boundary(line, budget);
      return {std::move(out), false};
    }
    out += line;
  }
  return {std::move(out), true};
}

// Computes the new content for both tools and returns it as a plan. Each refusal comes before the
// plan exists, so a caller never holds one for a change that failed these checks.
PrepareResult build(std::string_view tool_name, json::Value args, const fs::path& root) {
  const std::string* file_path = common::string_arg(args, "filePath");
  if (file_path == nullptr) return tl::unexpected(ToolError::validation("filePath is required"));
  fs::path requested = *file_path;
  if (!requested.is_absolute()) requested = root / requested;
  auto resolved = brenvik_tools::write_authorization::resolve_write_path(requested);
  if (!resolved) return tl::unexpected(resolved.error());
  auto prepared = PreparedFile::prepare_with_parents(*resolved, kByteLimit);
  if (!prepared) return tl::unexpected(ToolError::execution_failed(prepared.error().message()));
  const bool exists = prepared->existing().has_value();
  // A view into the text that prepared owns; it must not be used once prepared has been moved into
  // the plan. A missing file gives an empty view, which passes the UTF-8 test.
  const std::string_view preimage = exists ? std::string_view(prepared->existing()->content) : std::string_view();
  if (!platform::text::is_valid_utf8(preimage)) {
    return tl::unexpected(ToolError::validation("File mutation requires a UTF-8 preimage"));
  }
  std::string new_content;
  // Any tool name other than "edit" takes the write branch and needs "content".
  const bool exact_edit = tool_name == "edit";
  if (exact_edit) {
    if (!exists) return tl::unexpected(ToolError::validation("Edit requires an existing file"));
    const json::Value* exact_only = args.find("exactOnly");
    // The flag must be present as the boolean true. The string "true" is refused, so an edit that
    // expects looser matching is not run as an exact one.
    if (exact_only == nullptr || !exact_only->is_bool() || !exact_only->as_bool().value_or(false)) {
      return tl::unexpected(ToolError::validation("Prepared edit requires exactOnly"));
    }
    auto old_text = text(args, "oldString");
    if (!old_text) return tl::unexpected(old_text.error());
    auto new_text = text(args, "newString");
    if (!new_text) return tl::unexpected(new_text.error());
    auto replaced = edit::exact_replacement(preimage, *old_text, *new_text);
    if (!replaced) return tl::unexpected(replaced.error());
    new_content = std::move(*replaced);
  } else {
    auto content = text(args, "content");
    if (!content) return tl::unexpected(content.error());
    new_content = std::move(*content);
  }
  // Asked again for the result, because a replacement can make a file that was within the limit
  // grow past it. Exactly kByteLimit bytes are still accepted.
  if (new_content.size() > kByteLimit) return tl::unexpected(ToolError::validation("File mutation exceeds 4 MiB"));
  return std::make_unique<Plan>(std::move(*prepared), std::move(new_content), exact_edit);
}

}  // namespace brenvik_tools_fs::prepared_mutation
