#pragma once
// Building the memory connection when the profile opens: the runtime's model
// provider, the stage configuration of the account's connection, the
// configuration of unconfigured memories, and the default execution settings
// of memory chats.
//
// `stage_policy` is pure; the others block (the runtime's and the profile's
// work runs on their blocking pools): call them from a task.

#include <memory>
#include <string>
#include <string_view>

#include <memory_domain/config.hpp>
#include <memory_llm/memory_llm.hpp>
#include <platform/async/cancellation.hpp>
#include <tl/expected.hpp>

#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"


namespace ostrel_vovi::memory_live {

inline constexpr std::string_view kNoModels = "This connection advertises no models";
inline constexpr std::string_view kNoAdmission = "Could not derive request admission for the connection";

// The hosted-service memory provider resolving models through the profile.
memory_llm::LlmProviderHandle build_provider(std::shared_ptr<native_access::AccessProfile> profile);

// The entity-wiki preset on provider "ostrel" with every stage on the
// connection's first model whose id, ASCII-lowered, holds "instruct" or
// "chat" (else its first model), the id kept as written.
tl::expected<memory_domain::config::MemoryConfig, std::string> stage_policy(
    const native_access::Connection& connection);

// Gives `config` to every memory whose model access is "unconfigured", in
// catalogue order, one at a time; the first failure stops.
tl::expected<void, std::string> configure_memories(const std::shared_ptr<vovi_memory_runtime::MemoryRuntime>& runtime,
                                                   const memory_domain::config::MemoryConfig& config,
                                                   const platform::async::CancellationToken& token);

// The default execution of `model` of `connection`: the signed-in account's
// binding (the connection's kind and id while the account is unknown), with
// each turn taking the binding its memory holds when that memory is the
// account's (AccessProfile::binding_for); the bound model's authority, reads
// only, no folder.
tl::expected<memory_ui::MemoryExecution, std::string> build_execution(
    const std::shared_ptr<native_access::AccessProfile>& profile, const native_access::Connection& connection,
    std::string_view model, const platform::async::CancellationToken& token);

// The connection of the profile's active "ostrel" connection; without one
// (none saved, unreadable, another kind) the unconfigured connection, and no
// memory is touched.
tl::expected<memory_ui::MemoryConnection, std::string> build_connection(
    std::shared_ptr<native_access::AccessProfile> profile, std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime,
    const platform::async::CancellationToken& token);

}  // namespace ostrel_vovi::memory_live
