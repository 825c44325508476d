#pragma once
// `Descriptor`: an owned file descriptor, closed when it goes out of use. Every
// descriptor this component opens is close-on-exec, duplicates included, so
// that no child process inherits a document or a held lock.

#include "brenvik_storage/error.hpp"

namespace brenvik_storage {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }

  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its error is of no use to anyone) and holds `fd`.
  void reset(int fd = -1);

  // A new descriptor of the same open file, close-on-exec (F_DUPFD_CLOEXEC).
  Result<Descriptor> duplicate() const;

  // Flushes the open file (or folder) to stable storage with fsync, repeated
  // while a signal interrupts it. The error carries the error number.
  Result<void> sync() const;

 private:
  int fd_ = -1;
};

}  // namespace brenvik_storage
