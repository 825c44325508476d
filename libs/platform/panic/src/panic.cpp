/*
 * Routes panics to one replaceable hook and keeps the per-thread state they report. `panic` and
 * the terminate handler both fill a `PanicInfo`, set `g_terminating`, call `raise` and abort;
 * calling `raise` directly only runs the hook and returns. The hook is process-wide behind a
 * mutex, while names and alternate signal stacks are thread-local and need no lock.
 * `enable_alt_stacks` has to run before `prepare_thread` has an effect.
 */
#include "platform/panic/panic.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::panic {

namespace {

void default_hook(const PanicInfo& info) {
  std::string text = "thread '" + info.thread.value_or("unnamed") + "' panicked";
  if (info.location) text += " at " + *info.location;
  text += ":\n" + info.payload.value_or("panicked with a payload that is not a string") + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Returns a reference into shared state, so callers hold `hook_mutex` for as long as they use it.
Hook& installed_hook() {
  static Hook hook = default_hook;
  return hook;
}

std::atomic<bool> g_terminating{false};
std::atomic<bool> g_alt_stacks{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr std::size_t kNameBytes = 64;
thread_local bool t_named = false;
thread_local char t_name[kNameBytes] = {};
thread_local char t_name_json[kNameBytes * 6 + 1] = {};

// The thread's alternate signal stack, unregistered and freed at thread end.
struct AltStack {
  std::unique_ptr<char[]> memory;
  ~AltStack() {
    if (!memory) return;
    // Runs before `memory` is destroyed, so the kernel lets go of the stack before its bytes are
    // freed.
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    (void)sigaltstack(&none, nullptr);
  }
};
thread_local AltStack t_alt_stack;

[[noreturn]] void on_terminate() {
  PanicInfo info;
  info.payload = "terminate called without an active exception";
  // An exception that is not a string replaces the default text with none, so `default_hook`
  // prints its own fallback.
  if (std::exception_ptr current = std::current_exception()) info.payload = payload_of(current);
  info.thread = thread_name();
  // Set before the hook runs, so `terminating()` is already true inside it.
  g_terminating.store(true);
  raise(info);
  std::abort();
}

}  // namespace

Hook take_hook() {
  std::lock_guard lock(hook_mutex());
  Hook taken = std::move(installed_hook());
  // A moved-from std::function has an unspecified value, so the default goes back under the same
  // lock.
  installed_hook() = default_hook;
  return taken;
}

void set_hook(Hook hook) {
  std::lock_guard lock(hook_mutex());
  // An empty hook would throw std::bad_function_call when called, so it selects the default
  // instead.
  installed_hook() = hook ? std::move(hook) : Hook(default_hook);
}

void raise(const PanicInfo& info) {
  Hook hook;
  {
    std::lock_guard lock(hook_mutex());
    // Copied so that the hook runs unlocked and may itself call `take_hook` or `set_hook` without
    // deadlock.
    hook = installed_hook();
  }
  try {
    hook(info);
  } catch (...) {
    static constexpr char kText[] = "a panic hook failed\n";
    (void)!::write(2, kText, sizeof kText - 1);
  }
}

void panic(std::string_view message, std::source_location location) {
  PanicInfo info;
  info.payload = std::string(message);
  info.location = std::string(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
                  std::to_string(location.column());
  info.thread = thread_name();
  g_terminating.store(true);
  raise(info);
  std::abort();
}

std::optional<std::string> payload_of(std::exception_ptr exception) {
  if (!exception) return std::nullopt;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a string from a null pointer is undefined, so null counts as no payload.
    return s == nullptr ? std::nullopt : std::optional<std::string>(s);
  } catch (...) {
  }
  return std::nullopt;
}

void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

bool terminating() noexcept { return g_terminating.load(); }

std::optional<std::string> thread_name() {
  if (!t_named) return std::nullopt;
  return std::string(t_name);
}

void set_thread_name(std::string_view name) {
  const std::size_t n = std::min(name.size(), kNameBytes - 1);
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
  t_named = true;
  // Escaped once here, so a signal handler only copies bytes.
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(t_name[i]);
    if (c == '"' || c == '\\') {
      t_name_json[out++] = '\\';
      t_name_json[out++] = static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // Non-ASCII bytes are escaped too: a cut name may end inside a character.
      t_name_json[out++] = '\\';
      t_name_json[out++] = 'u';
      t_name_json[out++] = '0';
      t_name_json[out++] = '0';
      t_name_json[out++] = kHex[c >> 4];
      t_name_json[out++] = kHex[c & 15];
    } else {
      t_name_json[out++] = static_cast<char>(c);
    }
  }
  t_name_json[out] = '\0';
}

const char* thread_name_json() noexcept { return t_name_json; }

void enable_alt_stacks() {
  g_alt_stacks.store(true);
  prepare_thread();
}

void prepare_thread() {
  if (!g_alt_stacks.load() || t_alt_stack.memory) return;
  // Large enough for a handler that walks the stack and formats a note.
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
  // Left uninitialised: the kernel writes it only when a signal arrives, so
  // its pages stay untouched until then.
  auto memory = std::make_unique_for_overwrite<char[]>(size);
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = size;
  // Ownership moves to the thread only if the kernel took the stack; otherwise the buffer is freed
  // on return and a later call tries again.
  if (sigaltstack(&stack, nullptr) == 0) t_alt_stack.memory = std::move(memory);
}

}  // namespace platform::panic
