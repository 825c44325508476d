#pragma once
// One SourceBook's store over its SQLite file (the format is in FORMAT.md).
//
// One connection, guarded by `conn_mutex_`: every operation holds it from its
// first statement to its last, the multi-step wiki operations across all their
// steps. The two vector caches each have their own mutex, always taken before
// the connection's and never inside it. Generations move (seq_cst) after a
// commit; the claim generation while the connection lock is still held, so a
// reader holding that lock finds it matching the claims in the file.
//
// An exception that reaches an operation's border while it holds a mutex is
// logged and poisons that mutex: this and every later call that needs it
// fails with `kPoisoned`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/json/value.hpp>
#include <platform/sqlite/sqlite.hpp>
#include <sb_domain/model.hpp>
#include <sb_store/store.hpp>

namespace sb_store::sqlite {

class SqliteStorage final : public Store {
 public:
  // Opens (creating when missing) the database at `path`: missing folders are
  // made 0700, then WAL, foreign keys, a 5 s busy timeout, the schema and the
  // column migrations. A file that is not a database fails with kDb and is
  // left as it was.
  static Result<std::shared_ptr<SqliteStorage>> open(const std::filesystem::path& path);
  // Prepares an open connection and wraps it; closes it on failure.
  static Result<std::shared_ptr<SqliteStorage>> init(platform::sqlite::Connection conn);

  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // SourceStore
  Result<sb_domain::model::Source> add_source(sb_domain::model::Kind kind, const std::string& title,
                                              const std::string& origin, platform::json::Object meta) override;
  Result<std::optional<sb_domain::model::Source>> find_source(const std::string& origin) override;
  Result<std::vector<sb_domain::model::Source>> sources() override;
  Result<std::vector<SourceState>> source_states() override;
  Result<std::optional<sb_domain::model::Source>> source(const std::string& id) override;
  Result<void> update_source(const std::string& id, const SourcePatch& patch) override;
  Result<bool> delete_source(const std::string& id) override;
  Result<void> replace_chunks(const std::string& source_id, const std::vector<sb_domain::model::Chunk>& chunks,
                              const Vectors& vectors) override;
  Result<std::size_t> replace_chunk_vectors(const IdVectors& vectors) override;
  Result<std::vector<sb_domain::model::Chunk>> chunks(const std::string& source_id) override;
  Result<std::optional<sb_domain::model::Chunk>> chunk(const std::string& id) override;
  Result<std::optional<sb_domain::model::Chunk>> chunk_at(const std::string& source_id, std::int64_t seq) override;
  Result<std::vector<std::pair<std::string, double>>> chunk_fts(const std::string& expression,
                                                                std::int64_t limit) override;
  Result<std::shared_ptr<const vectors::VectorSet>> chunk_vectors() override;

  // ChatStore
  Result<sb_domain::model::ConversationSummary> add_conversation(
      const std::string& title, const std::optional<std::vector<std::string>>& books) override;
  Result<void> set_conversation_books(const std::string& id, const std::vector<std::string>& books) override;
  Result<std::vector<sb_domain::model::ConversationSummary>> conversations() override;
  Result<std::optional<sb_domain::model::Conversation>> conversation(const std::string& id) override;
  Result<void> rename_conversation(const std::string& id, const std::string& title) override;
  Result<bool> delete_conversation(const std::string& id) override;
  Result<sb_domain::model::ChatMessage> add_message(const std::string& conversation_id,
                                                    const sb_domain::model::NewMessage& message) override;
  Result<std::optional<std::pair<sb_domain::model::ChatMessage, std::string>>> message(const std::string& id) override;
  Result<std::vector<std::pair<sb_domain::model::ConversationSummary, std::vector<sb_domain::model::ChatMessage>>>>
  all_messages() override;

