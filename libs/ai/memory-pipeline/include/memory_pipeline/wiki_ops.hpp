#pragma once
// The schema of a stage answer that carries wiki operations, the operation
// lists the promoter and the gardener offer, and the entity part of the
// promoter's input on an entity wiki: the known entities the text names,
// whether the user's own page exists, and the pages placed in full.

#include <cstddef>
#include <span>
#include <string_view>

#include <memory_domain/wiki/entity.hpp>
#include <memory_domain/wiki/op.hpp>
#include <platform/json/value.hpp>

#include "memory_pipeline/stage.hpp"

namespace memory_retrieval::base {
class Retriever;
}

namespace memory_pipeline::wiki_ops {

using memory_domain::models::WikiOpType;

// The operation kinds offered, in the order they are offered.
std::span<const WikiOpType> promoter_kinds();         // entity wiki off: the eight page kinds
std::span<const WikiOpType> promoter_entity_kinds();  // entity wiki on: thirteen
std::span<const WikiOpType> gardener_kinds();         // ten, with the entity fields

// {"ops": [item…]} with every item property required: 9, or 19 with
// `entity_fields`. "op" is an enum of `kinds` in the given order.
platform::json::Value op_schema(std::span<const WikiOpType> kinds, bool entity_fields);

// {"mention", "candidates", "ambiguous" (two or more), "first_name_only"}.
platform::json::Value mention_json(const memory_domain::wiki::entity::Mention& mention);

// At most this many distinct mentioned pages are placed in full.
inline constexpr std::size_t kMaxMentionedPages = 8;

// `wiki_payload` extended with the entities `query` names. Progressive:
// "mentions", "me_exists", "wiki_folders", "pinned_pages", "mentioned_pages"
// and the slugs placed (pinned, then mentioned); upfront: "mentions",
// "me_exists", "wiki_index", "relevant_pages" (mentioned, then retrieved)
// and no slugs. No page is placed twice. Runs under the caller's read lock.
stage::WikiPart entity_payload(const memory_domain::state::MemoryState& state,
                               const memory_domain::config::MemoryConfig& config, std::string_view query,
                               std::size_t top_k, const memory_retrieval::base::Retriever& retriever,
                               bool progressive);

}  // namespace memory_pipeline::wiki_ops
