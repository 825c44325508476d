#pragma once
// The system's own crash report, written by us: handlers for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT, each run on an alternate stack, write
// "<process name>-<pid>.ips" into the notes folder and re-raise the signal.
// The note has the layout ips::parse reads: a header line, then "pid",
// "exception" (the signal's name and its si_code's name), "faultingThread" 0
// and the one thread with its name and at most 16 frames. A frame reads
// "<process name>+0x<offset>" inside the executable, else the bare address.
//
// Every text is prepared by `install`; the handler itself only calls
// backtrace (loaded at install), open, write and close. An abort that follows
// a reported panic writes no note.

#include <filesystem>
#include <string_view>

namespace ostrel_crash_reports::system_note {

// Creates `folder` (0700) and installs the handlers once; later calls do
// nothing. False when the folder or a handler could not be set up.
bool install(const std::filesystem::path& folder, std::string_view process_name);

}  // namespace ostrel_crash_reports::system_note