  // WikiStore
  Result<std::vector<sb_domain::model::Page>> pages() override;
  Result<std::vector<sb_domain::model::Page>> page_outline() override;
  Result<std::optional<sb_domain::model::Page>> page(const std::string& id) override;
  Result<std::optional<sb_domain::model::Page>> find_page(const std::string& title,
                                                          const std::vector<std::string>& kinds) override;
  Result<sb_domain::model::Page> ensure_page(const std::string& kind, const std::string& title,
                                             const std::optional<std::string>& origin) override;
  Result<void> set_summary(const std::string& id, const std::string& summary) override;
  Result<std::vector<std::string>> dirty_pages(const std::vector<std::string>& kinds) override;
  Result<void> delete_page(const std::string& id) override;
  Result<std::optional<sb_domain::model::Page>> page_by_origin(const std::string& origin) override;
  Result<std::vector<sb_domain::model::Claim>> add_claims(const sb_domain::model::Page& page,
                                                          const std::vector<sb_domain::model::NewClaim>& claims,
                                                          const std::string& origin,
                                                          const std::optional<Vectors>& vectors) override;
  Result<std::vector<sb_domain::model::Claim>> claims(const std::string& page_id) override;
  Result<std::vector<sb_domain::model::Claim>> claims_by_id(const std::vector<std::string>& ids) override;
  Result<std::vector<sb_domain::model::Page>> pages_by_id(const std::vector<std::string>& ids) override;
  Result<std::vector<PageHead>> page_heads(const std::vector<std::string>& ids) override;
  Result<std::vector<std::pair<std::string, std::string>>> claim_pages(const std::vector<std::string>& ids) override;
  Result<std::vector<sb_domain::model::Claim>> all_claims() override;
  Result<std::vector<std::string>> remove_origin(const std::string& origin) override;
  Result<std::vector<std::string>> backlinks(const std::string& title) override;
  Result<std::vector<std::string>> claim_fts(const std::string& expression, std::int64_t limit) override;
  Result<std::shared_ptr<const vectors::VectorSet>> claim_vectors() override;
  Result<std::size_t> replace_claim_vectors(const IdVectors& vectors) override;
  Result<std::size_t> tidy_titles() override;
  Result<void> merge(const std::string& from, const std::string& into) override;
  Result<std::optional<std::string>> place(const std::string& page_id, const std::string& path) override;
  Result<std::vector<std::pair<std::string, std::string>>> area_paths() override;
  Result<std::vector<sb_domain::model::Page>> unplaced() override;
  Result<bool> tidy_wanted() override;
  Result<std::vector<sb_domain::model::Page>> children(const std::string& page_id) override;

  // Store
  Result<bool> has_vectors_of_width(std::size_t width) override;

  // Map operations of the wiki, not in the interface.
  Result<std::string> ensure_level(const std::string& kind, const std::string& title,
                                   const std::optional<std::string>& parent);
  Result<void> prune_map();
  Result<void> merge_pages(const std::string& from, const std::string& into);

  std::uint64_t chunk_generation() const { return chunk_generation_.load(); }
  std::uint64_t claim_generation() const { return claim_generation_.load(); }

  // For tests: runs `hook` on the next operation while it holds the
  // connection lock (an exception thrown there poisons the lock).
  void set_locked_hook_for_testing(std::function<void()> hook);

 private:
  explicit SqliteStorage(platform::sqlite::Connection conn);

  struct Lock;  // a held, unpoisoned mutex

  // A mutex that remembers an abnormal end while it was held.
  struct GuardedMutex {
    std::mutex mutex;
    bool poisoned = false;  // guarded by `mutex`
  };
  // The page of each claim the claim vector set was read from, read with it.
  struct ClaimPages {
    std::unordered_map<std::string, std::uint32_t> index;  // claim id -> its page's place in `pages`
    std::vector<std::string> pages;
  };
  struct Cache {
    GuardedMutex guard;
    // Guarded by `guard`.
    std::optional<std::pair<std::uint64_t, std::shared_ptr<const vectors::VectorSet>>> entry;
    std::shared_ptr<const ClaimPages> claim_pages;  // the claim cache's, of the same read as `entry`
  };

