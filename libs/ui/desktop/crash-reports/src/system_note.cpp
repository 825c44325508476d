/*
 * Turns a fatal signal into a two-line JSON note on disk, one header line and one body line, from
 * inside the signal handler. `install` prepares whatever would need allocation or locking (path,
 * JSON fragments, the executable's address range, a warmed-up `backtrace`) and registers
 * `on_signal` last. The handler then assembles the note in a fixed static buffer, writes it out in
 * one file, flushes the log and re-raises the signal with its default action. The prepared globals
 * are plain variables, so they must not change once the handlers are in place.
 */
#include "ostrel_crash_reports/system_note.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/panic/panic.hpp>

#include "file_io.hpp"

namespace ostrel_crash_reports::system_note {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 16;

// Prepared by `install`, read-only afterwards (also by the handler).
std::string g_path;
std::string g_header;        // the header line, with its line feed
std::string g_body_start;    // {"pid":N,"exception":{"type":"
std::string g_frame_prefix;  // "<process name>+0x"
// The executable occupies the half-open range [g_exe_start, g_exe_end). `g_exe_base` is the load
// bias, subtracted so that frame offsets stay the same between runs despite address randomisation.
// While start and end are both zero no address matches, and frames are printed as absolute
// addresses.
std::uintptr_t g_exe_start = 0;
std::uintptr_t g_exe_end = 0;
std::uintptr_t g_exe_base = 0;

// The handler's output, assembled before the file is opened.
char g_note[64 * 1024];
// Bytes of `g_note` in use. The buffer is not null-terminated, so this count alone marks the end
// of the text.
std::size_t g_used = 0;

// Bytes that no longer fit are dropped, so the buffer can't be overrun. The put functions neither
// allocate nor lock, which lets the handler call them.
void put(const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n && g_used < sizeof g_note; ++i) g_note[g_used++] = text[i];
}
void put(const char* text) { put(text, std::strlen(text)); }
void put(const std::string& text) { put(text.data(), text.size()); }

// Digits come out lowest first and are then emitted backwards: 0x1a2b is stored as b, 2, a, 1 and
// printed as "1a2b". The do-while makes zero print as "0".
void put_hex(std::uintptr_t value) {
  char digits[2 * sizeof value];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n > 0) put(&digits[--n], 1);
}

void put_decimal(long value) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating the lowest long would overflow, so the value is moved one towards zero first: -6
  // gives -(-5) + 1 = 6.
  unsigned long v = negative ? static_cast<unsigned long>(-(value + 1)) + 1 : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) put("-", 1);
  while (n > 0) put(&digits[--n], 1);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "a signal";
  }
}

