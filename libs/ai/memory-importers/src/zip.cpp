#include "zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <platform/text/utf8.hpp>

namespace memory_importers::zip {
namespace {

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
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) return tl::unexpected(failure_of(a.get(), "unreadable entry"));
      if (n == 0) break;
      if (data.size() + static_cast<std::uint64_t>(n) > limits.max_bytes) {
        std::string shown;
        platform::text::append_lossy_utf8(shown, name);
        return tl::unexpected(ZipFailure{"entry " + shown + " is larger than the import limit of " +
                                         std::to_string(limits.max_bytes) + " bytes"});
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    visitor.on_data(name, std::move(data));
  }
  return {};
}

}  // namespace memory_importers::zip
