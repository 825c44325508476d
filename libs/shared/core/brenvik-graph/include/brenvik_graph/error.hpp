#pragma once
// `GraphError`: the error of the workstream graph. Only the enumeration and its
// display texts exist in this system; the conversation core's error wraps it.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <platform/json/error.hpp>

namespace brenvik_graph::error {

class GraphError {
 public:
  enum class Kind { Io, Serialization, InvalidNode, InvalidEdge, Integrity, ManifestMissing };

  static GraphError io(std::error_code error) { return GraphError(Kind::Io, error.message(), {}); }
  static GraphError serialization(const platform::json::Error& error) {
    return GraphError(Kind::Serialization, error.message(), {});
  }
  static GraphError invalid_node(std::string node, std::string reason) {
    return GraphError(Kind::InvalidNode, std::move(node), std::move(reason));
  }
  static GraphError invalid_edge(std::string edge, std::string reason) {
    return GraphError(Kind::InvalidEdge, std::move(edge), std::move(reason));
  }
  static GraphError integrity(std::string text) { return GraphError(Kind::Integrity, std::move(text), {}); }
  static GraphError manifest_missing(const std::filesystem::path& path) {
    return GraphError(Kind::ManifestMissing, path.string(), {});
  }

  Kind kind() const { return kind_; }

  // "io error: ...", "serialization error: ...", "invalid node N: reason",
  // "invalid edge E: reason", "graph integrity error: ...",
  // "workstream manifest missing at " + path.
  std::string message() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;

 private:
  GraphError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

}  // namespace brenvik_graph::error
