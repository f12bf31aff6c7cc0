// The entropy sources of the random pool on Linux. The slow gatherer reads
// the kernel's random source: getrandom(), or "/dev/urandom" where that
// call fails; it fails only when both do, and never reports success without
// adding bytes. The fast poll mixes in cheap, quickly changing counters
// (clocks, the cycle counter, resource usage) and never blocks. Both hand
// their bytes to the pool's add callback unchanged; neither estimates
// entropy. The pool installs them on first use; nothing else calls them.
#pragma once

#include <cstddef>

#include "crypto/random.h"

namespace ovk {

// Bytes one slow poll adds: a whole pool's worth, so that any request the
// pool makes (at most a pool) is covered by a single poll.
inline constexpr size_t RNDLINUX_GATHER_BYTES = 600;

// One slow poll: with `level` 0 it returns 0 at once and adds nothing;
// otherwise it adds RNDLINUX_GATHER_BYTES fresh bytes with `requester` as
// source and returns 0, or adds nothing and returns -1 (not an ERR_* code)
// when neither source works. `length` is a request only; the poll always gathers the same.
[[nodiscard]] int rndlinux_gather(random_add_fn add, int requester, size_t length, int level);
// One fast poll with `source`; the first also adds the process's identity.
void rndlinux_fast_poll(random_add_fn add, int source);

// Test hook: with `no_getrandom` the getrandom() call is treated as
// unavailable; `urandom` replaces the device path (NULL: the real one).
void rndlinux_test_set_sources(bool no_getrandom, const char* urandom);

}  // namespace ovk
