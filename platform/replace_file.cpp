#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault.h"

namespace ovk {

namespace {

fault_point faults[REPLACE_DIRSYNC + 1];

bool injected(replace_step step) { return fault_hit(faults[step]); }

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n) {
    ssize_t r = injected(REPLACE_WRITE) ? -1 : write(fd, p, n);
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

// Flushes the directory that holds `name`, so that a rename into it is
// on disk.
bool sync_directory(const char* name) {
  const char* slash = std::strrchr(name, '/');
  std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
  if (injected(REPLACE_DIRSYNC)) return false;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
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
  if (!write_all(fd, static_cast<const unsigned char*>(bytes), length))
    failed = REPLACE_WRITE;
  else if (injected(REPLACE_FSYNC) || fsync(fd) != 0)
    failed = REPLACE_FSYNC;
  int e = errno;
  int closed = close(fd);
  if (!failed && (injected(REPLACE_CLOSE) || closed != 0)) {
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
    return failed;
  }
  return sync_directory(name) ? REPLACE_DONE : REPLACE_DIRSYNC;
}

void platform_test_fail_replace(replace_step step, int nth, int err) {
  if (step > REPLACE_DONE && step <= REPLACE_DIRSYNC) fault_arm(faults[step], nth, err);
}

void platform_test_replace_reset() {
  for (fault_point& p : faults) fault_arm(p, 0, 0);
}

}  // namespace ovk
