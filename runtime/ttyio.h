// The console: every dialogue with the person at the terminal (prompts,
// menus, passphrase entry, the key editor's output) goes to the controlling
// terminal, /dev/tty, never through standard input and output, so prompts
// and answers do not mix with data on those streams, also when they are
// redirected.
//
// The terminal is opened on first use and stays open for the run; when it
// cannot be opened the run ends (exit code 2). With no-terminal mode nothing
// is written and reading is refused; in batch mode output is still written
// but reading is refused. A refused read ends the run with code 2 after a
// message, so callers that must work without a person ask the command
// descriptor instead.
//
// Lines read are new strings (free with xfree); hidden lines live in the
// secure pool. The terminal's echo is switched off only while a hidden line
// is read and is put back before the read returns. End of file at the
// terminal ends the line read so far.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/logger.h"

namespace ovk {

// Stores `value` unless it is -1 (which only asks); returns the previous
// value.
int tty_set_batch_mode(int value);
// Stores 1 for any nonzero value, else 0; returns the previous value.
int tty_set_no_terminal(int value);

// Opens the terminal when it is not open yet; failure is fatal. Every other
// entry calls it when needed.
void tty_init();

void tty_printf(const char* fmt, ...) OVK_PRINTF(1, 2);
// To `fp` when given, else exactly tty_printf.
void tty_fprintf(FILE* fp, const char* fmt, ...) OVK_PRINTF(2, 3);
// Control bytes shown as "\n", "\0" or "\xNN"; other bytes as they are.
void tty_print_escaped(const void* bytes, size_t n);
// UTF-8 bytes in the native character set, control characters escaped.
void tty_print_utf8(const void* bytes, size_t n);
// The same, showing at most `max` characters when `max` is not 0.
void tty_print_utf8_limited(const void* bytes, size_t n, size_t max);
// Blanks what was written since the last erase and returns to the start of
// the line.
void tty_erase_prompt();

char* tty_read_line(const char* prompt, int hidden);
// True when the last line read met end of file before any byte: a loop
// that asks again on an empty answer stops on it instead of spinning.
bool tty_input_ended();
char* tty_read(const char* prompt);
char* tty_read_hidden(const char* prompt);
// Reads a line, erases the prompt and returns answer_yes of it.
bool tty_ask_yes(const char* prompt);

// The terminal device: "/dev/tty" unless a test chose another.
const char* tty_device_name();

// Test hook: closes the terminal and forgets every setting, as at process
// start; the next use opens `device` (a pty's slave side, for example), or
// /dev/tty when it is NULL.
void tty_test_reset(const char* device = nullptr);

}  // namespace ovk
