// The secure pool: one mmap'ed region, locked against paging and kept out of
// core dumps, from which secrets are allocated (passphrases, session keys,
// secret integers, contexts that hold key material). Blocks are the request
// plus 16 rounded up to a multiple of 32, with an 8-byte header that holds
// the block size; they are never split or merged, a free block is reused
// whole by the first request that fits. Freed blocks are overwritten with
// 0xFF, 0xAA, 0x55 and 0x00; the whole region is wiped at shutdown.
//
// Freeing a pointer that is not the start of a block in use (a double free,
// a pointer into a block) is an internal error, never silent corruption.
//
// Beside the pool, set up and locked with it, lies the scratch stack: the
// workspaces of big-integer work over secrets (window tables, accumulators,
// division buffers) are taken from it and given back in the reverse order,
// each wiped as it is given back. They are short-lived and large, and in
// the pool, which reuses freed blocks whole, they would leave big free
// blocks behind that small values then take, until the pool runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

inline constexpr unsigned SECMEM_FLAG_NO_WARNING = 1;
inline constexpr unsigned SECMEM_FLAG_SUSPEND_WARNING = 2;

// Sets the pool up with n bytes (at least 16384). Returns 1 when the pool is
// locked in memory, 0 when it could not be locked and a warning about
// insecure memory is due. n 0 only asks: 1 before set-up, else whether the
// pool is locked. A second set-up logs an error and changes nothing.
int secmem_init(size_t n);
[[nodiscard]] void* secmem_alloc(size_t n);
void secmem_free(void* p);
[[nodiscard]] void* secmem_realloc(void* p, size_t n);
bool secmem_contains(const void* p);
void secmem_shutdown();
// Changes whenever the pool is set up or shut down. A module that keeps a
// pool block across calls compares it first and, when it changed, takes a
// new block (the old one is gone with its pool).
unsigned secmem_epoch();
// "secmem usage: ..." on the log stream (standard error unless redirected),
// without the log prefix, so that it follows a fatal or bug report.
void secmem_print_usage();
void secmem_set_flags(unsigned flags);
unsigned secmem_get_flags();

// The scratch stack's size in bytes: the two halves of an RSA-4096 secret
// operation with their window tables fit, larger work takes narrower
// windows; with the pool of 32768 bytes the process locks 64 KB, the
// smallest limit that systems commonly set.
inline constexpr size_t SECMEM_SCRATCH_SIZE = 32768;

// A scratch block of n bytes (64-byte aligned), or NULL when the pool is not
// set up or the stack has no room for it; callers then take their
// workspace from the pool. Blocks are given back with secmem_scratch_free
// in the reverse order of their taking (anything else is an internal
// error); the block is wiped then.
void* secmem_scratch_alloc(size_t n);
void secmem_scratch_free(void* p);
bool secmem_scratch_contains(const void* p);
// The largest block secmem_scratch_alloc could hand out now.
size_t secmem_scratch_room();

// Usage counters, for tests and the statistics line; the scratch_ values
// count the bytes of the scratch stack.
struct secmem_stats {
  uint32_t bytes_in_use, peak_bytes, blocks_in_use, peak_blocks, used, size;
  uint32_t scratch_in_use, scratch_peak;
};
secmem_stats secmem_get_stats();

// Test hooks: releases the region and zeroes every counter, as at start;
// makes the next set-ups behave as if the region could not be locked.
void secmem_test_reset();
void secmem_test_fail_lock(bool fail);

}  // namespace ovk

#include "runtime/memory.h"

namespace ovk {

// An allocator over the secure pool, for standard containers that hold
// secrets (std::vector<unsigned char, secure_allocator<unsigned char>>).
template <typename T>
struct secure_allocator {
  using value_type = T;
  secure_allocator() = default;
  template <typename U>
  secure_allocator(const secure_allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(xcalloc_secure(n, sizeof(T))); }
  void deallocate(T* p, size_t) { xfree(p); }
  friend bool operator==(const secure_allocator&, const secure_allocator&) { return true; }
};

}  // namespace ovk
