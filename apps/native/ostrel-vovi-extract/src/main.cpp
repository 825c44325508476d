// ostrel-vovi-extract web|pdf [--cpu-seconds=N] -- <page URL | fallback title>
// ostrel-vovi-extract serve
//
// Reads the document on standard input and writes one JSON result on standard
// output. Limits itself first: N seconds of CPU (SIGXCPU ends it), 2 GiB of
// address space (not under AddressSanitizer, whose shadow memory alone is
// larger), no core files; running out of memory exits with code 3.
//
// `serve` is the same extraction without a program start per document: the
// reader starts it once, with a Unix socket as standard input, and sends one
// message per document (see serve() below). For each, a forked worker in its
// own process group limits itself and extracts exactly as above.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poppler-document.h>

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

namespace extraction = sb_ingest::extraction;

constexpr rlim_t kAddressSpace = rlim_t{2} << 30;

[[noreturn]] void out_of_memory() { ::_exit(extraction::kOutOfMemoryExit); }

void limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit value{soft, hard};
  (void)::setrlimit(resource, &value);
}

void limit_self(long cpu_seconds) {
  limit(RLIMIT_CORE, 0, 0);
  limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 5);
#ifndef OV_EXTRACT_SANITIZED
  limit(RLIMIT_AS, kAddressSpace, kAddressSpace);
#endif
}

// All of standard input, read in large blocks (a stream iterator takes a
// call per byte). The buffer starts at 64 KiB and doubles: zeroing a larger
// one up front costs a page fault per 4 KiB a small document never uses.
std::string read_input() {
  std::string out;
  std::size_t used = 0;
  out.resize(std::size_t{64} << 10);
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

int answer(extraction::Format format, std::string_view document, std::string_view argument) {
  const auto result = format == extraction::Format::kWeb ? sb_ingest::web::extract(document, argument)
                                                         : sb_ingest::pdf::extract(document, argument);
  const std::string text = extraction::encode(result);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int usage() {
  std::cerr << "usage: ostrel-vovi-extract web|pdf [--cpu-seconds=N] -- <page URL | fallback title>\n"
               "       ostrel-vovi-extract serve\n";
  return 2;
}

// ---- serve ----
//
// Standard input is a SOCK_SEQPACKET socket to the reader. Each message is
// "web N" or "pdf N" (N: CPU seconds) with four descriptors: the worker's
// standard input, output and error, and a job socket. The worker's input is
// extraction::worker_header(argument) followed by the document. On the job
// socket the server sends "pid P" once the worker runs in its own process
// group P, then "exit C" or "signal S" when it ended (or "failed <reason>"
// instead of a pid). The worker stays unreaped until the reader closes the
// job socket, so the reader may kill group P until then without the id
// having gone to another process; a job socket closed before the worker
// ended kills the group. The end of the reader's socket ends the server and
// kills its workers; a worker also dies with the server (PR_SET_PDEATHSIG).
//
// Workers are forked from a server that has extracted a page and a PDF once
// and keeps poppler's global tables (its GlobalParams live while a document
// does), so a worker starts with them loaded. While no worker runs, the
// server keeps one forked ahead, which maps its pages while it waits for a
// document (forking it while a worker runs slowed that worker about twice);
// a request that finds none ready (documents read concurrently) forks one
// there and then.

struct Job {
  pid_t pid = -1;
  int pidfd = -1;
  int socket = -1;
  bool ended = false;  // its end was reported
  bool hung = false;   // the reader closed the job socket
};

// A worker forked ahead, waiting on `socket` for its request.
struct Spare {
  pid_t pid = -1;
  int pidfd = -1;
  int socket = -1;
};

void send_text(int socket, const std::string& text) {
  while (::send(socket, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// One message with up to `max_fds` descriptors; the text is empty at the end
// of the socket or on an error, and `ok` false for a message cut short.
struct Received {
  std::string text;
  std::vector<int> fds;
  bool ok = false;
};

Received receive_message(int socket, std::size_t max_fds) {
  Received out;
  char text[64];
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{text, sizeof text};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * max_fds);
  ssize_t n = -1;
  while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out.fds.push_back(fd);
    }
  }
  out.text.assign(text, static_cast<std::size_t>(n));
  out.ok = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  return out;
}

bool send_fds(int socket, const std::string& text, const int* fds, std::size_t count) {
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int) * 4)] = {};
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * count);
  ssize_t sent = -1;
  while ((sent = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent >= 0;
}

// "web N" or "pdf N" with N >= 1.
bool parse_request(std::string_view request, extraction::Format& format, long& cpu_seconds) {
  const bool web = request.starts_with("web ");
  if (!web && !request.starts_with("pdf ")) return false;
  const std::string_view number = request.substr(4);
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), cpu_seconds);
  if (error != std::errc() || end != number.data() + number.size() || cpu_seconds < 1) return false;
  format = web ? extraction::Format::kWeb : extraction::Format::kPdf;
  return true;
}

