/*
 * Collects entropy in one 600-byte pool and hands out random bytes from a second pool derived from
 * it. Input from the gatherers and the seed file enters through random_add_bytes, which XORs it in
 * and mixes the pool at each wrap. Requests go through random_alloc_bits to read_pool, which makes
 * sure of enough input, derives the output pool and copies from it. The state sits in st without a
 * lock, so calls must not overlap. Secure memory, the seed file name and test gatherers have to be
 * set before first use, and random_update_seed_file saves output for the next run.
 */
#include "crypto/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto/bithelp.h"
#include "crypto/digests.h"
#include "crypto/rndlinux.h"
#include "platform/platform.h"
#include "platform/replace_file.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

constexpr size_t POOLSIZE = 600;   // bytes of each pool and of the seed file
constexpr size_t BLOCKLEN = 64;    // the mixer's block, kept after each pool
constexpr size_t DIGESTLEN = 20;
// 30 blocks. POOLSIZE must stay a multiple of DIGESTLEN, or mix_pool would miss the tail, and of 4
// for the word loop in derive_output_pool. Changing it also makes existing seed files the wrong
// size.
constexpr size_t POOLBLOCKS = POOLSIZE / DIGESTLEN;
constexpr uint32_t ADD_VALUE = 0xa5a5a5a5;
// The slow poll that gives the first level-2 request its credit gathers at
// least this much.
constexpr size_t EXTRA_SEED_BYTES = 300;
// Starting from position 0, five polls of this size fill the pool.
constexpr size_t FILL_POLL_BYTES = 120;

struct pool_stats {
  // getbytes1 and getbytes2 count bytes by level, ngetbytes1 and ngetbytes2 the requests for them.
  unsigned long mixrnd, mixkey, slowpolls, fastpolls, getbytes1, ngetbytes1, getbytes2,
      ngetbytes2, add_calls, add_bytes;
};

struct random_state {
  bool initialized = false;
  bool secure_alloc = false;
  unsigned char* rndpool = nullptr;  // the entropy pool, then its scratch block
  unsigned char* keypool = nullptr;  // the output pool, then its scratch block
  // Next byte to XOR into; reaching the end mixes the pool and starts over at 0.
  size_t write_pos = 0;
  // Carries on from one read to the next; level 0 reads do not use it.
  size_t read_pos = 0;
  // Once true it stays so until the test reset.
  bool pool_filled = false;
  // Bytes gathered by slow polls for level 2 and not yet spent. Level 1 reads lower it too, but
  // only level 2 waits for it; it never stays below 0.
  int entropy_credit = 0;
  bool just_mixed = false;
  bool extra_seeding_done = false;
  char* seed_file_name = nullptr;
  // Set when the seed file was read, is missing or is empty. Otherwise whatever stands under that
  // name is not overwritten.
  bool allow_seed_update = false;
  int quick_mode = 0;
  random_gather_fn slow_gatherer = nullptr;
  random_fast_poll_fn fast_gatherer = nullptr;
  pool_stats stats = {};
};

random_state st;
// Kept outside st and looked at only when the first poll picks its gatherer, so setting them later
// has no effect until a reset.
random_gather_fn test_slow = nullptr;
random_fast_poll_fn test_fast = nullptr;

void initialize() {
  if (st.initialized) return;
  // The extra block is mix_pool's work space. It holds pool bytes, so it shares the pool's
  // allocation and its kind of memory, which is fixed from here on.
  size_t n = POOLSIZE + BLOCKLEN;
  st.rndpool = static_cast<unsigned char*>(st.secure_alloc ? xmalloc_secure_zeroed(n)
                                                           : xmalloc_zeroed(n));
  st.keypool = static_cast<unsigned char*>(st.secure_alloc ? xmalloc_secure_zeroed(n)
                                                           : xmalloc_zeroed(n));
  st.initialized = true;
}

