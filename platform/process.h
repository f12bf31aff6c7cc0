// Child processes: start a program with an argument vector, never through
// a shell, and wait for it to end. Only descriptors 0, 1 and 2 reach the
// child, whatever the caller left open without close-on-exec (a status or
// command descriptor given on the command line), and the child gets
// SIGPIPE back at its default.
#pragma once

namespace ovk {

// The status of a program that cannot be started (the shell's number for a
// command not found).
inline constexpr int PROCESS_NOT_STARTED = 127;
// A child ended by a signal has this plus the signal's number.
inline constexpr int PROCESS_SIGNAL_BASE = 128;

// Runs `argv[0]` (a path; PATH is not searched) with the NULL-terminated
// argument vector and the caller's environment and waits without limit for
// it to end. Returns the exit status, PROCESS_SIGNAL_BASE plus the signal
// that ended it, or PROCESS_NOT_STARTED with the reason in *error (an errno
// value) when it could not be started; *error is 0 otherwise.
int process_run(char* const argv[], int* error);

}  // namespace ovk
