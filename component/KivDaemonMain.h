// The program entry every daemon shares: the text locale, the descriptor
// limit raised to the hard one, the crash handler that starts the dump tool,
// then the daemon's own run, whose result becomes the exit status.
#pragma once

// run: the daemon's start-up, main loop and shut-down; exitStatus: the
// program's exit status for a result.
int KivDaemonMain(const char* programName, int (*run)(), int (*exitStatus)(int));
