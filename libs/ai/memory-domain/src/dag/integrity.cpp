#include "memory_domain/dag/integrity.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <platform/async/processors.hpp>
#include <platform/crypto/blake3.hpp>

#include "fold_detail.hpp"
#include "id_hash.hpp"
#include "ledger_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/stage_work_rules.hpp"

namespace memory_domain::dag::integrity {

namespace {

using Error = DagIntegrityError;

std::string_view reference_text(Error::Reference kind) {
  return kind == Error::Reference::kParent ? "parent" : "provenance";
}

// Parents or provenance of the node at `position`: each entry's repeat test,
// then its existence among the accepted nodes (the ones before it, with
// distinct ids). Most nodes were made on the node just before them, so that
// one is tried ahead of the table. With `named`, the positions of the entries
// found are marked in it.
tl::expected<void, Error> check_references(const std::vector<Node>& nodes, std::size_t position,
                                           const std::vector<NodeId>& entries, Error::Reference kind,
                                           const IdTable& accepted, std::vector<std::uint8_t>* named = nullptr) {
  const Node& n = nodes[position];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (entries[j] == entries[i])
        return tl::unexpected(Error::repeated_reference(n.id.text(), kind, entries[i].text()));
    const std::size_t at =
        position > 0 && entries[i] == nodes[position - 1].id ? position - 1 : accepted.find(entries[i].text());
    if (at == IdTable::kNone) return tl::unexpected(Error::missing_reference(n.id.text(), kind, entries[i].text()));
    if (named) (*named)[at] = 1;
  }
  return {};
}

// `n.verify()`, also giving the length of the node's line (`write_line`)
// when it passes. The hashed text tells it: it holds the same members,
// written by the same writer in another order, but for the id, which only
// the line holds, and an empty "derived_from", which the line leaves out.
bool verify(const Node& n, std::uint64_t& line_bytes) {
  const auto hash = n.id.hash();
  if (!hash) return false;
  // One buffer per thread (the caller's and each helper's), kept across nodes.
  static thread_local std::string text;
  n.write_hashed_text(text);
  const bool matches = *hash == platform::crypto::blake3(text);
  const std::size_t text_size = text.size();
  // A node with a long text leaves no large buffer behind.
  if (text.capacity() > 64 * 1024) std::string().swap(text);
  if (!matches) return false;
  static constexpr std::size_t kIdMember = std::string_view("\"id\":,").size();
  static constexpr std::size_t kEmptyProvenance = std::string_view(",\"derived_from\":[]").size();
  const auto id_size = platform::json::try_compact_size(n.id);
  line_bytes = text_size + kIdMember + (id_size ? *id_size : 0) - (n.derived_from.empty() ? kEmptyProvenance : 0);
  return true;
}

// The content hash checks of a list, made ahead of the in-order loop that
// asks for them. They are independent of each other and of the fold, so for
// a long list a few helper threads hash batches of nodes while the calling
// thread folds. The loop takes each node's answer in list order, hashing the
// node itself when no helper has yet, so it never waits for a helper and the
// first fault reported is the one hashing in the loop finds. The helpers end
// when the check does.
class HashChecks {
 public:
  explicit HashChecks(const std::vector<Node>& nodes)
      : nodes_(nodes),
        bytes_(nodes.size()),
        done_(std::make_unique<std::atomic<std::uint8_t>[]>(nodes.size())) {
    const std::size_t helpers = helper_count(nodes.size());
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the caller hashes what is left
      }
    }
  }
  ~HashChecks() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& helper : helpers_) helper.join();
  }
  HashChecks(const HashChecks&) = delete;
  HashChecks& operator=(const HashChecks&) = delete;

  // Whether nodes[at] matches its id (`verify`), with its line length in
  // `line_bytes` when it does. Only the calling thread asks, in list order.
  bool passed(std::size_t at, std::uint64_t& line_bytes) {
    reached_.store(at, std::memory_order_relaxed);
    if (!done_[at].load(std::memory_order_acquire)) return verify(nodes_[at], line_bytes);
    if (bytes_[at] == kMismatch) return false;
    line_bytes = bytes_[at];
    return true;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  // Below this many nodes the threads cost more than they save.
  static constexpr std::size_t kParallelFrom = 2048;
  static constexpr std::size_t kMaxHelpers = 7;
  static constexpr std::uint64_t kMismatch = std::numeric_limits<std::uint64_t>::max();

  // One helper per further processor this thread may run on.
  static std::size_t helper_count(std::size_t nodes) {
    if (nodes < kParallelFrom) return 0;
    const std::size_t usable = platform::async::usable_processors();
    return std::min(usable > 1 ? usable - 1 : 0, kMaxHelpers);
  }

  // Claims batches in list order, skipping those the loop has passed.
  void help() {
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const std::size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= nodes_.size()) return;
      const std::size_t end = std::min(nodes_.size(), begin + kBatch);
      for (std::size_t i = std::max(begin, reached_.load(std::memory_order_relaxed) + 1); i < end; ++i) {
        std::uint64_t bytes = 0;
        bytes_[i] = verify(nodes_[i], bytes) ? bytes : kMismatch;
        done_[i].store(1, std::memory_order_release);
      }
    }
  }

  // Constant after construction.
  const std::vector<Node>& nodes_;
  // Element i written once by the helper that hashed node i, before done_[i].
  std::vector<std::uint64_t> bytes_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> done_;  // per node: 1 once a helper hashed it
  std::atomic<std::size_t> next_{0};                  // the first node of the next batch to claim
  std::atomic<std::size_t> reached_{0};               // the node the loop is at
  std::atomic<bool> stop_{false};
  std::vector<std::thread> helpers_;
};

