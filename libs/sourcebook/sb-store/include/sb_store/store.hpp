#pragma once
// What a SourceBook's store offers the rest of the system: three interfaces,
// one per concern, and their combination `Store`, which a book hands out as
// one shared object. Every operation is synchronous and may block on the
// database: call it from a blocking-pool job. Any thread may call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <platform/json/value.hpp>
#include <sb_domain/model.hpp>
#include <sb_store/error.hpp>
#include <sb_store/vectors.hpp>

namespace sb_store {

using Vectors = std::vector<std::vector<float>>;
// Vectors by the id of their passage or claim.
using IdVectors = std::vector<std::pair<std::string, std::vector<float>>>;

// The changes `update_source` applies; an absent field leaves its column.
// `error` and `wiki_error`: present with a text sets it, present and empty
// (std::optional<std::string>{}) clears it.
struct SourcePatch {
  std::optional<sb_domain::model::Kind> kind = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::optional<std::string>> error = std::nullopt;
  std::optional<platform::json::Object> meta = std::nullopt;
  std::optional<std::string> wiki_status = std::nullopt;
  std::optional<std::optional<std::string>> wiki_error = std::nullopt;
  std::optional<std::string> wiki_progress = std::nullopt;
};

// What ranking a page needs of it: no claim count, no summary.
struct PageHead {
  std::string id;
  std::string kind;
  std::string title;

  bool operator==(const PageHead&) const = default;
};

// What resuming a source needs of it: no passage count, no texts.
struct SourceState {
  std::string id;
  std::string status;
  std::string wiki_status;

