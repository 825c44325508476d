#pragma once
// The executor's surroundings in tests: the real file tools of the tool
// library registered under the working-folder tools' ids, a permission
// checker that records what it is asked (and can change the world while it
// "asks"), and an effect admission that records its calls.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <brenvik_tools_core/prepared.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/json/write.hpp>

#include "brenvik_agent_loop/context.hpp"
#include "brenvik_agent_loop/standard/tools.hpp"

namespace executor_test {

namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::tool::PrepareResult;
using brenvik_tools_core::tool::ToolResult;

// What one call of a tool saw.
struct Run {
  std::string entry;  // "execute", "execute_after_permission" or "prepared"
  json::Value args;
  std::filesystem::path directory;
  std::string message_id;
  std::string agent;
};

class RunLog {
 public:
  void add(Run run) {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
  }
  std::vector<Run> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Run> runs_;  // guarded by mutex_
};

// The real tools read their target from "filePath"; the working-folder tools
// take "path" and hand it on that way.
inline json::Value for_inner(json::Value args) {
  if (auto* object = args.if_object()) {
    if (const json::Value* path = object->find("path"); path != nullptr && !object->contains("filePath")) {
      object->insert_or_assign("filePath", *path);
    }
  }
  return args;
}

class EmptyReview final : public brenvik_tools_core::prepared::FileReviewSource {
 public:
  std::size_t row_count() const override { return 0; }
  std::optional<brenvik_tools_core::prepared::FileReviewRow> row(std::size_t) const override { return std::nullopt; }
};

// A prepared call that runs the wrapped tool with the arguments it was
// prepared with.
class PreparedRun final : public brenvik_tools_core::prepared::PreparedToolCall {
 public:
  PreparedRun(std::shared_ptr<const brenvik_tools_core::Tool> inner, json::Value args, std::shared_ptr<RunLog> log)
      : inner_(std::move(inner)), args_(std::move(args)), log_(std::move(log)) {
    review_.path = args_.find("path") && args_.find("path")->is_string() ? args_.find("path")->string() : "";
    review_.preview = "prepared";
  }
  const brenvik_tools_core::prepared::FileMutationReview& review() const override { return review_; }
  const brenvik_tools_core::prepared::FileReviewSource& full_review() const override { return rows_; }
  ToolResult execute(const ToolContext& ctx) && override {
    log_->add({"prepared", args_, ctx.directory, ctx.message_id, ctx.agent});
    return inner_->execute(for_inner(args_), ctx);
  }

 private:
  std::shared_ptr<const brenvik_tools_core::Tool> inner_;
  json::Value args_;
  std::shared_ptr<RunLog> log_;
  brenvik_tools_core::prepared::FileMutationReview review_;
  EmptyReview rows_;
};

// A real tool under another id, recording which entry ran.
class Renamed final : public brenvik_tools_core::Tool {
 public:
  enum class Prepares { kNothing, kACall };

  Renamed(std::string id, std::shared_ptr<brenvik_tools_core::Tool> inner, std::shared_ptr<RunLog> log,
          Prepares prepares = Prepares::kNothing)
      : id_(std::move(id)), inner_(std::move(inner)), log_(std::move(log)), prepares_(prepares) {}

  std::string id() const override { return id_; }
  std::string description() const override { return inner_->description(); }
  json::Value parameters_schema() const override { return inner_->parameters_schema(); }
  PrepareResult prepare_permission(json::Value args, const std::filesystem::path&,
                                   const platform::async::CancellationToken&) const override {
    if (prepares_ == Prepares::kNothing) return nullptr;
    return std::make_unique<PreparedRun>(inner_, std::move(args), log_);
  }
  ToolResult execute(json::Value args, const ToolContext& ctx) const override {
    log_->add({"execute", args, ctx.directory, ctx.message_id, ctx.agent});
    return inner_->execute(for_inner(std::move(args)), ctx);
  }
  ToolResult execute_after_permission(json::Value args, const ToolContext& ctx) const override {
    log_->add({"execute_after_permission", args, ctx.directory, ctx.message_id, ctx.agent});
    return inner_->execute_after_permission(for_inner(std::move(args)), ctx);
  }

 private:
  std::string id_;
  std::shared_ptr<brenvik_tools_core::Tool> inner_;
  std::shared_ptr<RunLog> log_;
  Prepares prepares_;
};

// Answers as told and records every question with what came with it.
class RecordingChecker final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  struct Asked {
    std::string operation;  // "check" / "with_context" / "preparation"
    brenvik_protocol::approval::PermissionCheckRequest request;
    brenvik_agent_loop::context::PermissionTimeout timeout = std::nullopt;
    std::optional<json::Value> model_arguments = std::nullopt;  // from the context
    bool had_review = false;
    bool source_owned = false;
    std::string definition_name = {};
    std::size_t messages = 0;
  };

  bool allow = true;
  bool allow_preparation = true;
  bool sandbox_running = false;
  // Runs while the user is being "asked" (before the answer).
  std::function<void()> while_asking;

  bool check_permission(std::string_view, const brenvik_protocol::approval::PermissionCheckRequest& request,
                        brenvik_agent_loop::context::PermissionTimeout timeout,
                        const platform::async::CancellationToken&) override {
    record({"check", request, timeout});
    if (while_asking) while_asking();
    return allow;
  }
  bool check_permission_with_context(std::string_view, const brenvik_protocol::approval::PermissionCheckRequest& request,
                                     brenvik_agent_loop::context::PermissionTimeout timeout,
                                     const brenvik_agent_loop::context::PermissionContext& context,
                                     const platform::async::CancellationToken&) override {
    record({"with_context", request, timeout, context.model_arguments, context.review != nullptr,
            context.source_owned, context.definition.name, context.messages.size()});
    if (while_asking) while_asking();
    return allow;
  }
  bool allows_preparation(const brenvik_protocol::approval::PermissionCheckRequest& request,
                          const platform::async::CancellationToken&) override {
    record({"preparation", request, std::nullopt});
    if (while_preparing) while_preparing();
    return allow_preparation;
  }
  bool is_sandbox_running() const override { return sandbox_running; }

  std::function<void()> while_preparing;

  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void record(Asked asked) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(asked));
  }
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;  // guarded by mutex_
};

class RecordingAdmission final : public brenvik_agent_loop::standard::tools::ToolEffectAdmission {
 public:
  std::optional<ToolError> refuse;
  std::function<void()> on_admit;
  int calls = 0;
  tl::expected<void, ToolError> before_effect() override {
    ++calls;
    if (on_admit) on_admit();
    if (refuse) return tl::unexpected(*refuse);
    return {};
  }
};

}  // namespace executor_test
