// The option parser: walks a command line or an option file against one
// table of option entries and hands the caller one option per call, its
// argument already converted. It also owns the built-in options ("help",
// "version", "warranty", "dump-options", -h and -?) and the help layout.
//
// The parser never reports an error by itself: it returns a negative code
// and reports it at the start of the next call, as the caller asks through
// `error_mode` (0 nothing, 1 report and go on, else report and exit 2; a
// read error of an option file always exits). The built-ins print their
// text and exit 0. Words are consumed from the caller's argument count and
// vector in place; once the options end, what remains there is the rest of
// the command line. Command-line strings point into the argument vector;
// strings from an option file are newly allocated and belong to the caller
// (xfree). The program's texts come from frontend_usage_text.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ovk {

// Argument types (bits 0-2 of the flags).
inline constexpr int OPTF_TYPE_NONE = 0;
inline constexpr int OPTF_TYPE_INT = 1;
inline constexpr int OPTF_TYPE_STRING = 2;
inline constexpr int OPTF_TYPE_LONG = 3;
inline constexpr int OPTF_TYPE_ULONG = 4;
inline constexpr int OPTF_TYPE_MASK = 7;
inline constexpr int OPTF_OPTIONAL_ARG = 8;
inline constexpr int OPTF_C_PREFIX = 0x10;  // numbers in base 0: 0x.. hex, 0.. octal
inline constexpr int OPTF_COMMAND = 0x100;

// One table entry; a table ends with an entry of code 0, whose flags tell
// whether unknown words are invalid options or invalid commands. Codes
// below 256 are also the one-letter form. A description is translated
// before use: "@text" is a heading, a lone "@" hides the entry, and
// "|ARG|text" names the argument (printed right after the long name when
// it starts with "=", else after a blank).
struct argparse_option {
  int code;
  const char* long_name;
  int flags;
  const char* description;
};

// Caller-set parser flags.
inline constexpr int PARSEF_RETURN_REST = 0x02;   // words after the options come as OPT_WORD
inline constexpr int PARSEF_MIXED = 0x04;         // non-option words come as OPT_WORD, go on
inline constexpr int PARSEF_NO_STOP = 0x08;       // "--" does not end the options
inline constexpr int PARSEF_ARG0 = 0x10;          // the first word is not the program name
inline constexpr int PARSEF_ONE_DASH = 0x20;      // "-name" may stand for "--name"
inline constexpr int PARSEF_NO_BUILTINS = 0x40;   // no help or version built-ins
inline constexpr int PARSEF_INITIALISED = 0x8000;

// Results.
inline constexpr int OPT_END = 0;
inline constexpr int OPT_WORD = -1;
inline constexpr int OPT_ERR_INVALID = -2;
inline constexpr int OPT_ERR_MISSING_ARG = -3;
inline constexpr int OPT_ERR_KEYWORD_LONG = -4;
inline constexpr int OPT_ERR_READ = -5;
inline constexpr int OPT_ERR_UNEXPECTED_ARG = -6;
inline constexpr int OPT_ERR_INVALID_COMMAND = -7;
inline constexpr int OPT_ERR_AMBIGUOUS = -8;
inline constexpr int OPT_ERR_AMBIGUOUS_COMMAND = -9;
inline constexpr int OPT_ERR_BAD_ALIAS = -10;

// Longest keyword of an option file.
inline constexpr size_t ARGPARSE_MAX_KEYWORD = 99;

// One pass over one source; zero-initialise it and set argc, argv and flags
// before the first call.
struct argparse_state {
  int* argc;
  char*** argv;
  int flags;
  int error_mode;
  int opt_code;
  int arg_type;  // the OPTF_TYPE_* of `value`
  union {
    int as_int;
    long as_long;
    unsigned long as_ulong;
    char* as_str;
  } value;
  int index;      // words taken so far
  int short_pos;  // position in a cluster of one-letter options, 0 when none
  int stopped;    // set once the options have ended
  const char* last_word;
};

// The next option of the argument vector: its code, OPT_WORD, OPT_END or an
// error. An unrecognised long option leaves the text after its dashes in
// value.as_str, an unrecognised letter the rest of its word.
int argparse_next(argparse_state* state, const argparse_option* table);

// The next option of an open option file ("keyword [argument]" per line,
// "#" comment lines, alias lines accepted and ignored); a NULL stream is
// argparse_next. `line` counts the lines read; pass the same variable on
// every call.
int argparse_file_next(FILE* stream, const char* file_name, unsigned* line,
                       argparse_state* state, const argparse_option* table);

// Run by both parsers first: initialises the state on the first call,
// reports the previous error as error_mode asks, clears the value.
void argparse_prepare(argparse_state* state, const char* file_name, const unsigned* line);

// Converts `text` by the type in `flags` into the state's value; 1 when the
// text itself was stored as the string value, else 0.
int argparse_store_arg(argparse_state* state, int flags, char* text);

// The version text on standard output.
void argparse_print_version();
// The help screen on standard output; exits with code 0.
[[noreturn]] void argparse_print_help(const argparse_option* table, int flags);
// 0 the one-line version on standard error; 1 the usage line on standard
// error and exit 2; 2 the syntax text on standard output and exit 0.
void argparse_usage(int level);

// The parser's own text of a usage level (10 to 41), or NULL.
const char* argparse_default_usage(int level);

}  // namespace ovk
