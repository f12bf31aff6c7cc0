// The logger: the one place where every part of ovk reports progress,
// problems and internal failures. Every line goes to the log stream
// (standard error unless redirected) with the prefix "<name>: " (or "?: "
// without a name) and a level word. Callers pass formats they have already
// translated, each with its own trailing newline; the logger adds none.
//
// log_error counts errors so that the exit routine can turn any logged error
// into exit code 2. log_fatal exits with code 2; log_bug and log_bug_at abort
// after a "this is a bug" report, written whole to the log stream after a
// line break. Neither returns. Code reports an internal inconsistency with
// `if (!(cond)) log_bug_here();`, or log_bug with a message of its own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <source_location>

#define OVK_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace ovk {

void log_info(const char* fmt, ...) OVK_PRINTF(1, 2);
void log_error(const char* fmt, ...) OVK_PRINTF(1, 2);
void log_debug(const char* fmt, ...) OVK_PRINTF(1, 2);
void log_warning(const char* fmt, ...) OVK_PRINTF(1, 2);
[[noreturn]] void log_fatal(const char* fmt, ...) OVK_PRINTF(1, 2);
[[noreturn]] void log_bug(const char* fmt, ...) OVK_PRINTF(1, 2);

void log_vinfo(const char* fmt, va_list ap) OVK_PRINTF(1, 0);
void log_verror(const char* fmt, va_list ap) OVK_PRINTF(1, 0);
void log_vdebug(const char* fmt, va_list ap) OVK_PRINTF(1, 0);

// Reports a failed internal consistency check: "... this is a bug
// (file:line:function)" with the file name's last component. Never returns.
[[noreturn]] void log_bug_at(const char* file, int line, const char* func);
// The one form of an internal consistency check, taking the location of the
// caller: `if (!ok) log_bug_here();` reports as log_bug_at does. With the
// condition that should have held, `log_bug_here("k < 10")` reports
// "Assertion "k < 10" failed (file:line:function)" instead.
[[noreturn]] void log_bug_here(const char* condition = nullptr,
                               std::source_location loc = std::source_location::current());

// The prefix with `text` as level word, then " %02X" per byte and a newline.
void log_hexdump(const char* text, const void* bytes, size_t length);
// For secret bytes (passphrases, PINs, session keys, secret key material):
// the prefix with `text` as level word and only the length, never the bytes.
void log_secret_length(const char* text, size_t length);
// The prefix with `text` as level word and nothing else; the caller goes on
// writing to log_get_stream().
void log_print_prefix(const char* text);

FILE* log_get_stream();
// Directs the log to descriptor `fd` (1 standard output, 2 standard error,
// any other opened in append mode). `name` must be NULL. A descriptor that
// cannot be opened switches back to standard error and is fatal.
void log_set_logfile(const char* name, int fd);
void log_set_name(const char* name);
const char* log_get_name();
void log_set_pid(unsigned pid);
int log_get_error_count(int reset);
void log_inc_error_count();
int log_set_strict(int flag);

// Test hook: forgets the name, pid text, error count, strict flag and any
// redirection, as at process start.
void log_test_reset();

}  // namespace ovk
