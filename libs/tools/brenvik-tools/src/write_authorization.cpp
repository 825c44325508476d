/*
 * Works out where a file access would really land and can check later that the place is still the
 * same. Binding resolves the requested path part by part, links included, to a location that need
 * not exist yet, and pins the nearest existing directory above it as the anchor. Revalidating
 * resolves again and compares the outcome with the stored paths, so it needs a target that was
 * bound before. Paths are compared as lists of parts, without asking the file system.
 */
#include "brenvik_tools/write_authorization.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace brenvik_tools::write_authorization {

namespace fs = std::filesystem;

namespace {

// Needs every part of the path to exist. With a null buffer realpath allocates the result, which
// has to be freed here.
tl::expected<fs::path, ToolError> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return tl::unexpected(ToolError::io(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Dropping empty parts makes /a/b/ equal to /a/b. The root is a part of its own, so /a and a stay
// different.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.native();
    if (text.empty()) continue;  // a trailing separator
    out.push_back(text);
  }
  return out;
}

ToolError changed() {
  return ToolError::permission_denied("File target changed during permission review; request approval again");
}

}  // namespace

// Works on the text alone and follows no links: /a/./b/../c becomes /a/c, and a .. at the root
// stays there, so /../x becomes /x.
fs::path normalize_path(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// Going left to right lets .. act on the target of a link and not on its name. If /a/l links to
// the real directory /x/y, then /a/l/../f becomes /x/f, where normalize_path would give /a/f.
tl::expected<fs::path, ToolError> resolve_write_path(const fs::path& path) {
  fs::path location;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (location.has_relative_path()) location = location.parent_path();
      continue;
    }
    location /= part;
    if (text == "/") continue;
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0) {
      // A missing part is kept by name, so a new file in directories still to be made can be
      // resolved. Other errors end the walk.
      if (errno == ENOENT) continue;
      return tl::unexpected(ToolError::io(errno));
    }
    // Below an absolute canonical prefix, a part that is not a link names
    // itself: only a link (or a relative start) needs resolving.
    if (!S_ISLNK(st.st_mode) && location.is_absolute()) continue;
    // A link whose target is missing fails here, since lstat finds the link but realpath needs the
    // target.
    auto real = real_path(location);
    if (!real) return tl::unexpected(real.error());
    location = std::move(*real);
  }
  return normalize_path(location);
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Comparing whole parts keeps /a/bc out of /a/b, which a text prefix would let in. A path is
// within itself, and an empty base contains every path. Here .. is a part like any other, so both
// paths should be resolved first.
bool is_within(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

tl::expected<PreparedFileTarget, ToolError> PreparedFileTarget::bind(const fs::path& path, const fs::path& root) {
  PreparedFileTarget target;
  target.requested = path.is_absolute() ? path : root / path;
  auto resolved = resolve_write_path(target.requested);
  if (!resolved) return tl::unexpected(resolved.error());
  target.resolved = std::move(*resolved);
  // Starts at the parent, so the target is not its own anchor even if it is a directory. For
  // /w/new/f with just /w present, it tries /w/new and then takes /w.
  for (fs::path ancestor = target.resolved.parent_path();; ancestor = ancestor.parent_path()) {
    struct stat st {};
    if (::stat(ancestor.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto anchor = real_path(ancestor);
      if (!anchor) return tl::unexpected(anchor.error());
      target.anchor = std::move(*anchor);
      return target;
    }
    // The root is its own parent, so the climb would not end without this test. The root itself
    // has been tried by then.
    if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path()) break;
  }
  return tl::unexpected(ToolError::validation("Write target has no existing directory anchor"));
}

tl::expected<PreparedFileTarget, ToolError> PreparedFileTarget::bind_existing(const fs::path& path,
                                                                             const fs::path& root) {
  auto target = bind(path, root);
  if (!target) return target;
  struct stat st {};
  // A missing file and something other than a regular file, such as a directory, give the same
  // validation error.
  if (::stat(target->resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return tl::unexpected(ToolError::validation("Read target must be an existing regular file"));
  }
  return target;
}

// If /l linked to /d at binding, a request for /l/f was stored as /d/f. Once /l points to /e,
// resolving gives /e/f and the check fails.
tl::expected<void, ToolError> PreparedFileTarget::revalidate() const {
  auto again = resolve_write_path(requested);
  if (!again) return tl::unexpected(again.error());
  if (!same_path(*again, resolved)) return tl::unexpected(changed());
  // A request that named its location already has just been resolved as
  // `resolved` itself: the same queries again would tell nothing new.
  if (!same_path(requested, resolved)) {
    auto itself = resolve_write_path(resolved);
    if (!itself) return tl::unexpected(itself.error());
    if (!same_path(*itself, resolved)) return tl::unexpected(changed());
  }
  // Resolving accepts missing parts, so it would not notice that the anchor directory was removed.
  // realpath does, because it needs the directory to exist.
  auto anchor_now = real_path(anchor);
  if (!anchor_now) return tl::unexpected(anchor_now.error());
  if (!same_path(*anchor_now, anchor)) return tl::unexpected(changed());
  return {};
}

}  // namespace brenvik_tools::write_authorization
