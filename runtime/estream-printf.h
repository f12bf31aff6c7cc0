// A self-contained printf engine: parses a format (with positional
// arguments), fetches the arguments into a value table and renders the text
// through an output callback (a sink). Only floating-point numbers are
// formatted by the C library, one number at a time. Every failure path wipes
// partial output before freeing it, since formatted strings may hold secrets.
//
// Results: estream_format gives 0 on success, -1 with errno EINVAL for an
// invalid format, -1 when memory runs out, else the first nonzero sink result.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/logger.h"

namespace ovk {

// Output callback: (sink argument, bytes, length) -> 0 when taken.
using estream_sink_fn = int (*)(void* arg, const void* bytes, size_t length);

int estream_format(estream_sink_fn sink, void* sink_arg, const char* format, va_list ap)
    OVK_PRINTF(3, 0);
int estream_vasprintf(char** result, const char* format, va_list ap) OVK_PRINTF(2, 0);
int estream_asprintf(char** result, const char* format, ...) OVK_PRINTF(2, 3);
int estream_vsnprintf(char* buf, size_t size, const char* format, va_list ap) OVK_PRINTF(3, 0);
int estream_snprintf(char* buf, size_t size, const char* format, ...) OVK_PRINTF(3, 4);
int estream_vfprintf(FILE* fp, const char* format, va_list ap) OVK_PRINTF(2, 0);
int estream_fprintf(FILE* fp, const char* format, ...) OVK_PRINTF(2, 3);
int estream_printf(const char* format, ...) OVK_PRINTF(1, 2);

}  // namespace ovk
