#pragma once
// A file the user dropped or picked in the page. The page keeps the File under
// a numeric id (fid); reading goes through eval replies of
// `__vovi.readFile(fid, offset, 4194304)`, one chunk at a time, so large files
// never travel as one message. The last copy of a FileRef to go releases the
// fid in the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::reactive {

class Reactor;
class Scope;

// How a read ended: whole, or with the page's reason.
struct FileReadEnd {
  bool ok = true;
  std::string message;  // for a failed read
};

class FileRef {
 public:
  static constexpr std::uint64_t kChunkBytes = 4194304;

  FileRef() = default;

  std::uint64_t fid() const;
  const std::string& name() const;
  std::uint64_t size() const;
  const std::string& mime() const;
  explicit operator bool() const { return state_ != nullptr; }

  // Reads the whole file in order: `on_chunk` gets each chunk's bytes, then
  // `on_end` once. Both run on the interface thread while `scope` lives; the
  // read stops when the scope goes.
  void read(Scope& scope, std::function<void(std::string_view bytes)> on_chunk,
            std::function<void(const FileReadEnd&)> on_end) const;

  struct State;

 private:
  friend class Reactor;
  explicit FileRef(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::reactive
