/*
 * Builds the display text of a graph error from its kind and its one or two stored strings.
 */
#include "brenvik_graph/error.hpp"

namespace brenvik_graph::error {

std::string GraphError::message() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + first_;
    case Kind::Serialization: return "serialization error: " + first_;
    case Kind::InvalidNode: return "invalid node " + first_ + ": " + second_;
    case Kind::InvalidEdge: return "invalid edge " + first_ + ": " + second_;
    case Kind::Integrity: return "graph integrity error: " + first_;
    case Kind::ManifestMissing: return "workstream manifest missing at " + first_;
  }
  // Reached only if kind_ holds no listed enumerator; the function still returns a text then.
  return "graph integrity error: " + first_;
}

}  // namespace brenvik_graph::error
