// Atomic private writes of the verified adapter beside the bare system calls
// that give the same durability: open a temporary file, write, fsync, rename
// it over the target, fsync the folder. Both write the same bytes into the
// same folder, in alternating batches, so disk and cache conditions match.
//
// Prints one `target` line per document size; the goal is that the walk from
// "/", the mode checks and the identity checks cost little beside the syscalls.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "brenvik_storage/verified_write_adapter.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool plain_atomic_write(const fs::path& folder, const std::string& bytes) {
  const fs::path temporary = folder / "plain.tmp";
  const fs::path target = folder / "plain.json";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return false;
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced;
}

struct Figures {
  double ours_per_second;
  double baseline_per_second;
};

Figures measure(const fs::path& root, std::size_t size, int batches, int per_batch) {
  const std::string bytes(size, 'x');
  const fs::path folder = root / "conversation";
  const fs::path target = folder / "doc.json";
  Clock::duration ours{};
  Clock::duration baseline{};
  // One warm-up write each, untimed.
  if (!brenvik_storage::verified_write_adapter::install_private(root, target, bytes) ||
      !plain_atomic_write(folder, bytes)) {
    std::fprintf(stderr, "warm-up write failed\n");
    std::exit(1);
  }
  for (int batch = 0; batch < batches; ++batch) {
    auto start = Clock::now();
    for (int i = 0; i < per_batch; ++i) {
      if (!brenvik_storage::verified_write_adapter::install_private(root, target, bytes)) std::exit(1);
    }
    ours += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < per_batch; ++i) {
      if (!plain_atomic_write(folder, bytes)) std::exit(1);
    }
    baseline += Clock::now() - start;
  }
  const double writes = static_cast<double>(batches) * per_batch;
  return {writes / std::chrono::duration<double>(ours).count(), writes / std::chrono::duration<double>(baseline).count()};
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "storage-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path temp = fs::canonical(pattern);
  const fs::path root = temp / "store";

  struct Case {
    const char* name;
    std::size_t size;
    int batches;
    int per_batch;
  };
  const Case cases[] = {
      {"private_write_4k", 4 * 1024, 10, 30},
      {"private_write_1m", 1024 * 1024, 10, 5},
  };
  int missed = 0;
  for (const Case& c : cases) {
    const Figures f = measure(root, c.size, c.batches, c.per_batch);
    const double ratio = f.baseline_per_second / f.ours_per_second;  // how much slower ours is
    const bool ok = ratio <= 1.5;
    missed += ok ? 0 : 1;
    std::printf("%s: ours %.0f writes/s, open+write+fsync+rename+folder fsync %.0f writes/s\n", c.name,
                f.ours_per_second, f.baseline_per_second);
    std::printf("target %s: ours=%.0f/s baseline=%.0f/s ratio=%.2f goal <=1.5 %s\n", c.name, f.ours_per_second,
                f.baseline_per_second, ratio, ok ? "ok" : "MISS");
  }
  std::error_code ignored;
  fs::remove_all(temp, ignored);

  // For information: on tmpfs, where fsync costs nothing, what the checks cost
  // on their own.
  std::string shm_pattern = "/dev/shm/storage-bench-XXXXXX";
  if (::mkdtemp(shm_pattern.data()) != nullptr) {
    const fs::path shm = fs::canonical(shm_pattern);
    const Figures f = measure(shm / "store", 4 * 1024, 10, 200);
    std::printf("tmpfs 4 KiB (no target): ours %.0f writes/s, bare syscalls %.0f writes/s\n", f.ours_per_second,
                f.baseline_per_second);
    fs::remove_all(shm, ignored);
  }
  (void)missed;  // a MISS is reported, not an exit status: scripts/bench runs every program
  return 0;
}