// Replaces every byte of the pool by RIPEMD-160 chaining output: block n of
// 20 bytes is mixed together with the new block n - 1 before it and the 44
// bytes after it, cyclically, through one running state.
void mix_pool(unsigned char* pool) {
  unsigned char* s = pool + POOLSIZE;
  rmd160_state md;
  rmd160_init(&md);
  // Block 0 has no predecessor, so the last block, bytes 580 to 599, stands in for it, followed by
  // bytes 0 to 43.
  std::memcpy(s, pool + POOLSIZE - DIGESTLEN, DIGESTLEN);
  std::memcpy(s + DIGESTLEN, pool, BLOCKLEN - DIGESTLEN);
  rmd160_mixblock(&md, s);
  std::memcpy(pool, s, DIGESTLEN);
  for (size_t n = 1; n < POOLBLOCKS; n++) {
    std::memcpy(s, pool + DIGESTLEN * (n - 1), DIGESTLEN);
    for (size_t i = 0; i < BLOCKLEN - DIGESTLEN; i++)
      s[DIGESTLEN + i] = pool[(DIGESTLEN * n + DIGESTLEN + i) % POOLSIZE];
    rmd160_mixblock(&md, s);
    std::memcpy(pool + DIGESTLEN * n, s, DIGESTLEN);
  }
  // The hash state and the stack below still hold traces of the pool.
  wipememory(&md, sizeof md);
  burn_stack(384);
}

// The output pool is the entropy pool plus a constant, word by word; then
// both are mixed, so that output is never taken from the entropy pool as
// it stands.
void derive_output_pool() {
  // Must run before the entropy pool is mixed, so that the two pools go into mixing with different
  // contents. The sum wraps at 32 bits: 0x60000000 becomes 0x05a5a5a5. Mixing changes the entropy
  // pool as well, so the next call starts from other bytes.
  for (size_t i = 0; i < POOLSIZE; i += 4)
    store_le32(st.keypool + i, load_le32(st.rndpool + i) + ADD_VALUE);
  mix_pool(st.rndpool);
  st.stats.mixrnd++;
  mix_pool(st.keypool);
  st.stats.mixkey++;
}

void slow_poll(int requester, size_t length, int level) {
  if (!st.slow_gatherer) {
    initialize();
    st.slow_gatherer = test_slow ? test_slow : rndlinux_gather;
    // A first call with zeros only picks the gatherer and creates the pools; random_set_quick_mode
    // uses it for that.
    if (!requester && !length && !level) return;
  }
  if (st.slow_gatherer(random_add_bytes, requester, length, level) < 0)
    log_fatal("%s", _("No way to gather entropy for the RNG\n"));
}

bool read_exactly(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // read leaves errno alone at end of file, but the caller logs it, so a file that became
      // shorter is reported as an I/O error.
      if (r == 0) errno = EIO;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// Result 1 when the seed file was added to the pool.
int read_seed_file() {
  const char* name = st.seed_file_name;
  if (!name) return 0;
  // Not blocking on a FIFO that someone put in its place: it is refused
  // below as not a regular file.
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd == -1) {
    // No file yet is the normal first run: the update may create it.
    if (errno == ENOENT)
      st.allow_seed_update = true;
    else
      log_info(_("can't open `%s': %s\n"), name, system_error_text(errno));
    return 0;
  }
  struct stat sb;
  if (fstat(fd, &sb)) {
    log_info(_("can't stat `%s': %s\n"), name, system_error_text(errno));
    close(fd);
    return 0;
  }
  if (!S_ISREG(sb.st_mode)) {
    log_info(_("`%s' is not a regular file - ignored\n"), name);
    close(fd);
    return 0;
  }
  if (!sb.st_size) {
    log_info("%s", _("note: random_seed file is empty\n"));
    close(fd);
    st.allow_seed_update = true;
    return 0;
  }
  // Only a file of exactly one pool is taken. Another size may mean that the name points to some
  // other file, so the update stays forbidden.
  if (sb.st_size != static_cast<off_t>(POOLSIZE)) {
    log_info("%s", _("WARNING: invalid size of random_seed file - not used\n"));
    close(fd);
    return 0;
  }
  unsigned char buf[POOLSIZE];
  if (!read_exactly(fd, buf, sizeof buf)) log_fatal(_("can't read `%s': %s\n"), name, system_error_text(errno));
  close(fd);
  // A full pool's worth passes the end exactly once from any write position, so the pool is mixed
  // once. No entropy credit is given for it: level 2 still has to gather its own.
  random_add_bytes(buf, sizeof buf, RANDOM_SOURCE_SEED_FILE);
  wipememory(buf, sizeof buf);

  // Two runs from the same seed file must still differ.
  uint32_t values[] = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(time(nullptr)),
                       static_cast<uint32_t>(clock())};
  for (uint32_t v : values) random_add_bytes(&v, 4, RANDOM_SOURCE_SEED_FILE);
  slow_poll(RANDOM_SOURCE_SEED_FILE, 16, 0);

  st.allow_seed_update = true;
  return 1;
}

