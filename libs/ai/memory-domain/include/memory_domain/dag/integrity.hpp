#pragma once
// Whether a list of stored nodes is a sound ledger, checked before anything
// is built from it: node by node in list order, the format and schema
// levels, the content address, one Genesis node first, parents on every later
// node, parent and provenance references to earlier nodes only, and every
// payload against the state folded from the nodes before it. The first fault
// ends the check. Pure; any thread; the nodes are only read (a long list's
// hashes also by a few helper threads, joined before the check returns).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "memory_domain/dag/node.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::integrity {

using node::Node;
using node::NodeId;

class DagIntegrityError {
 public:
  enum class Kind {
    kUnsupportedFormat,   // number: the node's format
    kUnsupportedSchema,   // number: the node's schema
    kSchemaMismatch,      // number: the node's declared schema
    kInvalidPayload,      // node, reason
    kHashMismatch,        // node
    kDuplicateId,         // node
    kConflictingContent,  // node
    kBadGenesis,          // nothing
    kMissingParent,       // node
    kMissingReference,    // node, reference kind, referenced
    kRepeatedReference,   // node, reference kind, referenced
  };
  enum class Reference { kParent, kProvenance };

  static DagIntegrityError unsupported_format(std::uint16_t format);
  static DagIntegrityError unsupported_schema(std::uint16_t schema);
  static DagIntegrityError schema_mismatch(std::uint16_t schema);
  static DagIntegrityError invalid_payload(std::string node, std::string reason);
  static DagIntegrityError hash_mismatch(std::string node);
  static DagIntegrityError duplicate_id(std::string node);
  static DagIntegrityError conflicting_content(std::string node);
  static DagIntegrityError bad_genesis();
  static DagIntegrityError missing_parent(std::string node);
  static DagIntegrityError missing_reference(std::string node, Reference kind, std::string referenced);
  static DagIntegrityError repeated_reference(std::string node, Reference kind, std::string referenced);

  Kind kind() const { return kind_; }
  std::uint16_t number() const { return number_; }
  const std::string& node() const { return node_; }
  const std::string& reason() const { return reason_; }
  Reference reference() const { return reference_; }
  const std::string& referenced() const { return referenced_; }

  // The fixed display text with the error's data ("duplicate DAG node ID: "
  // + id, "DAG node " + id + " has a missing or forward parent reference: "
  // + referenced, …).
  std::string message() const;

  friend bool operator==(const DagIntegrityError&, const DagIntegrityError&) = default;

 private:
  explicit DagIntegrityError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint16_t number_ = 0;
  std::string node_;
  std::string reason_;
  Reference reference_ = Reference::kParent;
  std::string referenced_;
};

// The ledger's heads (the ids, in list order, that no node names as a
// parent), or the first fault. An empty list is sound and has no heads.
tl::expected<std::vector<NodeId>, DagIntegrityError> validate_nodes(const std::vector<Node>& nodes);

// The same check, keeping what it folded: the state of the whole list,
// folded once, which a memory without a saved state opens with; and each
// node's line length, which the ledger's summaries give.
struct Checked {
  std::vector<NodeId> heads;
  std::vector<std::uint64_t> line_bytes;  // `write_line(node)->size()`, in list order
  state::MemoryState state;
};
tl::expected<Checked, DagIntegrityError> validate_and_fold(const std::vector<Node>& nodes);

}  // namespace memory_domain::dag::integrity
