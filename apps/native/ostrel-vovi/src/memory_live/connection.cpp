/*
 * Turns the profile's active account into what the memory interface runs on: a model provider, a
 * model policy for the memory stages and an execution record. build_connection drives the work: it
 * reads the active connection, derives the policy, writes it to memories that are still
 * unconfigured, then builds the execution with the responder's model. Without an account of the
 * Ostrel kind, the result holds the runtime and the unconfigured policy but no execution. Once an
 * account is found, a failure in a later step ends the build with that step's error text.
 */
#include "ostrel_vovi/memory_live/connection.hpp"

#include <utility>

#include <memory_provider_ostrel/provider.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/native_access/bound_model.hpp"
#include "ostrel_vovi/native_access/memory_provider.hpp"

namespace ostrel_vovi::memory_live {

namespace {

using memory_domain::config::MemoryConfig;

// Matches on a lower-cased copy, so "X-Instruct" and "x-CHAT" both count, wherever the word stands
// in the id. The fold covers A to Z alone, which keeps the result independent of the locale.
bool names_a_chat_model(std::string_view id) {
  std::string lowered(id);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("instruct") != std::string::npos || lowered.find("chat") != std::string::npos;
}

}  // namespace

memory_llm::LlmProviderHandle build_provider(std::shared_ptr<native_access::AccessProfile> profile) {
  auto resolver = std::make_shared<const native_access::memory_provider::MemoryResolver>(std::move(profile));
  return std::make_shared<memory_provider_ostrel::OstrelProvider>(std::move(resolver));
}

// Takes the first model in list order whose id names a chat model, and falls back to the first
// model of the list. With "embed-1", "a-chat", "b-instruct" the choice is "a-chat"; with
// "embed-1", "rank-2" it is "embed-1".
tl::expected<MemoryConfig, std::string> stage_policy(const native_access::Connection& connection) {
  // front() below needs a non-empty list.
  if (connection.models.empty()) return tl::unexpected(std::string(kNoModels));
  // Points into connection.models, which outlives this function's use of it; the loop further down
  // copies the text into the stages.
  const std::string* chosen = &connection.models.front().id;
  for (const auto& model : connection.models) {
    if (names_a_chat_model(model.id)) {
      chosen = &model.id;
      break;
    }
  }
  MemoryConfig config = MemoryConfig::entity_wiki();
  config.llm = "ostrel";
  for (auto* stage : {&config.observer, &config.reflector, &config.promoter, &config.responder, &config.summariser}) {
    stage->model = *chosen;
  }
  return config;
}

// Writes the policy to memories that have none yet and leaves the others as they are. The first
// error ends the loop, and memories configured before it keep their new policy.
tl::expected<void, std::string> configure_memories(const std::shared_ptr<vovi_memory_runtime::MemoryRuntime>& runtime,
                                                   const MemoryConfig& config,
                                                   const platform::async::CancellationToken& token) {
  const auto unconfigured = MemoryConfig::unconfigured().model_access;
  auto catalogue = runtime->catalogue(token);
  if (!catalogue) return tl::unexpected(std::move(catalogue.error()));
  for (const auto& memory : catalogue->memories) {
    // The test looks at model_access alone, so other settings of a memory do not decide whether it
    // is overwritten.
    if (memory.config.model_access != unconfigured) continue;
    auto configured = runtime->configure(memory.id, config, token);
    if (!configured) return tl::unexpected(std::move(configured.error()));
  }
  return {};
}

tl::expected<memory_ui::MemoryExecution, std::string> build_execution(
    const std::shared_ptr<native_access::AccessProfile>& profile, const native_access::Connection& connection,
    std::string_view model, const platform::async::CancellationToken& token) {
  auto bound = profile->bound_model(connection.id, model, token);
  if (!bound) return tl::unexpected(std::move(bound.error()));
  const std::shared_ptr<const brenvik_provider::LanguageModel> language_model = *bound;
  const auto admission = ostrel_request_phases::admission::derive("configured", std::nullopt);
  if (!admission) return tl::unexpected(std::string(kNoAdmission));
  memory_ui::MemoryExecution execution;
  // The account, not this one saved connection, is what a memory is bound
  // to: a later sign-in or another device saves another connection.
  auto account = profile->account_binding(token);
  // The account binding needs a successful read, a value and an Ostrel connection. If one is
  // missing, the connection's own kind and id stand in, so a failed read here does not fail the
  // build.
  if (account && *account && connection.kind == native_access::kKindOstrel) {
    execution.binding = std::move(**account);
  } else {
    execution.binding.provider = connection.kind;
    execution.binding.account_ref = connection.id;
  }
  // The callback shares ownership of the profile, so it can run after this function has returned.
  // It uses the token of its own caller, not the one that governed the build.
  execution.choose_binding = [profile](const std::optional<brenvik_message::attempt_record::Binding>& held,
                                       const platform::async::CancellationToken& token) {
    return profile->binding_for(held, token);
  };
  execution.authority.provider = std::string(language_model->provider_id());
  execution.authority.model = std::string(model);
  execution.authority.route = language_model->native_route_identity();
  execution.authority.credential_source = admission->source;
  execution.authority.credential_identity = admission->identity;
  // The default preferences: reads on, every other family off, no sources.
  execution.tools = brenvik_message::attempt_record::ToolPreferences{};
  execution.folder.reset();
  return execution;
}

tl::expected<memory_ui::MemoryConnection, std::string> build_connection(
    std::shared_ptr<native_access::AccessProfile> profile, std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime,
    const platform::async::CancellationToken& token) {
  // An unreadable active connection counts as none: the profile still opens.
  std::optional<native_access::Connection> account;
  if (auto active = profile->active_connection(token); active && *active && (*active)->kind == native_access::kKindOstrel) {
    account = std::move(**active);
  }
  memory_ui::MemoryConnection connection;
  connection.runtime = std::move(runtime);
  if (!account) {
    connection.config = MemoryConfig::unconfigured();
    return connection;
  }
  auto config = stage_policy(*account);
  if (!config) return tl::unexpected(std::move(config.error()));
  // The runtime was moved into the connection above, so it is reached through there. Memories are
  // configured before the execution is built, and stay so if that later step fails.
  if (auto configured = configure_memories(connection.runtime, *config, token); !configured) {
    return tl::unexpected(std::move(configured.error()));
  }
  auto execution = build_execution(profile, *account, config->responder.model, token);
  if (!execution) return tl::unexpected(std::move(execution.error()));
  // The move waits until here because build_execution reads the responder's model out of config
  // through a string_view.
  connection.config = std::move(*config);
  return connection.with_execution(std::move(*execution));
}

}  // namespace ostrel_vovi::memory_live
