/*
 * Checks that paths are sorted by modification time, newest first, and that a time is read through
 * symbolic links. The tests set times on real temporary files, so the order does not depend on how
 * fast the files were written.
 */
#include "brenvik_util/mtime_order.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <testing_support/temp_dir.hpp>

namespace brenvik_util::mtime_order {
namespace {

void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
  // The first entry is the access time, which is left alone; only the modification time changes.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(MtimeOrder, NewestFirstThenUnreadableInInputOrder) {
  testing_support::TempDir dir;
  const auto old_file = dir.write_file("old", "x");
  const auto new_file = dir.write_file("new", "x");
  const auto same_a = dir.write_file("same_a", "x");
  const auto same_b = dir.write_file("same_b", "x");
  const auto finer = dir.write_file("finer", "x");
  set_mtime(old_file, 1000, 0);
  set_mtime(new_file, 3000, 0);
  set_mtime(same_a, 2000, 5);
  set_mtime(same_b, 2000, 5);
  set_mtime(finer, 2000, 6);
  const auto gone_1 = dir / "deleted-before-sorting";
  const auto gone_2 = dir / "never-existed";

  // The input puts a missing file first and mixes the rest, so both must move. The two files at
  // 2000 s and 5 ns keep their input order, behind the one at 6 ns.
  std::vector<std::filesystem::path> paths = {gone_1, old_file, same_a, gone_2, new_file, same_b, finer};
  sort_newest_first(paths);
  const std::vector<std::filesystem::path> expected = {new_file, finer, same_a, same_b, old_file, gone_1, gone_2};
  EXPECT_EQ(paths, expected);
}

TEST(MtimeOrder, FollowsSymbolicLinks) {
  testing_support::TempDir dir;
  const auto target = dir.write_file("target", "x");
  set_mtime(target, 5000, 0);
  std::filesystem::create_symlink(target, dir / "link");
  // The link itself was made just now, so 5000 can only come from its target.
  const auto time = read_modification_time(dir / "link");
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(time->seconds, 5000);
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(read_modification_time(dir / "dangling").has_value());
}

}  // namespace
}  // namespace brenvik_util::mtime_order
