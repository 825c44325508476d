/*
 * Runs a single tool call from lookup to result, with permission checks between. ToolExecutor
 * resolves the tool, binds file arguments to resolved locations, prepares file changes for review,
 * asks the permission checker, checks the bound locations again and only then runs the tool. Each
 * stage can end the call with a ToolError, and later stages rely on the earlier ones: what is
 * reviewed, checked again and executed all comes from the same rewritten arguments. Cancellation
 * is tested around the steps that may wait.
 */
#include "brenvik_agent_loop/standard/tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <brenvik_tools/registry.hpp>
#include <brenvik_tools/write_authorization.hpp>
#include <platform/crypto/random.hpp>
#include <platform/log/log.hpp>

namespace brenvik_agent_loop::standard::tools {

namespace {

namespace json = platform::json;
using brenvik_tools::write_authorization::PreparedFileTarget;
using brenvik_tools_core::prepared::PreparedToolCall;

const platform::log::Logger kLog{"brenvik_agent_loop::standard::tools"};

std::string permission_denied_text(std::string_view short_tool) {
  return "Permission denied for tool '" + std::string(short_tool) + "'";
}

// "msg-" and a version 4 UUID in its hyphenated lower-case form. The random
// bytes come from the system's generator in batches, so a call costs no
// system call of its own.
std::string fresh_message_id() {
  // Each thread has its own pool, so no lock is needed. One fill serves 4096 / 16 = 256 ids, and
  // used starts at kBatch so that the first call fills the pool.
  constexpr std::size_t kBatch = 4096;
  thread_local std::array<std::uint8_t, kBatch> pool{};
  thread_local std::size_t used = kBatch;
  if (used + 16 > kBatch) {
    platform::crypto::random_fill(pool);
    used = 0;
  }
  std::array<std::uint8_t, 16> b{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), 16, b.begin());
  // Bytes that went into an id are wiped from the pool at once, so they do not linger there until
  // the next fill.
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), 16, std::uint8_t{0});
  used += 16;
  // Sets the version and variant bits: 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte
  // 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "msg-";
  // Four characters of prefix, 32 hex digits and four hyphens make 40.
  out.reserve(40);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string timeout_text(const context::PermissionTimeout& timeout) {
  return timeout ? std::to_string(timeout->count()) + "ms" : "none";
}

// The targets a call bound before approval; they are checked again after it.
struct BoundTargets {
  // The fields belong to write_file, read_file and vision in turn. They stay empty for a call that
  // is not reviewed or that runs in a sandbox.
  std::optional<PreparedFileTarget> write;
  std::optional<PreparedFileTarget> read;
  std::vector<PreparedFileTarget> images;
};

// Binds the working argument "path" and rewrites it (and "filePath" when the
// arguments have one) to the resolved location.
tl::expected<PreparedFileTarget, ToolError> bind_path(json::Value& working, const std::filesystem::path& root,
                                                      bool existing) {
  // The arguments are rewritten only after the binding succeeded, so an error leaves them
  // unchanged.
  const json::Value* path = working.find("path");
  if (path == nullptr || !path->is_string()) return tl::unexpected(ToolError::validation("path is required"));
  auto target = existing ? PreparedFileTarget::bind_existing(path->string(), root)
                         : PreparedFileTarget::bind(path->string(), root);
  if (!target) return target;
  // Bytes that are not UTF-8 become U+FFFD in a JSON string.
  const json::Value resolved(target->resolved.string());
  auto& object = working.object();
  object.insert_or_assign("path", resolved);
  if (object.contains("filePath")) object.insert_or_assign("filePath", resolved);
  return target;
}

// Binds all the images or none: the first bad element ends the call with its error.
tl::expected<std::vector<PreparedFileTarget>, ToolError> bind_images(json::Value& working,
                                                                     const std::filesystem::path& root) {
  const json::Value* paths = working.find("paths");
  if (paths == nullptr || !paths->is_array()) {
    return tl::unexpected(ToolError::validation("vision paths must be an array"));
  }
  if (paths->array().empty()) return tl::unexpected(ToolError::validation("vision paths must not be empty"));
  std::vector<PreparedFileTarget> targets;
  json::Array resolved;
  for (const json::Value& element : paths->array()) {
    if (!element.is_string()) return tl::unexpected(ToolError::validation("vision paths must be strings"));
    auto target = PreparedFileTarget::bind_existing(element.string(), root);
    if (!target) return tl::unexpected(std::move(target.error()));
    resolved.emplace_back(target->resolved.string());
    targets.push_back(std::move(*target));
  }
  // The rewrite waits until the loop is done because paths points into working, and replacing the
  // array earlier would pull it from under the loop.
  working.object().insert_or_assign("paths", std::move(resolved));
  return targets;
}

