// Shared front-end helpers: compliance-mode names and the fallback, the
// sub-option list parser, the deprecation notes and the compression-name
// lookup.
#pragma once

#include <cstdint>

namespace ovk {

// One name of a sub-option list; a table ends with a NULL name.
struct suboption {
  const char* name;
  uint32_t bit;
  char** value;      // receives the text after "=", or NULL
  const char* help;  // NULL hides the entry from "help"
};

// The option text of the current compliance mode ("--orvik", "--pgp2", ...).
const char* compliance_option_name();
// Notes that the message may not be usable by the mode's product and
// returns to the default mode.
void compliance_fallback();

// Parses "name[=value], no-name ..." over `table` into *bits; 1 on
// success, 0 on an unknown or ambiguous name (reported when noisy).
// "help" lists the table and ends the run with code 0.
int parse_suboption_list(char* text, uint32_t* bits, const suboption* table, int noisy);

// The note on a deprecated option (file NULL: the command line).
void warn_deprecated_option(const char* file, int line, const char* option,
                            const char* replacement, const char* suboption);
void warn_deprecated_command(const char* option);
// The note that the IDEA plug-in is missing; once per run unless forced.
void note_idea_missing(int force);
// 0 uncompressed, 1 ZIP, 2 ZLIB by name; -1 for anything else.
int compress_algo_from_name(const char* name);

}  // namespace ovk