// Heap pages, about twice what a 100-page PDF's extraction uses. malloc keeps
// them (brk heap, no trimming below 64 MiB, blocks under 32 MiB from the
// heap: the thresholds glibc's dynamic ones grow to in a long-lived process).
constexpr std::size_t kWarmHeap = std::size_t{8} << 20;

void warm_heap() {
#ifndef OV_EXTRACT_SANITIZED  // a sanitizer's allocator has heaps of its own
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  void* block = std::malloc(kWarmHeap);
  if (block == nullptr) return;
  std::memset(block, 0, kWarmHeap);
  // Kept from being optimised away with the free below.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
#endif
}

// Maps this process's pages ahead of the document: after fork() every page
// of the libraries' code would be faulted in again on first use and every
// inherited writable page copied on first write, a few hundred faults that
// otherwise land inside the extraction. Mappings larger than 64 MiB (and all
// under a sanitizer, whose shadow is terabytes of reserve) are left alone.
void populate_mappings() {
#ifndef OV_EXTRACT_SANITIZED
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (std::strstr(line, "[v") != nullptr) continue;  // [vdso], [vvar], [vsyscall]
    if (end - start > (64ul << 20) || perms[0] != 'r') continue;
    const bool writable = perms[1] == 'w' && perms[3] == 'p';
    (void)::madvise(reinterpret_cast<void*>(start), end - start, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
  }
  std::fclose(maps);
#endif
}

// The worker: waits on `socket` for its request and the job's three
// descriptors, then extracts. Never returns.
[[noreturn]] void work(pid_t server, int socket, bool ahead) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != server) ::_exit(1);  // the server ended before the line above
  (void)::setpgid(0, 0);
  // Only its own socket (as descriptor 3) and standard output and error
  // stay open; standard input is /dev/null instead of the reader's socket.
  if (socket != 3 && (::dup2(socket, 3) < 0)) ::_exit(1);
  (void)::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) ::_exit(1);
  ::close(null);
  if (ahead) {
    warm_heap();
    populate_mappings();
  }
  Received request = receive_message(3, 3);
  extraction::Format format = extraction::Format::kPdf;
  long cpu_seconds = 0;
  if (!request.ok || request.fds.size() != 3 || !parse_request(request.text, format, cpu_seconds)) ::_exit(1);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(request.fds[static_cast<std::size_t>(target)], target) < 0) ::_exit(1);
  }
  (void)::close_range(3, ~0U, 0);
  limit_self(cpu_seconds);
  const std::string input = read_input();
  const auto parts = extraction::split_worker_input(input);
  if (!parts) ::_exit(1);
  const int code = answer(format, parts->second, parts->first);
  // The reader has the whole answer at the end of the output, not only once
  // this process's memory is torn down on exit: it reads the answer back
  // meanwhile.
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  ::_exit(code);
}

// Forks a worker that waits for its request; nullopt when that failed
// (errno says why).
std::optional<Spare> fork_worker(bool ahead) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  const pid_t server = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    work(server, pair[1], ahead);
  }
  const int fork_error = errno;
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    errno = fork_error;
    return std::nullopt;
  }
  (void)::setpgid(pid, pid);  // also here, so the group exists before the reader hears of it
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Cannot watch it: it does not run.
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pair[0]);
    errno = error;
    return std::nullopt;
  }
  return Spare{pid, pidfd, pair[0]};
}

