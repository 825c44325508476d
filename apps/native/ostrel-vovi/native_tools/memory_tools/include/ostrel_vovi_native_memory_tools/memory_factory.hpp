#pragma once
// The tool factories of memory answer attempts. Each is the one-shot callable
// the attempt runner calls with the attempt's observer and stop token; its
// future gives the attempt's tool owner: the `MemoryTools` over the
// conversation's opened tool resources, and the closing of those resources.
//
// - `approved_native_factory` builds the attempt's `MemoryApprovals` on the
//   memory's approval control and hands over to
// - `native_factory`, which opens the tool resources and builds the toolbox.
//
// Every check comes before anything is opened, and a refused toolbox closes
// the resources before the error is returned. Errors: bad request
// ("Missing captured execution", "Tool owner belongs to another memory", the
// checker's or the opening's text), the model error of the refused toolbox,
// internal "<its text>; tool cleanup failed: <close text>" or, from the close
// action, "MCP source shutdown failed".
//
// The owner's close action closes the resources, unless a subagent run left
// to end on its own still holds them: they then close when it ends (a failure
// then is only logged), and the attempt does not wait for it.
//
// The factory's work runs on the configuration's runtime (blocking pool).

#include <memory>

#include <brenvik_agent_loop/context.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempt_observer.hpp>
#include <memory_service/memory/attempt_tools.hpp>
#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>

namespace brenvik_util::file_time {
class FileTimeState;
}

namespace ostrel_vovi_native_memory_tools::factory {

using ToolFactory = memory_service::memory::Memory::ToolOwnerFactory;
using ostrel_vovi_native_resources::native_tool_config::NativeToolConfig;

ToolFactory approved_native_factory(std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control,
                                    memory_service::memory::Memory memory,
                                    std::shared_ptr<const NativeToolConfig> config,
                                    std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times);

ToolFactory native_factory(memory_service::memory::Memory memory, std::shared_ptr<const NativeToolConfig> config,
                           std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals,
                           std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times);

}  // namespace ostrel_vovi_native_memory_tools::factory
