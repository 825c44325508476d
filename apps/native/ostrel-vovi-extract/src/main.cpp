// ostrel-vovi-extract web|pdf [--cpu-seconds=N] -- <page URL | fallback title>
//
// Reads the document on standard input and writes one JSON result on standard
// output. Limits itself first: N seconds of CPU (SIGXCPU ends it), 2 GiB of
// address space (not under AddressSanitizer, whose shadow memory alone is
// larger), no core files; running out of memory exits with code 3.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "sb_ingest/extraction.hpp"
#include "sb_ingest/pdf.hpp"
#include "sb_ingest/web.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OV_EXTRACT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OV_EXTRACT_SANITIZED 1
#endif
#endif

namespace {

constexpr rlim_t kAddressSpace = rlim_t{2} << 30;

[[noreturn]] void out_of_memory() { ::_exit(sb_ingest::extraction::kOutOfMemoryExit); }

void limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit value{soft, hard};
  (void)::setrlimit(resource, &value);
}

// All of standard input, read in large blocks (a stream iterator takes a
// call per byte).
std::string read_input() {
  std::string out;
  std::size_t used = 0;
  out.resize(std::size_t{1} << 20);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(STDIN_FILENO, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

int usage() {
  std::cerr << "usage: ostrel-vovi-extract web|pdf [--cpu-seconds=N] -- <page URL | fallback title>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode != "web" && mode != "pdf") return usage();
  long cpu_seconds = 60;
  std::string argument;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      if (i + 1 < argc) argument = argv[i + 1];
      break;
    }
    if (arg.starts_with("--cpu-seconds=")) {
      const std::string_view value = arg.substr(14);
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), cpu_seconds);
      if (error != std::errc() || end != value.data() + value.size() || cpu_seconds < 1) return usage();
      continue;
    }
    return usage();
  }

  limit(RLIMIT_CORE, 0, 0);
  limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 5);
#ifndef OV_EXTRACT_SANITIZED
  limit(RLIMIT_AS, kAddressSpace, kAddressSpace);
#endif

  const std::string document = read_input();
  const auto result = mode == "web" ? sb_ingest::web::extract(document, argument)
                                    : sb_ingest::pdf::extract(document, argument);
  const std::string answer = sb_ingest::extraction::encode(result);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
