#pragma once
// Panics: unrecoverable errors of our own code on any thread. A panic is an
// exception that escapes a runtime task or reaches std::terminate, or a call
// of `panic(message)`. Every panic goes through one process-wide hook chain:
// `take_hook` gives the installed hook (the default one when none was set),
// `set_hook` replaces it; a hook that wants the earlier ones to run keeps the
// taken hook and calls it. The default hook prints
// "thread '<name>' panicked at <location>:\n<message>" to standard error.
//
// Thread names are the runtime's names for its threads ("main" for the
// interface thread), never the kernel's, which every thread inherits.
//
// Thread-safe: every function may be called from any thread; hooks run on the
// panicking thread.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace platform::panic {

struct PanicInfo {
  // The payload's text; none when the payload is not a string (an exception
  // that is neither std::exception nor a string).
  std::optional<std::string> payload;
  // "file:line:column"; set only by `panic(message, location)`.
  std::optional<std::string> location;
  // The runtime's name of the panicking thread, none when it has no name.
  std::optional<std::string> thread;
};

using Hook = std::function<void(const PanicInfo&)>;

// The installed hook, leaving the default hook installed in its place.
Hook take_hook();
void set_hook(Hook hook);

// Calls the installed hook with `info`. A hook that throws is caught here.
void raise(const PanicInfo& info);

// `raise` with the message, the caller's location and the thread's name, then
// std::abort.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

// The payload of the exception being handled (call inside a catch block, or
// with std::current_exception()); none when it is not a string.
std::optional<std::string> payload_of(std::exception_ptr exception);

// Installs the terminate handler once: it raises a panic for the exception in
// flight ("terminate called without an active exception" when there is none),
// then aborts. Later calls do nothing.
void install_terminate_handler();

// True once the terminate handler has raised its panic: the abort that
// follows is already reported.
bool terminating() noexcept;

// The calling thread's name. `set_thread_name` keeps at most 63 bytes.
std::optional<std::string> thread_name();
void set_thread_name(std::string_view name);

// The thread's name with JSON string escapes applied, for signal handlers
// (empty when the thread has no name). Reading it is async-signal-safe.
const char* thread_name_json() noexcept;

// Alternate signal stacks: once enabled, `prepare_thread` gives the calling
// thread its own stack (freed when the thread ends). `enable_alt_stacks`
// prepares the calling thread too. Runtime threads call `prepare_thread` when
// they start.
void enable_alt_stacks();
void prepare_thread();

}  // namespace platform::panic
