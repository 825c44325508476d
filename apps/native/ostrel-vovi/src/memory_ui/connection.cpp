/*
 * Derives changed copies of a memory connection: both methods clone the one they are called on and
 * replace either the execution settings or the native host in the clone, so holders of the
 * original see no change.
 */
#include "ostrel_vovi/memory_ui/connection.hpp"

#include <utility>

#include <ostrel_vovi_native_memory_tools/memory_host.hpp>

namespace ostrel_vovi::memory_ui {

MemoryConnection MemoryConnection::with_execution(MemoryExecution settings) const {
  MemoryConnection out = clone();
  out.execution = std::move(settings);
  return out;
}

MemoryConnection MemoryConnection::with_native_host(
    std::shared_ptr<ostrel_vovi_native_memory_tools::host::NativeMemoryHost> host) const {
  using ostrel_vovi_native_memory_tools::host::NativeMemoryHost;
  MemoryConnection out = clone();
  out.tool_config = host ? host->config() : nullptr;
  // The callback holds its own reference, so the host outlives the caller's pointer; the captured
  // attempt is ignored. A null host clears config, callback and host together.
  out.tool_host = host ? std::make_shared<const ToolHost>(
                             [host](memory_service::memory::Memory memory,
                                    brenvik_message::attempt_record::CapturedAttempt) {
                               return NativeMemoryHost::factory(host, std::move(memory));
                             })
                       : nullptr;
  out.native_host = std::move(host);
  return out;
}

}  // namespace ostrel_vovi::memory_ui
