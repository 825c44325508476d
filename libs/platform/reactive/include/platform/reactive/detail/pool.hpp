#pragma once
// Memory for tree nodes (virtual DOM data, mounted nodes). A re-render frees
// about as many nodes as it makes, mostly of a few sizes, so each thread keeps
// the blocks it freed in lists by size (up to a bound) and hands them out
// again. Blocks are ordinary allocations: one freed on another thread than the
// one that made it simply joins that thread's lists. Sanitizer builds keep
// nothing, so that every node is a separate allocation for them.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace platform::reactive::detail {

void* node_allocate(std::size_t bytes);
void node_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(node_allocate(n * sizeof(T)));
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      node_deallocate(p, n * sizeof(T));
    }
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
};

// `std::make_shared` from the node lists.
template <class T, class... Args>
std::shared_ptr<T> make_node(Args&&... args) {
  return std::allocate_shared<T>(NodeAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace platform::reactive::detail