// Produces `length` bytes (at most a pool) at `level`.
void read_pool(unsigned char* buffer, size_t length, int level) {
  // random_alloc_bits splits longer requests, so this catches only a wrong internal call.
  if (length > POOLSIZE) log_bug("too many random bits requested\n");
  if (!st.pool_filled && read_seed_file()) st.pool_filled = true;

  if (level == 2) {
    if (!st.extra_seeding_done) {
      // A first request for 20 bytes gathers 300 and leaves a credit of 280 after the read; one
      // for 600 gathers 600.
      size_t needed = length > EXTRA_SEED_BYTES ? length : EXTRA_SEED_BYTES;
      st.entropy_credit = 0;
      slow_poll(RANDOM_SOURCE_EXTRA, needed, 2);
      st.entropy_credit += static_cast<int>(needed);
      st.extra_seeding_done = true;
    }
    if (st.entropy_credit < static_cast<int>(length)) {
      // Only the shortfall is gathered: with a credit of 10, a request for 32 bytes polls for 22.
      size_t needed = length - static_cast<size_t>(st.entropy_credit);
      if (needed > POOLSIZE) log_bug_here();
      slow_poll(RANDOM_SOURCE_EXTRA, needed, 2);
      st.entropy_credit += static_cast<int>(needed);
    }
  }

  // The flag is set by random_add_bytes inside the poll, so the loop ends only if the gatherer
  // passes on its source number and delivers bytes.
  while (!st.pool_filled) {
    st.stats.slowpolls++;
    slow_poll(RANDOM_SOURCE_FILL, FILL_POLL_BYTES, 1);
  }

  fast_random_poll();

  // Level 0 copies from the start of the output pool and leaves both the credit and read_pos
  // alone.
  if (!level) {
    derive_output_pool();
    std::memcpy(buffer, st.keypool, length);
    return;
  }

  if (!st.just_mixed) {
    mix_pool(st.rndpool);
    st.stats.mixrnd++;
  }
  derive_output_pool();
  // From read_pos 590, a read of 20 bytes takes 590 to 599, then 0 to 9, and leaves read_pos at
  // 10.
  for (size_t i = 0; i < length; i++) {
    buffer[i] = st.keypool[st.read_pos++];
    if (st.read_pos >= POOLSIZE) st.read_pos = 0;
  }
  st.entropy_credit -= static_cast<int>(length);
  if (st.entropy_credit < 0) st.entropy_credit = 0;
  // Bytes given out must not linger here; the next read derives the whole pool again.
  wipememory(st.keypool, POOLSIZE);
}

}  // namespace

// Has to come before anything that creates the pools, which are not moved afterwards. Without it,
// the secure argument of random_alloc_bits has no effect.
void random_use_secure_memory() { st.secure_alloc = true; }

// Nothing to record: the seed file is read and written without a lock
// whether or not locking is on.
void random_never_lock() {}

void set_random_seed_file(const char* name) {
  // The name can be set once; a second call is an internal error.
  if (st.seed_file_name) log_bug_here();
  st.seed_file_name = xstrdup(name);
}

void random_add_bytes(const void* bytes, size_t length, int source) {
  initialize();
  st.stats.add_calls++;
  st.stats.add_bytes += length;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; i++) {
    // XOR keeps what the pool already holds, so even predictable input does not replace earlier
    // entropy.
    st.rndpool[st.write_pos++] ^= p[i];
    if (st.write_pos >= POOLSIZE) {
      // Sources numbered below RANDOM_SOURCE_FILL advance the position too, but a wrap they cause
      // does not count the pool as filled.
      if (source >= RANDOM_SOURCE_FILL) st.pool_filled = true;
      st.write_pos = 0;
      mix_pool(st.rndpool);
      st.stats.mixrnd++;
      st.just_mixed = i + 1 == length;
    }
  }
}

void random_update_seed_file() {
  const char* name = st.seed_file_name;
  // A pool that was never filled would replace a good seed with a poor one.
  if (!name || !st.initialized || !st.pool_filled) return;
  if (!st.allow_seed_update) {
    log_info("%s", _("note: random_seed file not updated\n"));
    return;
  }
  // The file gets derived output, so reading it does not show the entropy pool itself.
  derive_output_pool();
  switch (platform_replace_file(name, st.keypool, POOLSIZE, 0600)) {
    case REPLACE_DONE: break;
    case REPLACE_CREATE: log_info(_("can't create `%s': %s\n"), name, system_error_text(errno)); break;
    case REPLACE_CLOSE: log_info(_("can't close `%s': %s\n"), name, system_error_text(errno)); break;
    default: log_info(_("can't write `%s': %s\n"), name, system_error_text(errno)); break;
  }
}