// Codes such as SI_USER mean the same for every signal and are tried first. The others reuse the
// same small numbers, so the signal has to decide: 1 is SEGV_MAPERR for SIGSEGV but BUS_ADRALN for
// SIGBUS. A null result makes `write_note` print the number instead.
const char* code_name(int sig, int code) {
  switch (code) {
    case SI_USER:
      return "SI_USER";
    case SI_KERNEL:
      return "SI_KERNEL";
    case SI_QUEUE:
      return "SI_QUEUE";
    case SI_TKILL:
      return "SI_TKILL";
    case SI_TIMER:
      return "SI_TIMER";
    case SI_MESGQ:
      return "SI_MESGQ";
    case SI_ASYNCIO:
      return "SI_ASYNCIO";
    default:
      break;
  }
  if (sig == SIGSEGV) {
    if (code == SEGV_MAPERR) return "SEGV_MAPERR";
    if (code == SEGV_ACCERR) return "SEGV_ACCERR";
  } else if (sig == SIGBUS) {
    if (code == BUS_ADRALN) return "BUS_ADRALN";
    if (code == BUS_ADRERR) return "BUS_ADRERR";
    if (code == BUS_OBJERR) return "BUS_OBJERR";
  } else if (sig == SIGILL) {
    // The names must stay in the numeric order of the codes, which run from 1 to 8 without gaps:
    // ILL_PRVREG is 6 and reads entry 5. The same holds for the SIGFPE table below.
    static const char* const kNames[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                         "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
    if (code >= ILL_ILLOPC && code <= ILL_BADSTK) return kNames[code - ILL_ILLOPC];
  } else if (sig == SIGFPE) {
    static const char* const kNames[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                         "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
    if (code >= FPE_INTDIV && code <= FPE_FLTSUB) return kNames[code - FPE_INTDIV];
  }
  return nullptr;
}

// Restores the default action before raising, so the process ends with the original signal as its
// exit status. That signal is blocked while its handler runs, so the raise takes effect once
// `on_signal` returns.
void reraise(int sig) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  (void)sigaction(sig, &plain, nullptr);
  (void)raise(sig);
}

// The interrupted instruction, where the frames of interest begin.
std::uintptr_t interrupted_pc(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void write_note(int sig, const siginfo_t* info, const void* context) {
  g_used = 0;
  put(g_header);
  put(g_body_start);
  put(signal_name(sig));
  put("\",\"signal\":\"");
  const int code = info != nullptr ? info->si_code : SI_USER;
  if (const char* name = code_name(sig, code)) {
    put(name);
  } else {
    put("code ");
    put_decimal(code);
  }
  put("\"},\"faultingThread\":0,\"threads\":[{\"name\":\"");
  const char* thread = platform::panic::thread_name_json();
  put(thread[0] != '\0' ? thread : "unnamed");
  put("\",\"frames\":[");
  // The handler's own frames and the signal trampoline come first: start at
  // the interrupted instruction when the walk finds it.
  constexpr int kWalk = kMaxFrames + 8;
  // The walk takes 24 entries to keep 16. With the interrupted instruction at index 3, frames 3 to
  // 18 are written.
  void* frames[kWalk];
  const int count = backtrace(frames, kWalk);
  // Used when the walk doesn't contain the interrupted instruction: only entry 0, which lies in
  // the handler's own code, is skipped.
  int first = 1;
  const std::uintptr_t pc = interrupted_pc(context);
  for (int i = 0; i < count && pc != 0; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
      first = i;
      break;
    }
  }
  const int last = std::min(count, first + kMaxFrames);
  for (int i = first; i < last; ++i) {
    if (i > first) put(",");
    put("{\"symbol\":\"");
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    // An address inside the executable becomes name plus offset: 0x555555555a2b with base
    // 0x555555554000 prints as +0x1a2b. Addresses in shared libraries stay absolute.
    if (address >= g_exe_start && address < g_exe_end) {
      put(g_frame_prefix);
      put_hex(address - g_exe_base);
    } else {
      put("0x");
      put_hex(address);
    }
    put("\"}");
  }
  put("]}]}\n");

  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_used) {
    // A write may take only part of the buffer, so the next round continues at `done`.
    const ssize_t n = ::write(fd, g_note + done, g_used - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::atomic<bool> g_in_handler{false};
// Set once `write_note` returns, even if the file could not be opened, so waiting threads are
// released either way.
std::atomic<bool> g_note_written{false};

// A second thread that faults while the first writes the note waits for it,
// at most two seconds: re-raising at once would end the process with the
// note cut short. Only async-signal-safe calls.
void wait_for_the_note() {
  const timespec tick{0, 10 * 1000 * 1000};
  for (int i = 0; i < 200 && !g_note_written.load(); ++i) (void)nanosleep(&tick, nullptr);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool reported = sig == SIGABRT && platform::panic::terminating();
  // A second thread crashing meanwhile writes nothing over the first note.
  if (!reported) {
    // `exchange` returns the previous value, so exactly one thread sees false and writes. The flag
    // is never reset, which also keeps two threads from filling `g_note` at once.
    if (!g_in_handler.exchange(true)) {
      write_note(sig, info, context);
      g_note_written.store(true);
    } else {
      wait_for_the_note();
    }
  }
  // The log's last lines are the crash report's evidence.
  platform::log::flush_for_crash();
  errno = saved_errno;
  reraise(sig);
}

// The executable's loaded range, from the program headers of the first object.
int find_executable(struct dl_phdr_info* info, std::size_t, void*) {
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    low = std::min(low, start);
    high = std::max(high, static_cast<std::uintptr_t>(start + header.p_memsz));
  }
  g_exe_base = info->dlpi_addr;
  g_exe_start = low == UINTPTR_MAX ? 0 : low;
  g_exe_end = high;
  return 1;  // the first object is the executable
}

}  // namespace

// Calls are serialised by the mutex. Once installed, further calls return true and ignore their
// arguments; a folder that can't be created returns false and leaves a later call free to try
// again.
bool install(const std::filesystem::path& folder, std::string_view process_name) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return true;
  if (!file_io::create_private_dirs(folder)) return false;

  const std::string pid = std::to_string(::getpid());
  const std::string name(process_name);
  g_path = (folder / (name + "-" + pid + ".ips")).string();
  std::string quoted_name;
  // The escaped name goes into the JSON fragments, while the file name uses the raw one.
  platform::json::append_escaped(quoted_name, name);
  g_header = "{\"app_name\":\"" + quoted_name + "\",\"bug_type\":\"309\",\"pid\":" + pid + "}\n";
  g_body_start = "{\"pid\":" + pid + ",\"exception\":{\"type\":\"";
  g_frame_prefix = quoted_name + "+0x";
  dl_iterate_phdr(find_executable, nullptr);

  // backtrace loads its unwinder on first use, which a signal handler may not.
  void* warm[2];
  (void)backtrace(warm, 2);

  platform::panic::enable_alt_stacks();
  bool ok = true;
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_ONSTACK runs the handler on the alternate stack; after a stack overflow the normal stack
    // has no room left for it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) ok = false;
  }
  installed = true;
  return ok;
}

}  // namespace ostrel_crash_reports::system_note
