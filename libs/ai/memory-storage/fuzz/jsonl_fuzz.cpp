// Any bytes as a JSON Lines file: when the reader accepts them, the tail
// repair must leave exactly the bytes the reader left; a failed read changes
// nothing; and a repair only ever cuts the file or ends it with "\n". (A
// repair looks at the last line only, so after cutting a torn line the line
// before it may be torn in turn: repeating it is not a no-op.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <platform/json/value.hpp>

#include "memory_storage/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = memory_storage::files;

const fs::path& scratch() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/ov-jsonl-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path read_path = scratch() / "read.jsonl";
  const fs::path repair_path = scratch() / "repair.jsonl";
  put(read_path, bytes);
  put(repair_path, bytes);

  const auto read = files::read_jsonl<platform::json::Value>(read_path);
  if (!files::repair_jsonl_tail(repair_path)) std::abort();
  const std::string repaired = get(repair_path);
  if (read && get(read_path) != repaired) std::abort();
  if (!read && get(read_path) != bytes) std::abort();  // a failed read changes nothing

  const bool cut = bytes.substr(0, repaired.size()) == repaired;
  const bool ended = repaired.size() == bytes.size() + 1 && repaired.back() == '\n' &&
                     std::string_view(repaired).substr(0, bytes.size()) == bytes;
  if (!cut && !ended) std::abort();
  return 0;
}
