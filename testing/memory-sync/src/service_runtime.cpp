/*
 * Adapts one real memory service to the interface a sync pass drives, so a test can sync two
 * stores without accounts or a model. The calls that list memories, ask whether one is blank, or
 * read and write nodes go to the service, and its errors come back as plain message text. The
 * account-state calls answer with fixed success values and change nothing. make_service builds the
 * service to hand to the constructor. The cancellation tokens are ignored throughout, so
 * cancelling does not interrupt a call.
 */
#include "testing_support/memory_sync/service_runtime.hpp"

#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>
#include <memory_storage/catalog.hpp>

namespace testing_support::memory_sync {
namespace {

// Nothing in the sync tests calls a model.
class NoModel final : public memory_llm::LlmProvider {
 public:
  // An empty object is enough here: the provider has no state to report.
  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // Failing at once, rather than waiting for the deadline, makes an accidental model call show
    // up as an ordinary error carrying this text.
    return tl::unexpected(memory_llm::LlmError::unavailable("no model in sync tests"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    return tl::unexpected(memory_llm::LlmError::unavailable("no model in sync tests"));
  }
};

// Bridges the two result types: the service reports an error object, the sync side takes its
// message. Only the message survives, so callers cannot tell error kinds apart.
template <class T>
::memory_sync::Result<T> texted(memory_service::error::Result<T> result) {
  if (!result) return tl::unexpected(result.error().message());
  return std::move(*result);
}

}  // namespace

std::shared_ptr<memory_service::service::MemoryService> ServiceRuntime::make_service(
    const std::filesystem::path& root, platform::async::RuntimeHandle runtime) {
  auto catalog = memory_storage::catalog::FsCatalog::create(root / "store");
  // Null is the only sign that the store could not be opened; the reason is dropped, so a test
  // must check the pointer before wrapping it.
  if (!catalog) return nullptr;
  // The name given to empty() and the one the provider is registered under have to stay the same
  // string.
  auto providers =
      memory_service::providers::ProviderRegistry::empty("ostrel").with("ostrel", std::make_shared<NoModel>());
  memory_importers::registry::ImportSettings settings;
  // Points the importers' home at the test folder instead of leaving the settings' default.
  settings.home = root;
  return memory_service::service::MemoryService::create(
      std::shared_ptr<memory_storage::catalog::FsCatalog>(std::move(*catalog)), std::move(providers), settings, root,
      std::move(runtime));
}

auto ServiceRuntime::local_memory_ids(const CancellationToken&) -> Result<std::vector<std::string>> {
  return texted(service_->memory_ids());
}
auto ServiceRuntime::pending_forgets(const CancellationToken&) -> Result<std::vector<std::string>> {
  // An empty list is a success, so the pass finds no forgets to send on.
  return std::vector<std::string>{};
}
auto ServiceRuntime::forget_sent(std::string_view, const CancellationToken&) -> Result<void> { return {}; }
auto ServiceRuntime::drop_forgotten(std::string_view, const std::optional<std::string>&, const CancellationToken&)
    -> Result<bool> {
  // False with no error: nothing was dropped, whatever id is passed.
  return false;
}
auto ServiceRuntime::personal_id(const CancellationToken&) -> Result<std::optional<std::string>> {
  // A successful answer holding no id, which differs from an error: the device simply has no
  // personal memory, even after set_personal or adopt_personal.
  return std::optional<std::string>();
}
auto ServiceRuntime::adopt_personal(std::string_view, std::string_view, const CancellationToken&) -> Result<void> {
  return {};
}
auto ServiceRuntime::is_blank(std::string_view id, const CancellationToken&) -> Result<bool> {
  // Two steps can fail, the lookup and the blank check; both end up as message text, so an unknown
  // id is an error and not "blank".
  auto memory = service_->get(id);
  if (!memory) return tl::unexpected(memory.error().message());
  return texted(memory->is_blank());
}
// Reports success but leaves the memory in the service, so local_memory_ids still lists it
// afterwards.
auto ServiceRuntime::forget(std::string_view, const CancellationToken&) -> Result<void> { return {}; }
auto ServiceRuntime::set_personal(std::string_view, const CancellationToken&) -> Result<void> { return {}; }
auto ServiceRuntime::finish_absorbs(const CancellationToken&) -> Result<std::uint64_t> { return 0; }
auto ServiceRuntime::node_blobs(std::string_view id, const CancellationToken&)
    -> Result<std::vector<::memory_sync::NodeEntry>> {
  return texted(service_->node_blobs(id));
}
auto ServiceRuntime::node_ids(std::string_view id, const CancellationToken&) -> Result<::memory_sync::NodeIds> {
  auto ids = service_->node_ids(id);
  if (!ids) return tl::unexpected(ids.error().message());
  // The service returns a pair; its two halves are handed over in the same order, and swapping
  // them would change their meaning.
  return ::memory_sync::NodeIds::within(std::move(ids->first), std::move(ids->second));
}
auto ServiceRuntime::ingest_node_blobs(std::string_view id, std::vector<std::string> nodes,
                                       const CancellationToken&) -> Result<bool> {
  // The bool is the service's own answer, passed through untouched; a failure arrives as an error,
  // not as false.
  return texted(service_->ingest_node_blobs(id, nodes));
}
auto ServiceRuntime::onboard(std::string_view id, std::vector<std::string> nodes, const CancellationToken&)
    -> Result<bool> {
  return texted(service_->onboard(id, nodes));
}
auto ServiceRuntime::ingest_nodes(std::string_view id, std::vector<memory_domain::dag::node::Node> nodes,
                                  const CancellationToken&) -> Result<bool> {
  return texted(service_->ingest_nodes(id, nodes));
}
auto ServiceRuntime::onboard_nodes(std::string_view id, std::vector<memory_domain::dag::node::Node> nodes,
                                   const CancellationToken&) -> Result<bool> {
  return texted(service_->onboard_nodes(id, nodes));
}

}  // namespace testing_support::memory_sync
