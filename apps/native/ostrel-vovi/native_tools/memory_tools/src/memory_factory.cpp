/*
 * Opens an attempt's tool resources, builds its toolbox over them and returns both as an owner
 * with a close action. Each factory only starts a blocking task and returns its future; the
 * approved one makes the permission checker inside that task, and both end in open_owner. The
 * toolbox and the close action share the opened resources by shared pointer, so the closing
 * happens once, either in the close action or when the last holder lets go.
 */
#include "ostrel_vovi_native_memory_tools/memory_factory.hpp"

#include <optional>
#include <string>
#include <utility>

#include <brenvik_util/file_time.hpp>
#include <memory_service/memory/attempt_tools.hpp>
#include <ostrel_vovi_memory_tools/memory_tools.hpp>
#include <ostrel_vovi_native_resources/resources.hpp>
#include <platform/log/log.hpp>

#include "ostrel_vovi_native_memory_tools/memory_approvals.hpp"

namespace ostrel_vovi_native_memory_tools::factory {

namespace {

using memory_service::error::Result;
using memory_service::error::ServiceError;
using memory_service::memory::attempt_observer::AttemptObserver;
using memory_service::memory::attempt_tools::AttemptToolOwner;
using ostrel_vovi_native_resources::resources::NativeToolResources;
using platform::async::CancellationToken;

using OwnerFuture = platform::async::Future<Result<AttemptToolOwner>>;

tl::unexpected<ServiceError> bad_request(std::string text) { return tl::unexpected(ServiceError::bad_request(std::move(text))); }

const platform::log::Logger kLog{"ostrel_vovi_native_memory_tools::factory"};

// The attempt's opened tool resources, shared by the owner's close action
// and, through the toolbox's keep-open handle, by every toolbox of the
// attempt: a subagent run left to end on its own after the attempt still
// uses them. Whoever lets go last closes them.
class OpenResources {
 public:
  explicit OpenResources(NativeToolResources resources) : resources_(std::move(resources)) {}
  OpenResources(const OpenResources&) = delete;
  OpenResources& operator=(const OpenResources&) = delete;
  // The last holder was a run that outlived its attempt: nobody waits for
  // the outcome, so a failure is only logged.
  ~OpenResources() {
    // Empty after an explicit close, so the resources are not closed a second time.
    if (!resources_) return;
    if (auto closed = close(); !closed)
      kLog.warn("tools of an ended attempt did not all close", {{"error", closed.error()}});
  }

  const NativeToolResources& get() const { return *resources_; }
  // The rvalue close consumes the resources, and the reset marks them as gone even when closing
  // failed, so the destructor does not try again. Call this at most once, and get only before it,
  // since both dereference the optional unchecked.
  tl::expected<void, std::string> close() {
    auto closed = std::move(*resources_).close();
    resources_.reset();
    return closed;
  }

