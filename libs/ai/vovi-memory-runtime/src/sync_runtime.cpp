// The memory runtime serving the sync pass.
#include "vovi_memory_runtime/sync_runtime.hpp"

#include "blocking.hpp"
#include "vovi_memory_runtime/manage/forgetting.hpp"

namespace vovi_memory_runtime {

// Lists only the memories that loaded; the ones set aside at opening come from
// `unreadable_memory_ids`, so a caller needs both to know every id held here.
Result<std::vector<std::string>> SyncAdapter::local_memory_ids(const CancellationToken& token) {
  return runtime_->local_memory_ids(token);
}

std::vector<std::string> SyncAdapter::unreadable_memory_ids() const {
  std::vector<std::string> ids;
  // Reads the list kept since opening and touches no disk, hence no token and no failure to
  // report.
  for (const SetAside& memory : runtime_->set_aside()) ids.push_back(memory.id);
  return ids;
}

Result<std::vector<std::string>> SyncAdapter::pending_forgets(const CancellationToken& token) {
  // Forgetting, the personal memory and absorbs are handled by free functions in `manage` that
  // work on the runtime; the adapter passes its arguments on and keeps no state of its own about
  // them.
  return manage::pending_forgets(*runtime_, token);
}

Result<void> SyncAdapter::forget_sent(std::string_view memory_id, const CancellationToken& token) {
  return manage::forget_sent(*runtime_, memory_id, token);
}

Result<bool> SyncAdapter::drop_forgotten(std::string_view memory_id, const std::optional<std::string>& personal,
                                         const CancellationToken& token) {
  return manage::drop_forgotten(*runtime_, memory_id, personal, token);
}

Result<std::optional<std::string>> SyncAdapter::personal_id(const CancellationToken& token) {
  return manage::personal_id(*runtime_, token);
}

Result<void> SyncAdapter::adopt_personal(std::string_view local, std::string_view remote,
                                         const CancellationToken& token) {
  return manage::adopt_personal(*runtime_, local, remote, token);
}

Result<bool> SyncAdapter::is_blank(std::string_view memory_id, const CancellationToken& token) {
  return manage::is_blank(*runtime_, memory_id, token);
}

Result<void> SyncAdapter::forget(std::string_view memory_id, const CancellationToken& token) {
  return manage::forget(*runtime_, memory_id, token);
}

Result<void> SyncAdapter::set_personal(std::string_view memory_id, const CancellationToken& token) {
  return manage::set_personal(*runtime_, memory_id, token);
}

Result<std::uint64_t> SyncAdapter::finish_absorbs(const CancellationToken& token) {
  return manage::finish_absorbs(*runtime_, token);
}

Result<std::vector<memory_sync::NodeEntry>> SyncAdapter::node_blobs(std::string_view memory_id,
                                                                    const CancellationToken& token) {
  // The runtime's pairs of id and blob are returned as they are, so `NodeEntry` has to remain the
  // same type as that pair.
  return runtime_->node_blobs(memory_id, token);
}

Result<memory_sync::NodeIds> SyncAdapter::node_ids(std::string_view memory_id, const CancellationToken& token) {
  // The ids the ledger keeps beside its summaries, in one text: no node
  // bytes exported, no summary built, no string per id.
  auto memory = runtime_->get(memory_id, token);
  // A memory set aside ends here with its stored reason, before any listing job is started.
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The loaded memory is moved into the job, so the listing does not depend on this frame.
  return detail::on_pool(runtime_->runtime(), "Memory node listing task failed", token,
                         [memory = std::move(*memory)]() -> Result<memory_sync::NodeIds> {
                           // The text and its places belong together, so both are moved into the
                           // one `NodeIds`, and the ids are not copied out singly.
                           auto [text, places] = memory.dag_node_ids();
                           return memory_sync::NodeIds::within(std::move(text), std::move(places));
                         });
}

Result<bool> SyncAdapter::ingest_node_blobs(std::string_view memory_id, std::vector<std::string> nodes,
                                            const CancellationToken& token) {
  // The strings are moved, not copied, which compiles only while the runtime's `NodeBlob` is
  // itself a string type.
  return runtime_->ingest_node_blobs(memory_id, std::move(nodes), token);
}

Result<bool> SyncAdapter::onboard(std::string_view memory_id, std::vector<std::string> nodes,
                                  const CancellationToken& token) {
  // Takes the same blobs as `ingest_node_blobs` but ends in the service's `onboard`, so the two
  // are not interchangeable.
  return runtime_->onboard(memory_id, std::move(nodes), token);
}

Result<bool> SyncAdapter::ingest_nodes(std::string_view memory_id, std::vector<memory_domain::dag::node::Node> nodes,
                                       const CancellationToken& token) {
  // Takes nodes already decoded, where `ingest_node_blobs` takes their bytes; a memory set aside
  // is refused in both forms.
  return runtime_->ingest_nodes(memory_id, std::move(nodes), token);
}

Result<bool> SyncAdapter::onboard_nodes(std::string_view memory_id, std::vector<memory_domain::dag::node::Node> nodes,
                                        const CancellationToken& token) {
  // The caller's vector is given up even when the runtime refuses the memory, so it must not be
  // counted on for a second try.
  return runtime_->onboard_nodes(memory_id, std::move(nodes), token);
}

}  // namespace vovi_memory_runtime
