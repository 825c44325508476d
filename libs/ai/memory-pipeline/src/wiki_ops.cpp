/*
 * Builds the JSON through which a model is shown the wiki and told how to answer with changes to
 * it. The kind lists say which operations a role may use, and op_schema turns such a list into the
 * schema of the answer. entity_payload prepares the input side: it finds the entities a query
 * mentions, then adds wiki pages in one of two layouts, chosen by progressive. Nothing here alters
 * the wiki; state is only read.
 */
#include "memory_pipeline/wiki_ops.hpp"

#include <algorithm>
#include <array>

#include <memory_domain/state.hpp>
#include <memory_retrieval/base.hpp>
#include <platform/json/codec.hpp>

namespace memory_pipeline::wiki_ops {

namespace json = platform::json;
using T = WikiOpType;

namespace {

// The order within each list is also the order of the names in the schema's enum. Adding a kind
// here offers it to the model wherever that list is passed to op_schema.
constexpr std::array kPromoterKinds{T::kCreatePage,     T::kSetSummary,  T::kAddClaim,  T::kUpdateClaim,
                                    T::kSupersedeClaim, T::kDeleteClaim, T::kLinkPages, T::kMovePage};
// Unlike the plain promoter list, this one has no create-page or move-page operation; pages come
// in through kCreateEntity.
constexpr std::array kPromoterEntityKinds{T::kCreateEntity,   T::kSetEntity,      T::kSetSummary, T::kAddClaim,
                                          T::kUpdateClaim,    T::kSupersedeClaim, T::kDeleteClaim, T::kAddAlias,
                                          T::kAddRelation,    T::kRemoveRelation, T::kLinkPages,  T::kMoveClaims,
                                          T::kDeferMention};
// Merging, unmerging and resolving mentions are offered in this list alone, while updating,
// superseding and deleting claims are left out.
constexpr std::array kGardenerKinds{T::kMergeEntities, T::kUnmergeEntities, T::kSetEntity,    T::kSetSummary,
                                    T::kAddAlias,      T::kAddRelation,     T::kMoveClaims,   T::kCreateEntity,
                                    T::kAddClaim,      T::kResolveMention};

json::Value ops_typed(std::string_view type) {
  json::Object o;
  o.insert_or_assign("type", std::string(type));
  return o;
}

json::Value ops_nullable_string() { return stage::nullable(ops_typed("string")); }

json::Value ops_string_list() {
  json::Object o;
  o.insert_or_assign("type", "array");
  o.insert_or_assign("items", ops_typed("string"));
  return o;
}

json::Array ops_texts(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// The spans view arrays with static storage, so callers may keep them for the life of the program.
std::span<const WikiOpType> promoter_kinds() { return kPromoterKinds; }
std::span<const WikiOpType> promoter_entity_kinds() { return kPromoterEntityKinds; }
std::span<const WikiOpType> gardener_kinds() { return kGardenerKinds; }

// One flat object shape serves every kind, and fields that suit only some kinds can be null. The
// schema does not tie a field to an operation: an add-claim entry with a null text still matches
// it, so whoever applies the operations has to check that.
json::Value op_schema(std::span<const WikiOpType> kinds, bool entity_fields) {
  json::Array names;
  names.reserve(kinds.size());
  for (WikiOpType k : kinds) names.emplace_back(std::string(memory_domain::models::to_string(k)));
  json::Object op;
  op.insert_or_assign("type", "string");
  op.insert_or_assign("enum", std::move(names));

  json::Object item;
  item.insert_or_assign("op", std::move(op));
  item.insert_or_assign("page_slug", ops_typed("string"));
  for (std::string_view key : {"title", "summary", "claim_id", "text", "target_slug"})
    item.insert_or_assign(std::string(key), ops_nullable_string());
  item.insert_or_assign("reflection_ids", ops_string_list());
  item.insert_or_assign("reason", ops_typed("string"));
  if (entity_fields) {
    json::Array kind_names;
    for (std::string_view k : {"me", "person", "org", "project", "place", "topic"}) kind_names.emplace_back(std::string(k));
    // An enum limits the value even where the type admits null, so null has to be listed as well
    // for the field to be left open.
    kind_names.emplace_back(nullptr);
    json::Value kind = ops_nullable_string();
    kind.object().insert_or_assign("enum", std::move(kind_names));
    item.insert_or_assign("kind", std::move(kind));
    item.insert_or_assign("aliases", ops_string_list());
    item.insert_or_assign("qualifier", ops_nullable_string());
    item.insert_or_assign("disambiguation", ops_nullable_string());
    item.insert_or_assign("sensitive", stage::nullable(ops_typed("boolean")));
    item.insert_or_assign("relation", ops_nullable_string());
    item.insert_or_assign("section", ops_nullable_string());
    item.insert_or_assign("claim_ids", ops_string_list());
    item.insert_or_assign("mention", ops_nullable_string());
    item.insert_or_assign("candidates", ops_string_list());
  }
  json::Object list;
  list.insert_or_assign("type", "array");
  list.insert_or_assign("items", stage::strict_object(std::move(item)));
  json::Object top;
  top.insert_or_assign("ops", std::move(list));
  return stage::strict_object(std::move(top));
}

json::Value mention_json(const memory_domain::wiki::entity::Mention& mention) {
  json::Object o;
  o.insert_or_assign("mention", mention.mention);
  o.insert_or_assign("candidates", ops_texts(mention.candidates));
  // Two or more candidates make a mention ambiguous; one candidate, or none, gives false.
  o.insert_or_assign("ambiguous", mention.candidates.size() >= 2);
  o.insert_or_assign("first_name_only", mention.first_name_only);
  return o;
}

// The progressive layout takes the fields of wiki_payload, adds mentioned_pages and fills slugs.
// The other layout holds the wiki index and relevant_pages, and does not set slugs.
stage::WikiPart entity_payload(const memory_domain::state::MemoryState& state,
                               const memory_domain::config::MemoryConfig& config, std::string_view query,
                               std::size_t top_k, const memory_retrieval::base::Retriever& retriever,
                               bool progressive) {
  const auto& wiki = state.wiki;
  const std::vector<memory_domain::wiki::entity::Mention> mentions = wiki.find_mentions(query);
  std::vector<std::string> mentioned;
  auto listed = [](const std::vector<std::string>& list, std::string_view slug) {
    return std::find(list.begin(), list.end(), slug) != list.end();
  };
  json::Array mention_list;
  mention_list.reserve(mentions.size());
  for (const auto& m : mentions) {
    // Gathers candidate slugs without repeats, in order of mention, up to kMaxMentionedPages. The
    // cap limits pages only: each mention still goes into the list with all its candidates.
    for (const std::string& slug : m.candidates)
      if (mentioned.size() < kMaxMentionedPages && !listed(mentioned, slug)) mentioned.push_back(slug);
    mention_list.push_back(mention_json(m));
  }

  stage::WikiPart part;
  part.payload.insert_or_assign("mentions", std::move(mention_list));
  part.payload.insert_or_assign("me_exists", wiki.page("me") != nullptr);
  if (progressive) {
    stage::WikiPart pinned = stage::wiki_payload(state, config, query, top_k, retriever, true);
    std::vector<std::string> slugs = pinned.slugs.value_or(std::vector<std::string>{});
    // These fields are written after mentions and me_exists, so an equal key from wiki_payload
    // would replace the value set above.
    for (json::Member& m : pinned.payload) part.payload.insert_or_assign(m.key(), std::move(m.value()));
    // Marks where the slugs from wiki_payload end. Mentioned slugs are compared with that front
    // part only, which is enough because they hold no repeats among themselves. With slugs a and b
    // pinned and b and x mentioned, only x is added.
    const std::size_t kept_pinned = slugs.size();
    json::Array pages;
    for (const std::string& slug : mentioned) {
      // begin() is taken afresh on each pass, since the push_back below may move the vector's
      // storage.
      if (std::find(slugs.begin(), slugs.begin() + static_cast<std::ptrdiff_t>(kept_pinned), slug) !=
          slugs.begin() + static_cast<std::ptrdiff_t>(kept_pinned))
        continue;
      slugs.push_back(slug);
      if (std::optional<std::string> text = wiki.render_page(slug)) pages.emplace_back(std::move(*text));
    }
    part.payload.insert_or_assign("mentioned_pages", std::move(pages));
    part.slugs = std::move(slugs);
    return part;
  }

  const memory_retrieval::base::RetrievalResult hits = retriever.retrieve(query, state, top_k);
  // Mentioned pages come first and retrieved ones follow. A page that is both appears once, at its
  // earlier place.
  std::vector<std::string> page_list = mentioned;
  for (const auto& hit : hits.pages)
    if (!listed(page_list, hit.slug)) page_list.push_back(hit.slug);
  json::Array index;
  for (const auto& entry : wiki.index()) index.push_back(json::write_value(entry));
  json::Array relevant;
  // Slugs that render to nothing are left out, so there may be fewer pages than slugs.
  for (const std::string& slug : page_list)
    if (std::optional<std::string> text = wiki.render_page(slug)) relevant.emplace_back(std::move(*text));
  part.payload.insert_or_assign("wiki_index", std::move(index));
  part.payload.insert_or_assign("relevant_pages", std::move(relevant));
  return part;
}

}  // namespace memory_pipeline::wiki_ops