  // The file as a read transaction sees it: SQLite's count of commits by
  // other connections and this connection's count of changed rows. While
  // neither moves, no row of the file has changed.
  struct FileVersion {
    std::int64_t others = 0;
    std::int64_t own = 0;
    bool operator==(const FileVersion&) const = default;
  };
  // Rows read by id while the file stayed at `at`; none: no such row. Only
  // reads in a transaction of their own fill it, never a write's steps.
  struct ReadCache {
    std::optional<FileVersion> at;
    std::unordered_map<std::string, std::optional<PageHead>> heads;
    std::unordered_map<std::string, std::optional<sb_domain::model::Page>> pages;
    std::unordered_map<std::string, std::optional<sb_domain::model::Source>> sources;
  };

  // Statements kept prepared for the connection's life, by their text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Kept = std::unordered_map<std::string, platform::sqlite::Statement, TextHash, std::equal_to<>>;
  // A kept statement lent for one use: taken out of `Kept` and put back reset
  // when the loan ends, so it holds no read open between operations and a
  // nested use of the same text prepares its own.
  class KeptStatement {
   public:
    KeptStatement(Kept& kept, Kept::node_type node) : kept_(&kept), node_(std::move(node)) {}
    KeptStatement(KeptStatement&& other) noexcept = default;
    KeptStatement& operator=(KeptStatement&&) = delete;
    ~KeptStatement() {
      if (node_.empty()) return;
      node_.mapped().reset();
      kept_->insert(std::move(node_));
    }
    platform::sqlite::Statement& operator*() { return node_.mapped(); }
    platform::sqlite::Statement* operator->() { return &node_.mapped(); }

   private:
    Kept* kept_;
    Kept::node_type node_;
  };

  // Runs `fn(conn_)` holding the connection lock, turning an escaping
  // exception into poisoning.
  template <class T, class Fn>
  Result<T> with_conn(std::string_view operation, Fn&& fn);
  Result<std::shared_ptr<const vectors::VectorSet>> cached_vectors(Cache& cache, std::atomic<std::uint64_t>& generation,
                                                                   std::string_view query, std::string_view what);

  // Unlocked steps; the caller holds the connection lock.
  Result<std::vector<sb_domain::model::Page>> page_rows(std::string_view sql, const std::vector<std::string>& params);
  Result<std::optional<sb_domain::model::Page>> page_locked(const std::string& id);
  Result<std::optional<sb_domain::model::Page>> find_page_locked(const std::string& title,
                                                                 const std::vector<std::string>& kinds);
  // The kept statement of `sql` (prepared on first use) with `args` bound as
  // ?1, ?2, ...
  template <class... Args>
  Result<KeptStatement> kept_locked(std::string_view sql, const Args&... args);
  Result<std::optional<sb_domain::model::Source>> source_locked(const std::string& id);
  // Inside a read transaction: the file's version, with the read cache
  // emptied when it moved since the cache was filled.
  Result<void> sync_read_cache_locked();
  Result<std::string> free_page_id(const std::string& id);
  Result<std::string> ensure_level_locked(const std::string& kind, const std::string& title,
                                          const std::optional<std::string>& parent);
  Result<void> prune_map_locked();
  Result<bool> merge_pages_locked(const std::string& from, const std::string& into);

  // Guarded by conn_mutex_.
  GuardedMutex conn_mutex_;
  platform::sqlite::Connection conn_;
  std::function<void()> locked_hook_;
  std::optional<platform::sqlite::Statement> data_version_;  // "PRAGMA data_version", reset after each read
  ReadCache read_cache_;
  Kept kept_;

  Cache chunk_cache_;
  Cache claim_cache_;
  std::atomic<std::uint64_t> chunk_generation_{0};
  std::atomic<std::uint64_t> claim_generation_{0};
};

// The placeholders of an IN list of n values: "?,?,?" for 3. n is never 0.
std::string marks(std::size_t n);

}  // namespace sb_store::sqlite
