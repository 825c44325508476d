// Renaming a memory and forgetting one fact of its wiki.
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/wiki/op.hpp>

#include "blocking.hpp"
#include "vovi_memory_runtime/manage/account.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {

// The name is checked before the memory is looked up, so a bad one fails early. The job owns its
// trimmed copy, since `name` only views the caller's bytes.
Result<void> MemoryRuntime::rename(std::string_view id, std::string_view name, const CancellationToken& token) {
  auto trimmed = manage::valid_name(name);
  if (!trimmed) return tl::unexpected(std::move(trimmed.error()));
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return detail::on_pool(runtime_, "Memory rename task failed", token,
                         [memory = std::move(*memory), name = std::move(*trimmed)]() mutable -> Result<void> {
                           return detail::texted(memory.rename(std::move(name)));
                         });
}

Result<void> MemoryRuntime::forget_fact(std::string_view id, std::string_view claim_id, const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // A claim is deleted by page and id together, so its page has to be found first. The slug is
  // copied out inside the callback, which keeps it usable after read() returns.
  const std::optional<std::string> slug = memory->state().read([&](const memory_domain::state::MemoryState& state) {
    auto found = state.wiki.find_claim(claim_id);
    // A missing claim and one that is no longer active both end in the same error, and nothing is
    // committed for either.
    if (!found || found->claim->status != memory_domain::models::ClaimStatus::kActive) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(found->page->slug);
  });
  if (!slug) return tl::unexpected(std::string("That fact is not in this memory"));

  memory_domain::models::WikiOp op;
  op.op = memory_domain::models::WikiOpType::kDeleteClaim;
  op.page_slug = *slug;
  op.claim_id = std::string(claim_id);
  op.reason = "forgotten by the person";
  memory_domain::dag::payload::Garden garden;
  garden.ops.push_back(std::move(op));
  return detail::on_pool(runtime_, "Fact forget task failed", token,
                         [memory = std::move(*memory), garden = std::move(garden)]() mutable -> Result<void> {
                           auto folded = memory.commit(std::move(garden));
                           if (!folded) return tl::unexpected(folded.error().message());
                           // Events go out only after the commit succeeded and in the order it
                           // returned them, so a failed deletion is not announced.
                           for (auto& [kind, payload] : folded->events) memory.emit(kind, std::move(payload));
                           return {};
                         });
}

}  // namespace vovi_memory_runtime
