#pragma once
// Helpers of the importer tests: ZIP archives written with libarchive, file
// times set with utimensat, fixtures and golden transcripts.

#include <fcntl.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <memory_domain/transcript.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>
#include <testing_support/temp_dir.hpp>

namespace memory_importers::test {

// A ZIP archive of (name, content) entries, deflated, in the given order.
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  // An in-memory writer that grows: open through callbacks into `out`.
  struct Sink {
    std::string* out;
  } sink{&out};
  archive_write_open(
      a, &sink, nullptr,
      [](archive*, void* data, const void* bytes, size_t n) -> la_ssize_t {
        static_cast<Sink*>(data)->out->append(static_cast<const char*>(bytes), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!dir && !content.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Sets a file's modification (and access) time to whole `seconds`.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanos = 0) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::filesystem::path fixture(const std::string& relative) {
  return std::filesystem::path(OV_FIXTURES_DIR) / relative;
}

inline std::string fixture_text(const std::string& relative) {
  auto text = testing_support::read_file(fixture(relative));
  EXPECT_TRUE(text.has_value()) << relative;
  return text.value_or(std::string());
}

// The transcript as indented JSON with a final line feed, as golden files hold it.
inline std::string golden_text(const memory_domain::transcript::Transcript& t) {
  return platform::json::write_text(t, {.layout = platform::json::Layout::kIndented}) + "\n";
}

// Compares with the golden file; OV_UPDATE_GOLDEN=1 rewrites it instead.
inline void expect_golden(const memory_domain::transcript::Transcript& t, const std::string& relative) {
  const std::string got = golden_text(t);
  if (std::getenv("OV_UPDATE_GOLDEN") != nullptr) {
    FILE* f = std::fopen(fixture(relative).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(got.data(), 1, got.size(), f);
    std::fclose(f);
    return;
  }
  EXPECT_EQ(got, fixture_text(relative)) << relative;
}

}  // namespace memory_importers::test