// Stops at the first target that fails. With no targets bound it succeeds, so the caller need not
// ask whether anything was bound.
tl::expected<void, ToolError> revalidate(const BoundTargets& targets) {
  if (targets.write) {
    if (auto checked = targets.write->revalidate(); !checked) return checked;
  }
  if (targets.read) {
    if (auto checked = targets.read->revalidate(); !checked) return checked;
  }
  for (const auto& image : targets.images) {
    if (auto checked = image.revalidate(); !checked) return checked;
  }
  return {};
}

}  // namespace

// Cuts after the last "__": "a__b__read" gives "read", and a name without "__" is returned whole.
// The result is a view into the argument and must not outlive it.
std::string_view short_name(std::string_view tool_name) {
  const auto cut = tool_name.rfind("__");
  return cut == std::string_view::npos ? tool_name : tool_name.substr(cut + 2);
}

brenvik_protocol::approval::PermissionCheckRequest permission_request(std::string_view tool_id,
                                                                      const json::Value& args,
                                                                      std::string_view call_id,
                                                                      std::string_view short_tool) {
  // The short name holds no "__", so the request's own cut leaves it whole.
  return brenvik_protocol::approval::PermissionCheckRequest::for_tool_call(std::string(call_id), std::string(tool_id),
                                                                           short_tool, args);
}

// Passes the call on unchanged; the admission hook in the call is consulted by the method below,
// just before the tool starts.
ToolResult ToolExecutor::execute_with_effect_admission(json::Value args, const ToolCall& call) const {
  return execute_with_call_id_admitted(std::move(args), call);
}

