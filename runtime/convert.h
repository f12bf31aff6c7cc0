// Character sets: the native character set of the console and the
// conversions between it and UTF-8, in which OpenPGP stores user IDs and
// notations. Bytes that cannot be converted are shown as escapes, never
// passed through.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ovk {

const char* native_charset_name();
int select_native_charset(const char* name);
// delim -1: no escaping of control characters; 0: control characters
// escaped; any other value: also that byte and the backslash.
char* utf8_to_native(const void* bytes, size_t n, int delim);
char* native_to_utf8(const char* string);

}  // namespace ovk
