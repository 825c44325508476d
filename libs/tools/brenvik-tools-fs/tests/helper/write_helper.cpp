// Runs one direct write of the write tool under a file-creation mask and a
// file-size limit, which must not be set in the test process itself.
//   write_helper <umask octal> <size limit, 0 for none> <target> <content bytes>
// Prints "ok" or the error's text.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <brenvik_tools_fs/write.hpp>
#include <platform/json/value.hpp>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  ::umask(static_cast<mode_t>(std::strtoul(argv[1], nullptr, 8)));
  const auto limit = std::strtoull(argv[2], nullptr, 10);
  if (limit != 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
  }
  const std::filesystem::path target = argv[3];
  platform::json::Object args;
  args.insert_or_assign("filePath", target.string());
  args.insert_or_assign("content", std::string(std::strtoull(argv[4], nullptr, 10), 'n'));
  const auto ctx = brenvik_tools_core::ToolContext::minimal("s", "m", "standard", target.parent_path(),
                                                            platform::async::CancellationToken());
  const auto result = brenvik_tools_fs::write::WriteTool().execute(platform::json::Value(std::move(args)), ctx);
  std::printf("%s", result ? "ok" : result.error().message().c_str());
  return result ? 0 : 1;
}