 private:
  std::optional<NativeToolResources> resources_;
};

// The plain factory's work, on the calling thread.
Result<AttemptToolOwner> open_owner(const memory_service::memory::Memory& memory,
                                    const std::shared_ptr<const NativeToolConfig>& config,
                                    std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
                                    std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times,
                                    AttemptObserver observer, const CancellationToken& token) {
  const auto captured = observer.captured_attempt();
  if (!captured) return bad_request("Missing captured execution");
  if (captured->scope.memory_id != memory.id()) return bad_request("Tool owner belongs to another memory");
  auto opened = NativeToolResources::open(*config, captured->attempt, token);
  if (!opened) return bad_request(std::move(opened.error()));
  // From here on, dropping the last handle closes the resources, but a failure would then only be
  // logged.
  auto resources = std::make_shared<OpenResources>(std::move(*opened));

  // The last argument is the keep-open handle, a copy of the shared pointer; it raises the use
  // count that the close action looks at.
  auto toolbox = ostrel_vovi_memory_tools::MemoryTools::create(
      memory, std::move(observer), resources->get().registry(), std::move(approvals), std::move(file_times), token,
      resources->get().folder(), config->runtime(), resources);
  if (!toolbox) {
    // Closed by hand and not left to the destructor, so that a failure reaches the caller. A
    // toolbox text "A" with a close text "B" gives "A; tool cleanup failed: B"; when the close
    // succeeds, the toolbox error goes back alone as a model error.
    auto closed = resources->close();
    if (closed) return tl::unexpected(ServiceError::llm(std::move(toolbox.error())));
    return tl::unexpected(
        ServiceError::internal(toolbox.error().message() + "; tool cleanup failed: " + closed.error()));
  }
  platform::async::RuntimeHandle runtime = config->runtime();
  AttemptToolOwner::Close close = [resources = std::move(resources), runtime]() mutable {
    // The handle is moved into the task, not copied: a copy left in the outer closure would keep
    // the count above 1. With a count of 1 the task closes the resources; with 2 it only lets go.
    return runtime.spawn_blocking("memory tool shutdown", [resources = std::move(resources)]() mutable -> Result<void> {
      // The owner dropped the attempt's toolbox first. Another holder is a
      // subagent run still ending: the tools close when it lets go, and the
      // attempt does not wait for it.
      if (resources.use_count() > 1) {
        // If the other holder let go just after the count was read, this reset is the last release
        // and the destructor closes the resources.
        resources.reset();
        return {};
      }
      if (auto closed = resources->close(); !closed)
        return tl::unexpected(ServiceError::internal("MCP source shutdown failed"));
      return {};
    });
  };
  return AttemptToolOwner(std::move(*toolbox), std::move(close));
}

}  // namespace

ToolFactory native_factory(memory_service::memory::Memory memory, std::shared_ptr<const NativeToolConfig> config,
                           std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
                           std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times) {
  return [memory = std::move(memory), config = std::move(config), approvals = std::move(approvals),
          file_times = std::move(file_times)](AttemptObserver observer, CancellationToken token) mutable -> OwnerFuture {
    // Taken before config is moved into the task. The call moves the captures out, so the factory
    // works once; a second call would find config empty.
    platform::async::RuntimeHandle runtime = config->runtime();
    return runtime.spawn_blocking(
        "memory tool setup", [memory = std::move(memory), config = std::move(config), approvals = std::move(approvals),
                              file_times = std::move(file_times), observer = std::move(observer),
                              token = std::move(token)]() mutable {
          return open_owner(memory, config, std::move(approvals), std::move(file_times), std::move(observer), token);
        });
  };
}

ToolFactory approved_native_factory(std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control,
                                    memory_service::memory::Memory memory,
                                    std::shared_ptr<const NativeToolConfig> config,
                                    std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times) {
  return [control = std::move(control), memory = std::move(memory), config = std::move(config),
          file_times = std::move(file_times)](AttemptObserver observer, CancellationToken token) mutable -> OwnerFuture {
    platform::async::RuntimeHandle runtime = config->runtime();
    return runtime.spawn_blocking(
        "memory tool setup", [control = std::move(control), memory = std::move(memory), config = std::move(config),
                              file_times = std::move(file_times), observer = std::move(observer),
                              token = std::move(token)]() mutable -> Result<AttemptToolOwner> {
          const auto captured = observer.captured_attempt();
          if (!captured) return bad_request("Missing captured execution");
          // config is copied here because open_owner still needs it. The connections are read each
          // time a title is asked for, and when that fails no title comes back.
          memory_approvals::McpTitle title = [config](const platform::json::Value& schema) -> std::optional<std::string> {
            auto saved = config->connections();
            if (!saved) return std::nullopt;
            return ostrel_vovi_native_resources::native_tool_config::mcp_review_title(*saved, schema);
          };
          auto checker =
              memory_approvals::MemoryApprovals::create(*captured, token, std::move(control), std::move(title));
          // A refused checker ends the task before open_owner runs, so there is nothing to close
          // yet.
          if (!checker) return bad_request(checker.error().message());
          return open_owner(memory, config, std::move(*checker), std::move(file_times), std::move(observer), token);
        });
  };
}

}  // namespace ostrel_vovi_native_memory_tools::factory