// The payload checks, looking records up through `index` (caught up with `s`).
ledger_rules::Check payload_rules(const state::MemoryState& s, const fold::Index& index, const Node& n) {
  if (auto r = ledger_rules::attempt_parents(n.payload, n.parents); !r) return r;
  if (auto r = canonical_message::validate_payload(s, n.payload, &index); !r) return r;
  if (auto r = ledger_rules::attempt_rules(s, n.payload, &index); !r) return r;
  if (auto r = stage_work::validate(s, n.payload); !r) return r;
  return canonical_message::validate_inputs(s, n.payload, n.derived_from);
}

}  // namespace

DagIntegrityError DagIntegrityError::unsupported_format(std::uint16_t format) {
  Error e(Kind::kUnsupportedFormat);
  e.number_ = format;
  return e;
}
DagIntegrityError DagIntegrityError::unsupported_schema(std::uint16_t schema) {
  Error e(Kind::kUnsupportedSchema);
  e.number_ = schema;
  return e;
}
DagIntegrityError DagIntegrityError::schema_mismatch(std::uint16_t schema) {
  Error e(Kind::kSchemaMismatch);
  e.number_ = schema;
  return e;
}
DagIntegrityError DagIntegrityError::invalid_payload(std::string node, std::string reason) {
  Error e(Kind::kInvalidPayload);
  e.node_ = std::move(node);
  e.reason_ = std::move(reason);
  return e;
}
DagIntegrityError DagIntegrityError::hash_mismatch(std::string node) {
  Error e(Kind::kHashMismatch);
  e.node_ = std::move(node);
  return e;
}
DagIntegrityError DagIntegrityError::duplicate_id(std::string node) {
  Error e(Kind::kDuplicateId);
  e.node_ = std::move(node);
  return e;
}
DagIntegrityError DagIntegrityError::conflicting_content(std::string node) {
  Error e(Kind::kConflictingContent);
  e.node_ = std::move(node);
  return e;
}
DagIntegrityError DagIntegrityError::bad_genesis() { return Error(Kind::kBadGenesis); }
DagIntegrityError DagIntegrityError::missing_parent(std::string node) {
  Error e(Kind::kMissingParent);
  e.node_ = std::move(node);
  return e;
}
DagIntegrityError DagIntegrityError::missing_reference(std::string node, Reference kind, std::string referenced) {
  Error e(Kind::kMissingReference);
  e.node_ = std::move(node);
  e.reference_ = kind;
  e.referenced_ = std::move(referenced);
  return e;
}
DagIntegrityError DagIntegrityError::repeated_reference(std::string node, Reference kind, std::string referenced) {
  Error e(Kind::kRepeatedReference);
  e.node_ = std::move(node);
  e.reference_ = kind;
  e.referenced_ = std::move(referenced);
  return e;
}