  bool operator==(const SourceState&) const = default;
};

class SourceStore {
 public:
  virtual ~SourceStore() = default;
  virtual Result<sb_domain::model::Source> add_source(sb_domain::model::Kind kind, const std::string& title,
                                                      const std::string& origin, platform::json::Object meta) = 0;
  virtual Result<std::optional<sb_domain::model::Source>> find_source(const std::string& origin) = 0;
  virtual Result<std::vector<sb_domain::model::Source>> sources() = 0;
  // Each source's id and statuses, in the order of `sources`; cheaper than
  // `sources`, which counts every source's passages.
  virtual Result<std::vector<SourceState>> source_states() = 0;
  virtual Result<std::optional<sb_domain::model::Source>> source(const std::string& id) = 0;
  virtual Result<void> update_source(const std::string& id, const SourcePatch& patch) = 0;
  // Whether a source row was deleted.
  virtual Result<bool> delete_source(const std::string& id) = 0;
  virtual Result<void> replace_chunks(const std::string& source_id, const std::vector<sb_domain::model::Chunk>& chunks,
                                      const Vectors& vectors) = 0;
  virtual Result<std::vector<sb_domain::model::Chunk>> chunks(const std::string& source_id) = 0;
  virtual Result<std::optional<sb_domain::model::Chunk>> chunk(const std::string& id) = 0;
  virtual Result<std::optional<sb_domain::model::Chunk>> chunk_at(const std::string& source_id, std::int64_t seq) = 0;
  // (passage id, score), best first; larger scores are better.
  virtual Result<std::vector<std::pair<std::string, double>>> chunk_fts(const std::string& expression,
                                                                        std::int64_t limit) = 0;
  virtual Result<std::shared_ptr<const vectors::VectorSet>> chunk_vectors() = 0;
  // Replaces the vectors of the passages named, each only while the stored one
  // has another length than its replacement: a vector written meanwhile by the
  // embedder in use is kept. How many were replaced.
  virtual Result<std::size_t> replace_chunk_vectors(const IdVectors& vectors) = 0;
};

class ChatStore {
 public:
  virtual ~ChatStore() = default;
  virtual Result<sb_domain::model::ConversationSummary> add_conversation(
      const std::string& title, const std::optional<std::vector<std::string>>& books) = 0;
  virtual Result<void> set_conversation_books(const std::string& id, const std::vector<std::string>& books) = 0;
  virtual Result<std::vector<sb_domain::model::ConversationSummary>> conversations() = 0;
  virtual Result<std::optional<sb_domain::model::Conversation>> conversation(const std::string& id) = 0;
  virtual Result<void> rename_conversation(const std::string& id, const std::string& title) = 0;
  virtual Result<bool> delete_conversation(const std::string& id) = 0;
  virtual Result<sb_domain::model::ChatMessage> add_message(const std::string& conversation_id,
                                                            const sb_domain::model::NewMessage& message) = 0;
  // The message and the question before it (empty when there is none).
  virtual Result<std::optional<std::pair<sb_domain::model::ChatMessage, std::string>>> message(
      const std::string& id) = 0;
  virtual Result<std::vector<std::pair<sb_domain::model::ConversationSummary,
                                       std::vector<sb_domain::model::ChatMessage>>>>
  all_messages() = 0;
};

class WikiStore {
 public:
  virtual ~WikiStore() = default;
  virtual Result<std::vector<sb_domain::model::Page>> pages() = 0;
  // Every page as `pages` lists them, in the same order and with the same
  // counts, but with `srcs` left empty: only the claims' page index is read,
  // not their rows.
  virtual Result<std::vector<sb_domain::model::Page>> page_outline() = 0;
  virtual Result<std::optional<sb_domain::model::Page>> page(const std::string& id) = 0;
  // The pages of `ids` that exist, as `page` reads them, in no given order
  // (repeated ids give one page).
  virtual Result<std::vector<sb_domain::model::Page>> pages_by_id(const std::vector<std::string>& ids) = 0;
  // The id, kind and title of the pages of `ids` that exist, in no given
  // order (repeated ids give one head); cheaper than `pages_by_id`.
  virtual Result<std::vector<PageHead>> page_heads(const std::vector<std::string>& ids) = 0;
  virtual Result<std::optional<sb_domain::model::Page>> find_page(const std::string& title,
                                                                  const std::vector<std::string>& kinds) = 0;
  virtual Result<sb_domain::model::Page> ensure_page(const std::string& kind, const std::string& title,
                                                     const std::optional<std::string>& origin) = 0;
  virtual Result<void> set_summary(const std::string& id, const std::string& summary) = 0;
  virtual Result<std::vector<std::string>> dirty_pages(const std::vector<std::string>& kinds) = 0;
  virtual Result<void> delete_page(const std::string& id) = 0;
  virtual Result<std::optional<sb_domain::model::Page>> page_by_origin(const std::string& origin) = 0;
  virtual Result<std::vector<sb_domain::model::Claim>> add_claims(const sb_domain::model::Page& page,
                                                                  const std::vector<sb_domain::model::NewClaim>& claims,
                                                                  const std::string& origin,
                                                                  const std::optional<Vectors>& vectors) = 0;
  virtual Result<std::vector<sb_domain::model::Claim>> claims(const std::string& page_id) = 0;
  virtual Result<std::vector<sb_domain::model::Claim>> claims_by_id(const std::vector<std::string>& ids) = 0;
  // (claim id, page id) of each claim of `ids` that exists, in no given order.
  virtual Result<std::vector<std::pair<std::string, std::string>>> claim_pages(const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<sb_domain::model::Claim>> all_claims() = 0;
  virtual Result<std::vector<std::string>> remove_origin(const std::string& origin) = 0;
  virtual Result<std::vector<std::string>> backlinks(const std::string& title) = 0;
  virtual Result<std::vector<std::string>> claim_fts(const std::string& expression, std::int64_t limit) = 0;
  virtual Result<std::shared_ptr<const vectors::VectorSet>> claim_vectors() = 0;
  // As `replace_chunk_vectors`, for claims.
  virtual Result<std::size_t> replace_claim_vectors(const IdVectors& vectors) = 0;
  virtual Result<std::size_t> tidy_titles() = 0;
  virtual Result<void> merge(const std::string& from, const std::string& into) = 0;
  virtual Result<std::optional<std::string>> place(const std::string& page_id, const std::string& path) = 0;
  virtual Result<std::vector<std::pair<std::string, std::string>>> area_paths() = 0;
  virtual Result<std::vector<sb_domain::model::Page>> unplaced() = 0;
  // Whether `unplaced` or `dirty_pages` of topics, methods, areas and domains
  // would list any page: the tidy pass has work.
  virtual Result<bool> tidy_wanted() = 0;
  virtual Result<std::vector<sb_domain::model::Page>> children(const std::string& page_id) = 0;
};

class Store : public SourceStore, public ChatStore, public WikiStore {
 public:
  // Whether any passage or claim vector of `width` floats is stored.
  virtual Result<bool> has_vectors_of_width(std::size_t width) = 0;
};

}  // namespace sb_store
