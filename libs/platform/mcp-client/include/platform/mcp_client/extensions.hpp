#pragma once
// A typed extension map: at most one value per type, carried with a request
// (an operation's scope, the stream a server request came on). Copies share
// the values (they are immutable once inserted). Not synchronised: one
// thread at a time per map; copies may go to other threads.

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace platform::mcp_client {

class Extensions {
 public:
  // Inserts `value`, replacing (and releasing) one held under the same type.
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<const T>(std::move(value));
  }
  template <class T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }
  template <class T>
  bool remove() {
    return values_.erase(std::type_index(typeid(T))) > 0;
  }
  // Inserts every value of `other` that this map does not hold yet.
  void merge_missing(const Extensions& other) {
    for (const auto& [type, value] : other.values_) values_.emplace(type, value);
  }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<std::type_index, std::shared_ptr<const void>> values_;
};

// Marks an operation whose tool names are model-facing aliases; the library
// keeps it in the extensions of the operation's requests.
struct OperationMarker {};

}  // namespace platform::mcp_client
