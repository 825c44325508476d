#include "brenvik_storage/descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace brenvik_storage
