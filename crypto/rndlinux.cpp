/*
 * Feeds the random pool from the kernel and from the process's own counters. A slow poll fills a
 * local buffer by system call or, failing that, from a device file, and passes on the full buffer
 * or nothing. A fast poll passes small arrays of counters and has no failure to report. All data
 * handed to the callback lives on the stack, so the callback must be done with it when it returns.
 * The test switches and the identity flag are plain process-wide variables without locking.
 */
#include "crypto/rndlinux.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"

namespace ovk {

namespace {

bool test_no_getrandom = false;
const char* test_urandom = nullptr;
bool identity_added = false;

// A call may deliver fewer bytes than asked, so the loop continues from what it has. On false, buf
// may be partly filled.
bool read_getrandom(unsigned char* buf, size_t n) {
  if (test_no_getrandom) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool read_urandom(unsigned char* buf, size_t n) {
  int fd = open(test_urandom ? test_urandom : "/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file counts as failure too; without this a replacement file shorter than n would keep
    // the loop running forever.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got == n;
}

// Nanoseconds in one word: 2 s and 5 ns give 2000000005. A clock that cannot be read gives 0.
uint64_t clock_value(clockid_t id) {
  struct timespec ts = {0, 0};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

int rndlinux_gather(random_add_fn add, int requester, size_t, int level) {
  if (!level) return 0;
  // "ORVIK_RNDW32_NOPERF" switches off a Windows statistics source that has
  // no counterpart here; the variable is accepted and changes nothing.
  unsigned char buf[RNDLINUX_GATHER_BYTES];
  // The second source starts again at the front of the buffer, so a partial first read is never
  // counted.
  bool ok = read_getrandom(buf, sizeof buf) || read_urandom(buf, sizeof buf);
  if (ok) add(buf, sizeof buf, requester);
  // Done on failure as well, since a source may have stopped halfway.
  wipememory(buf, sizeof buf);
  return ok ? 0 : -1;
}

void rndlinux_fast_poll(random_add_fn add, int source) {
  // Fixed-width values only, so that no padding byte is ever added.
  const uint64_t counters[] = {
      __rdtsc(),
      clock_value(CLOCK_REALTIME),
      clock_value(CLOCK_MONOTONIC),
      clock_value(CLOCK_PROCESS_CPUTIME_ID),
      clock_value(CLOCK_THREAD_CPUTIME_ID),
  };
  add(counters, sizeof counters, source);

  // Zeroed first, so a failed call adds zeros rather than stray stack bytes.
  struct rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  const uint64_t usage[] = {
      static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000000u + static_cast<uint64_t>(ru.ru_utime.tv_usec),
      static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000u + static_cast<uint64_t>(ru.ru_stime.tv_usec),
      static_cast<uint64_t>(ru.ru_maxrss),  static_cast<uint64_t>(ru.ru_minflt),
      static_cast<uint64_t>(ru.ru_majflt),  static_cast<uint64_t>(ru.ru_inblock),
      static_cast<uint64_t>(ru.ru_oublock), static_cast<uint64_t>(ru.ru_nvcsw),
      static_cast<uint64_t>(ru.ru_nivcsw),
  };
  add(usage, sizeof usage, source);

  // These ids seldom change while a process runs, so repeating them on every poll would bring
  // nothing new.
  if (!identity_added) {
    identity_added = true;
    const uint64_t identity[] = {
        static_cast<uint64_t>(getpid()), static_cast<uint64_t>(getppid()),
        static_cast<uint64_t>(getuid()), static_cast<uint64_t>(getgid()),
    };
    add(identity, sizeof identity, source);
  }
}

void rndlinux_test_set_sources(bool no_getrandom, const char* urandom) {
  test_no_getrandom = no_getrandom;
  // Only the pointer is kept, so the string must outlive every later slow poll.
  test_urandom = urandom;
  // The next fast poll then adds the identity again, as the first one in a process does.
  identity_added = false;
}

}  // namespace ovk
