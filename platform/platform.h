// The Linux layer under the runtime: process set-up, wiping, sleeping and
// CPU feature selection. Everything the rest of ovk needs of the operating
// system that is not plain POSIX file I/O goes through here, so that the
// mapping of each facility is made in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

// Runs first in main: makes sure descriptors 0, 1 and 2 are open (on
// /dev/null when not) and ignores SIGPIPE, so that writing to a closed pipe
// is an ordinary write error.
void platform_init();

// Overwrites n bytes at p with zeros in a way the optimiser cannot drop.
void wipememory(void* p, size_t n);
// Overwrites n bytes at p with the byte c, not to be dropped either.
void wipememory2(void* p, int c, size_t n);

// Wipes at least `bytes` of the stack below the caller's frame.
void burn_stack(int bytes);

// Sleeps for the given number of milliseconds. Tests replace the function
// with platform_set_sleep_hook so that retry loops run without waiting;
// passing nullptr restores the real sleep.
void platform_sleep_ms(unsigned ms);
using sleep_hook_fn = void (*)(unsigned ms);
void platform_set_sleep_hook(sleep_hook_fn fn);

// CPU features, probed once by CPUID. The vector extensions count only when
// the operating system saves their registers (XGETBV).
struct cpu_features {
  bool aesni;
  bool pclmul;
  bool sha_ni;
  bool ssse3;
  bool sse41;
  bool avx2;
  bool bmi2;
  bool adx;
  bool avx512f;
  bool avx512vl;
  bool avx512ifma;
};
const cpu_features& platform_cpu();
// Test-only: with `portable` set, platform_cpu() reports no feature at all,
// so the portable code paths run on the same inputs as the hardware ones.
void platform_force_portable(bool portable);
// Test-only: with `hide` set, platform_cpu() reports no AVX-512 extension,
// so that the AVX2 paths run on processors that have both.
void platform_hide_avx512(bool hide);

}  // namespace ovk
