#pragma once
// One device for sync tests: a memory service over a catalogue in a folder,
// and the sync pass's runtime seam over it. The account-state operations
// record nothing (no forgets, no personal memory, no absorbs); the node
// operations are the service's own (node ids without node bytes). No model
// is ever called.

#include <filesystem>
#include <memory>
#include <string>

#include <memory_service/service.hpp>
#include <memory_sync/runtime.hpp>
#include <platform/async/runtime.hpp>

namespace testing_support::memory_sync {

class ServiceRuntime final : public ::memory_sync::SyncRuntime {
 public:
  using CancellationToken = ::memory_sync::CancellationToken;
  template <class T>
  using Result = ::memory_sync::Result<T>;

  explicit ServiceRuntime(std::shared_ptr<memory_service::service::MemoryService> service)
      : service_(std::move(service)) {}

  // A memory service over `root`/store on `runtime`, with a provider that never answers.
  static std::shared_ptr<memory_service::service::MemoryService> make_service(const std::filesystem::path& root,
                                                                              platform::async::RuntimeHandle runtime);

  const std::shared_ptr<memory_service::service::MemoryService>& service() const { return service_; }

  Result<std::vector<std::string>> local_memory_ids(const CancellationToken& token) override;
  Result<std::vector<std::string>> pending_forgets(const CancellationToken& token) override;
  Result<void> forget_sent(std::string_view id, const CancellationToken& token) override;
  Result<bool> drop_forgotten(std::string_view id, const std::optional<std::string>& personal,
                              const CancellationToken& token) override;
  Result<std::optional<std::string>> personal_id(const CancellationToken& token) override;
  Result<void> adopt_personal(std::string_view local, std::string_view remote, const CancellationToken& token) override;
  Result<bool> is_blank(std::string_view id, const CancellationToken& token) override;
  Result<void> forget(std::string_view id, const CancellationToken& token) override;
  Result<void> set_personal(std::string_view id, const CancellationToken& token) override;
  Result<std::uint64_t> finish_absorbs(const CancellationToken& token) override;
  Result<std::vector<::memory_sync::NodeEntry>> node_blobs(std::string_view id, const CancellationToken& token) override;
  Result<::memory_sync::NodeIds> node_ids(std::string_view id, const CancellationToken& token) override;
  Result<bool> ingest_node_blobs(std::string_view id, std::vector<std::string> nodes,
                                 const CancellationToken& token) override;
  Result<bool> onboard(std::string_view id, std::vector<std::string> nodes,
                       const CancellationToken& token) override;
  bool takes_read_nodes() const override { return true; }
  Result<bool> ingest_nodes(std::string_view id, std::vector<memory_domain::dag::node::Node> nodes,
                            const CancellationToken& token) override;
  Result<bool> onboard_nodes(std::string_view id, std::vector<memory_domain::dag::node::Node> nodes,
                             const CancellationToken& token) override;
  std::optional<platform::async::RuntimeHandle> blocking_pool() override { return service_->runtime(); }

 private:
  std::shared_ptr<memory_service::service::MemoryService> service_;
};

}  // namespace testing_support::memory_sync
