// Character sets: the native character set of the user's terminal and the
// conversions between it and UTF-8, in which OpenPGP stores user IDs and
// notations. Latin-1 and UTF-8 are converted by built-in rules, every other
// set through the C library's iconv.
//
// Text from outside is never shown raw: bytes that cannot be converted, and
// invalid, overlong or truncated UTF-8, come out as "\xNN" escapes; with
// control escaping on, C0 and C1 control characters are escaped as well.
// A failing conversion falls back to the Latin-1 rule and says so once per
// run. All results are newly allocated (xmalloc); the caller frees them.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ovk {

// The active native set: "iso-8859-1" (the start), "utf-8" or the name
// iconv accepted. Valid until the next selection.
const char* native_charset_name();
// 0 when the set is usable and now active; 1 when not (a 1-for-failure
// result, not an ERR_* code; the previous choice stays). NULL takes the codeset of the user's locale (LC_ALL, LC_CTYPE,
// LANG) without touching the process locale.
[[nodiscard]] int select_native_charset(const char* name);

// delim -1: no escaping of control characters (trusted texts such as
// translations); 0: control characters escaped; any other value: also that
// byte and the backslash.
char* utf8_to_native(const void* bytes, size_t n, int delim);
char* native_to_utf8(const char* string);
// For texts of unsure encoding: a copy when the text looks like UTF-8 (or
// is ASCII), else the text converted from Latin-1. NULL for NULL.
char* maybe_latin1_to_utf8(const char* string);

// Writes UTF-8 bytes for display: converted and escaped when they hold
// non-ASCII bytes, else with control characters escaped.
void print_utf8(FILE* fp, const void* bytes, size_t n);
// The same, also escaping `delim` and the backslash.
void print_utf8_delim(FILE* fp, const void* bytes, size_t n, int delim);

// Reports a failed iconv_open from `from` to `to` (errno tells why), once per
// run and kind; with fall_back set the native set becomes Latin-1.
void report_charset_failure(const char* to, const char* from, int fall_back);

// Test hook: Latin-1 again, and every once-only message unsaid.
void convert_test_reset();

}  // namespace ovk
