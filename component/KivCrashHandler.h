// The crash handler of the daemons: on SIGBUS, SIGABRT, SIGILL, SIGFPE or
// SIGSEGV it runs the product's dump tool "kivdump" on the crashed process,
// waits for it, and ends the process.
#pragma once

// Exit status of a process whose dump was written; also the status of the
// tool's child when it cannot prepare the tool's start.
constexpr int KIV_CRASH_EXIT_STATUS = 121;
// Exit status of the tool's child when the tool cannot be started.
constexpr int KIV_CRASH_TOOL_NOT_STARTED = 255;

// Prepares the tool's command line for the program of this name in the
// installation's program folder and installs the handler for the five
// signals. Call it first in main, before any other thread exists. A path that
// does not fit the prepared buffers fails with KIV_E_BUFFER_TOO_SMALL;
// signals installed before a failing sigaction stay installed.
//
// The tool runs as: kivdump -p <pid> -e <executable> -a <pointer width in
// bits> -s si_signo=..,si_errno=..,si_code=..,si_addr=..; the process then
// ends with KIV_CRASH_EXIT_STATUS when the tool exited with 0, and otherwise
// through the default action of the signal that caused the crash.
int KivInstallCrashHandler(const char* programName);
