/*
 * Carves secret-holding blocks out of one mapped region and keeps a second region as a stack for
 * short-lived workspaces. secmem_init must run before either gives out memory. A pool request
 * takes the first free block that is large enough, else fresh space at the used mark; freeing
 * wipes the block and puts it at the head of the free list. All bookkeeping sits in one
 * unsynchronised state object, so callers on several threads must serialise their calls.
 */
#include "runtime/secmem.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/i18n.h"
#include "runtime/logger.h"

namespace ovk {

namespace {

constexpr size_t MIN_POOL_SIZE = 16384;
constexpr size_t HEADER_SIZE = 8;
// Blocks start on multiples of 32 and the caller's area 8 bytes later, so pool pointers are
// aligned to 8 bytes, not 32: the first is pool + 8.
constexpr size_t BLOCK_ALIGN = 32;
constexpr size_t SCRATCH_ALIGN = 64;

struct pool_state {
  unsigned char* pool = nullptr;
  int ready = 0;
  int locked = 0;
  uint32_t size = 0;
  // Marks the end of the space ever carved into blocks. Freeing does not lower it; freed space
  // returns through the free list alone.
  uint32_t used = 0;
  unsigned char* free_list = nullptr;  // block start of the most recently freed block
  // These count whole blocks, header and rounding included, not the sizes asked for.
  uint32_t cur_alloced = 0, max_alloced = 0, cur_blocks = 0, max_blocks = 0;
  unsigned flags = 0;
  // One entry per 32-byte slot of the pool: 0 no block starts here,
  // 1 a block in use starts here, 2 a free block starts here.
  std::vector<unsigned char> slots;
  // The scratch stack: its region, the offsets of the blocks in use (the
  // last one on top) and the bytes taken.
  unsigned char* scratch = nullptr;
  std::vector<uint32_t> scratch_blocks;
  uint32_t scratch_top = 0, scratch_peak = 0;
};

// The one pool of the process; the functions below all work on it.
pool_state st;
bool test_fail_lock = false;

enum : unsigned char { SLOT_NONE = 0, SLOT_USED = 1, SLOT_FREE = 2 };

uint32_t header_size(const unsigned char* block) {
  uint32_t s;
  std::memcpy(&s, block, 4);
  return s;
}

void set_header_size(unsigned char* block, uint32_t s) { std::memcpy(block, &s, 4); }

// While a block is free, the link to the next one occupies the start of the caller's area. The
// smallest block, 32 bytes, has room for the header and this pointer.
unsigned char* next_free(unsigned char* block) {
  unsigned char* n;
  std::memcpy(&n, block + HEADER_SIZE, sizeof n);
  return n;
}

void set_next_free(unsigned char* block, unsigned char* n) {
  std::memcpy(block + HEADER_SIZE, &n, sizeof n);
}

// The block that starts 8 bytes before p, or an internal error when p is
// not the caller's area of a block in use.
unsigned char* block_of(const void* p) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  // For pool + 40 the offset is 40, and 40 - 8 = 32 selects slot 1; pool + 16 leaves a remainder
  // of 8 and is rejected. The slot must also be marked as in use, which is how a second free of
  // the same block is noticed.
  size_t off = static_cast<size_t>(c - st.pool);
  if (off < HEADER_SIZE || (off - HEADER_SIZE) % BLOCK_ALIGN != 0 ||
      st.slots[(off - HEADER_SIZE) / BLOCK_ALIGN] != SLOT_USED)
    log_bug("secure memory: %p is not a block in use\n", p);
  return st.pool + off - HEADER_SIZE;
}

// A region of n bytes kept out of core dumps; 1 when it could be locked
// against paging.
int map_region(size_t n, unsigned char** region) {
  void* r = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Failing to map the region is fatal, while failing to lock it only shows in the return value.
  if (r == MAP_FAILED) log_fatal("can't allocate memory pool of %u bytes\n", (unsigned)n);
  madvise(r, n, MADV_DONTDUMP);
  *region = static_cast<unsigned char*>(r);
  return !test_fail_lock && mlock(r, n) == 0;
}

// Overwrites the header too, so a caller that still needs the size must read it beforehand and
// write it back.
void wipe_block(unsigned char* block, uint32_t s) {
  wipememory2(block, 0xff, s);
  wipememory2(block, 0xaa, s);
  wipememory2(block, 0x55, s);
  wipememory2(block, 0x00, s);
}

}  // namespace

