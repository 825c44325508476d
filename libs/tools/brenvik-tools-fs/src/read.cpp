/*
 * Reads one file for a tool call and answers with numbered text lines, an attached image, or a
 * short notice for binary data. Both execute entry points lead to read(), which applies the
 * secrets rule, fetches the whole content from the sandbox or through load(), and only then picks
 * the form of the answer. The size is examined before the content is fetched, and load() checks it
 * again while reading. Text and image results are recorded in the context's file time state when
 * there is one; a binary notice is not.
 */
#include "brenvik_tools_fs/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>

#include <brenvik_sandbox/sandbox.hpp>
#include <brenvik_util/file_time.hpp>
#include <brenvik_util/string.hpp>
#include <platform/log/log.hpp>
#include <platform/walk/no_links.hpp>

#include "brenvik_tools_fs/read_images.hpp"
#include "common.hpp"

namespace brenvik_tools_fs::read {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;

namespace {

const platform::log::Logger kLog{"brenvik_tools_fs::read"};

// Entries with a slash name a file inside its folder. They can never equal a bare file name, so
// they match only through the substring test in is_sensitive_file().
constexpr std::string_view kSensitive[] = {
    ".env",         ".env.local",   ".env.development", ".env.production", ".env.staging",      ".env.test",
    "credentials.json", "secrets.json", "secrets.yaml", "secrets.yml",  ".npmrc",            ".pypirc",
    ".netrc",       ".aws/credentials", ".ssh/id_rsa",  ".ssh/id_ed25519", ".ssh/id_dsa",
};

// A non-negative JSON integer, else the default.
std::uint64_t count_arg(const json::Value& args, std::string_view key, std::uint64_t fallback) {
  const json::Value* value = args.find(key);
  // A missing or wrongly typed argument is no error: the caller silently gets the default.
  if (value == nullptr || !value->is_number()) return fallback;
  auto n = value->as_u64();
  return n ? *n : fallback;
}

// With a null buffer realpath() allocates the result, hence the free(). A path that does not exist
// gives nullopt; read() then judges the given path alone and leaves the error to load().
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Owns a descriptor so that each early return in load() closes it. A negative value from a failed
// open is accepted and never closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two owners would close the same number twice, and the second close could hit an unrelated file
  // opened in between.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ToolError too_large(std::uint64_t size) {
  return ToolError::validation("File too large (" + std::to_string(size) + " bytes). Maximum allowed size is " +
                               std::to_string(kMaxFileBytes) + " bytes.");
}

ToolError missing(const std::string& path) {
  std::string message = "File not found: " + path;
  if (auto suggestion = suggest_similar_file(path)) message += "\n\nDid you mean: " + *suggestion;
  return ToolError::file_not_found(message);
}

ToolError sensitive(const std::string& path) {
  kLog.warn("Attempted to read sensitive file", {{"path", path}});
  return ToolError::permission_denied("Cannot read sensitive file: " + path +
                                      ". This file may contain secrets or credentials.");
}

// The path the kernel gives for an open descriptor: the file actually opened,
// whatever links led to it.
std::optional<std::string> opened_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink() cuts a long target without reporting it, so a result that fills the buffer counts
  // as unknown. load() refuses the file in that case when the secrets rule applies.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The bytes of a regular file at `path`, at most the limit plus one. With
// `Links::kRefused` no component of the path may be a link; with
// `check_sensitive` the file actually opened must pass the secrets rule, so a
// link swapped in after the path was checked cannot lead to one.
tl::expected<std::string, ToolError> load(const std::string& path, Links links, bool check_sensitive) {
  // Non-blocking, so that opening a FIFO returns at once.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  Descriptor file(links == Links::kRefused ? platform::walk::open_without_links(path, kFlags)
                                           : ::open(path.c_str(), kFlags));
  if (file.get() < 0) {
    // Saved at once, because the logging and stat() calls below may overwrite errno.
    const int error = errno;
    if (error == ELOOP && links == Links::kRefused) {
      kLog.warn("A link appeared in a resolved path", {{"path", path}});
      return tl::unexpected(ToolError::permission_denied("The path changed while it was being read: " + path +
                                                         ". Try again."));
    }
    struct stat st {};
    // Only a path that cannot be examined is reported as missing, with a suggestion. A file that
    // exists but cannot be opened, for example for lack of permission, keeps the error of the
    // open.
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(missing(path));
    return tl::unexpected(ToolError::io(error));
  }
  if (check_sensitive) {
    const auto opened = opened_path(file.get());
    if (!opened || is_sensitive_file(*opened)) return tl::unexpected(sensitive(path));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so type and size belong to the file that was opened even if
  // the path now leads elsewhere.
  if (::fstat(file.get(), &st) != 0) return tl::unexpected(ToolError::io(errno));
  // Opening a folder read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(ToolError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ToolError::validation("Not a regular file: " + path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFileBytes) return tl::unexpected(too_large(size));
  // F_SETFL replaces the status flags as a whole, so the current ones are fetched and just the
  // non-blocking bit is taken out.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(ToolError::io(errno));
  }
  std::string bytes;
  // The spare byte lets a file of unchanged size finish without growing the buffer: for 100 bytes
  // the buffer is 101, one read can give 100, and the next returns 0.
  bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // A full buffer either grows or ends the loop, so read() never gets a length of zero, whose
      // result of 0 would look like the end of the file.
      if (bytes.size() > kMaxFileBytes) break;
      // Serves files that hold more than their reported size. A size of 0 starts with 1 byte, then
      // 4098, then 12292, unless the cap of the limit plus one comes first.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxFileBytes + 1));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ToolError::io(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  // The file grew past the limit after it was examined.
  if (filled > kMaxFileBytes) return tl::unexpected(too_large(filled));
  return bytes;
}

