/*
 * Writes a wiki into a folder as a tree of Markdown files. Slugs become relative paths, and folder
 * indexes and pages are planned in memory first, so that two texts bound for one file are found
 * before anything is written. The plan then goes into wiki.tmp, which is renamed to wiki at the
 * end. An error before that swap returns early and leaves the previous wiki as it was.
 */
#include "memory_storage/wiki_files.hpp"

#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brenvik_storage/descriptor.hpp>
#include <memory_domain/wiki/records.hpp>
#include <platform/log/log.hpp>

#include "memory_storage/files.hpp"

namespace memory_storage::wiki_files {

namespace {

const platform::log::Logger kWikiLog{"memory_storage::wiki_files"};

constexpr std::size_t kNameMax = NAME_MAX;  // bytes of one file name
constexpr std::size_t kPathMax = PATH_MAX;  // bytes of a path, its NUL included

struct PlannedFile {
  fs::path relative;
  std::string text;
  // A view, not a copy: the string it refers to has to outlive the plan.
  std::string_view slug;  // pages only
};

// Whether every name on the way fits the file system's limits.
bool fits_limits(const fs::path& root, const fs::path& relative, std::string_view last_name) {
  // The limits count bytes, not characters, so a name in a multi-byte encoding reaches them
  // sooner.
  for (const fs::path& part : relative)
    if (part.native().size() > kNameMax) return false;
  if (last_name.size() > kNameMax) return false;
  // The 2 stands for the separator before the last name and the closing NUL. With a limit of 4096
  // and "index.md" (8 bytes), the folder path may take 4086 bytes.
  return (root / relative).native().size() + last_name.size() + 2 <= kPathMax;
}

Result<void> write_page_file(const fs::path& file, std::string_view text) {
  const fs::path parent = file.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  if (ec) return fail(StorageError::io(parent, ec));
  int fd;
  do fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(StorageError::io_errno(file, errno));
  const brenvik_storage::Descriptor owned(fd);
  // A write may take only part of the text, so what was taken is cut off the front and the rest is
  // tried again. Empty text still leaves an empty file, made by the open.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageError::io_errno(file, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Turns "a/b" into the path a/b, one segment at a time. An empty segment refuses the whole slug,
// which covers "/a", "a//b" and "a/".
std::optional<fs::path> relative_path(std::string_view slug) {
  if (slug.empty()) return std::nullopt;
  fs::path out;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = slug.find('/', at);
    const std::string_view segment = slug.substr(at, slash == std::string_view::npos ? slug.npos : slash - at);
    // The length 2 keeps the NUL in the searched set; as a plain C string it would end after the
    // backslash.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return std::nullopt;
    out /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

Result<void> write_wiki_dir(const fs::path& folder, const memory_domain::wiki::Wiki& wiki) {
  const fs::path tmp = folder / "wiki.tmp";
  const fs::path target = folder / "wiki";
  if (auto r = files::remove_dir_if_exists(tmp); !r) return r;
  // Makes one level only, so the folder itself must already exist.
  if (::mkdir(tmp.c_str(), 0777) != 0) return fail(StorageError::io_errno(tmp, errno));

  // Folder indexes first (planned, written last), so that a page landing on
  // an index's file can be moved aside instead of overwriting it or being
  // overwritten.
  std::vector<PlannedFile> folder_files;
  for (const std::string& path : wiki.folders()) {
    // A folder that is also a page gets no index of its own here; the page is planned below.
    if (!path.empty() && wiki.page(path) != nullptr) continue;
    fs::path place;
    if (!path.empty()) {
      auto rel = relative_path(path);
      if (!rel || !fits_limits(tmp, *rel, "index.md")) continue;
      place = *rel;
    }
    auto text = wiki.render_folder_index(path, true);
    if (!text) continue;
    folder_files.push_back({place / "index.md", std::move(*text), {}});
  }

  std::set<fs::path> structural;
  for (const PlannedFile& f : folder_files) structural.insert(f.relative);
  std::vector<PlannedFile> page_files;
  // Runs parallel to page_files: entry i tells whether page i has no parts.
  std::vector<bool> leaf;
  for (const auto& [slug, page] : wiki.pages) {
    auto rel = relative_path(slug);
    auto text = wiki.to_markdown(slug);
    const bool has_parts = !wiki.parts(slug).empty();
    const std::string last = rel ? rel->filename().native() : std::string();
    // The suffix counts too: with a limit of 255 bytes, a leaf's last segment may have 252.
    if (rel && !fits_limits(tmp, has_parts ? *rel : rel->parent_path(), has_parts ? "index.md" : last + ".md"))
      rel.reset();
    if (!rel || !text) {
      kWikiLog.warn("wiki page slug is not a safe file name; not written to wiki/", {{"slug", slug}});
      continue;
    }
    // Slug "a/b" becomes a/b/index.md when it has parts and a/b.md when it has none.
    fs::path file = has_parts ? *rel / "index.md" : rel->parent_path() / (last + ".md");
    if (has_parts) structural.insert(file);
    page_files.push_back({std::move(file), std::move(*text), slug});
    leaf.push_back(!has_parts);
  }
  // Needs the finished set, since the loop above adds to it with each page that has parts. A leaf
  // "a/index" would land on a/index.md, the index of folder "a", so the leaf gives way.
  for (std::size_t i = 0; i < page_files.size(); ++i) {
    if (!leaf[i] || !structural.contains(page_files[i].relative)) continue;
    const fs::path moved = page_files[i].relative.parent_path() / std::string(kDisplacedIndexName);
    kWikiLog.warn("wiki page file name is taken by a folder index; written under another name",
                  {{"slug", page_files[i].slug}, {"written_as", error::display(moved)}});
    page_files[i].relative = moved;
  }

  for (const PlannedFile& f : page_files)
    if (auto r = write_page_file(tmp / f.relative, f.text); !r) return r;
  for (const PlannedFile& f : folder_files)
    if (auto r = write_page_file(tmp / f.relative, f.text); !r) return r;

  // A rename can't replace a folder that has entries, so the old tree goes first, and only once
  // the new one is completely written.
  if (auto r = files::remove_dir_if_exists(target); !r) return r;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(StorageError::io_errno(target, errno));
  return {};
}

}  // namespace memory_storage::wiki_files