ToolResult ToolExecutor::execute_with_call_id_admitted(json::Value args, const ToolCall& call) const {
  const std::string_view short_tool = short_name(call.tool_name);
  // Fields are built only for events someone records.
  if (kLog.enabled(platform::log::Level::kDebug)) {
    kLog.debug("Executing tool", {{"tool", short_tool}, {"original_name", call.tool_name}});
  }

  // The full name is tried first, so an exact registration wins over one under the short name.
  // Without a registry each call ends as an unknown tool.
  std::shared_ptr<brenvik_tools_core::Tool> tool = registry ? registry->get(call.tool_name) : nullptr;
  if (!tool && registry) tool = registry->get(short_tool);
  if (!tool) return tl::unexpected(ToolError::validation("Unknown tool: " + std::string(call.tool_name)));
  // The checks below go by the tool's own id, not by the name the model used, so a prefixed call
  // gets the same treatment.
  const std::string id = tool->id();
  // Arguments the tool refuses as given (a path outside its folder) are
  // refused before any path is looked at or anyone is asked.
  if (auto checked = tool->check_arguments(args); !checked) return tl::unexpected(std::move(checked.error()));

  // The model's own arguments, for the permission context; only kept when
  // there will be one.
  std::optional<json::Value> model_arguments;
  // The copy has to be taken here, since args is moved on the next line and the path binding then
  // rewrites the moved value.
  if (permission_checker && call.messages) model_arguments = args;
  json::Value working = std::move(args);

  // File targets: only when someone reviews the call and it runs on the host.
  const bool reviewed_on_host = permission_checker != nullptr && handles.sandbox == nullptr;
  BoundTargets targets;
  if (reviewed_on_host) {
    if (prepare_writes && id == "write_file") {
      auto target = bind_path(working, call.root, false);
      if (!target) return tl::unexpected(std::move(target.error()));
      targets.write = std::move(*target);
    }
    if (prepare_reads && id == "read_file") {
      auto target = bind_path(working, call.root, true);
      if (!target) return tl::unexpected(std::move(target.error()));
      targets.read = std::move(*target);
    }
    if (prepare_reads && id == "vision") {
      auto bound = bind_images(working, call.root);
      if (!bound) return tl::unexpected(std::move(bound.error()));
      targets.images = std::move(*bound);
    }
  }

  std::unique_ptr<PreparedToolCall> prepared;
  // Preparation needs a permission of its own, asked for before the tool is allowed to work out
  // the change. For write_file the request already carries the resolved path.
  if (reviewed_on_host && prepare_writes && (id == "edit_file" || id == "write_file")) {
    const auto request = permission_request(id, working, call.call_id, short_tool);
    if (call.token.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    const bool allowed = permission_checker->allows_preparation(request, call.token);
    // Cancellation is tested before the answer is read, so a call cancelled during the question is
    // reported as cancelled and not as denied.
    if (call.token.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    if (!allowed) return tl::unexpected(ToolError::permission_denied(permission_denied_text(short_tool)));
    auto made = tool->prepare_permission(working, call.root, call.token);
    if (!made) return tl::unexpected(std::move(made.error()));
    // A tool may succeed and still hand back no prepared call. That is refused here, because
    // otherwise the change would go ahead without a prepared review.
    if (!*made) {
      return tl::unexpected(ToolError::permission_denied("File changes require a supported prepared review"));
    }
    prepared = std::move(*made);
  }

  if (permission_checker) {
    // The request is built from the rewritten arguments, so the decision concerns the resolved
    // location, the same one that revalidate() checks later.
    const auto request = permission_request(id, working, call.call_id, short_tool);
    const std::string path = request.path.value_or("");
    const bool sandbox_running = permission_checker->is_sandbox_running();
    if (kLog.enabled(platform::log::Level::kInfo)) {
      kLog.info("Checking permission for tool execution", {{"tool", short_tool},
                                                            {"path", path},
                                                            {"sandbox_running", sandbox_running},
                                                            {"timeout", timeout_text(timeout)}});
    }
    std::optional<context::PermissionContext> permission_context;
    // The review pointers refer into prepared, which therefore has to stay alive through the
    // check. Taking the value of model_arguments relies on it having been filled under the same
    // two conditions above, and registry cannot be null because the tool was found through it.
    if (call.messages) {
      permission_context.emplace();
      permission_context->full_review = prepared ? &prepared->full_review() : nullptr;
      permission_context->messages = *call.messages;
      permission_context->model_arguments = std::move(*model_arguments);
      permission_context->review = prepared ? &prepared->review() : nullptr;
      permission_context->definition = {id, tool->description(), tool->shared_parameters_schema()};
      permission_context->source_owned = registry->source_owns(id);
    }
    auto outcome = permission_checker->check_permission_outcome(
        call.session_id, request, timeout, permission_context ? &*permission_context : nullptr, call.token);
    // An error from the checker is passed on as it is; only a plain "no" becomes the permission
    // denied text.
    if (!outcome) return tl::unexpected(std::move(outcome.error()));
    if (!*outcome) {
      kLog.warn("Permission denied for tool execution", {{"tool", short_tool}, {"path", path}});
      return tl::unexpected(ToolError::permission_denied(permission_denied_text(short_tool)));
    }
    if (kLog.enabled(platform::log::Level::kDebug)) {
      kLog.debug("Permission granted for tool execution", {{"tool", short_tool}});
    }
  }

  // Time may have passed while the approval was pending, so the bound locations are checked again
  // before they are used. If one no longer holds, the approval is not applied to it.
  if (auto checked = revalidate(targets); !checked) return tl::unexpected(std::move(checked.error()));
  if (call.token.is_cancelled()) return tl::unexpected(ToolError::cancelled());

  ToolResult result;
  {
    brenvik_tools_core::ToolContext ctx;
    ctx.session_id = std::string(call.session_id);
    ctx.message_id = fresh_message_id();
    ctx.agent = "standard";
    // A bound write runs from the anchor of its target; other calls use the root as their
    // directory.
    ctx.directory = targets.write ? targets.write->anchor : call.root;
    ctx.root = call.root;
    ctx.abort = call.token;
    ctx.snapshot_store = handles.snapshot_store;
    ctx.file_time_state = handles.file_time_state;
    ctx.sandbox = handles.sandbox;
    ctx.events = handles.events;
    ctx.pass_through = handles.pass_through;

    // The admission hook comes last, after permission and the second path check, so a call refused
    // earlier does not reach it. The token is read once more afterwards to catch a cancellation
    // that arrived meanwhile.
    if (call.admission != nullptr) {
      if (auto admitted = call.admission->before_effect(); !admitted) return tl::unexpected(std::move(admitted.error()));
    }
    if (call.token.is_cancelled()) return tl::unexpected(ToolError::cancelled());

    if (kLog.enabled(platform::log::Level::kInfo)) kLog.info("Tool execution starting", {{"tool", id}});
    // A prepared call carries out the change that was reviewed, so working is not used again. A
    // bound read or image call goes through execute_after_permission(), and the rest use
    // execute(). targets.write needs no branch: it is set only under conditions that also require
    // a prepared call.
    if (prepared) {
      result = std::move(*prepared).execute(ctx);
    } else if (!targets.read && targets.images.empty()) {
      result = tool->execute(std::move(working), ctx);
    } else {
      result = tool->execute_after_permission(std::move(working), ctx);
    }
  }
  if (!kLog.enabled(platform::log::Level::kInfo)) return result;
  // The outcome is only logged here; a failure of the tool goes back to the caller unchanged.
  if (result) {
    kLog.info("Tool execution succeeded", {{"tool", id}, {"output_len", result->output.size()}});
  } else {
    kLog.info("Tool execution failed", {{"tool", id}, {"error", result.error().message()}});
  }
  return result;
}

}  // namespace brenvik_agent_loop::standard::tools