void drop(Spare& spare) {
  ::kill(spare.pid, SIGKILL);
  while (::waitpid(spare.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close_all({spare.pidfd, spare.socket});
  spare = Spare{};
}

// Hands one request to a worker (the one forked ahead, else a new one) and
// tells the reader its process id, or answers "failed" on the job socket.
void start(const Received& request, std::optional<Spare>& ahead, std::vector<Job>& jobs) {
  extraction::Format format = extraction::Format::kPdf;
  long cpu_seconds = 0;
  if (!request.ok || request.fds.size() != 4 || !parse_request(request.text, format, cpu_seconds)) {
    if (request.fds.size() == 4) send_text(request.fds[3], "failed a malformed request");
    close_all(request.fds);
    return;
  }
  // The one forked ahead may have ended just now: then a new one.
  std::optional<Spare> worker = std::exchange(ahead, std::nullopt);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!worker) worker = fork_worker(false);
    if (!worker || send_fds(worker->socket, request.text, request.fds.data(), 3)) break;
    drop(*worker);
    worker.reset();
  }
  const int error = errno;
  const int job_socket = request.fds[3];
  close_all({request.fds[0], request.fds[1], request.fds[2]});
  if (!worker) {
    send_text(job_socket, std::string("failed ") + std::strerror(error));
    ::close(job_socket);
    return;
  }
  ::close(worker->socket);
  send_text(job_socket, "pid " + std::to_string(worker->pid));
  jobs.push_back(Job{worker->pid, worker->pidfd, job_socket});
}

void report_end(Job& job) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(job.pid), &info, WEXITED | WNOWAIT) != 0) return;
  job.ended = true;
  if (info.si_code == CLD_EXITED) {
    send_text(job.socket, "exit " + std::to_string(info.si_status));
  } else {
    send_text(job.socket, "signal " + std::to_string(info.si_status));
  }
}

// A small PDF of one line of text, with its cross-reference table.
std::string warm_up_pdf() {
  const std::string content = "BT /F1 12 Tf 72 720 Td (Warm up) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return sb_ingest::pdf::write_objects(objects);
}

int serve() {
  const int control = STDIN_FILENO;
  // What workers start with: a page and a PDF extracted once (regular
  // expressions compiled), and a document kept open so poppler's global
  // tables stay.
  const std::string pdf = warm_up_pdf();
  (void)sb_ingest::web::extract("<html><head><title>Warm up</title></head><body><p>Warm up.</p></body></html>",
                                "https://localhost/");
  (void)sb_ingest::pdf::extract(pdf, "warm up");
  const std::unique_ptr<poppler::document> kept(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));

  std::vector<Job> jobs;
  std::optional<Spare> ahead;
  std::vector<pollfd> fds;
  for (;;) {
    if (jobs.empty() && !ahead) ahead = fork_worker(true);
    fds.assign(1, pollfd{control, POLLIN, 0});
    fds.push_back({ahead ? ahead->pidfd : -1, POLLIN, 0});
    for (const Job& job : jobs) {
      fds.push_back({job.ended ? -1 : job.pidfd, POLLIN, 0});
      fds.push_back({job.hung ? -1 : job.socket, 0, 0});  // only its hang-up
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents != 0 && ahead) drop(*ahead), ahead.reset();  // it ended while it waited
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      Job& job = jobs[i];
      if (fds[2 + 2 * i].revents != 0) report_end(job);
      if (fds[3 + 2 * i].revents != 0) {
        job.hung = true;
        if (!job.ended) ::killpg(job.pid, SIGKILL);  // abandoned by the reader
      }
    }
    std::erase_if(jobs, [](const Job& job) {
      if (!job.ended || !job.hung) return false;
      while (::waitpid(job.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::close(job.pidfd);
      ::close(job.socket);
      return true;
    });
    if (fds[0].revents != 0) {
      Received request = receive_message(control, 4);
      if (request.text.empty() && request.fds.empty()) break;  // the reader has gone
      start(request, ahead, jobs);
    }
  }
  if (ahead) drop(*ahead);
  for (const Job& job : jobs) ::killpg(job.pid, SIGKILL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "serve") {
    if (argc != 2) return usage();
    limit(RLIMIT_CORE, 0, 0);
    return serve();
  }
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

  limit_self(cpu_seconds);
  const std::string document = read_input();
  return answer(mode == "web" ? extraction::Format::kWeb : extraction::Format::kPdf, document, argument);
}
