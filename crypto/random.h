// The random pool: every random byte of ovk comes from here. Gatherers stir
// bytes into a 600-byte entropy pool; output is taken from a second pool
// derived from it and mixed with RIPEMD-160. Fresh slow-poll entropy is
// credited for the strongest level, and a seed file of exactly 600 bytes
// carries the pool across runs.
//
// Quality levels: RANDOM_LEVEL_WEAK for nonces, padding and test bases,
// RANDOM_LEVEL_STRONG for session keys, salts and IVs, RANDOM_LEVEL_VERY_STRONG
// for long-term key material. Requests above 2 count as 2, below 0 as 0; in
// quick mode anything above 1 counts as 1.
//
// Nothing here fails for the caller: when no entropy source works the
// program ends ("No way to gather entropy for the RNG"); seed-file problems
// are logged and the run goes on. The pools are allocated on first use and
// never freed; random_alloc_bits hands the caller a buffer to xfree.
// Single-threaded; all state is process-wide.
#pragma once

#include <cstddef>

namespace ovk {

inline constexpr int RANDOM_LEVEL_WEAK = 0;
inline constexpr int RANDOM_LEVEL_STRONG = 1;
inline constexpr int RANDOM_LEVEL_VERY_STRONG = 2;

// Takes both pools from the secure pool; called at start-up before
// anything random happens.
void random_use_secure_memory();
// Records that file locking is off; the seed file is never locked anyway.
void random_never_lock();
// Names the seed file (once; a second call is an internal error).
void set_random_seed_file(const char* name);
// Writes the seed file at exit when the pool was filled and the file was
// absent, empty or read successfully.
void random_update_seed_file();
// The "random usage:" statistics on the log stream (standard error unless
// redirected), without the log prefix.
void random_print_stats();
// Returns the previous quick mode and sets it to `mode` unless that is -1.
int random_set_quick_mode(int mode);
// Nonzero when quick mode is on.
int random_is_faked();
// Cheap stirring, on every digest and cipher handle open and pool read.
void fast_random_poll();
// A new buffer of (nbits + 7) / 8 random bytes (secure pool when `secure`
// and the pools are secure), owned by the caller.
unsigned char* random_alloc_bits(size_t nbits, int level, int secure);
// Fills the caller's buffer with `length` random bytes.
void random_fill_buffer(void* buffer, size_t length, int level);

// ---- the gatherer interface ----

// Sources passed down to the gatherers and back with their bytes.
inline constexpr int RANDOM_SOURCE_SEED_FILE = 0;
inline constexpr int RANDOM_SOURCE_FAST_POLL = 1;
inline constexpr int RANDOM_SOURCE_FILL = 2;
inline constexpr int RANDOM_SOURCE_EXTRA = 3;

// What gatherers call with every piece of data.
void random_add_bytes(const void* bytes, size_t length, int source);
using random_add_fn = void (*)(const void* bytes, size_t length, int source);
// A slow gatherer: adds what it gathers with `requester` as source and
// returns 0, or a negative value when no entropy source works.
using random_gather_fn = int (*)(random_add_fn add, int requester, size_t length, int level);
using random_fast_poll_fn = void (*)(random_add_fn add, int source);

// ---- test hooks ----

// Forgets everything (pools, positions, flags, seed file name, quick mode,
// counters, gatherers), as at process start.
void random_test_reset();
// Gatherers to install in place of the platform ones at the next first use;
// NULL keeps the platform one.
void random_test_set_gatherers(random_gather_fn slow, random_fast_poll_fn fast);

struct random_test_view {
  const unsigned char* entropy_pool;  // 600 bytes, NULL before first use
  const unsigned char* output_pool;
  int write_pos, read_pos;
  int pool_is_filled, entropy_credit, mixed_on_last_add, extra_seeding_done;
  int seed_update_allowed;
  unsigned long mixes, slow_polls, fast_polls, adds, bytes_added, outmixes;
};
random_test_view random_test_inspect();

}  // namespace ovk
