/*
 * Prepares the process for the rest of the program and offers it wiping, sleeping and a record of
 * CPU features. The CPU is probed once, on the first platform_cpu call, and two flags choose which
 * of three fixed records a call hands out. The sleep hook and those flags are plain globals
 * without locking, so set them before other threads run.
 */
#include "platform/platform.h"

#include <cpuid.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace ovk {

void platform_init() {
  // Goes upwards because open returns the lowest free descriptor: with only 1 closed, 0 is already
  // filled and open yields 1 itself. The dup2 covers the case where another number comes back.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nfd >= 0 && nfd != fd) {
        dup2(nfd, fd);
        close(nfd);
      }
    }
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void wipememory(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

void wipememory2(void* p, int c, size_t n) {
  if (!p || !n) return;
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = static_cast<unsigned char>(c);
}

// Each frame wipes 64 bytes and passes the rest on: burn_stack(200) recurses with 136, 72 and 8,
// so four frames wipe 256 bytes.
__attribute__((noinline)) void burn_stack(int bytes) {
  char buf[64];
  explicit_bzero(buf, sizeof buf);
  bytes -= static_cast<int>(sizeof buf);
  if (bytes > 0) burn_stack(bytes);
  // Keeps the recursion from becoming a loop over one frame.
  __asm__ __volatile__("" ::"r"(buf) : "memory");
}

namespace {

sleep_hook_fn sleep_hook = nullptr;

void real_sleep_ms(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so an interrupted sleep goes on for the remainder
  // only.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// XCR0 bits the operating system sets when it saves the registers on a
// context switch: SSE and AVX state (1, 2), and for AVX-512 the mask
// registers and both halves of the 512-bit register file (5, 6, 7).
constexpr uint64_t XSTATE_AVX = 0x6;
constexpr uint64_t XSTATE_AVX512 = 0xE6;

uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

cpu_features probe_cpu() {
  cpu_features f{};
  unsigned a, b, c, d;
  uint64_t xcr0 = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.aesni = (c >> 25) & 1;
    f.pclmul = (c >> 1) & 1;
    f.ssse3 = (c >> 9) & 1;
    f.sse41 = (c >> 19) & 1;
    // xgetbv faults unless this bit is set; without it xcr0 stays 0 and the AVX2 and AVX-512 flags
    // come out false.
    if ((c >> 27) & 1) xcr0 = read_xcr0();  // OSXSAVE
  }
  bool avx_state = (xcr0 & XSTATE_AVX) == XSTATE_AVX;
  bool avx512_state = (xcr0 & XSTATE_AVX512) == XSTATE_AVX512;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = avx_state && ((b >> 5) & 1);
    f.bmi2 = (b >> 8) & 1;
    f.adx = (b >> 19) & 1;
    f.sha_ni = (b >> 29) & 1;
    f.avx512f = avx512_state && ((b >> 16) & 1);
    f.avx512ifma = f.avx512f && ((b >> 21) & 1);
    f.avx512vl = f.avx512f && ((b >> 31) & 1);
  }
  return f;
}

bool force_portable = false;
bool hide_avx512 = false;

}  // namespace

void platform_sleep_ms(unsigned ms) {
  if (sleep_hook)
    sleep_hook(ms);
  else
    real_sleep_ms(ms);
}

void platform_set_sleep_hook(sleep_hook_fn fn) { sleep_hook = fn; }

const cpu_features& platform_cpu() {
  static const cpu_features probed = probe_cpu();
  static const cpu_features none{};
  // Must follow `probed`, which the lambda copies.
  static const cpu_features no_avx512 = [] {
    cpu_features f = probed;
    f.avx512f = f.avx512vl = f.avx512ifma = false;
    return f;
  }();
  // The result refers to a static record, so a caller that keeps the reference does not see later
  // switches.
  return force_portable ? none : hide_avx512 ? no_avx512 : probed;
}

void platform_force_portable(bool portable) { force_portable = portable; }
void platform_hide_avx512(bool hide) { hide_avx512 = hide; }

}  // namespace ovk
