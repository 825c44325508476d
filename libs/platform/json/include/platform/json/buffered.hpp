#pragma once
// The buffered form of a document: every node exactly as read, object members
// in their order with repeated keys kept, numbers as their text, and for text
// the byte span of each node. Tagged records are decoded from it (the tag may
// stand anywhere, so an object's members are looked at before its variant is
// known), and the record codec reads every source through it. Nodes are views:
// reading a nested record looks at its parent's nodes, nothing is copied.
//
//   auto doc = json::Buffered::parse(text);
//   for (auto [key, value] : doc->root().members()) ...   // duplicates included
//
// A Buffered parsed from text refers to that text (string contents without
// escapes and all number texts are views into it); one made from a Value refers
// to the Value. Keep the source alive and unchanged while the Buffered or any
// Node of it is in use. Immutable once built: any thread may read it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include <platform/json/error.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace platform::json {

namespace detail {
struct Tape;
}

// A view of one node of a Buffered. Cheap to copy.
class Node {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  // Each requires the matching kind.
  bool boolean() const;
  std::string_view number_text() const;
  std::string_view string() const;  // unescaped UTF-8

  // Elements of an array or members of an object (repeated keys counted).
  std::size_t size() const;

  class ElementIterator;
  class MemberIterator;
  struct Elements {
    const detail::Tape* tape;
    std::uint32_t first;
    std::uint32_t count;
    ElementIterator begin() const;
    ElementIterator end() const;
  };
  struct Members {
    const detail::Tape* tape;
    std::uint32_t first;
    std::uint32_t count;
    MemberIterator begin() const;
    MemberIterator end() const;
  };
  // Requires an array.
  Elements elements() const;
  // Requires an object. Each member is a (key, value) pair; the key is a Node
  // of kind string, for its position.
  Members members() const;

  // Position just after this node in the text (nothing for a Value source).
  std::optional<Position> end_position() const;
  // Position of the node's first byte.
  std::optional<Position> begin_position() const;

  // A Value of this node (a repeated key keeps its first position, last value).
  Value to_value() const;

  // For the codec: the tape and the node's index in it.
  const detail::Tape* tape() const { return tape_; }
  std::uint32_t index() const { return index_; }
  Node(const detail::Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

 private:
  const detail::Tape* tape_;
  std::uint32_t index_;
};

class Node::ElementIterator {
 public:
  ElementIterator(const detail::Tape* tape, std::uint32_t index, std::uint32_t left)
      : tape_(tape), index_(index), left_(left) {}
  Node operator*() const { return Node(tape_, index_); }
  ElementIterator& operator++();
  bool operator==(const ElementIterator& other) const { return left_ == other.left_; }

 private:
  const detail::Tape* tape_;
  std::uint32_t index_;
  std::uint32_t left_;
};

class Node::MemberIterator {
 public:
  MemberIterator(const detail::Tape* tape, std::uint32_t index, std::uint32_t left)
      : tape_(tape), index_(index), left_(left) {}
  // (key, value)
  std::pair<Node, Node> operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& other) const { return left_ == other.left_; }

 private:
  const detail::Tape* tape_;
  std::uint32_t index_;  // the key's index
  std::uint32_t left_;
};

class Buffered {
 public:
  // Reads `text` with the checks and errors of `parse`; duplicates are kept.
  static tl::expected<Buffered, Error> parse(std::string_view text,
                                             const ParseOptions& options = {});
  // Views of `value`'s nodes.
  static Buffered of(const Value& value);

  Buffered(Buffered&&) noexcept;
  Buffered& operator=(Buffered&&) noexcept;
  ~Buffered();

  Node root() const;
  // Whether positions are known (made from text).
  bool from_text() const;

 private:
  explicit Buffered(std::unique_ptr<detail::Tape> tape);
  std::unique_ptr<detail::Tape> tape_;
};

}  // namespace platform::json
