// Interim engine over the C library until the own engine lands.
#include "runtime/estream-printf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ovk {

int estream_vasprintf(char** result, const char* format, va_list ap) {
  *result = nullptr;
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  va_list aq;
  va_copy(aq, ap);
  int n = std::vsnprintf(nullptr, 0, format, aq);
  va_end(aq);
  if (n < 0) return -1;
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!buf) return -1;
  std::vsnprintf(buf, static_cast<size_t>(n) + 1, format, ap);
  *result = buf;
  return n;
}

int estream_asprintf(char** result, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = estream_vasprintf(result, format, ap);
  va_end(ap);
  return rc;
}

}  // namespace ovk
