// Interim Latin-1-free conversions until the character-set module lands:
// strings are copied unchanged.
#include "runtime/convert.h"

#include <cstring>

#include "runtime/memory.h"

namespace ovk {

const char* native_charset_name() { return "utf-8"; }
int select_native_charset(const char*) { return 0; }

char* utf8_to_native(const void* bytes, size_t n, int) {
  char* s = static_cast<char*>(xmalloc(n + 1));
  std::memcpy(s, bytes, n);
  s[n] = 0;
  return s;
}

char* native_to_utf8(const char* string) { return xstrdup(string); }

}  // namespace ovk
