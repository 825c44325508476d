#pragma once
// `SyncAdapter`: the memory runtime as the sync pass's runtime. The
// account-state steps (pending forgets, dropping, the personal memory,
// absorbs) are the forgetting functions over the runtime, so a pass, a
// forget and an absorb share its selection and account mutexes; the node
// operations are the runtime's own, node ids come from the ledger's
// summaries, and received nodes are opened on the runtime's blocking pool.
//
// The adapter keeps the runtime alive; one pass at a time, from any thread
// but the interface's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory_sync/runtime.hpp>

#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {

class SyncAdapter final : public memory_sync::SyncRuntime {
 public:
  explicit SyncAdapter(std::shared_ptr<MemoryRuntime> runtime) : runtime_(std::move(runtime)) {}

  const std::shared_ptr<MemoryRuntime>& runtime() const { return runtime_; }

  Result<std::vector<std::string>> local_memory_ids(const CancellationToken& token) override;
  // The memories set aside when the profile opened.
  std::vector<std::string> unreadable_memory_ids() const override;
  Result<std::vector<std::string>> pending_forgets(const CancellationToken& token) override;
  Result<void> forget_sent(std::string_view memory_id, const CancellationToken& token) override;
  Result<bool> drop_forgotten(std::string_view memory_id, const std::optional<std::string>& personal,
                              const CancellationToken& token) override;
  Result<std::optional<std::string>> personal_id(const CancellationToken& token) override;
  Result<void> adopt_personal(std::string_view local, std::string_view remote,
                              const CancellationToken& token) override;
  Result<bool> is_blank(std::string_view memory_id, const CancellationToken& token) override;
  Result<void> forget(std::string_view memory_id, const CancellationToken& token) override;
  Result<void> set_personal(std::string_view memory_id, const CancellationToken& token) override;
  Result<std::uint64_t> finish_absorbs(const CancellationToken& token) override;

  Result<std::vector<memory_sync::NodeEntry>> node_blobs(std::string_view memory_id,
                                                         const CancellationToken& token) override;
  Result<memory_sync::NodeIds> node_ids(std::string_view memory_id, const CancellationToken& token) override;
  Result<bool> ingest_node_blobs(std::string_view memory_id, std::vector<std::string> nodes,
                                 const CancellationToken& token) override;
  Result<bool> onboard(std::string_view memory_id, std::vector<std::string> nodes,
                       const CancellationToken& token) override;
  bool takes_read_nodes() const override { return true; }
  Result<bool> ingest_nodes(std::string_view memory_id, std::vector<memory_domain::dag::node::Node> nodes,
                            const CancellationToken& token) override;
  Result<bool> onboard_nodes(std::string_view memory_id, std::vector<memory_domain::dag::node::Node> nodes,
                             const CancellationToken& token) override;
  std::optional<platform::async::RuntimeHandle> blocking_pool() override { return runtime_->runtime(); }

 private:
  std::shared_ptr<MemoryRuntime> runtime_;
};

}  // namespace vovi_memory_runtime
