// What the harnesses share: a reader that takes fields off the fuzzer's
// bytes, so that one input picks an operation and then feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace ovk::fuzz {

// Malformed input is logged as it should be; millions of such lines would
// only slow the runs, so the log goes to /dev/null unless OVK_FUZZ_LOG is set.
inline void quiet_log() {
  static bool done = [] {
    if (!std::getenv("OVK_FUZZ_LOG")) {
      int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd > 2) log_set_logfile(nullptr, fd);
    }
    return true;
  }();
  (void)done;
}

// A new directory for a harness's scratch files, on a memory file system
// where there is one (the runs write a file each); the harness removes it
// at exit.
inline std::string scratch_dir(const char* tag) {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string templ = std::string(base) + "/ovk-" + tag + "-XXXXXX";
    if (mkdtemp(templ.data())) return templ;
  }
  std::abort();
}

// Listings written to standard output go to /dev/null unless OVK_FUZZ_LOG
// is set.
inline void quiet_stdout() {
  if (std::getenv("OVK_FUZZ_LOG")) return;
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd > 2) dup2(fd, 1);
}

// A fresh secure pool of the program's size for every run, for harnesses
// that handle secret values; also quiets the log. The pool never merges
// free blocks (it serves the few secrets of one command), so one pool over
// millions of runs would fragment where no process of the program does.
// Call secure_pool_released() at the end of the run.
inline void secure_pool() {
  quiet_log();
  secmem_test_reset();
  secmem_init(32768);
}

// Every secure block and scratch block of the run has been given back: a
// leak would end a long-running process with "out of secure memory".
inline void secure_pool_released() {
  secmem_stats s = secmem_get_stats();
  if (s.blocks_in_use || s.scratch_in_use) std::abort();
}

struct input {
  const uint8_t* p;
  size_t n;

  bool empty() const { return n == 0; }
  // The next byte, 0 once the input has ended.
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  // A two-byte big-endian number, 0 past the end.
  unsigned u16() {
    unsigned hi = byte();
    return hi << 8 | byte();
  }
  // Up to `len` bytes (fewer when the input ends), as a view.
  std::string take(size_t len) {
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  std::string rest() { return take(n); }
};

}  // namespace ovk::fuzz
