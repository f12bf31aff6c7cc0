// The string toolbox: string lists, ASCII-only case handling (file formats
// and protocol keywords never depend on the user's locale), trimming,
// escaping of untrusted bytes for display, formatted allocation, hex
// conversion and a growable memory buffer. Everything allocates through
// runtime/memory.h, so allocation failures end the run unless an entry is an
// xtry- form. The hex decoders report malformed input by -1 or NULL and never
// log. glibc's stpcpy and strsep serve as they are.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "runtime/logger.h"

namespace ovk {

// One entry of a string list; a list is a pointer to its first entry.
struct string_list {
  string_list* next;
  int flags;      // free for the owner of the list, 0 on creation
  char text[1];   // NUL-terminated, stored inline
};

string_list* string_list_append(string_list** list, const char* s);
string_list* string_list_prepend(string_list** list, const char* s);
string_list* string_list_append_utf8(string_list** list, const char* s, int is_utf8);
string_list* string_list_prepend_utf8(string_list** list, const char* s, int is_utf8);
char* string_list_pop(string_list** list);
void string_list_free(string_list* list);
string_list* string_list_last(string_list* list);
string_list* string_list_prev(string_list* list, string_list* entry);

struct string_list_deleter {
  void operator()(string_list* l) const { string_list_free(l); }
};
using string_list_ptr = std::unique_ptr<string_list, string_list_deleter>;

size_t string_count_char(const char* s, int c);

constexpr int ascii_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
constexpr int ascii_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
constexpr int ascii_is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr int ascii_is_lower(int c) { return c >= 'a' && c <= 'z'; }
int ascii_strcasecmp(const char* a, const char* b);
int ascii_strncasecmp(const char* a, const char* b, size_t n);
int ascii_memcmp_nocase(const void* a, const void* b, size_t n);
const char* ascii_memstr_nocase(const void* buf, size_t buflen, const char* s);
const char* memstr_nocase(const void* buf, size_t buflen, const char* s);

char* trim_whitespace(char* s);
size_t trimmed_length_ws(const char* buf, size_t n);
size_t cut_trailing_ws(char* buf, size_t n);
size_t trimmed_length_chars(const char* buf, size_t n, const char* set);
size_t cut_trailing_chars(char* buf, size_t n, const char* set);
char* string_copy_bounded(char* dst, const char* src, size_t size);
int hex_pair_to_byte(const char* p);

// The system's message text for error number `code` (errno when 0), in one
// static buffer that the next call overwrites.
const char* system_error_text(int code);

[[nodiscard]] char* xtryvasprintf(const char* format, va_list ap) OVK_PRINTF(1, 0);
[[nodiscard]] char* xtryasprintf(const char* format, ...) OVK_PRINTF(1, 2);
char* xasprintf(const char* format, ...) OVK_PRINTF(1, 2);
char* xstrconcat(const char* s1, ...) __attribute__((sentinel));

// The letter of a control character's display escape: "0", "b", "n", "v",
// "f" or "r" for NUL, backspace, line feed, vertical tab, form feed and
// carriage return; 0 for the others, which are shown as "\xNN".
char escape_letter(int c);
char* escape_string_dup(const void* bytes, size_t n, int delim);
void print_escaped2(FILE* fp, const void* bytes, size_t n, int delim1, int delim2);
void print_escaped(FILE* fp, const void* bytes, size_t n, int delim);

char* bin2hex(const void* bytes, size_t n, char* buffer);
char* bin2hex_colons(const void* bytes, size_t n, char* buffer);
[[nodiscard]] long hex2bin(const char* string, void* buffer, size_t n);
[[nodiscard]] long hex2bin_colons(const char* string, void* buffer, size_t n);
[[nodiscard]] const char* hex2str(const char* string, char* buffer, size_t size, size_t* length);
[[nodiscard]] char* hex2str_alloc(const char* string, size_t* consumed);

struct mem_buffer {
  size_t len;
  size_t size;
  char* data;
  int error;
};
void mem_buffer_init(mem_buffer* mb, size_t initial);
void mem_buffer_append(mem_buffer* mb, const void* bytes, size_t n);
void* mem_buffer_take(mem_buffer* mb, size_t* length);

}  // namespace ovk
