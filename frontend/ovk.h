// The life of one run: start-up, the two passes over the options, the
// checks, the key rings and the trust database parameters, the dispatch of
// the run's one command and the exit.
#pragma once

namespace ovk {

struct startup_state;

// Never returns: ends through cleanup_and_exit.
[[noreturn]] void ovk_main(int argc, char** argv);

// The settings a compliance mode makes after the options are read, or its
// refusal of the command (a note and the fall-back to the default mode).
// `argc` counts the command's arguments.
void apply_compliance_mode(startup_state* st, int argc);

// Checks, warnings and conversions after the options are read; ends the
// run with code 2 when any error was logged.
void check_options(startup_state* st, int argc);

// The command adjustments of the -k forms, --fingerprint and -sat.
void adjust_command(startup_state* st);

}  // namespace ovk
