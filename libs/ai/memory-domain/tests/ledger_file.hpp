#pragma once
// A small ledger file for the ledger's tests and their child process: one
// node per line, each append one write of the line and its line feed, then
// fdatasync; a failed append is cut back; a last line without its line feed
// (a torn append) is cut off when the file is opened. It keeps the node
// store's contract the way the memory store does, on a file of its own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "memory_domain/dag/ledger.hpp"
#include "memory_domain/dag/node.hpp"

namespace memory_domain::testing {

class LedgerFile final : public dag::ledger::NodeStore {
 public:
  struct Opened {
    std::shared_ptr<LedgerFile> file;
    std::vector<dag::node::Node> nodes;
  };

  // Opens `path`, making it (and syncing its folder) when missing; cuts a
  // torn last line and reads the rest. A line that does not read fails with
  // "line N: " and the reader's message, and the file is left as it was.
  static tl::expected<Opened, std::string> open(const std::filesystem::path& path) {
    const bool existed = std::filesystem::exists(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(reason("open", path));
    std::shared_ptr<LedgerFile> file(new LedgerFile(fd, path));
    if (!existed) {
      const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool synced = dir >= 0 && ::fsync(dir) == 0;
      if (dir >= 0) ::close(dir);
      if (!synced) return tl::unexpected(reason("sync the folder of", path));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(reason("read", path));
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    Opened out;
    std::size_t at = 0;
    for (std::size_t line = 1;; ++line) {
      const std::size_t lf = text.find('\n', at);
      if (lf == std::string::npos) break;
      auto node = dag::node::read_line(std::string_view(text).substr(at, lf - at));
      if (!node) return tl::unexpected("line " + std::to_string(line) + ": " + node.error().message());
      out.nodes.push_back(std::move(*node));
      at = lf + 1;
    }
    if (at < text.size() && (::ftruncate(fd, static_cast<off_t>(at)) != 0 || ::fdatasync(fd) != 0))
      return tl::unexpected(reason("cut the torn tail of", path));
    file->size_ = at;
    out.file = std::move(file);
    return out;
  }

  ~LedgerFile() override { ::close(fd_); }

  memory_domain::dag::ledger::Persisted persist(const dag::node::Node& node) override {
    if (broken_) return tl::unexpected("the ledger file " + path_.string() + " must be reopened");
    auto line = dag::node::write_line(node);
    if (!line) return tl::unexpected(line.error().message());
    *line += '\n';
    std::size_t limit = line->size();
    if (fail_halfway_) limit /= 2;
    std::size_t done = 0;
    while (done < limit) {
      const ssize_t n = ::pwrite(fd_, line->data() + done, limit - done, static_cast<off_t>(size_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return cut_back(reason("write", path_));
      done += static_cast<std::size_t>(n);
    }
    if (fail_halfway_) {
      fail_halfway_ = false;
      return cut_back("injected failure after half of the line");
    }
    if (::fdatasync(fd_) != 0) return cut_back(reason("sync", path_));
    size_ += line->size();
    return {};
  }

  // The next append writes half its line, then fails and cuts it back.
  void fail_next_halfway() { fail_halfway_ = true; }

 private:
  LedgerFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  static std::string reason(std::string_view what, const std::filesystem::path& path) {
    return "could not " + std::string(what) + " " + path.string() + ": " + std::strerror(errno);
  }

  // Removes what a failed append left; when even that fails, refuses every
  // later append, so nothing is written after a partial line.
  memory_domain::dag::ledger::Persisted cut_back(std::string why) {
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_) != 0) broken_ = true;
    return tl::unexpected(std::move(why));
  }

  const int fd_;
  const std::filesystem::path path_;
  std::size_t size_ = 0;  // bytes of whole, acknowledged lines
  bool fail_halfway_ = false;
  bool broken_ = false;
};

}  // namespace memory_domain::testing
