#include "platform/text/spare_buffer.hpp"

#include <mutex>

namespace platform::text::spare_buffer {
namespace {

constexpr std::size_t kSmallest = 256 * 1024;
constexpr std::size_t kLargest = 16 * 1024 * 1024;

struct Slot {
  std::mutex mutex;
  std::string kept;  // guarded by `mutex`; capacity 0 past the short-string room when none
};

Slot& slot() {
  static Slot* instance = new Slot();  // never destroyed: transfers may end on their thread during exit
  return *instance;
}

}  // namespace

std::string take(std::size_t capacity) {
  std::string out;
  if (capacity >= kSmallest) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    out.swap(s.kept);
  }
  // A kept buffer too small is freed here and a new one made.
  out.reserve(capacity);
  return out;
}

void give_back(std::string text) {
  if (text.capacity() < kSmallest || text.capacity() > kLargest) return;
  text.clear();
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.kept.capacity() < text.capacity()) s.kept.swap(text);
  }
  // The smaller of the two is freed outside the lock.
}

}  // namespace platform::text::spare_buffer
