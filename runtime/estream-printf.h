// A self-contained printf engine: parses a format (with positional
// arguments), fetches the arguments into a value table and renders the text
// through an output callback (a sink). Only floating-point numbers are
// formatted by the C library, one number at a time. Every failure path wipes
// partial output before freeing it, since formatted strings may hold secrets.
//
// Results: estream_format gives 0 on success, -1 with errno EINVAL for an
// invalid format, -1 when memory runs out, else the first nonzero sink result.
// Every check of the format precedes rendering, so an invalid format sends
// nothing to the sink. An empty format is valid and produces nothing.
//
// Where the engine departs from C: "+" and " " also sign unsigned
// conversions; "'" groups decimal digits with "'"; "#x" of 0 is "0x0"; "%c"
// and "%p" ignore width and flags, "%p" always shows 16 digits; the zero flag
// has no effect on strings and floating point; a floating-point precision is
// at most 100; "%n" stores through the pointer type its modifier names.
//
// No shared state: the engine is reentrant. errno is read once at entry (for
// "%m"). Formats with at most five conversions and eight values use no heap.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/logger.h"

namespace ovk {

// Output callback: (sink argument, bytes, length) -> 0 when taken; any other
// value stops the formatting and becomes its result.
using estream_sink_fn = int (*)(void* arg, const void* bytes, size_t length);

// State of the growing-buffer sink (argument of estream_sink_growing_buffer).
struct estream_growing_buffer {
  int error;       // errno value of a failed growth, 0 none
  size_t alloced;  // allocated size of buffer
  size_t used;     // bytes stored
  char* buffer;    // from the general heap
};
// Appends to a heap buffer; when full it grows to twice its size, or to
// what is held plus length + 512 when that is more. A failed
// growth stores errno (ENOMEM when 0), wipes the stored bytes and answers -1,
// as does every later call. The old block is wiped before it is released.
int estream_sink_growing_buffer(void* arg, const void* bytes, size_t length);

// State of the fixed-buffer sink (argument of estream_sink_fixed_buffer).
struct estream_fixed_buffer {
  size_t size;     // capacity of buffer
  char* buffer;    // NULL when size is 0
  size_t used;     // bytes stored, at most size
  size_t total;    // bytes offered
};
// Counts every offered byte and stores what fits.
int estream_sink_fixed_buffer(void* arg, const void* bytes, size_t length);

// Writes to the FILE given as argument; a short write answers -1.
int estream_sink_stdio(void* arg, const void* bytes, size_t length);

// Sends `count` copies of `pad` in pieces of at most 32 bytes, adding each
// piece to *counter; stops at the first sink error and returns it.
int estream_write_padding(estream_sink_fn sink, void* sink_arg, int pad, size_t count,
                          size_t* counter);

int estream_format(estream_sink_fn sink, void* sink_arg, const char* format, va_list ap)
    OVK_PRINTF(3, 0);
// The length of the new string (without its NUL) and the string, from the
// general heap (the caller frees it); -1, NULL and errno set on failure.
int estream_vasprintf(char** result, const char* format, va_list ap) OVK_PRINTF(2, 0);
int estream_asprintf(char** result, const char* format, ...) OVK_PRINTF(2, 3);
// The length the complete output would have; a result of `size` or more means
// truncation; -1 on an invalid format. A nonzero size always leaves a NUL.
int estream_vsnprintf(char* buf, size_t size, const char* format, va_list ap) OVK_PRINTF(3, 0);
int estream_snprintf(char* buf, size_t size, const char* format, ...) OVK_PRINTF(3, 4);
// 0 on success (not a count), else the result of estream_format.
int estream_vfprintf(FILE* fp, const char* format, va_list ap) OVK_PRINTF(2, 0);
int estream_fprintf(FILE* fp, const char* format, ...) OVK_PRINTF(2, 3);
// estream_fprintf on the standard error stream.
int estream_printf(const char* format, ...) OVK_PRINTF(1, 2);

// 1 when both formats are valid and read the same value types at the same
// positions (a translated format may reorder its conversions), else 0.
int estream_same_arguments(const char* a, const char* b);

}  // namespace ovk
