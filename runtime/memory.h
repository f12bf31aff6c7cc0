// Allocation for all of ovk. The x-allocators never return NULL: when memory
// is exhausted they log "out of ... memory while allocating N bytes" and exit
// with code 2, so callers never test their results. The xtry- forms return
// NULL instead. Secure blocks come from the secure pool (runtime/secmem.h);
// xfree and xrealloc take blocks of either kind and tell them apart by
// address, and secure blocks are wiped when they are freed.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/platform.h"

namespace ovk {

void* xmalloc(size_t n);
void* xmalloc_zeroed(size_t n);
void* xcalloc(size_t n, size_t m);
char* xstrdup(const char* s);
void* xmalloc_secure(size_t n);
void* xmalloc_secure_zeroed(size_t n);
void* xcalloc_secure(size_t n, size_t m);
[[nodiscard]] void* xtrymalloc(size_t n);
[[nodiscard]] char* xtrystrdup(const char* s);
void* xrealloc(void* p, size_t n);
void xfree(void* p);

// Logs the out-of-core line for a request of n bytes and exits with code 2.
[[noreturn]] void out_of_memory(size_t n, bool secure);

// Debug hooks of the integer code and the exit routine.
size_t m_size(const void* p);
void m_dump_stats();
void m_check_block(const void* p);

// Typed allocation of plain records: new T[n] zeroed, freed with xfree.
template <typename T>
T* xcalloc_array(size_t n) {
  return static_cast<T*>(xcalloc(n, sizeof(T)));
}

// Owner of a block from any of the allocators above.
struct xfree_deleter {
  void operator()(void* p) const { xfree(p); }
};
template <typename T>
using xptr = std::unique_ptr<T, xfree_deleter>;

}  // namespace ovk