void random_print_stats() {
  // Pairs are printed as slow/fast polls, calls/bytes added and requests/bytes for each level.
  const pool_stats& s = st.stats;
  std::fprintf(log_get_stream(),
               "random usage: poolsize=%d mixed=%lu polls=%lu/%lu added=%lu/%lu\n"
               "              outmix=%lu getlvl1=%lu/%lu getlvl2=%lu/%lu\n",
               static_cast<int>(POOLSIZE), s.mixrnd, s.slowpolls, s.fastpolls, s.add_calls,
               s.add_bytes, s.mixkey, s.ngetbytes1, s.getbytes1, s.ngetbytes2, s.getbytes2);
}

int random_set_quick_mode(int mode) {
  // Creates the pools, so secure memory must be chosen earlier. Mode -1 only asks for the current
  // value.
  slow_poll(0, 0, 0);
  int last = st.quick_mode;
  if (mode != -1) st.quick_mode = mode;
  return last;
}

int random_is_faked() {
  initialize();
  return st.quick_mode != 0;
}

void fast_random_poll() {
  st.stats.fastpolls++;
  if (!st.fast_gatherer) {
    initialize();
    st.fast_gatherer = test_fast ? test_fast : rndlinux_fast_poll;
  }
  st.fast_gatherer(random_add_bytes, RANDOM_SOURCE_FAST_POLL);
}

unsigned char* random_alloc_bits(size_t nbits, int level, int secure) {
  size_t nbytes = (nbits + 7) / 8;
  // Quick mode serves level 2 as level 1, which skips the credit and its slow polls.
  if (st.quick_mode && level > 1) level = 1;
  if (level > 2) level = 2;
  if (level < 0) level = 0;
  if (level == 1) {
    st.stats.getbytes1 += nbytes;
    st.stats.ngetbytes1++;
  } else if (level == 2) {
    st.stats.getbytes2 += nbytes;
    st.stats.ngetbytes2++;
  }
  auto* buf = static_cast<unsigned char*>(secure && st.secure_alloc ? xmalloc_secure(nbytes)
                                                                     : xmalloc(nbytes));
  // 1500 bytes are read as 600, 600 and 300, each with its own credit check and a freshly derived
  // pool.
  for (unsigned char* p = buf; nbytes;) {
    size_t n = nbytes > POOLSIZE ? POOLSIZE : nbytes;
    read_pool(p, n, level);
    p += n;
    nbytes -= n;
  }
  return buf;
}

void random_fill_buffer(void* buffer, size_t length, int level) {
  // The bytes pass through a temporary buffer, in secure memory when that is in use.
  xptr<unsigned char> p(random_alloc_bits(length * 8, level, 1));
  std::memcpy(buffer, p.get(), length);
}

void random_test_reset() {
  xfree(st.rndpool);
  xfree(st.keypool);
  xfree(st.seed_file_name);
  // The next use starts as in a new process: pools, seed file name, credit and the choice of
  // secure memory are gone. Test gatherers must be set after this call, not before.
  st = random_state{};
  test_slow = nullptr;
  test_fast = nullptr;
}

void random_test_set_gatherers(random_gather_fn slow, random_fast_poll_fn fast) {
  test_slow = slow;
  test_fast = fast;
}

random_test_view random_test_inspect() {
  random_test_view v{};
  // These point into the live pools: null before first use, changing with later calls and invalid
  // after random_test_reset.
  v.entropy_pool = st.rndpool;
  v.output_pool = st.keypool;
  v.write_pos = static_cast<int>(st.write_pos);
  v.read_pos = static_cast<int>(st.read_pos);
  v.pool_is_filled = st.pool_filled;
  v.entropy_credit = st.entropy_credit;
  v.mixed_on_last_add = st.just_mixed;
  v.extra_seeding_done = st.extra_seeding_done;
  v.seed_update_allowed = st.allow_seed_update;
  v.mixes = st.stats.mixrnd;
  v.slow_polls = st.stats.slowpolls;
  v.fast_polls = st.stats.fastpolls;
  v.adds = st.stats.add_calls;
  v.bytes_added = st.stats.add_bytes;
  v.outmixes = st.stats.mixkey;
  return v;
}

}  // namespace ovk
