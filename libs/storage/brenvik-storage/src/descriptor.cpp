#include "brenvik_storage/descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "posix.hpp"

namespace brenvik_storage {

void Descriptor::reset(int fd) {
  // Linux releases the descriptor even when close fails with EINTR: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Descriptor> Descriptor::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(StorageError::io(errno));
  return Descriptor(fd);
}

Result<void> Descriptor::sync() const {
  if (auto r = posix::sync(fd_); !r) return fail(StorageError::io(r.error()));
  return {};
}

}  // namespace brenvik_storage