std::string format_window(std::string_view text, std::uint64_t offset, std::uint64_t limit, std::size_t& count) {
  const auto all = common::lines(text);
  std::string out;
  count = 0;
  for (std::uint64_t i = offset; i < all.size() && count < limit; ++i, ++count) {
    if (count > 0) out += '\n';
    std::string number = std::to_string(i + 1);
    // Right-aligns to five columns: 42 gets three spaces, and a number of five or more digits is
    // printed as it is.
    if (number.size() < 5) out.append(5 - number.size(), ' ');
    out += number;
    out += "|\t";
    const std::string_view line = all[i];
    // The limit counts bytes, not characters, and a line of exactly that length is shown whole.
    if (line.size() > kMaxLineBytes) {
      out += brenvik_util::string::truncate_to_char_boundary(line, kMaxLineBytes);
      out += "... [truncated]";
    } else {
      out += line;
    }
  }
  return out;
}

}  // namespace

// Looks at the text of the path only and follows no links, which is why read() also passes the
// resolved path and load() the path of the open descriptor. Matching is case-sensitive and an
// entry counts anywhere in the path, so "/srv/.env.d/notes" is refused.
bool is_sensitive_file(const fs::path& path) {
  const std::string name = common::utf8_lossy(path.filename().native());
  const std::string& whole = path.native();
  for (const auto entry : kSensitive) {
    if (name == entry || whole.find(entry) != std::string::npos) return true;
  }
  return false;
}

// Scores each folder entry by the characters that agree at the same position, less the difference
// in byte length. "mian.cpp" against "main.cpp" has 6 matches and no difference, so it scores 6.
// Any failure to look gives no suggestion.
std::optional<std::string> suggest_similar_file(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!path.has_filename() || parent.empty()) return std::nullopt;
  const std::string target = common::utf8_lossy(path.filename().native());
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
  DIR* folder = ::opendir(parent.c_str());
  if (folder == nullptr) return std::nullopt;
  std::optional<std::string> best;
  std::size_t best_score = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string candidate = common::utf8_lossy(name);
    // Positional matches over characters, ASCII letters folded.
    std::size_t matches = 0;
    std::size_t a = 0, b = 0;
    while (a < target.size() && b < candidate.size()) {
      // Takes the character's length from its lead byte, capped at the end of the string so that
      // the views below stay inside it.
      const auto length_of = [](std::string_view s, std::size_t at) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[at]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return std::min(n, s.size() - at);
      };
      const std::size_t la = length_of(target, a), lb = length_of(candidate, b);
      std::string_view ca(target.data() + a, la), cb(candidate.data() + b, lb);
      const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      // Only single-byte characters are folded; longer ones must agree byte for byte.
      if (la == 1 && lb == 1 ? fold(ca[0]) == fold(cb[0]) : ca == cb) ++matches;
      a += la;
      b += lb;
    }
    const std::size_t difference = target.size() > candidate.size() ? target.size() - candidate.size()
                                                                    : candidate.size() - target.size();
    // The values are unsigned, so a plain subtraction would wrap to a huge score.
    const std::size_t score = matches > difference ? matches - difference : 0;
    // The score must exceed a third of the name's length, rounded down. A dropped letter shifts
    // all that follows: "confg.json" against "config.json" has 4 matches less 1, and 3 is not
    // above 10 / 3 = 3. On a tie the entry listed first stays.
    if (score > target.size() / 3 && (!best || score > best_score)) {
      // Uses the raw entry name, not the converted one, so the path still names the real file when
      // its bytes are not valid UTF-8.
      best = (parent / name).string();
      best_score = score;
    }
  }
  ::closedir(folder);
  return best;
}

std::string ReadTool::description() const {
  return "Reads a file from the local filesystem.\n\nUsage:\n- The filePath parameter must be an absolute path, not a "
         "relative path\n- By default, it reads up to 2000 lines starting from the beginning of the file\n- You can "
         "optionally specify a line offset and limit\n- Results are returned with line numbers starting at 1";
}

