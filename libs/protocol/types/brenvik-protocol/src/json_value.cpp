#include "brenvik_protocol/json_value.hpp"

#include <algorithm>
#include <vector>

#include <platform/json/compact_size.hpp>
#include <platform/json/write.hpp>

namespace brenvik_protocol::json_value {
namespace {

using platform::json::Array;
using platform::json::Kind;
using platform::json::Member;
using platform::json::Object;
using platform::json::Value;

// One open container on the walk's stack.
struct Frame {
  const Array* array = nullptr;  // null for an object, whose sorted members are buffers_[depth]
  std::size_t depth = 0;
  std::size_t next = 0;
  std::size_t size = 0;
};

class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  void write(const Value& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.size) {
        out_.push_back(top.array != nullptr ? ']' : '}');
        stack_.pop_back();
        continue;
      }
      if (top.next > 0) out_.push_back(',');
      const std::size_t at = top.next++;
      if (top.array != nullptr) {
        open((*top.array)[at]);  // may grow the stack: `top` is not used after this
        continue;
      }
      const Member& member = *buffers_[top.depth][at];
      platform::json::append_string(out_, member.key());
      out_.push_back(':');
      open(member.value());
    }
  }

 private:
  // Writes a scalar or an empty container whole; opens any other container.
  void open(const Value& value) {
    switch (value.kind()) {
      case Kind::kNull:
        out_ += "null";
        return;
      case Kind::kBoolean:
        out_ += value.boolean() ? "true" : "false";
        return;
      case Kind::kNumber:
        out_ += value.number_text();
        return;
      case Kind::kString:
        platform::json::append_string(out_, value.string());
        return;
      case Kind::kArray: {
        const Array& array = value.array();
        if (array.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        stack_.push_back(Frame{&array, stack_.size(), 0, array.size()});
        return;
      }
      case Kind::kObject: {
        const Object& object = value.object();
        if (object.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        sort_members(object);
        stack_.push_back(Frame{nullptr, stack_.size(), 0, object.size()});
        return;
      }
    }
  }

  // Puts the object's members, by key, into the buffer of the depth it is about
  // to open; buffers are kept, so walks over many objects reuse their memory.
  void sort_members(const Object& object) {
    const std::size_t depth = stack_.size();
    if (buffers_.size() <= depth) buffers_.resize(depth + 1);
    std::vector<const Member*>& sorted = buffers_[depth];
    sorted.clear();
    for (const Member& member : object) sorted.push_back(&member);
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->key() < b->key(); });
  }

  std::string& out_;
  std::vector<Frame> stack_;
  std::vector<std::vector<const Member*>> buffers_;
};

// The length of the canonical text, which member order does not change: the
// compact text's length, counted with a stack of its own like the writer.
std::size_t canonical_size(const Value& root) {
  struct Open {
    const Value* container;
    std::size_t next;
  };
  std::vector<Open> stack;
  std::size_t size = 0;
  const auto add = [&](const Value& value) {
    switch (value.kind()) {
      case Kind::kArray:
        size += 2 + (value.array().empty() ? 0 : value.array().size() - 1);
        stack.push_back(Open{&value, 0});
        return;
      case Kind::kObject:
        // Braces, a comma between members and a colon in each.
        size += 2 + (value.object().empty() ? 0 : value.object().size() - 1) + value.object().size();
        stack.push_back(Open{&value, 0});
        return;
      default:
        size += platform::json::compact_size(value);
    }
  };
  add(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const Value& container = *top.container;
    const bool is_array = container.kind() == Kind::kArray;
    const std::size_t count = is_array ? container.array().size() : container.object().size();
    if (top.next == count) {
      stack.pop_back();
      continue;
    }
    const std::size_t at = top.next++;
    if (is_array) {
      add(container.array()[at]);  // may grow the stack: `top` is not used after this
      continue;
    }
    const Member& member = container.object()[at];
    size += platform::json::quoted_size(member.key());
    add(member.value());
  }
  return size;
}

}  // namespace

void append_canonical_json(std::string& out, const Value& value) {
  // One allocation of the exact size: growing a long text step by step made
  // the allocator hand large blocks back and fault them in again on every call.
  out.reserve(out.size() + canonical_size(value));
  CanonicalWriter(out).write(value);
}

std::string canonical_json(const Value& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

}  // namespace brenvik_protocol::json_value
