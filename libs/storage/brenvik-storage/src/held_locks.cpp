/*
 * Keeps one table for the process of which owner holds which lock file, and for each thread the
 * owner it works for. A Holding enters its file when built and takes it out when destroyed or
 * assigned over, and held_by looks it up, all under one mutex. With NDEBUG defined the table stays
 * empty and held_by answers false.
 */
#include "held_locks.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace brenvik_storage::held_locks {

#ifdef NDEBUG
const bool kChecked = false;
#else
const bool kChecked = true;
#endif

namespace {

// Empty while the thread works for itself; current_owner then gives the thread's own id.
thread_local std::optional<Owner> tls_owner;

struct Registry {
  std::mutex mutex;
  // Keyed by device and inode, because different paths and separate opens can reach the same file.
  std::map<std::pair<dev_t, ino_t>, Owner> held;  // guarded by mutex
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: used from detached threads at exit
  return *instance;
}

}  // namespace

Owner current_owner() { return tls_owner ? *tls_owner : std::this_thread::get_id(); }

// Scopes nest, so the outer owner is kept and put back. A name left behind on a reused pool thread
// would credit the next job's locks to the wrong task.
OwnerScope::OwnerScope(Owner owner) : had_previous_(tls_owner.has_value()) {
  if (had_previous_) previous_ = *tls_owner;
  tls_owner = owner;
}

OwnerScope::~OwnerScope() {
  if (had_previous_) {
    tls_owner = previous_;
  } else {
    tls_owner.reset();
  }
}

Holding::Holding(dev_t device, ino_t inode, Owner owner) : device_(device), inode_(inode), active_(kChecked) {
  if (!active_) return;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.held[{device_, inode_}] = owner;
}

Holding::~Holding() { release(); }

Holding::Holding(Holding&& other) noexcept
    : device_(other.device_), inode_(other.inode_), active_(std::exchange(other.active_, false)) {}

// The entry held so far is released before the new one is taken over. Without the self test,
// assigning a Holding to itself would drop its own entry.
Holding& Holding::operator=(Holding&& other) noexcept {
  if (this != &other) {
    release();
    device_ = other.device_;
    inode_ = other.inode_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void Holding::release() {
  if (!active_) return;
  // Cleared first, so a second release, or the destructor after it, does nothing.
  active_ = false;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.held.erase({device_, inode_});
}

// A file held by another owner gives false too: waiting for someone else can end.
bool held_by(dev_t device, ino_t inode, Owner owner) {
  if (!kChecked) return false;
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto it = r.held.find({device, inode});
  return it != r.held.end() && it->second == owner;
}

}  // namespace brenvik_storage::held_locks