json::Value ReadTool::parameters_schema() const { return *shared_parameters_schema(); }

// The schema never changes: it is built once and every call shares it.
json::SharedValue ReadTool::shared_parameters_schema() const {
  // Initialisation of a local static is thread-safe, so simultaneous first calls still build one
  // schema.
  static const json::SharedValue schema = common::object(
      {{"type", "object"},
       {"required", json::Array{json::Value("filePath")}},
       {"properties",
        common::object({{"filePath", common::property("string", "The absolute path to the file to read")},
                        {"offset", common::property("integer", "The line number to start reading from (0-based)")},
                        {"limit", common::property("integer", "The number of lines to read (defaults to 2000)")}})}});
  return schema;
}

ToolResult ReadTool::execute(json::Value args, const ToolContext& ctx) const { return read(args, ctx, false); }

ToolResult ReadTool::execute_after_permission(json::Value args, const ToolContext& ctx) const {
  return read(args, ctx, true);
}

ToolResult ReadTool::read(const json::Value& args, const ToolContext& ctx, bool approved, bool attach_images) const {
  const std::string* given = common::string_arg(args, "filePath");
  if (given == nullptr) return tl::unexpected(ToolError::validation("filePath is required"));
  const std::string path = *given;
  const std::uint64_t offset = count_arg(args, "offset", 0);
  const std::uint64_t limit = count_arg(args, "limit", kDefaultLimit);
  const bool sandboxed = ctx.sandbox != nullptr;

  // Approval lifts the secrets rule only outside a sandbox; inside one it applies to approved
  // calls too.
  const bool check_sensitive = !approved || sandboxed;
  if (check_sensitive) {
    // realpath() works on the host's tree, so it is skipped for a path that is to be read in the
    // sandbox.
    const auto real = sandboxed ? std::nullopt : real_path(path);
    // Both forms count: a secret name is refused wherever it links to, and so is a harmless name
    // that links to a secret.
    if (is_sensitive_file(path) || (real && is_sensitive_file(*real))) return tl::unexpected(sensitive(path));
  }

  std::string bytes;
  if (sandboxed) {
    const fs::path inside = ctx.to_sandbox_path(path);
    auto exists = ctx.sandbox->file_exists(inside);
    if (!exists) return tl::unexpected(ToolError::execution_failed("Sandbox error: " + exists.error().message()));
    if (!*exists) return tl::unexpected(missing(path));
    auto info = ctx.sandbox->file_info(inside);
    if (!info) return tl::unexpected(ToolError::execution_failed("Sandbox error: " + info.error().message()));
    // Tested before get_file(), so an oversized file is not fetched into memory.
    if (info->size > kMaxFileBytes) return tl::unexpected(too_large(info->size));
    auto content = ctx.sandbox->get_file(inside);
    if (!content) return tl::unexpected(ToolError::execution_failed("Sandbox read error: " + content.error().message()));
    bytes = std::move(*content);
  } else {
    auto content = load(path, links_, check_sensitive);
    if (!content) return tl::unexpected(content.error());
    bytes = std::move(*content);
  }

  if (attach_images) {
    auto image = images::output(bytes, path, sandboxed);
    if (!image) return tl::unexpected(image.error());
    // An empty value means the bytes are no known image, and they go on to the text route. An
    // image that was recognised but not attached also returns here, with its notice, and counts as
    // read.
    if (*image) {
      if (ctx.file_time_state) ctx.file_time_state->record_read(ctx.session_id, path);
      return std::move(**image);
    }
  }

  // Only the start is searched, so a NUL byte further on does not make the file binary. An empty
  // file passes as text.
  const std::size_t probe = std::min(bytes.size(), kBinaryProbeBytes);
  if (std::string_view(bytes).substr(0, probe).find('\0') != std::string_view::npos) {
    return ToolOutput{"Read " + path,
                      "[Binary file: " + std::to_string(bytes.size()) +
                          " bytes]\n\nThis file appears to be binary and cannot be displayed as text.",
                      common::object({{"binary", true},
                                      {"size", static_cast<std::uint64_t>(bytes.size())},
                                      {"path", path},
                                      {"sandboxed", sandboxed}})};
  }
  const std::string text = common::utf8_lossy(bytes);
  bytes.clear();
  // Recorded for the whole file, however small the window shown.
  if (ctx.file_time_state) ctx.file_time_state->record_read(ctx.session_id, path);
  std::size_t count = 0;
  std::string output = format_window(text, offset, limit, count);
  // "lines" is the number of lines shown, not the total in the file.
  return ToolOutput{"Read " + path, std::move(output),
                    common::object({{"lines", static_cast<std::uint64_t>(count)},
                                    {"offset", offset},
                                    {"path", path},
                                    {"sandboxed", sandboxed}})};
}

}  // namespace brenvik_tools_fs::read
