#pragma once
// Which task of this process holds which lock file, so that a debug build can
// refuse the one wait that can never end: a task waiting in a blocking flock on
// a lock it already holds (flock locks belong to open files, so a second open
// of the same file by the same process waits for itself).
//
// A task is its thread; work that a task hands to the blocking pool runs under
// an `OwnerScope` that names the task it works for.

#include <sys/types.h>

#include <thread>

namespace brenvik_storage::held_locks {

// True in builds that check for self-deadlock (debug builds).
extern const bool kChecked;

using Owner = std::thread::id;

// The task the current thread works for.
Owner current_owner();

// Makes the current thread work for `owner` while alive.
class OwnerScope {
 public:
  explicit OwnerScope(Owner owner);
  ~OwnerScope();
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;

 private:
  Owner previous_;
  bool had_previous_;
};

// Registration of one held lock file, undone on destruction. Move-only.
class Holding {
 public:
  Holding() = default;
  Holding(dev_t device, ino_t inode, Owner owner);
  ~Holding();
  Holding(Holding&& other) noexcept;
  Holding& operator=(Holding&& other) noexcept;
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  void release();
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool active_ = false;
};

// Whether `owner` holds the lock file (device, inode).
bool held_by(dev_t device, ino_t inode, Owner owner);

}  // namespace brenvik_storage::held_locks
