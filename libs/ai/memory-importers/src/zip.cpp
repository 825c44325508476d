#include "zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include <platform/text/utf8.hpp>

namespace memory_importers::zip {
namespace {

// The largest first allocation an entry's stated size may ask for.
constexpr std::uint64_t kMaxSizeHint = std::uint64_t{256} << 20;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

ZipFailure failure_of(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  std::string out;
  platform::text::append_lossy_utf8(out, text != nullptr ? std::string_view(text) : fallback);
  return ZipFailure{std::move(out)};
}

std::string entry_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  return raw != nullptr ? std::string(raw) : std::string();
}

}  // namespace

tl::expected<void, ZipFailure> walk(const Source& source, const ImportLimits& limits, const Visitor& visitor) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return tl::unexpected(ZipFailure{"out of memory"});
  archive_read_support_format_zip_seekable(a.get());
  const int opened = source.fd >= 0 ? archive_read_open_fd(a.get(), source.fd, 64 * 1024)
                                    : archive_read_open_memory(a.get(), source.bytes.data(), source.bytes.size());
  if (opened != ARCHIVE_OK) return tl::unexpected(failure_of(a.get(), "cannot open the archive"));

  std::size_t count = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return tl::unexpected(failure_of(a.get(), "unreadable entry"));
    if (++count > limits.max_entries) {
      return tl::unexpected(ZipFailure{"more than " + std::to_string(limits.max_entries) + " entries"});
    }
    const std::string name = entry_name(entry);
    if (!visitor.wants(name)) continue;
    // The entry's blocks are appended as libarchive hands them out (no copy
    // through a buffer of ours). The size its header states is only a hint
    // for the first allocation, bounded; the limit is checked on the bytes
    // that arrive.
    std::string data;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      const auto stated = static_cast<std::uint64_t>(archive_entry_size(entry));
      data.reserve(static_cast<std::size_t>(std::min({stated, limits.max_bytes, kMaxSizeHint})));
    }
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(a.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK) return tl::unexpected(failure_of(a.get(), "unreadable entry"));
      // A block past the end leaves a hole of zero bytes (as libarchive's own
      // copying reader fills it); one before the end is out of order.
      if (offset < 0 || static_cast<std::uint64_t>(offset) < data.size()) {
        return tl::unexpected(ZipFailure{"Encountered out-of-order sparse blocks"});
      }
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      if (end > limits.max_bytes) {
        std::string shown;
        platform::text::append_lossy_utf8(shown, name);
        return tl::unexpected(ZipFailure{"entry " + shown + " is larger than the import limit of " +
                                         std::to_string(limits.max_bytes) + " bytes"});
      }
      data.resize(static_cast<std::size_t>(offset), '\0');
      data.append(static_cast<const char*>(block), size);
    }
    visitor.on_data(name, std::move(data));
  }
  return {};
}

}  // namespace memory_importers::zip
