#include "platform/reactive/detail/pool.hpp"

namespace platform::reactive::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 32;                 // blocks of up to 512 bytes
constexpr std::size_t kMaxKeptBytes = 8u << 20;      // per thread

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that reaching it costs no guard; the lists are
// emptied at thread exit by `Release`, made when the thread first keeps a
// block.
struct BlockLists {
  FreeBlock* heads[kClasses];
  std::size_t kept_bytes;
  bool release_armed;
  bool gone;  // the thread is exiting: nodes freed now go straight back
};
thread_local BlockLists t_lists{};

struct Release {
  ~Release() {
    t_lists.gone = true;
    for (auto& head : t_lists.heads) {
      for (FreeBlock* b = head; b != nullptr;) {
        FreeBlock* next = b->next;
        ::operator delete(b);
        b = next;
      }
      head = nullptr;
    }
    t_lists.kept_bytes = 0;
  }
};

void arm_release() {
  thread_local Release release;
  (void)release;
  t_lists.release_armed = true;
}

std::size_t class_of(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule - 1; }

}  // namespace

void* node_allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  const std::size_t c = class_of(bytes);
  if (!kKeepBlocks || c >= kClasses) return ::operator new(bytes);
  BlockLists& lists = t_lists;
  if (FreeBlock* b = lists.heads[c]) {
    lists.heads[c] = b->next;
    lists.kept_bytes -= (c + 1) * kGranule;
    return b;
  }
  return ::operator new((c + 1) * kGranule);
}

void node_deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  const std::size_t c = class_of(bytes);
  const std::size_t size = (c + 1) * kGranule;
  BlockLists& lists = t_lists;
  if (kKeepBlocks && c < kClasses && !lists.gone && lists.kept_bytes + size <= kMaxKeptBytes) {
    if (!lists.release_armed) arm_release();
    auto* b = static_cast<FreeBlock*>(p);
    b->next = lists.heads[c];
    lists.heads[c] = b;
    lists.kept_bytes += size;
    return;
  }
  ::operator delete(p);
}

}  // namespace platform::reactive::detail
