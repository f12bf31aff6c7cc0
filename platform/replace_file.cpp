#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ovk {

namespace {

replace_step fail_at = REPLACE_DONE;

bool injected(replace_step step) {
  if (fail_at != step) return false;
  errno = EIO;
  return true;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

replace_step platform_replace_file(const char* name, const void* bytes, size_t length,
                                   unsigned mode) {
  std::string tmp = std::string(name) + ".XXXXXX";
  int fd = injected(REPLACE_CREATE) ? -1 : mkostemp(tmp.data(), O_CLOEXEC);
  if (fd >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = e;
    fd = -1;
  }
  if (fd < 0) return REPLACE_CREATE;

  replace_step failed = REPLACE_DONE;
  if (injected(REPLACE_WRITE) || !write_all(fd, static_cast<const unsigned char*>(bytes), length))
    failed = REPLACE_WRITE;
  else if (injected(REPLACE_FSYNC) || fsync(fd) != 0)
    failed = REPLACE_FSYNC;
  int e = errno;
  int closed = close(fd);
  if ((closed != 0 || injected(REPLACE_CLOSE)) && !failed) {
    failed = REPLACE_CLOSE;
    e = errno;
  }
  if (!failed && (injected(REPLACE_RENAME) || rename(tmp.c_str(), name) != 0)) {
    failed = REPLACE_RENAME;
    e = errno;
  }
  if (failed) {
    unlink(tmp.c_str());
    errno = e;
  }
  return failed;
}

void platform_test_fail_replace_at(replace_step step) { fail_at = step; }

}  // namespace ovk