std::string DagIntegrityError::message() const {
  switch (kind_) {
    case Kind::kUnsupportedFormat: return "unsupported DAG node format " + std::to_string(number_);
    case Kind::kUnsupportedSchema: return "unsupported DAG payload schema " + std::to_string(number_);
    case Kind::kSchemaMismatch: return "DAG payload does not match declared schema " + std::to_string(number_);
    case Kind::kInvalidPayload: return "invalid DAG payload in " + node_ + ": " + reason_;
    case Kind::kHashMismatch: return "DAG node content does not match its ID: " + node_;
    case Kind::kDuplicateId: return "duplicate DAG node ID: " + node_;
    case Kind::kConflictingContent: return "conflicting DAG content reuses node ID: " + node_;
    case Kind::kBadGenesis: return "DAG must begin with exactly one unreferenced Genesis node";
    case Kind::kMissingParent: return "non-Genesis DAG node has no causal parent: " + node_;
    case Kind::kMissingReference:
      return "DAG node " + node_ + " has a missing or forward " + std::string(reference_text(reference_)) +
             " reference: " + referenced_;
    case Kind::kRepeatedReference:
      return "DAG node " + node_ + " repeats a " + std::string(reference_text(reference_)) + " reference: " +
             referenced_;
  }
  return {};
}

tl::expected<Checked, DagIntegrityError> validate_and_fold(const std::vector<Node>& nodes) {
  Checked out;
  state::MemoryState& working = out.state;
  // The fold's reports (events, record values) are not used here.
  fold::detail::QuietScope quiet;
  fold::Index index(working);
  IdTable accepted(nodes.size());  // id text → position
  // Which nodes a later one names as a parent: the others are the heads.
  // Every parent is found among the accepted nodes and ids are distinct, so
  // this is `heads_of` without a second table.
  std::vector<std::uint8_t> named(nodes.size(), 0);
  // Room for the conversations and messages the nodes start, and for the
  // record ids the fold notes (theirs and each canonical part's), so the
  // lists and the id index are not moved again and again while they grow.
  std::size_t conversations = 0, messages = 0, parts = 0;
  for (const Node& n : nodes) {
    conversations += std::holds_alternative<payload::ConversationStarted>(n.payload);
    messages += std::holds_alternative<payload::Message>(n.payload);
    if (const auto* canonical = std::get_if<payload::CanonicalMessage>(&n.payload)) {
      ++messages;
      parts += canonical->record->parts.size();
    }
  }
  out.line_bytes.reserve(nodes.size());
  working.conversations.reserve(conversations);
  working.messages.reserve(messages);
  working.node_of.reserve(conversations + messages + parts);
  index.reserve(messages, conversations);
  HashChecks hashes(nodes);

  for (std::size_t at = 0; at < nodes.size(); ++at) {
    const Node& n = nodes[at];
    prefetch_ids(accepted, nodes, at);
    if (n.format != 1) return tl::unexpected(Error::unsupported_format(n.format));
    if (n.schema < 1 || n.schema > 11) return tl::unexpected(Error::unsupported_schema(n.schema));
    if (n.schema != payload::schema(n.payload)) return tl::unexpected(Error::schema_mismatch(n.schema));
    if (const std::size_t earlier = accepted.find(n.id.text()); earlier != IdTable::kNone)
      return tl::unexpected(nodes[earlier] == n ? Error::duplicate_id(n.id.text())
                                                : Error::conflicting_content(n.id.text()));
    if (!hashes.passed(at, out.line_bytes.emplace_back())) return tl::unexpected(Error::hash_mismatch(n.id.text()));

    const bool genesis = std::holds_alternative<payload::Genesis>(n.payload);
    if (at == 0) {
      if (!genesis || !n.parents.empty() || !n.derived_from.empty()) return tl::unexpected(Error::bad_genesis());
    } else {
      if (genesis) return tl::unexpected(Error::bad_genesis());
      if (n.parents.empty()) return tl::unexpected(Error::missing_parent(n.id.text()));
    }
    if (auto r = check_references(nodes, at, n.parents, Error::Reference::kParent, accepted, &named); !r)
      return tl::unexpected(std::move(r.error()));
    if (auto r = check_references(nodes, at, n.derived_from, Error::Reference::kProvenance, accepted); !r)
      return tl::unexpected(std::move(r.error()));

    index.catch_up(working);
    if (auto r = payload_rules(working, index, n); !r)
      return tl::unexpected(Error::invalid_payload(n.id.text(), std::move(r.error())));
    fold::apply(working, n, index);
    accepted.insert(n.id.text(), at);
  }
  for (std::size_t at = 0; at < nodes.size(); ++at)
    if (!named[at]) out.heads.push_back(nodes[at].id);
  return out;
}

tl::expected<std::vector<NodeId>, DagIntegrityError> validate_nodes(const std::vector<Node>& nodes) {
  auto checked = validate_and_fold(nodes);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  return std::move(checked->heads);
}

}  // namespace memory_domain::dag::integrity