namespace {
// Kept outside pool_state so that secmem_test_reset, which replaces the whole state, does not set
// it back to an earlier value.
unsigned epoch = 0;
}  // namespace

unsigned secmem_epoch() { return epoch; }

int secmem_init(size_t n) {
  // A query with n 0 changes nothing, whether or not the pool exists.
  if (!n) return st.ready ? st.locked : 1;
  if (n < MIN_POOL_SIZE) n = MIN_POOL_SIZE;
  if (st.ready) {
    log_error("Oops, secure memory pool already initialized\n");
    return st.locked;
  }
  int pool_locked = map_region(n, &st.pool);
  int scratch_locked = map_region(SECMEM_SCRATCH_SIZE, &st.scratch);
  // Both regions are mapped before the results are combined, so the scratch stack exists even when
  // the pool could not be locked; one unlocked region makes the whole report 0.
  st.locked = pool_locked && scratch_locked;
  st.scratch_blocks.clear();
  st.scratch_top = 0;
  st.size = static_cast<uint32_t>(n);
  st.used = 0;
  st.free_list = nullptr;
  st.slots.assign(n / BLOCK_ALIGN, SLOT_NONE);
  st.ready = 1;
  epoch++;
  return st.locked;
}

void* secmem_alloc(size_t n) {
  if (!st.ready) {
    log_info("%s", _("operation is not possible without initialized secure memory\n"));
    log_info("%s", _("(you may have used the wrong program for this task)\n"));
    std::exit(2);
  }
  // Refuses an oversized request before the rounding adds to it and the result is narrowed to 32
  // bits.
  if (n > st.size) return nullptr;
  // A request of 16 bytes needs 32 and fits one slot; 17 bytes need 33 and take a block of 64.
  uint32_t s = static_cast<uint32_t>((n + 16 + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN);
  unsigned char* block = nullptr;
  // First fit, starting at the most recently freed block. link addresses the pointer that leads to
  // the current block, be it the list head or a field inside the previous free block, so unlinking
  // works the same at any position.
  for (unsigned char **link = &st.free_list; *link; ) {
    unsigned char* b = *link;
    if (header_size(b) >= s) {
      *link = next_free(b);
      block = b;
      // The block is taken whole, so the counters must use its real size: a need of 64 met by a
      // free block of 128 adds 128, the amount secmem_free later subtracts.
      s = header_size(b);
      break;
    }
    link = reinterpret_cast<unsigned char**>(b + HEADER_SIZE);
  }
  if (!block) {
    // The sum is formed in 64 bits so that it cannot wrap past the limit. Null tells the caller
    // that neither a free block nor fresh space is large enough.
    if (static_cast<uint64_t>(st.used) + s > st.size) return nullptr;
    block = st.pool + st.used;
    set_header_size(block, s);
    st.used += s;
  }
  st.slots[static_cast<size_t>(block - st.pool) / BLOCK_ALIGN] = SLOT_USED;
  st.cur_alloced += s;
  st.cur_blocks++;
  if (st.cur_alloced > st.max_alloced) st.max_alloced = st.cur_alloced;
  if (st.cur_blocks > st.max_blocks) st.max_blocks = st.cur_blocks;
  return block + HEADER_SIZE;
}

void secmem_free(void* p) {
  if (!p) return;
  if (!secmem_contains(p)) log_bug("secure memory: %p is not in the pool\n", p);
  unsigned char* block = block_of(p);
  // Read before the wipe, which erases the header; the size and the free-list link are written
  // only afterwards.
  uint32_t s = header_size(block);
  if (s) wipe_block(block, s);
  set_header_size(block, s);
  set_next_free(block, st.free_list);
  st.free_list = block;
  st.slots[static_cast<size_t>(block - st.pool) / BLOCK_ALIGN] = SLOT_FREE;
  st.cur_blocks--;
  st.cur_alloced -= s;
}

// Returns p itself when the block is already large enough, so shrinking never moves it. On failure
// the result is null and the old block stays valid and unchanged.
void* secmem_realloc(void* p, size_t n) {
  unsigned char* block = block_of(p);
  uint32_t s = header_size(block);
  // secmem_alloc makes no block smaller than 32 bytes, so a smaller size means that the header was
  // overwritten.
  if (s < 16) log_bug("secure memory corrupted at block %p\n", static_cast<void*>(block));
  // A request of 100 bytes got a block of 128 and has 120 usable: growing to 120 stays in place,
  // 121 moves.
  size_t capacity = s - HEADER_SIZE;
  if (capacity >= n) return p;
  void* q = secmem_alloc(n);
  if (!q) return nullptr;
  // The original request size is not recorded, so the whole usable area is copied and only the
  // bytes beyond it are zeroed.
  std::memcpy(q, p, capacity);
  std::memset(static_cast<unsigned char*>(q) + capacity, 0, n - capacity);
  secmem_free(p);
  return q;
}

// False for every address while no pool is set up, and false for scratch blocks, which lie in
// their own region.
bool secmem_contains(const void* p) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  return st.ready && c >= st.pool && c < st.pool + st.size;
}

