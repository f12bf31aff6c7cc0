/*
 * Hands out memory from the C heap or the secure pool and ends the process when either runs out.
 * The zeroing, array and string forms build on xmalloc and xmalloc_secure, whose failures meet in
 * out_of_memory. xrealloc and xfree ask secmem_contains which kind a block is, so callers need not
 * remember.
 */
#include "runtime/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace ovk {

// The first line goes through log_error and is counted; the hint for secure memory is only
// informational.
void out_of_memory(size_t n, bool secure) {
  log_error("out of %s memory while allocating %zu bytes\n", secure ? "secure" : "", n);
  if (secure)
    log_info(
        "(this may be caused by too many secret keys used simultaneously "
        "or due to excessive large key sizes)\n");
  std::exit(2);
}

void* xtrymalloc(size_t n) { return std::malloc(n ? n : 1); }

void* xmalloc(size_t n) {
  // malloc(0) may return null, which would be mistaken for exhaustion, so an empty request asks
  // for one byte.
  if (!n) n = 1;
  void* p = std::malloc(n);
  if (!p) out_of_memory(n, false);
  return p;
}

void* xmalloc_zeroed(size_t n) {
  void* p = xmalloc(n);
  std::memset(p, 0, n ? n : 1);
  return p;
}

namespace {

// Sizes are 32-bit counts: a product beyond that range is reported as the
// product modulo 2^32 through the out-of-core exit of its kind.
size_t checked_product(size_t n, size_t m, bool secure) {
  uint64_t prod = static_cast<uint64_t>(n) * m;
  // The division catches a product that wrapped in 64 bits, the comparison one that merely exceeds
  // 32 bits. For 65537 * 65536 = 4295032832 the reported size is 65536.
  if ((n && prod / n != m) || prod > UINT32_MAX) out_of_memory(static_cast<uint32_t>(prod), secure);
  return static_cast<size_t>(prod);
}

}  // namespace

void* xcalloc(size_t n, size_t m) { return xmalloc_zeroed(checked_product(n, m, false)); }

char* xstrdup(const char* s) {
  size_t len = std::strlen(s) + 1;
  char* p = static_cast<char*>(xmalloc(len));
  std::memcpy(p, s, len);
  return p;
}

// s must not be null; a null result means that the heap had no room.
char* xtrystrdup(const char* s) {
  size_t len = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(len));
  if (p) std::memcpy(p, s, len);
  return p;
}

void* xmalloc_secure(size_t n) {
  if (!n) n = 1;
  void* p = secmem_alloc(n);
  // Null here means a full pool: without a pool, secmem_alloc ends the process itself.
  if (!p) out_of_memory(n, true);
  return p;
}

void* xmalloc_secure_zeroed(size_t n) {
  void* p = xmalloc_secure(n);
  std::memset(p, 0, n ? n : 1);
  return p;
}

void* xcalloc_secure(size_t n, size_t m) {
  return xmalloc_secure_zeroed(checked_product(n, m, true));
}

// A block stays in the kind of memory it came from, so secrets do not move to the heap by growing.
// A null p is not in the pool and reaches std::realloc, which then allocates.
void* xrealloc(void* p, size_t n) {
  if (secmem_contains(p)) {
    void* q = secmem_realloc(p, n);
    if (!q) out_of_memory(n ? n : 1, true);
    return q;
  }
  void* q = std::realloc(p, n ? n : 1);
  if (!q) out_of_memory(n ? n : 1, false);
  return q;
}

void xfree(void* p) {
  if (!p) return;
  // The test must come first: a pool address was never given out by malloc and must not reach
  // std::free.
  if (secmem_contains(p))
    secmem_free(p);
  else
    std::free(p);
}

size_t m_size(const void*) {
  log_debug("dummy m_size called\n");
  return 0;
}

void m_dump_stats() {}
void m_check_block(const void*) {}

}  // namespace ovk
