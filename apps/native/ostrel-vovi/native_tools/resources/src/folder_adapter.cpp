/*
 * Turns folder choices into paths that tools can work in, and paths into file URLs.
 * selected_folder is the shared core: typed_folder feeds it user text, and tool_context uses it to
 * recheck the folder recorded in an attempt. An attempt without a folder gets the config's
 * chat-context folder instead, created on demand. The disk work runs as blocking jobs on the
 * runtime while the caller waits for the result.
 */
#include "ostrel_vovi_native_resources/folder_adapter.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <brenvik_tools_core/error.hpp>
#include <platform/text/utf8.hpp>

namespace ostrel_vovi_native_resources::resources::folder_adapter {

namespace fs = std::filesystem;

namespace {

tl::unexpected<std::string> folder_refused(std::string text) { return tl::unexpected(std::move(text)); }

// Makes `folder` and its missing parents, each 0700 before the mask; 0 or errno.
int make_private_folders(const fs::path& folder) {
  fs::path built;
  // Goes from the root down, so "/a/b" tries "/", "/a" and "/a/b". Folders that already exist keep
  // their mode.
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    // EEXIST also comes back when a plain file has the name, which is why the finished path is
    // checked with stat below.
    if (errno != EEXIST) return errno;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Bytes a path segment keeps as they are in a URL.
bool url_safe(unsigned char c) {
  // Refuses control bytes, space, DEL and everything above ASCII, so each byte of a UTF-8
  // character gets escaped.
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%': case '\\':
      return false;
    default:
      return true;
  }
}

}  // namespace

// Resolves symlinks and dot parts, so the result names the real folder. A path that can't be
// resolved and a path that resolves to something other than a folder get different messages.
tl::expected<fs::path, std::string> selected_folder(const fs::path& path,
                                                    const platform::async::RuntimeHandle& runtime) {
  if (!path.is_absolute()) return folder_refused("Enter an absolute folder path");
  struct Resolved {
    fs::path canonical;
    bool folder = false;
  };
  auto pool = runtime;
  auto job = pool.spawn_blocking("resolve folder", [path]() -> std::optional<Resolved> {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    const bool folder = fs::is_directory(canonical, ec);
    return Resolved{std::move(canonical), folder && !ec};
  });
  auto resolved = job.get(platform::async::CancellationToken::none());
  if (!resolved || !*resolved) return folder_refused("Folder is unavailable");
  if (!(*resolved)->folder) return folder_refused("Choose an existing folder");
  return std::move((*resolved)->canonical);
}

tl::expected<std::optional<fs::path>, std::string> typed_folder(std::string_view text,
                                                               const platform::async::RuntimeHandle& runtime) {
  const std::string_view trimmed = platform::text::trim(text);
  // Blank text is a valid answer meaning no folder, so it gives an empty optional and not an
  // error.
  if (trimmed.empty()) return std::optional<fs::path>();
  auto folder = selected_folder(fs::path(trimmed), runtime);
  if (!folder) return folder_refused(std::move(folder.error()));
  return std::optional<fs::path>(std::move(*folder));
}

tl::expected<fs::path, std::string> tool_context(const native_tool_config::NativeToolConfig& config,
                                                 const brenvik_message::attempt_record::Attempt& attempt) {
  if (attempt.folder) {
    auto canonical = selected_folder(*attempt.folder, config.runtime());
    if (!canonical) return folder_refused(std::move(canonical.error()));
    // The recorded path is resolved again at each use. If a symlink on the way now leads
    // elsewhere, the result no longer matches and the tools are refused, instead of running in a
    // folder other than the recorded one.
    if (!brenvik_message::attempt_record::same_folder(*canonical, *attempt.folder)) {
      return folder_refused("The working folder has changed");
    }
    return canonical;
  }
  auto pool = config.runtime();
  auto job = pool.spawn_blocking("chat-context folder",
                                 [folder = config.chat_context()] { return make_private_folders(folder); });
  auto made = job.get(platform::async::CancellationToken::none());
  // Two layers can fail: the job itself, which has only a message, and the folder creation inside
  // it, which returns an errno.
  if (!made) return folder_refused(brenvik_tools_core::ToolError::io_text(made.error().message()).message());
  if (*made != 0) return folder_refused(brenvik_tools_core::ToolError::io(*made).message());
  return config.chat_context();
}

std::optional<std::string> directory_url(const fs::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  const std::string& text = folder.native();
  url.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || url_safe(c)) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      // The high half of the byte comes first: a space, 0x20, gives '2' and then '0'.
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  if (url.back() != '/') url.push_back('/');
  return url;
}

}  // namespace ostrel_vovi_native_resources::resources::folder_adapter