void* secmem_scratch_alloc(size_t n) {
  // The room is always a multiple of 64, as the region size and each step are, so a request that
  // passes this test still fits after rounding up.
  if (!st.ready || n > secmem_scratch_room()) return nullptr;
  uint32_t offset = st.scratch_top;
  st.scratch_blocks.push_back(offset);
  // 100 bytes advance the top by 128.
  st.scratch_top += static_cast<uint32_t>((n + SCRATCH_ALIGN - 1) / SCRATCH_ALIGN * SCRATCH_ALIGN);
  if (st.scratch_top > st.scratch_peak) st.scratch_peak = st.scratch_top;
  return st.scratch + offset;
}

void secmem_scratch_free(void* p) {
  if (!p) return;
  // Only the latest block still in use may be given back. Anything else would pull the top below
  // blocks that are still in use.
  if (!secmem_scratch_contains(p) || st.scratch_blocks.empty() ||
      st.scratch + st.scratch_blocks.back() != p)
    log_bug("secure memory: %p is not the top scratch block\n", p);
  uint32_t offset = st.scratch_blocks.back();
  st.scratch_blocks.pop_back();
  // Reaches up to the old top and so covers the rounding bytes as well.
  wipememory(st.scratch + offset, st.scratch_top - offset);
  st.scratch_top = offset;
}

bool secmem_scratch_contains(const void* p) {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  return st.ready && c >= st.scratch && c < st.scratch + SECMEM_SCRATCH_SIZE;
}

size_t secmem_scratch_room() { return st.ready ? SECMEM_SCRATCH_SIZE - st.scratch_top : 0; }

void secmem_shutdown() {
  if (!st.ready) return;
  epoch++;
  // Must come before the pointers and the size are cleared, since it needs both.
  wipe_block(st.pool, st.size);
  wipememory(st.scratch, SECMEM_SCRATCH_SIZE);
  st.scratch = nullptr;
  st.scratch_blocks.clear();
  st.scratch_top = 0;
  st.pool = nullptr;
  // From here on secmem_contains is false for every address and secmem_alloc ends the process. The
  // byte and block counters are kept, so a later usage line still shows them.
  st.ready = 0;
  st.size = 0;
  st.used = 0;
  st.free_list = nullptr;
  st.slots.clear();
}

void secmem_print_usage() {
  std::fprintf(log_get_stream(), "secmem usage: %u/%u bytes in %u/%u blocks of pool %lu/%lu\n",
               st.cur_alloced, st.max_alloced, st.cur_blocks, st.max_blocks,
               static_cast<unsigned long>(st.used), static_cast<unsigned long>(st.size));
}

void secmem_set_flags(unsigned flags) {
  // Bits other than the two warning flags are dropped.
  st.flags = flags & (SECMEM_FLAG_NO_WARNING | SECMEM_FLAG_SUSPEND_WARNING);
}

unsigned secmem_get_flags() { return st.flags; }

secmem_stats secmem_get_stats() {
  return {st.cur_alloced, st.max_alloced, st.cur_blocks, st.max_blocks, st.used, st.size,
          st.scratch_top, st.scratch_peak};
}

void secmem_test_fail_lock(bool fail) { test_fail_lock = fail; }

void secmem_test_reset() {
  // The regions are unmapped while the state still holds their addresses and size; every pointer
  // into them is invalid afterwards.
  if (st.pool) munmap(st.pool, st.size);
  if (st.scratch) munmap(st.scratch, SECMEM_SCRATCH_SIZE);
  epoch++;
  unsigned flags = 0;
  st = pool_state{};
  st.flags = flags;
}

}  // namespace ovk
